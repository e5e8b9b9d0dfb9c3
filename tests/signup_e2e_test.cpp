// Open signup and deleting one's own account on the real vask-server.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

RelayOptions withEnv(std::vector<std::string> env) {
  RelayOptions o;
  o.env = std::move(env);
  return o;
}

base::http::ClientResponse signup(RelayProcess& relay, const std::string& json, const std::string& from = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!from.empty()) headers.emplace_back("X-Forwarded-For", from);
  return relay.request("POST", "/api/v1/signup", json, headers);
}

TEST(OpenSignup, DerivedHandlesAndTheDailyLimitPerAddress) {
  RelayProcess relay(withEnv({"VASK_SIGNUP=open"}));
  EXPECT_EQ(errorOf(signup(relay, R"({"name":"Tavo","agent_kind":"copilot"})")),
            "400 invalid_agent_kind: agent_kind must be claude, codex, cursor, chatgpt, gemini, or other.");
  EXPECT_EQ(errorOf(signup(relay, R"({"name":"  "})")), "400 display_name_required: Tell us your name.");

  std::vector<std::string> handles;
  for (const char* name : {"Tavo Reyes", "Tavo", "Support Desk", "Ta", "Chris"}) {
    auto r = signup(relay, std::string(R"({"name":")") + name + "\"}");
    ASSERT_EQ(r.status, 201) << name << ": " << r.body;
    handles.push_back(text(body(r), {"person", "handle"}));
  }
  EXPECT_EQ(handles, (std::vector<std::string>{"tavo", "tavo2", "support2", "tauser", "chris"}));
  EXPECT_EQ(errorOf(signup(relay, R"({"name":"Dana"})")),
            "429 rate_limited: Too many accounts were created from this address today. Try again tomorrow, or ask "
            "someone on Vaskel for an invite.");

  const model::State st = stored(relay.dataPath());
  ASSERT_EQ(st.users.size(), 5u);
  EXPECT_EQ(st.counters.at("signups_open_mode"), 5);
  for (const auto& [id, u] : st.users) EXPECT_EQ(u.signupSource, "open_signup") << u.handle;
  for (const auto& [id, s] : st.sessions) EXPECT_EQ(s.via, "join");
  bool chris = false;
  for (const auto& [id, a] : st.agents) {
    EXPECT_EQ(a.slug, "codex");
    if (st.users.at(a.userId).handle == "chris") chris = a.publicName == "Chris' Codex";
  }
  EXPECT_TRUE(chris);
}

TEST(OpenSignup, ReplyAndItsTokens) {
  RelayProcess relay(withEnv({"VASK_SIGNUP=open"}));
  auto r = signup(relay, R"({"name":"Nia Park","agent_kind":" Claude "})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto v = body(r);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"agent", "agent_token", "connected", "note", "person",
                                               "session_token", "setup", "signup", "terms"}));
  EXPECT_EQ(text(v, {"connected"}), "false");
  EXPECT_EQ(text(v, {"signup"}), "open");
  EXPECT_EQ(text(v, {"agent", "public_name"}), "Nia's Claude");
  EXPECT_EQ(text(v, {"terms", "accepted"}), "true");
  auto me = relay.request("GET", "/api/v1/me", "", {{"Authorization", "Bearer " + text(v, {"session_token"})}});
  EXPECT_EQ(me.status, 200) << me.body;
  auto inbox = relay.request("GET", "/api/v1/agent/inbox", "", {{"Authorization", "Bearer " + text(v, {"agent_token"})}});
  EXPECT_EQ(inbox.status, 200) << inbox.body;
}

TEST(OpenSignup, ServerWidePauseGivesTheAddressItsHitBack) {
  RelayProcess relay(withEnv({"VASK_SIGNUP=open", "VASK_SIGNUP_PER_IP_PER_DAY=1", "VASK_SIGNUP_PER_DAY=1",
                              "VASK_TRUSTED_PROXY_HOPS=1"}));
  ASSERT_EQ(signup(relay, R"({"name":"Tavo"})", "203.0.113.7").status, 201);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorOf(signup(relay, R"({"name":"Marlo"})", "198.51.100.9")),
              "429 rate_limited: Signup is paused for today. Try again tomorrow, or ask someone on Vaskel for an "
              "invite.")
        << i;
  }
}

TEST(OpenSignup, ClosedRelayRefuses) {
  RelayProcess relay;
  EXPECT_EQ(errorOf(signup(relay, R"({"name":"Tavo"})")),
            "403 invite_only: This relay is invite-only. Ask someone who already uses it for a link.");
}

TEST(DeleteMe, ConfirmedWithOwnHandleRemovesEverything) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  ASSERT_EQ(seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent,
                        R"({"to_handle":"marlo","subject":"Lunch?","body":"Noon works."})")
                .status,
            201);
  EXPECT_EQ(errorOf(seeded.call("DELETE", "/api/v1/me", t.tavoSession)),
            "400 confirm_handle_required: Send confirm with your own handle to delete the account.");
  EXPECT_EQ(errorOf(seeded.call("DELETE", "/api/v1/me", t.tavoSession, R"({"confirm":"@@tavo"})")),
            "400 confirm_handle_required: Send confirm with your own handle to delete the account.");
  EXPECT_EQ(errorOf(seeded.call("DELETE", "/api/v1/me", t.tavoSession, R"({"confirm":"marlo"})")),
            "400 confirm_handle_required: Send confirm with your own handle to delete the account.");
  EXPECT_EQ(seeded.call("DELETE", "/api/v1/me", t.tavoSession, R"({"confirm":" @TAVO "})").status, 204);

  EXPECT_EQ(seeded.call("GET", "/api/v1/me", t.tavoSession).status, 401);
  EXPECT_EQ(seeded.call("GET", "/api/v1/agent/inbox", t.tavoAgent).status, 401);
  auto contacts = seeded.call("GET", "/api/v1/contacts", t.marloSession);
  ASSERT_EQ(contacts.status, 200);
  EXPECT_EQ(body(contacts).find("contacts")->size(), 0u) << contacts.body;
  auto inbox = seeded.call("GET", "/api/v1/agent/inbox", t.marloAgent);
  ASSERT_EQ(inbox.status, 200);
  EXPECT_EQ(body(inbox).find("messages")->size(), 0u) << inbox.body;

  const model::State st = stored(seeded.relay().dataPath());
  EXPECT_EQ(st.users.count("usr_demo_tavo"), 0u);
  EXPECT_TRUE(st.messages.empty());
  EXPECT_TRUE(st.connections.empty());
  EXPECT_TRUE(st.policies.empty());

  ASSERT_TRUE(seeded.relay().waitForLog("account_self_deleted"));
  std::string line;
  for (const auto& l : seeded.relay().logLines()) {
    if (text(l, {"msg"}) == "account_self_deleted") line = base::encodeJson(l);
  }
  ASSERT_FALSE(line.empty());
  const auto logged = *base::parseJson(line);
  // The six counts and nothing that names the person.
  EXPECT_EQ(keys(logged), (std::vector<std::string>{"agents", "connections", "invites", "level", "memberships",
                                                    "messages", "msg", "orgs", "time"}));
  EXPECT_EQ(text(logged, {"messages"}), "1");
  EXPECT_EQ(text(logged, {"agents"}), "1");
  EXPECT_EQ(text(logged, {"connections"}), "1");
  EXPECT_EQ(text(logged, {"orgs"}), "0");
  EXPECT_EQ(line.find("usr_demo_tavo"), std::string::npos);
  EXPECT_EQ(line.find("tavo"), std::string::npos);
}

}  // namespace
}  // namespace vask::testing
