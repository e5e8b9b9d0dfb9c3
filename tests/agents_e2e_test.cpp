// Agent endpoints of the real vask-server, on a store filled by seed-demo.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

std::string text(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.find(key);
  return m ? m->text() : "<missing " + std::string(key) + ">";
}

bool flag(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.find(key);
  return m && m->isBool() && m->asBool();
}

std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

// The ids of a person's listed agents, in the order listed.
std::vector<std::string> listed(SeededRelay& seeded, const std::string& session) {
  auto r = seeded.call("GET", "/api/v1/agents", session);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  const base::JsonValue v = body(r);
  if (const auto* agents = v.find("agents")) {
    for (const auto& m : agents->members()) ids.push_back(text(m.value, "id"));
  }
  return ids;
}

TEST(AgentEndpoints, LifecycleOnASeededRelay) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  const std::string path = seeded.relay().dataPath();

  auto list = seeded.call("GET", "/api/v1/agents", t.tavoSession);
  ASSERT_EQ(list.status, 200) << list.body;
  const base::JsonValue demo = body(list).find("agents")->at(0);
  EXPECT_EQ(text(demo, "id"), "agt_demo_tavo_claude");
  EXPECT_EQ(text(demo, "public_name"), "Tavo's Claude");
  EXPECT_EQ(text(demo, "kind"), "claude");
  EXPECT_TRUE(flag(demo, "is_default"));
  EXPECT_TRUE(demo.find("last_seen_at")->isNull());
  EXPECT_EQ(listed(seeded, t.marloSession), std::vector<std::string>{"agt_demo_marlo_codex"});

  auto created = seeded.call("POST", "/api/v1/agents", t.tavoSession, R"({"slug":" Laptop ","kind":"CODEX"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const base::JsonValue v = body(created);
  const base::JsonValue& agent = *v.find("agent");
  const std::string laptop = text(agent, "id");
  const std::string laptopToken = text(v, "agent_token");
  EXPECT_EQ(text(agent, "slug"), "laptop");
  EXPECT_EQ(text(agent, "public_name"), "Laptop");
  EXPECT_FALSE(flag(agent, "is_default"));
  EXPECT_EQ(laptopToken.size(), 54u);
  const base::JsonValue& setup = *v.find("setup");
  EXPECT_EQ(setup.size(), 16u);
  EXPECT_EQ(text(setup, "server_name"), "vask-laptop");
  EXPECT_EQ(text(setup, "mcp_url"), "http://localhost:8787/mcp");
  EXPECT_EQ(text(setup, "codex_env"), "export VASK_TOKEN_LAPTOP=\"" + laptopToken + "\"");
  EXPECT_EQ(text(setup, "recommended"), text(setup, "codex_paste"));
  EXPECT_EQ(listed(seeded, t.tavoSession), (std::vector<std::string>{"agt_demo_tavo_claude", laptop}));

  auto again = seeded.call("POST", "/api/v1/agents", t.tavoSession, R"({"slug":"laptop","kind":"codex"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errorBody("agent_slug_taken", "You already have an agent with that slug."));

  auto madeDefault = seeded.call("PATCH", "/api/v1/agents/" + laptop, t.tavoSession, R"({"is_default":true})");
  ASSERT_EQ(madeDefault.status, 200) << madeDefault.body;
  EXPECT_TRUE(flag(*body(madeDefault).find("agent"), "is_default"));
  EXPECT_EQ(seeded.call("PATCH", "/api/v1/agents/" + laptop, t.marloSession, R"({"enabled":false})").body,
            errorBody("agent_not_found", "Agent not found."));

  const std::string oldHash = stored(path).agents["agt_demo_tavo_claude"].tokenHash;
  auto rotated = seeded.call("POST", "/api/v1/agents/agt_demo_tavo_claude/rotate-token", t.tavoSession);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newToken = text(body(rotated), "agent_token");
  EXPECT_NE(newToken, t.tavoAgent);
  EXPECT_EQ(text(*body(rotated).find("setup"), "server_name"), "vask-claude") << "no longer the default agent";

  model::State st = stored(path);
  EXPECT_FALSE(st.agents["agt_demo_tavo_claude"].isDefault);
  EXPECT_NE(st.agents["agt_demo_tavo_claude"].tokenHash, oldHash);
  const std::string file = storedBytes(path);
  for (const auto& token : {newToken, laptopToken}) {
    EXPECT_EQ(file.find(token), std::string::npos) << "the store keeps hashes, never tokens";
  }

  auto deleted = seeded.call("DELETE", "/api/v1/agents/" + laptop, t.tavoSession);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  auto second = seeded.call("DELETE", "/api/v1/agents/" + laptop, t.tavoSession);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, errorBody("agent_not_found", "Agent not found."));
  EXPECT_EQ(stored(path).agents.count(laptop), 0u);

  // Everything above is in the file: a relay started on it sees the same agents.
  ASSERT_EQ(seeded.relay().stop(), 0);
  RelayOptions options;
  options.dataPath = path;
  options.env = {std::string("VASK_DATA_KEY=") + kTestDataKey};
  RelayProcess restarted(options);
  auto after = restarted.request("GET", "/api/v1/agents", "", {{"Authorization", "Bearer " + t.tavoSession}});
  ASSERT_EQ(after.status, 200) << after.body;
  const base::JsonValue agents = *body(after).find("agents");
  ASSERT_EQ(agents.size(), 1u) << after.body;
  EXPECT_EQ(text(agents.at(0), "id"), "agt_demo_tavo_claude");
}

TEST(AgentEndpoints, GuardAndBodyCapsOverTheWire) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  auto anonymous = seeded.call("GET", "/api/v1/agents", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, errorBody("unauthorized", "A valid session bearer token is required."));
  EXPECT_EQ(seeded.call("GET", "/api/v1/agents", t.tavoAgent).status, 401) << "an agent token is not a session";

  // 20000 bytes fit under the create cap (32 KiB) but not under the update cap (16 KiB).
  const std::string longName = std::string(20000, 'x');
  auto create = seeded.call("POST", "/api/v1/agents", t.tavoSession,
                            R"({"slug":"big","kind":"codex","public_name":")" + longName + "\"}");
  EXPECT_EQ(create.status, 400);
  EXPECT_EQ(create.body, errorBody("field_too_long", "public_name exceeds 80 bytes."));
  auto update = seeded.call("PATCH", "/api/v1/agents/agt_demo_tavo_claude", t.tavoSession,
                            R"({"public_name":")" + longName + "\"}");
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(update.body, errorBody("invalid_json", "Request body must be valid JSON with known fields."));
}

}  // namespace
}  // namespace vask::testing
