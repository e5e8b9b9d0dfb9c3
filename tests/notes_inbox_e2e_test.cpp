// The receiving side of the real vask-server on a store filled by seed-demo:
// Marlo's agent sends, Tavo's agent lists, opens and acknowledges; a zero
// retention note is shown once; a data-key rotation is followed by a re-key.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

// Marlo's agent sends a note to Tavo; answers its id.
std::string send(SeededRelay& relay, const std::string& subject, const std::string& text) {
  auto r = relay.call("POST", "/api/v1/agent/messages", relay.tokens().marloAgent,
                      R"({"to_handle":"tavo","subject":")" + subject + R"(","body":")" + text + R"("})");
  EXPECT_EQ(r.status, 201) << r.body;
  const base::JsonValue reply = body(r);
  const base::JsonValue* m = reply.find("message");
  return m ? m->find("id")->text() : std::string();
}

constexpr const char* kAdminKey = "operator-key-for-notes-e2e-0001";
constexpr const char* kNewDataKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(NotesInbox, ListOpenAcknowledge) {
  SeededRelay relay;
  const DemoTokens& t = relay.tokens();
  const std::string id = send(relay, "Deploy", "Shipped to staging.");
  ASSERT_FALSE(id.empty());
  const std::string inboxPath = "/api/v1/agent/inbox";
  const std::string notePath = "/api/v1/agent/messages/" + id;

  // HEAD would mark without anyone seeing: it is refused and touches nothing.
  for (const std::string& path : {inboxPath, notePath}) {
    auto head = relay.call("HEAD", path, t.tavoAgent);
    EXPECT_EQ(head.status, 405) << path;
  }
  model::State st = stored(relay.relay().dataPath());
  EXPECT_EQ(st.messages[id].status, "queued");
  EXPECT_FALSE(st.agents["agt_demo_tavo_claude"].lastInboxAt.has_value());

  auto list = relay.call("GET", inboxPath + "?limit=5", t.tavoAgent);
  ASSERT_EQ(list.status, 200) << list.body;
  const base::JsonValue doc = body(list);
  ASSERT_EQ(doc.find("messages")->size(), 1u) << list.body;
  const base::JsonValue& header = doc.find("messages")->at(0);
  EXPECT_EQ(header.find("id")->text(), id);
  EXPECT_EQ(header.find("subject")->text(), "Deploy");
  EXPECT_EQ(header.find("status")->text(), "delivered");
  EXPECT_EQ(header.find("from")->find("handle")->text(), "marlo");
  st = stored(relay.relay().dataPath());
  EXPECT_EQ(st.messages[id].status, "delivered");
  EXPECT_TRUE(st.agents["agt_demo_tavo_claude"].lastInboxAt.has_value());

  auto unopened = relay.call("GET", "/api/v1/agent/unopened", t.tavoAgent);
  EXPECT_EQ(unopened.body, R"({"from":[{"count":1,"handle":"marlo"}],"total":1})" "\n");

  auto open = relay.call("GET", notePath, t.tavoAgent);
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(body(open).find("message")->find("body")->text(), "Shipped to staging.");
  const auto readAt = stored(relay.relay().dataPath()).messages[id].readAt;
  ASSERT_TRUE(readAt.has_value());
  EXPECT_EQ(relay.call("GET", notePath, t.tavoAgent).status, 200);
  EXPECT_EQ(stored(relay.relay().dataPath()).messages[id].readAt, readAt) << "a second open changes nothing";
  EXPECT_EQ(relay.call("GET", "/api/v1/agent/unopened", t.tavoAgent).body, R"({"from":[],"total":0})" "\n");

  auto bad = relay.call("POST", notePath + "/acknowledge", t.tavoAgent, R"({"note":"ok","mood":"fine"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body(bad).find("error")->find("code")->text(), "invalid_json");
  EXPECT_EQ(relay.call("POST", notePath + "/acknowledge", t.tavoAgent, R"({"note":"on it"})").status, 204);
  st = stored(relay.relay().dataPath());
  EXPECT_EQ(st.messages[id].status, "acknowledged");
  EXPECT_EQ(st.messages[id].acknowledgementNote, "on it");
  EXPECT_EQ(relay.call("POST", notePath + "/read", t.marloAgent).status, 404) << "not in the sender's inbox";
}

TEST(NotesInbox, ZeroRetentionNoteIsReadOnce) {
  SeededRelay relay;
  const DemoTokens& t = relay.tokens();
  ASSERT_EQ(relay.call("PATCH", "/api/v1/me", t.tavoSession, R"({"zero_retention":true})").status, 200);
  const std::string id = send(relay, "Secret plan", "Only once.");
  auto first = relay.call("GET", "/api/v1/agent/messages/" + id, t.tavoAgent);
  ASSERT_EQ(first.status, 200) << first.body;
  const base::JsonValue reply = body(first);
  EXPECT_EQ(reply.find("message")->find("body")->text(), "Only once.");
  EXPECT_EQ(reply.find("retention")->text(), "zero");
  EXPECT_NE(reply.find("retention_notice"), nullptr);
  const model::Message m = stored(relay.relay().dataPath()).messages[id];
  EXPECT_EQ(m.status, "purged");
  EXPECT_TRUE(m.bodyEncrypted.empty());

  auto second = relay.call("GET", "/api/v1/agent/messages/" + id, t.tavoAgent);
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(body(second).find("error")->find("code")->text(), "note_purged");
}

TEST(NotesInbox, RekeyAfterRotationLetsTheOldKeyGo) {
  const std::string admin = std::string("VASK_ADMIN_KEY=") + kAdminKey;
  SeededRelay seeded({admin});
  const std::string id = send(seeded, "Rotation", "Still readable.");
  const std::string path = seeded.relay().dataPath();
  const std::string agentToken = seeded.tokens().tavoAgent;
  const std::vector<std::pair<std::string, std::string>> operatorAuth = {
      {"Authorization", std::string("Bearer ") + kAdminKey}};
  auto again = seeded.relay().request("POST", "/api/v1/admin/rekey", "{}", operatorAuth);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body(again).find("resealed")->text(), "0") << again.body;
  seeded.relay().stop();

  {
    RelayOptions rotated;
    rotated.dataPath = path;
    rotated.env = {admin, std::string("VASK_DATA_KEY=") + kNewDataKey,
                   std::string("VASK_DATA_KEYS_OLD=") + kTestDataKey};
    RelayProcess relay(rotated);
    auto first = relay.request("POST", "/api/v1/admin/rekey", "{}", operatorAuth);
    ASSERT_EQ(first.status, 200) << first.body;
    const base::JsonValue counts = body(first);
    EXPECT_NE(counts.find("resealed")->text(), "0") << first.body;
    EXPECT_EQ(counts.find("failed")->text(), "0") << first.body;
    EXPECT_TRUE(counts.find("done")->asBool());
    EXPECT_EQ(counts.find("keys_in_ring")->size(), 2u);
    auto second = relay.request("POST", "/api/v1/admin/rekey", "{}", operatorAuth);
    EXPECT_EQ(body(second).find("resealed")->text(), "0") << second.body;
    relay.stop();
  }

  RelayOptions newOnly;
  newOnly.dataPath = path;
  newOnly.env = {std::string("VASK_DATA_KEY=") + kNewDataKey};
  RelayProcess relay(newOnly);
  auto open = relay.request("GET", "/api/v1/agent/messages/" + id, "", {{"Authorization", "Bearer " + agentToken}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(body(open).find("message")->find("body")->text(), "Still readable.");
}

}  // namespace
}  // namespace vask::testing
