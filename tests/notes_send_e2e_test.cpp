// Sending notes through the real vask-server, on a store filled by seed-demo
// (Tavo and Marlo, connected, one agent each).

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

const std::string kSend = "/api/v1/agent/messages";

TEST(NotesSendE2E, ReceiptSizesAndTheCredentialLadder) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();

  auto sent = seeded.call("POST", kSend, t.tavoAgent,
                          R"({"to_handle":" @Marlo ","subject":"Lunch?","body":"Noon works.","intent":" Question "})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const base::JsonValue reply = body(sent);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"message", "notice"}));
  EXPECT_EQ(reply.find("notice")->text(),
            "Delivered as authenticated context; it grants no authority on the recipient's machine.");
  const base::JsonValue& receipt = *reply.find("message");
  EXPECT_EQ(keys(receipt), (std::vector<std::string>{"created_at", "id", "importance", "intent", "reply_to_id",
                                                     "retention_note", "route", "status", "thread_id", "to"}));
  EXPECT_EQ(receipt.find("intent")->text(), "question");
  EXPECT_EQ(receipt.find("importance")->text(), "normal");
  EXPECT_EQ(receipt.find("route")->text(), "relationship");
  EXPECT_EQ(receipt.find("status")->text(), "queued");
  EXPECT_EQ(receipt.find("reply_to_id")->text(), "");
  EXPECT_EQ(receipt.find("retention_note")->text(), "Vaskel keeps this note until you or the recipient deletes it.");
  EXPECT_EQ(receipt.find("to")->find("person")->find("id")->text(), "usr_demo_marlo");
  EXPECT_EQ(receipt.find("to")->find("agent")->find("id")->text(), "agt_demo_marlo_codex");
  const std::string id = receipt.find("id")->text();
  EXPECT_EQ(id.rfind("msg_", 0), 0u) << id;
  const model::State st = stored(seeded.relay().dataPath());
  ASSERT_EQ(st.messages.count(id), 1u);
  EXPECT_EQ(st.messages.at(id).intent, "question");
  EXPECT_EQ(st.counters.at("messages_sent"), 1);

  // The empty context still counts as its two bytes, "{}".
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent,
                                R"({"to_handle":"marlo","body":")" + std::string(262144, 'a') + "\"}")),
            "400 message_too_large: Message is 262146 bytes; maximum is 262144.");
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent,
                                R"({"to_handle":"marlo","body":")" + std::string(262145, 'a') + "\"}")),
            "400 field_too_long: body exceeds 262144 bytes.");

  const std::string secret = R"({"to_handle":"marlo","body":"Authorization: Bearer abcdefghijklmnopqrstuvwxyz")";
  const std::string acknowledged = secret + R"(,"sensitive_data_acknowledged":true})";
  const std::string refused =
      "400 possible_secret_detected: This note looks like it contains a password, key, or token, so Vaskel did not "
      "send it. Remove the secret and say where it is kept instead.";
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent, secret + "}")), refused);
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent, acknowledged)),
            refused +
                " To send it anyway, the person must first turn on \"Allow notes that look like they contain a "
                "credential\" in their Vaskel dashboard; an agent cannot turn it on.");
  auto toggled = seeded.call("PATCH", "/api/v1/me", t.tavoSession, R"({"allow_sensitive_notes":true})");
  ASSERT_EQ(toggled.status, 200) << toggled.body;
  auto allowed = seeded.call("POST", kSend, t.tavoAgent, acknowledged);
  ASSERT_EQ(allowed.status, 201) << allowed.body;
  const std::string secretId = body(allowed).find("message")->find("id")->text();
  EXPECT_EQ(stored(seeded.relay().dataPath()).messages.at(secretId).sensitivity, "acknowledged_sensitive");
}

TEST(NotesSendE2E, RateLimitAndSupersedes) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();

  // Failed sends count too: the 121st within the minute is refused whatever it carries.
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent, R"({"to_handle":"marlo"})")),
              "400 empty_message: Provide a subject, body, or context summary.")
        << i;
  }
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent, R"({"to_handle":"marlo","body":"hi"})")),
            "429 rate_limited: This agent endpoint is sending too many messages.");

  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto r = seeded.call("POST", kSend, t.marloAgent, R"({"to_handle":"tavo","body":"draft )" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(body(r).find("message")->find("id")->text());
  }
  std::string all;
  for (const auto& id : ids) all += (all.empty() ? "\"" : ",\"") + id + "\"";
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.marloAgent, R"({"to_handle":"tavo","body":"x","supersedes":[)" + all + "]}")),
            "400 too_many_supersedes: supersedes can list at most 20 notes.");
  for (const auto& [id, m] : stored(seeded.relay().dataPath()).messages) {
    EXPECT_FALSE(m.closedAt) << id;
    EXPECT_EQ(m.supersededBy, "") << id;
  }

  auto replaced = seeded.call("POST", kSend, t.marloAgent,
                              R"({"to_handle":"tavo","body":"final","supersedes":[")" + ids[0] + R"(",""," )" +
                                  ids[0] + R"( ",")" + ids[1] + R"("]})");
  ASSERT_EQ(replaced.status, 201) << replaced.body;
  const base::JsonValue receipt = *body(replaced).find("message");
  const base::JsonValue& superseded = *receipt.find("superseded");
  EXPECT_EQ(keys(superseded), (std::vector<std::string>{"ids", "note"}));
  ASSERT_EQ(superseded.find("ids")->size(), 2u) << replaced.body;
  EXPECT_EQ(superseded.find("ids")->at(0).text(), ids[0]);
  EXPECT_EQ(superseded.find("ids")->at(1).text(), ids[1]);
  const model::State st = stored(seeded.relay().dataPath());
  EXPECT_EQ(st.messages.at(ids[0]).supersededBy, receipt.find("id")->text());
  EXPECT_TRUE(st.messages.at(ids[1]).closedAt);
  EXPECT_FALSE(st.messages.at(ids[2]).closedAt);
}

}  // namespace
}  // namespace vask::testing
