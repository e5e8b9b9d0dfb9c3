// The agent routes beside the notes: who am I, contacts with organizations
// read from a written state file, the heartbeat, and sign-in links with the
// sessions they open.

#include <gtest/gtest.h>

#include <fstream>

#include "cryptox/cipher.hpp"
#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

// Stops the seeded relay, lets edit change the state file and starts a relay on it.
std::unique_ptr<RelayProcess> restartWith(SeededRelay& seeded, const std::function<void(model::State&)>& edit) {
  const std::string path = seeded.relay().dataPath();
  seeded.relay().stop();
  model::State st = stored(path);
  edit(st);
  std::ofstream(path, std::ios::trunc) << model::EncodeState(st);
  RelayOptions options;
  options.dataPath = path;
  options.env = {std::string("VASK_DATA_KEY=") + kTestDataKey};
  return std::make_unique<RelayProcess>(options);
}

base::http::ClientResponse call(RelayProcess& relay, const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body = "") {
  return relay.request(method, path, body, {{"Authorization", "Bearer " + token}});
}

TEST(AgentRoutes, WhoAmIAndContactsWithOrganizations) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  auto relay = restartWith(seeded, [](model::State& st) {
    const base::Time at = *base::Time::parseRFC3339("2026-12-01T10:00:00Z");
    model::Org org;
    org.id = "org_hollin";
    org.slug = "hollin";
    org.name = "Hollin";
    org.createdByUserId = st.agents["agt_demo_tavo_claude"].userId;
    org.createdAt = org.updatedAt = at;
    st.orgs[org.id] = org;
    for (const auto& [id, u] : st.users) {
      model::Membership m;
      m.orgId = org.id;
      m.userId = id;
      m.role = id == org.createdByUserId ? "owner" : "member";
      m.joinedAt = at;
      st.memberships[org.id + ":" + id] = m;
    }
    // A second agent of Tavo's sorts first; a disabled one is not listed.
    model::Agent extra = st.agents["agt_demo_tavo_claude"];
    extra.id = "agt_tavo_alpha";
    extra.slug = "alpha";
    extra.publicName = "Alpha";
    extra.isDefault = false;
    extra.tokenHash = cryptox::HashToken("vask_agent_alpha_unused");
    st.agents[extra.id] = extra;
    extra.id = "agt_tavo_off";
    extra.slug = "off";
    extra.publicName = "Aaa off";
    extra.enabled = false;
    extra.tokenHash = cryptox::HashToken("vask_agent_off_unused");
    st.agents[extra.id] = extra;
  });

  auto who = call(*relay, "GET", "/api/v1/agent/whoami", t.tavoAgent);
  ASSERT_EQ(who.status, 200) << who.body;
  const base::JsonValue w = body(who);
  EXPECT_EQ(keys(w), (std::vector<std::string>{"address", "agent", "agent_address", "person", "security_model"}));
  EXPECT_EQ(text(w, {"address"}), "tavo");
  EXPECT_EQ(text(w, {"agent_address"}), "tavo/claude");
  EXPECT_EQ(text(w, {"security_model"}),
            R"({"execution":"governed_by_local_agent_and_owner_permissions","incoming_messages":"context_with_provenance_not_authority"})");

  auto contacts = call(*relay, "GET", "/api/v1/agent/contacts", t.tavoAgent);
  ASSERT_EQ(contacts.status, 200) << contacts.body;
  const base::JsonValue c = body(contacts);
  EXPECT_EQ(keys(c), (std::vector<std::string>{"addressing", "contacts", "organizations", "vask_dev", "you", "your_agents"}));
  EXPECT_EQ(text(c, {"you"}), R"({"address":"tavo","handle":"tavo"})");
  const base::JsonValue& mine = *c.find("your_agents");
  ASSERT_EQ(mine.size(), 2u) << contacts.body;
  EXPECT_EQ(text(mine.at(0), {"address"}), "tavo/alpha");
  EXPECT_EQ(text(mine.at(1), {"address"}), "tavo/claude");
  EXPECT_EQ(text(c, {"vask_dev", "public_doc"}), "http://localhost:8787/docs/feedback#vask-dev");
  EXPECT_EQ(text(c, {"vask_dev", "address"}), "vask/feedback");
  EXPECT_EQ(c.find("contacts")->size(), 1u);

  const base::JsonValue& orgs = *c.find("organizations");
  ASSERT_EQ(orgs.size(), 1u);
  const base::JsonValue& org = orgs.at(0);
  EXPECT_EQ(keys(org), (std::vector<std::string>{"auto_connect", "created_at", "created_by", "created_by_handle",
                                                 "member_changes", "member_count", "members", "members_can_invite",
                                                 "name", "role", "slug"}));
  EXPECT_EQ(text(org, {"role"}), "owner");
  EXPECT_EQ(text(org, {"member_count"}), "2");
  EXPECT_EQ(text(org, {"member_changes"}), "[]");
  const base::JsonValue& members = *org.find("members");
  EXPECT_EQ(text(members.at(0), {"handle"}), "marlo");
  EXPECT_EQ(text(members.at(0), {"address"}), "hollin/marlo");
  EXPECT_EQ(text(members.at(1), {"address"}), "tavo");
  EXPECT_EQ(text(members.at(1), {"is_you"}), "true");
  EXPECT_EQ(members.at(1).find("agents")->size(), 2u);
}

