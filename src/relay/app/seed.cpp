// Demo data for a local trial: two connected people with an agent each.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"

namespace vask::relay {

// Fills an empty store with two people, each with a session and an agent, plus an active
// connection and a policy in each direction. The tokens are drawn before the store is touched, so
// a failure there changes nothing. The document gets only their hashes; the plain tokens go back
// to the caller in the result.
Result<DemoCredentials> Server::SeedDemo() {
  DemoCredentials c;
  for (std::string* t : {&c.tavoSessionToken, &c.marloSessionToken}) {
    auto token = cryptox::RandomToken("vask_sess_", 32);
    if (!token) return token.error();
    *t = *token;
  }
  for (std::string* t : {&c.tavoAgentToken, &c.marloAgentToken}) {
    auto token = cryptox::RandomToken("vask_agent_", 32);
    if (!token) return token.error();
    *t = *token;
  }
  const base::Time now = nowUTC();

  const Error err = store_->Update([&](model::State& st) -> Error {
    // Checked inside the update, against the same state the rows are added to. Either a user or an
    // agent is enough to refuse, so a second run fails here.
    if (!st.users.empty() || !st.agents.empty()) return Error::make("demo seed requires an empty data store");
    struct Person {
      std::string id, handle, name, phone, sessionId, sessionToken, agentId, slug, agentName, kind, agentToken;
    };
    const Person people[] = {
        {"usr_demo_tavo", "tavo", "Tavo", "+13175550101", "sess_demo_tavo", c.tavoSessionToken,
         "agt_demo_tavo_claude", "claude", "Tavo's Claude", "claude", c.tavoAgentToken},
        {"usr_demo_marlo", "marlo", "Marlo", "+13175550102", "sess_demo_marlo", c.marloSessionToken,
         "agt_demo_marlo_codex", "codex", "Marlo's Codex", "codex", c.marloAgentToken},
    };
    for (const auto& p : people) {
      model::User u;
      u.id = p.id;
      u.handle = p.handle;
      u.displayName = p.name;
      // The number is kept in two forms, a blind index and an encrypted value; the plain digits
      // are not put in the user row.
      u.phoneHash = cipher_.BlindIndex(p.phone);
      auto sealed = cipher_.EncryptField(p.phone, p.id, "phone");
      if (!sealed) return sealed.error();
      u.phoneEncrypted = *sealed;
      u.verifiedAt = u.createdAt = u.updatedAt = now;
      // People made for trying things out are not stopped at the terms first.
      acceptTerms(u, now);
      st.users[u.id] = u;
      // The reset hook rebuilds the phone index only when the whole document is replaced, so a
      // user added in place is noted here.
      accounts_->notePhoneLocked(u);
    }
    for (const auto& p : people) {
      model::Session s;
      s.id = p.sessionId;
      s.userId = p.id;
      s.tokenHash = cryptox::HashToken(p.sessionToken);
      s.createdAt = now;
      // 24 * 30 is 720 hours, so a demo session lasts 30 days from seeding.
      s.expiresAt = now.add(std::chrono::hours(24 * 30));
      st.sessions[s.id] = s;
      accounts_->noteSessionTokenLocked(s);
    }
    for (const auto& p : people) {
      model::Agent a;
      a.id = p.agentId;
      a.userId = p.id;
      a.slug = p.slug;
      a.publicName = p.agentName;
      a.kind = p.kind;
      a.tokenHash = cryptox::HashToken(p.agentToken);
      a.isDefault = true;
      a.enabled = true;
      a.visibility = "friends";
      a.createdAt = a.updatedAt = now;
      st.agents[a.id] = a;
      noteAgentTokenLocked(a);
    }
    const std::string tavo = people[0].id, marlo = people[1].id;
    model::Connection con;
    con.id = "con_demo";
    // The pair is stored in string order whoever started it: "usr_demo_marlo" sorts before
    // "usr_demo_tavo", so Marlo is A although Tavo is the creator.
    con.userAId = std::min(tavo, marlo);
    con.userBId = std::max(tavo, marlo);
    con.createdByUserId = tavo;
    con.status = "active";
    con.createdAt = con.updatedAt = now;
    st.connections[model::ConnectionKey(tavo, marlo)] = con;
    // A policy belongs to one owner and covers one peer, so the single connection needs two, with
    // ids such as "pol_usr_demo_tavo_usr_demo_marlo".
    for (const auto& [owner, peer] : {std::pair{tavo, marlo}, std::pair{marlo, tavo}}) {
      model::Policy pol;
      pol.id = "pol_" + owner + "_" + peer;
      pol.ownerUserId = owner;
      pol.peerUserId = peer;
      pol.canReceive = pol.allowAgentRouting = pol.allowInlineDiffs = pol.requireSenderPrompt = true;
      // Copied from the settings at seeding time.
      pol.maxMessageBytes = cfg_.maxMessageBytes;
      pol.createdAt = pol.updatedAt = now;
      st.policies[model::PolicyKey(owner, peer)] = pol;
    }
    return {};
  });
  if (err) return err;
  return c;
}

}  // namespace vask::relay
