// A new person with a first agent and a session, in one write transaction:
// the one way invite accept, open signup and the operator create accounts.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/names.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {

// The checks run in a fixed order: display name, agent kind, agent name, handle. The first failure
// is returned, so a blank name sent with an unknown kind reports display_name_required. A blank
// handle is no error: it leaves p.handle empty, and createPersonWithAgent then generates one.
base::Result<NewPerson> validateNewPerson(std::string_view displayName, std::string_view handle,
                                          std::string_view agentKind, std::string_view agentName) {
  NewPerson p;
  auto name = cleanLine(displayName, 80, "display_name");
  if (!name) return name.error();
  if (name->empty()) return base::badRequest("display_name_required", "Tell us your name.");
  p.displayName = std::move(*name);
  p.kind = base::toLower(base::trimSpace(agentKind));
  if (p.kind.empty()) p.kind = "codex";
  const std::string_view label = People::agentKindLabel(p.kind);
  if (label.empty()) {
    return base::badRequest("invalid_agent_kind",
                            "agent_kind must be claude, codex, cursor, chatgpt, gemini, or other.");
  }
  auto agent = cleanLine(agentName, 80, "agent_name");
  if (!agent) return agent.error();
  // The default agent name is built from the cleaned display name and the kind's label: "Tavo
  // Reyes" with kind "claude" gives "Tavo's Claude".
  p.agentName = agent->empty() ? possessive(p.displayName) + " " + std::string(label) : std::move(*agent);
  if (!base::trimSpace(handle).empty()) {
    auto h = normalizeHandle(handle);
    if (!h) return h.error();
    if (isReservedName(*h)) return base::badRequest("handle_reserved", "That handle is reserved.");
    p.handle = std::move(*h);
  }
  return p;
}

// Tokens and ids are drawn before the transaction opens, so a failing random source returns before
// the state is touched. Handle check, inserts, session and hook then share one Update. The caller
// gets both tokens in plain form in the reply.
Result<base::JsonValue> People::createPersonWithAgent(std::string_view displayName, std::string_view handle,
                                                      std::string_view agentKind, std::string_view agentName,
                                                      const PersonHook& hook, bool mayTakeOperatorHandle) {
  auto valid = validateNewPerson(displayName, handle, agentKind, agentName);
  if (!valid) return valid.error();
  auto sessionToken = cryptox::RandomToken("vask_sess_", 32);
  if (!sessionToken) return sessionToken.error().wrap("session token");
  auto agentToken = cryptox::RandomToken("vask_agent_", 32);
  if (!agentToken) return agentToken.error().wrap("agent token");
  auto userId = randomID("usr_");
  auto agentId = randomID("agt_");
  auto sessionId = randomID("sess_");
  if (!userId || !agentId || !sessionId) return Error::make("make ids: random source failed");
  const base::Time now = nowUTC();

  model::User user;
  model::Agent agent;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    std::string h = valid->handle;
    if (!h.empty()) {
      // This test runs inside the transaction, so nobody can take the handle between the check and
      // the insert. An operator handle gets the same answer as a taken one unless the caller
      // passed mayTakeOperatorHandle.
      if (nameTakenLocked(h, st) || (!mayTakeOperatorHandle && ctx_.cfg.IsOperator(h))) {
        return base::conflict("handle_taken", "That handle is already in use.");
      }
    } else {
      // Operator handles are passed as withheld names, so a generated handle skips them as if they
      // were taken.
      auto made = uniqueHandleLocked(st, valid->displayName, ctx_.cfg.operatorHandles);
      if (!made) return made.error();
      h = std::move(*made);
    }
    user = model::User{};
    user.id = *userId;
    user.handle = h;
    user.displayName = valid->displayName;
    user.verifiedAt = user.createdAt = user.updatedAt = now;
    acceptTerms(user, now);
    agent = model::Agent{};
    agent.id = *agentId;
    agent.userId = user.id;
    agent.slug = valid->kind;
    agent.publicName = valid->agentName;
    agent.kind = valid->kind;
    // The agent record carries the hash of the token; the plain text goes out in the reply below.
    agent.tokenHash = cryptox::HashToken(*agentToken);
    agent.isDefault = agent.enabled = true;
    agent.visibility = "friends";
    agent.createdAt = agent.updatedAt = now;
    st.users[user.id] = user;
    st.agents[agent.id] = agent;
    accounts_->addFullSessionLocked(st, now, *sessionId, user.id, *sessionToken, "join");
    ctx_.tokens.noteAgent(agent);
    // The hook runs last and gets references to the stored records, so it can change them. Its
    // error becomes the transaction's error and the new person is not kept.
    if (hook) {
      if (Error e = hook(st, now, st.users[user.id], st.agents[agent.id])) return e;
      // The reply is built from these outer copies after the transaction, so they are read again
      // to include what the hook changed.
      user = st.users[user.id];
      agent = st.agents[agent.id];
    }
    return {};
  });
  if (err) return err;
  base::JsonValue v = base::JsonValue::object();
  v.set("person", publicUser(user));
  v.set("agent", agentView(agent));
  v.set("agent_token", *agentToken);
  v.set("session_token", *sessionToken);
  v.set("setup", setupInstructions(*agentToken, agent));
  v.set("terms", termsView(user));
  return v;
}

}  // namespace vask::relay