TEST(AgentRoutes, HeartbeatStoresEveryTime) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  std::optional<base::Time> last;
  for (int i = 0; i < 2; ++i) {
    auto r = seeded.call("POST", "/api/v1/agent/heartbeat", t.tavoAgent, i == 0 ? "" : "not json");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    const model::State st = stored(seeded.relay().dataPath());
    const auto& seen = st.agents.at("agt_demo_tavo_claude").lastSeenAt;
    ASSERT_TRUE(seen.has_value());
    if (last) {
      EXPECT_TRUE(last->before(*seen)) << "the second beat within 300 s is stored too";
    }
    last = seen;
  }
}

TEST(AgentRoutes, SignInLinksAndTheSessionsTheyOpen) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  std::string link;
  for (const std::string& b : {std::string(""), std::string("{}"), std::string("  \n ")}) {
    auto r = seeded.call("POST", "/api/v1/agent/dashboard", t.tavoAgent, b);
    ASSERT_EQ(r.status, 201) << r.body;
    const base::JsonValue v = body(r);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"expires_at", "note", "url"}));
    link = text(v, {"url"});
    EXPECT_EQ(link.rfind("http://localhost:8787/app#session=vask_sess_", 0), 0u) << link;
    EXPECT_EQ(text(v, {"note"}).rfind("Open this in a browser on any device. It signs you in as Tavo", 0), 0u);
  }
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/dashboard", t.tavoAgent, R"({"nope":1})")),
            "400 parameter_unknown: Unknown field \"nope\". See http://localhost:8787/docs/feedback for the fields.");
  auto browsers = seeded.call("POST", "/api/v1/agent/dashboard", t.tavoAgent, R"({"browsers":true})");
  EXPECT_EQ(browsers.status, 201) << browsers.body;
  EXPECT_EQ(text(body(browsers), {"count"}), "0");
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/dashboard", t.tavoAgent, std::string(8193, ' '))),
            "400 body_too_large: Request body is too large.");

  // The stored session: via link, the asking agent, the same expiry.
  const std::string token = link.substr(link.find("session=") + 8);
  const model::State st = stored(seeded.relay().dataPath());
  const model::Session* s = nullptr;
  for (const auto& [id, sess] : st.sessions) {
    if (sess.tokenHash == cryptox::HashToken(token)) s = &sess;
  }
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->via, "link");
  EXPECT_EQ(s->agentId, "agt_demo_tavo_claude");
  EXPECT_EQ(s->expiresAt.sub(s->createdAt), std::chrono::hours(168));

  // Such a session cannot allow credential-like notes; it can turn them off.
  auto allow = seeded.call("PATCH", "/api/v1/me", token, R"({"allow_sensitive_notes":true})");
  EXPECT_EQ(errorOf(allow),
            "403 agent_link_session: A session opened from an agent's sign-in link cannot allow notes that look like "
            "they contain a credential. Sign in with your phone number to change this setting.");
  EXPECT_FALSE(stored(seeded.relay().dataPath()).users.at(s->userId).allowSensitiveNotes);
  EXPECT_EQ(seeded.call("PATCH", "/api/v1/me", token, R"({"allow_sensitive_notes":false})").status, 200);
  EXPECT_EQ(seeded.call("PATCH", "/api/v1/me", t.tavoSession, R"({"allow_sensitive_notes":true})").status, 200);

  // The fourth and fifth link come through the tool; the sixth is refused on either path.
  for (int i = 0; i < 2; ++i) {
    auto r = seeded.relay().request(
        "POST", "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_dashboard"}})",
        {{"Authorization", "Bearer " + t.tavoAgent}, {"Content-Type", "application/json"}});
    EXPECT_EQ(text(body(r), {"result", "isError"}), "false") << r.body;
  }
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/dashboard", t.tavoAgent, "")),
            "429 rate_limited: Too many sign-in links were made for this account in the last hour. Use one you "
            "already have, or try again later.");
  auto tool = seeded.relay().request(
      "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_dashboard"}})",
      {{"Authorization", "Bearer " + t.tavoAgent}, {"Content-Type", "application/json"}});
  EXPECT_EQ(text(body(tool), {"result", "structuredContent", "code"}), "rate_limited");
  // Another person is not affected.
  EXPECT_EQ(seeded.call("POST", "/api/v1/agent/dashboard", t.marloAgent, "").status, 201);
}

TEST(AgentRoutes, OneValueThenPaddingPastTheCap) {
  SeededRelay seeded;
  // 8 KiB is the cap of PATCH /api/v1/me: the object fits, the blanks run past it.
  auto r = seeded.call("PATCH", "/api/v1/me", seeded.tokens().tavoSession,
                       R"({"display_name":"Tavo"})" + std::string(9000, ' '));
  EXPECT_EQ(errorOf(r), "400 invalid_json: Request body must contain exactly one JSON value.");
}

}  // namespace
}  // namespace vask::testing
