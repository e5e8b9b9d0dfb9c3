// Drafts through the real vask-server on a store filled by seed-demo: saved
// by one of Tavo's agents, listed, edited and sent by another, read back by
// Marlo, and kept sealed in the state file.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

const std::string kSend = "/api/v1/agent/messages";
const std::string kDrafts = "/api/v1/agent/drafts";

TEST(NotesDraftsE2E, SavedByOneAgentSentByAnotherOfTheSamePerson) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  auto created = seeded.call("POST", "/api/v1/agents", t.tavoSession, R"({"slug":"laptop","kind":"codex"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string laptop = text(body(created), {"agent_token"});
  const std::string laptopId = text(body(created), {"agent", "id"});

  auto saved = seeded.call("POST", kSend, t.tavoAgent,
                           R"({"to_handle":"marlo","subject":"Release plan","body":"Tag on Friday, cut-secret-word",)"
                           R"("intent":"question","draft":true})");
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = text(body(saved), {"draft", "id"});

  // Sealed in the file: neither the subject nor the body is readable there.
  const std::string file = storedBytes(seeded.relay().dataPath());
  EXPECT_NE(file.find(id), std::string::npos);
  EXPECT_EQ(file.find("cut-secret-word"), std::string::npos);
  EXPECT_EQ(file.find("Release plan"), std::string::npos);

  // The other agent sees it; Marlo does not.
  auto listed = seeded.call("POST", kDrafts, laptop);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(text(body(listed), {"count"}), "1");
  EXPECT_EQ(text(body(listed).find("drafts")->at(0), {"id"}), id);
  EXPECT_EQ(text(body(seeded.call("POST", kDrafts, t.marloAgent, "{}")), {"count"}), "0");
  EXPECT_EQ(errorOf(seeded.call("POST", kDrafts, t.marloAgent, R"({"id":")" + id + R"(","send":true})")),
            "404 draft_not_found: No draft with that id. vask_drafts with no arguments lists yours.");

  auto sent = seeded.call("POST", kDrafts, laptop, R"({"id":")" + id + R"(","send":true,"subject":"Release plan v2"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const base::JsonValue reply = body(sent);
  EXPECT_EQ(text(reply, {"sent_draft"}), id);
  const std::string noteId = text(reply, {"receipt", "message", "id"});
  EXPECT_EQ(text(reply, {"receipt", "message", "to", "person", "id"}), "usr_demo_marlo");

  const model::State doc = stored(seeded.relay().dataPath());
  const auto* st = &doc;
  EXPECT_TRUE(st->drafts.empty());
  ASSERT_EQ(st->messages.count(noteId), 1u);
  EXPECT_EQ(st->messages.at(noteId).senderAgentId, laptopId);
  EXPECT_EQ(st->messages.at(noteId).approvalSource, "mcp_write_tool_call");

  auto opened = seeded.call("GET", "/api/v1/agent/messages/" + noteId, t.marloAgent);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_NE(opened.body.find("Release plan v2"), std::string::npos) << opened.body;
  EXPECT_NE(opened.body.find("cut-secret-word"), std::string::npos) << opened.body;
  EXPECT_EQ(text(body(seeded.call("POST", kDrafts, t.tavoAgent)), {"count"}), "0");
}

TEST(NotesDraftsE2E, RefusalsOverTheWire) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  EXPECT_EQ(errorOf(seeded.call("POST", kSend, t.tavoAgent, R"({"subject":"to nobody","draft":true})")),
            "400 parameter_missing: A draft needs to_handle (a new note) or a note to reply to.");
  EXPECT_EQ(errorOf(seeded.call("POST", kDrafts, t.tavoAgent, R"({"id":"drf_x","to_agent":"codex"})")),
            "400 invalid_json: Request body must be valid JSON with known fields.");
  EXPECT_EQ(errorOf(seeded.call("POST", kDrafts, t.tavoAgent, "   ")), "400 empty_body: Request body is required.");
  EXPECT_EQ(seeded.call("POST", kDrafts, "vask_agent_wrong").status, 401);

  // A draft to a handle nobody holds is kept, and fails only when sent.
  auto saved = seeded.call("POST", kSend, t.tavoAgent, R"({"to_handle":"ghost","subject":"hi","draft":true})");
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = text(body(saved), {"draft", "id"});
  EXPECT_EQ(errorOf(seeded.call("POST", kDrafts, t.tavoAgent, R"({"id":")" + id + R"(","send":true})")).substr(0, 24),
            "404 recipient_not_found:");
  EXPECT_EQ(text(body(seeded.call("POST", kDrafts, t.tavoAgent)), {"count"}), "1");
}

}  // namespace
}  // namespace vask::testing
