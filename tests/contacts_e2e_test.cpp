// Contacts and receiving policies of the real vask-server, on a store filled
// by seed-demo (Tavo and Marlo, connected).

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

TEST(Contacts, SeededPairListsEditsAndRemoves) {
  // A relay limit below the default policy's 64 KiB shows where the clamp's top comes from.
  SeededRelay seeded({"VASK_MAX_MESSAGE_BYTES=50000"});
  const DemoTokens& t = seeded.tokens();

  auto list = seeded.call("GET", "/api/v1/contacts", t.tavoSession);
  ASSERT_EQ(list.status, 200) << list.body;
  const base::JsonValue contacts = *body(list).find("contacts");
  ASSERT_EQ(contacts.size(), 1u) << list.body;
  const base::JsonValue& marlo = contacts.at(0);
  EXPECT_EQ(keys(marlo), (std::vector<std::string>{"address", "agents", "allow_inline_diffs", "can_message_them",
                                                   "can_receive_from_them", "connected_at", "user"}));
  EXPECT_EQ(marlo.find("user")->find("id")->text(), "usr_demo_marlo");
  EXPECT_EQ(marlo.find("address")->text(), "marlo");
  ASSERT_EQ(marlo.find("agents")->size(), 1u);
  EXPECT_EQ(marlo.find("agents")->at(0).find("id")->text(), "agt_demo_marlo_codex");
  // The seed's policies receive and take inline diffs both ways.
  for (const char* k : {"can_message_them", "can_receive_from_them", "allow_inline_diffs"}) {
    EXPECT_TRUE(marlo.find(k)->asBool()) << k << ": " << list.body;
  }

  struct Case {
    std::string body;
    int status;
    std::string want;  // max_message_bytes as answered, or the error body
  };
  const std::string invalid =
      "{\"error\":{\"code\":\"invalid_json\",\"message\":\"Request body must be valid JSON with known fields.\"}}\n";
  for (const auto& c : std::vector<Case>{{R"({"max_message_bytes":100})", 200, "4096"},
                                         {R"({"max_message_bytes":9999999})", 200, "50000"},
                                         {R"({"max_message_bytes":20000,"allow_inline_diffs":false})", 200, "20000"},
                                         {R"({"can_receive":true})", 200, "20000"},
                                         {R"({"allow_agent_routing":false})", 400, invalid}}) {
    auto r = seeded.call("PATCH", "/api/v1/contacts/usr_demo_marlo/policy", t.tavoSession, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.want) << c.body;
      continue;
    }
    const base::JsonValue p = *body(r).find("policy");
    EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "owner_user_id", "peer_user_id", "can_receive",
                                                 "allow_agent_routing", "allow_inline_diffs", "max_message_bytes",
                                                 "require_sender_prompt", "created_at", "updated_at"}))
        << r.body;
    EXPECT_EQ(p.find("id")->text(), "pol_usr_demo_tavo_usr_demo_marlo");
    EXPECT_EQ(p.find("max_message_bytes")->text(), c.want) << c.body;
  }
  const model::State afterEdit = stored(seeded.relay().dataPath());
  const model::Policy& own = afterEdit.policies.at("usr_demo_tavo:usr_demo_marlo");
  EXPECT_EQ(own.maxMessageBytes, 20000);
  EXPECT_FALSE(own.allowInlineDiffs);
  auto marloView = body(seeded.call("GET", "/api/v1/contacts", t.marloSession));
  EXPECT_FALSE(marloView.find("contacts")->at(0).find("allow_inline_diffs")->asBool())
      << "Marlo sees that Tavo no longer takes his diffs";

  auto removed = seeded.call("DELETE", "/api/v1/contacts/usr_demo_marlo", t.tavoSession);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(seeded.call("GET", "/api/v1/contacts", t.tavoSession).body, "{\"contacts\":[]}\n");
  EXPECT_EQ(seeded.call("GET", "/api/v1/contacts", t.marloSession).body, "{\"contacts\":[]}\n");
  auto again = seeded.call("DELETE", "/api/v1/contacts/usr_demo_tavo", t.marloSession);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body,
            "{\"error\":{\"code\":\"contact_not_found\",\"message\":\"Active contact not found.\"}}\n");
  auto noLongerContact = seeded.call("PATCH", "/api/v1/contacts/usr_demo_marlo/policy", t.tavoSession, "{}");
  EXPECT_EQ(noLongerContact.status, 404) << noLongerContact.body;

  const model::State afterRemove = stored(seeded.relay().dataPath());
  EXPECT_EQ(afterRemove.connections.at("usr_demo_marlo:usr_demo_tavo").status, "removed");
  EXPECT_FALSE(afterRemove.policies.at("usr_demo_tavo:usr_demo_marlo").canReceive);
  EXPECT_FALSE(afterRemove.policies.at("usr_demo_marlo:usr_demo_tavo").canReceive);
}

}  // namespace
}  // namespace vask::testing
