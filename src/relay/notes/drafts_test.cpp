#include <atomic>
#include <thread>

#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using testing::errorOf;
using testing::keys;
using testing::kStart;

const std::string kDrafts = "/api/v1/agent/drafts";
const std::string kSend = "/api/v1/agent/messages";

// The notes fixture with both directions of Tavo and Marlo's connection
// receiving, so drafts can be sent.
struct DraftsTest : testing::NotesFixture {
  void SetUp() override {
    NotesFixture::SetUp();
    receiveEachOther();
  }

  void receiveEachOther() {
    update([](model::State& st) {
      for (const auto& [owner, peer] : {std::pair{"usr_tavo", "usr_marlo"}, std::pair{"usr_marlo", "usr_tavo"}}) {
        model::Policy& p = st.policies[model::PolicyKey(owner, peer)];
        p.ownerUserId = owner;
        p.peerUserId = peer;
        p.canReceive = true;
      }
    });
  }

  // Saves through the send route; answers the new draft's id ("" on failure).
  std::string save(const std::string& agentId, const std::string& fields) {
    auto w = call("POST", kSend, agentId, "{" + fields + ",\"draft\":true}");
    EXPECT_EQ(w.status(), 201) << w.body();
    return text(json(w), {"draft", "id"});
  }

  Recorder drafts(const std::string& agentId, const std::string& body = "") {
    return call("POST", kDrafts, agentId, body);
  }

  model::Draft storedDraft(const std::string& id) {
    auto st = state();
    auto it = st.drafts.find(id);
    return it == st.drafts.end() ? model::Draft{} : it->second;
  }

  std::string payload(const std::string& id) {
    auto plain = server->cipher().DecryptField(storedDraft(id).requestEncrypted, id, "draft");
    return plain ? *plain : "<sealed: " + plain.error().message() + ">";
  }
};

TEST_F(DraftsTest, EmptyListWithOrWithoutABody) {
  for (const std::string body : {"", "{}", "null"}) {
    auto w = drafts("agt_tavo", body);
    ASSERT_EQ(w.status(), 200) << "body " << body << ": " << w.body();
    EXPECT_EQ(w.body(),
              "{\"count\":0,\"drafts\":[],\"note\":\"Your drafts, newest first. Only your own agents see them. Send "
              "one with id and send: true (subject, body and other edits optional); drop one with delete: "
              "true.\"}\n")
        << "body " << body;
  }
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":"x","to_handle":"marlo"})")),
            "400 invalid_json: Request body must be valid JSON with known fields.");
}

TEST_F(DraftsTest, SaveKeepsTheRequestAsGivenSealedUnderItsId) {
  auto w = call("POST", kSend, "agt_tavo2",
                R"({"to_handle":" @Marlo ","to_agent":"codex","subject":"  Lunch?  ","body":"Noon.",)"
                R"("importance":"HIGH","context":{"summary":"s"},"answers":[],"draft":true})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const base::JsonValue reply = json(w);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"draft", "note"}));
  EXPECT_EQ(text(reply, {"note"}),
            "Saved as a draft. Nothing was sent. vask_drafts lists your drafts; vask_drafts with id and send: true "
            "sends one (edits optional), with delete: true drops it.");
  const base::JsonValue& view = *reply.find("draft");
  EXPECT_EQ(keys(view), (std::vector<std::string>{"body", "created_at", "id", "intent", "subject", "to_agent",
                                                    "to_handle", "updated_at"}));
  EXPECT_EQ(text(view, {"subject"}), "  Lunch?  ") << "the view shows the request, not its cleaned form";
  EXPECT_EQ(text(view, {"intent"}), "");
  EXPECT_EQ(text(view, {"to_handle"}), " @Marlo ");
  EXPECT_EQ(text(view, {"created_at"}), kStart.rfc3339());

  const std::string id = text(view, {"id"});
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id.rfind("drf_", 0), 0u);
  const model::Draft d = storedDraft(id);
  EXPECT_EQ(d.userId, "usr_tavo");
  EXPECT_EQ(d.agentId, "agt_tavo2");
  EXPECT_EQ(d.createdAt, kStart);
  EXPECT_EQ(d.updatedAt, kStart);
  EXPECT_EQ(payload(id),
            R"({"to_handle":" @Marlo ","to_agent":"codex","subject":"  Lunch?  ","body":"Noon.",)"
            R"("importance":"HIGH","context":{"summary":"s"}})");
  EXPECT_FALSE(server->cipher().DecryptField(d.requestEncrypted, "drf_other", "draft"))
      << "the payload is bound to its draft id";
  EXPECT_TRUE(state().messages.empty()) << "nothing was sent";
}

TEST_F(DraftsTest, SaveRunsTheSendChecksButNotTheRecipientChecks) {
  struct Case {
    std::string fields, want;
  };
  const Case cases[] = {
      {R"("subject":"hi")", "400 parameter_missing: A draft needs to_handle (a new note) or a note to reply to."},
      {R"("to_handle":"  ","reply_to_message_id":" ","subject":"hi")",
       "400 parameter_missing: A draft needs to_handle (a new note) or a note to reply to."},
      {R"("to_handle":"marlo")", "400 empty_message: Provide a subject, body, or context summary."},
      {R"("to_handle":"marlo","body":"password=hunter2")",
       "400 possible_secret_detected: This note looks like it contains a password, key, or token, so Vaskel did not "
       "send it. Remove the secret and say where it is kept instead."},
      {R"("to_handle":"marlo","body":")" + std::string(262145, 'a') + "\"",
       "400 field_too_long: body exceeds 262144 bytes."},
      {R"("to_handle":"marlo","subject":"hi","intent":"gossip")",
       "400 invalid_intent: intent must be inform, question, handoff, review_request, explain_to_owner, or "
       "decision_request."},
      // Whether the recipient or the answered note exists is learnt only when sending.
      {R"("to_handle":"nobody-here","subject":"hi")", "201"},
      {R"("reply_to_message_id":"msg_missing","subject":"hi")", "201"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", kSend, "agt_tavo", "{" + c.fields + ",\"draft\":true}");
    const std::string got = w.status() == 201 ? "201" : errorOf(w);
    EXPECT_EQ(got, c.want) << c.fields.substr(0, 80);
  }
  EXPECT_EQ(state().drafts.size(), 2u);
}

TEST_F(DraftsTest, FiftyPerPersonOverAllTheirAgents) {
  update([](model::State& st) {
    for (int i = 0; i < 49; ++i) {
      model::Draft d;
      d.id = "drf_" + std::to_string(i);
      d.userId = "usr_tavo";
      d.agentId = i % 2 ? "agt_tavo" : "agt_tavo2";
      st.drafts[d.id] = d;
    }
    // Another person's drafts do not count.
    st.drafts["drf_marlo"].id = "drf_marlo";
    st.drafts["drf_marlo"].userId = "usr_marlo";
  });
  save("agt_tavo2", R"("to_handle":"marlo","subject":"fiftieth")");
  auto w = call("POST", kSend, "agt_tavo", R"({"to_handle":"marlo","subject":"51st","draft":true})");
  EXPECT_EQ(errorOf(w), "403 draft_limit: You have 50 drafts. Send or delete some with vask_drafts first.");
  EXPECT_EQ(text(json(drafts("agt_tavo", R"({"id":"drf_7","delete":true})")), {"deleted"}), "drf_7");
  save("agt_tavo", R"("to_handle":"marlo","subject":"fits again")");
  save("agt_marlo", R"("to_handle":"tavo","subject":"Marlo has room")");
}

TEST_F(DraftsTest, ListIsThePersonsOwnNewestFirstAndShowsUnreadableOnes) {
  const std::string older = save("agt_tavo", R"("reply_to_message_id":"msg_1","to_handle":"ignored","subject":"a")");
  clock.set(kStart.add(std::chrono::minutes(5)));
  const std::string newer =
      save("agt_tavo2", R"("to_handle":"marlo","subject":"b","answers":["msg_2"],"supersedes":["msg_3"])");
  save("agt_marlo", R"("to_handle":"tavo","subject":"Marlo's own")");
  update([](model::State& st) {
    model::Draft d;
    d.id = "drf_lost";
    d.userId = "usr_tavo";
    d.requestEncrypted = "v1:not-a-sealed-value";
    d.createdAt = d.updatedAt = kStart.add(std::chrono::minutes(1));
    st.drafts[d.id] = d;
  });

  const base::JsonValue list = json(drafts("agt_tavo"));
  EXPECT_EQ(text(list, {"count"}), "3");
  const base::JsonValue& items = *list.find("drafts");
  ASSERT_EQ(items.size(), 3u) << base::encodeJson(list);
  EXPECT_EQ(text(items.at(0), {"id"}), newer);
  EXPECT_EQ(keys(items.at(0)), (std::vector<std::string>{"answers", "body", "created_at", "id", "intent",
                                                           "subject", "supersedes", "to_handle", "updated_at"}));
  EXPECT_EQ(text(items.at(0), {"answers"}), R"(["msg_2"])");
  EXPECT_EQ(base::encodeJson(items.at(1)),
            R"({"error":"This draft can no longer be read; delete it.","id":"drf_lost"})");
  EXPECT_EQ(text(items.at(2), {"id"}), older);
  EXPECT_EQ(text(items.at(2), {"reply_to_message_id"}), "msg_1");
  EXPECT_EQ(text(items.at(2), {"to_handle"}), "<absent>") << "an answer's view shows only what it answers";

  // Acting on it: sending or editing is an internal error, deleting works.
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":"drf_lost","send":true})")),
            "500 internal_error: An internal error occurred.");
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":"drf_lost","subject":"x"})")),
            "500 internal_error: An internal error occurred.");
  auto del = drafts("agt_tavo2", R"({"id":" drf_lost ","delete":true})");
  EXPECT_EQ(del.body(), "{\"deleted\":\"drf_lost\",\"note\":\"Draft deleted. Nothing was sent.\"}\n");
  EXPECT_EQ(state().drafts.count("drf_lost"), 0u);
}

TEST_F(DraftsTest, AnotherPersonsDraftIsNotFound) {
  const std::string marlos = save("agt_marlo", R"("to_handle":"tavo","subject":"mine")");
  const std::string want = "404 draft_not_found: No draft with that id. vask_drafts with no arguments lists yours.";
  for (const std::string& body : std::vector<std::string>{R"({"id":")" + marlos + R"("})", R"({"id":")" + marlos + R"(","delete":true})",
                                 R"({"id":")" + marlos + R"(","send":true})", R"({"id":"drf_never"})"}) {
    EXPECT_EQ(errorOf(drafts("agt_tavo", body)), want) << body;
  }
  EXPECT_EQ(state().drafts.count(marlos), 1u);
  EXPECT_TRUE(state().messages.empty());
}

TEST_F(DraftsTest, SendingGoesFromTheCallingAgentAndRemovesTheDraft) {
  const std::string id = save("agt_tavo2", R"("to_handle":"marlo","subject":"Ship it","body":"Old body")");
  auto w = drafts("agt_tavo", R"({"id":")" + id + R"(","send":true,"body":"New body"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const base::JsonValue reply = json(w);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"receipt", "sent_draft"}));
  EXPECT_EQ(text(reply, {"sent_draft"}), id);
  EXPECT_EQ(keys(*reply.find("receipt")), (std::vector<std::string>{"message", "notice"}));
  const model::Message m = stored(text(reply, {"receipt", "message", "id"}));
  EXPECT_EQ(m.senderAgentId, "agt_tavo") << "the calling agent sends, not the one that saved it";
  EXPECT_EQ(m.recipientAgentId, "agt_marlo");
  EXPECT_EQ(m.approvalSource, "mcp_write_tool_call");
  EXPECT_EQ(*server->notes().openMessageField("body", m), "New body");
  EXPECT_EQ(state().drafts.count(id), 0u);
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":")" + id + R"(","send":true})")),
            "404 draft_not_found: No draft with that id. vask_drafts with no arguments lists yours.")
      << "a sent draft is gone";
}

TEST_F(DraftsTest, DeleteWinsOverSendAndAFailedSendKeepsTheDraft) {
  const std::string both = save("agt_tavo", R"("to_handle":"marlo","subject":"x")");
  auto w = drafts("agt_tavo", R"({"id":")" + both + R"(","send":true,"delete":true})");
  EXPECT_EQ(text(json(w), {"deleted"}), both);
  EXPECT_TRUE(state().messages.empty());

  const std::string id = save("agt_tavo", R"("to_handle":"nobody-here","subject":"Keep me","body":"b")");
  const model::Draft before = storedDraft(id);
  clock.set(kStart.add(std::chrono::minutes(9)));
  struct Case {
    std::string edits, want;
  };
  const Case cases[] = {
      {R"("subject":"Changed")",
       "404 recipient_not_found: No reachable person at that address. You need a shared organization or a "
       "connection. To report a problem with Vaskel itself, send to vask/feedback."},
      {R"("intent":"gossip")",
       "400 invalid_intent: intent must be inform, question, handoff, review_request, explain_to_owner, or "
       "decision_request."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":")" + id + R"(","send":true,)" + c.edits + "}")), c.want);
    const model::Draft after = storedDraft(id);
    EXPECT_EQ(after.requestEncrypted, before.requestEncrypted) << c.edits << ": the edits are not kept";
    EXPECT_EQ(after.updatedAt, before.updatedAt) << c.edits;
  }
  EXPECT_TRUE(state().messages.empty());
}

TEST_F(DraftsTest, EditsReplaceOnlyWhatIsPresent) {
  const std::string id = save("agt_tavo", R"("to_handle":"marlo","to_agent":"codex","subject":"Old","body":"Body",)"
                                          R"("context":{"summary":"ctx"},"answers":["msg_a"],"project":"p")");
  clock.set(kStart.add(std::chrono::minutes(3)));
  auto w = drafts("agt_tavo2", R"({"id":")" + id + R"(","Subject":"New","body":null,"answers":[],"to_handle":null})");
  EXPECT_EQ(errorOf(w), "400 invalid_json: Request body must be valid JSON with known fields.")
      << "addressing cannot be edited";
  w = drafts("agt_tavo2", R"({"id":")" + id + R"(","Subject":"New","body":null,"answers":[]})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const base::JsonValue reply = json(w);
  EXPECT_EQ(text(reply, {"note"}), "Draft updated. Nothing was sent.");
  EXPECT_EQ(text(reply, {"draft", "subject"}), "New");
  EXPECT_EQ(text(reply, {"draft", "body"}), "Body") << "null leaves a member as it was";
  EXPECT_EQ(text(reply, {"draft", "answers"}), "<absent>") << "an empty list replaces too";
  EXPECT_EQ(text(reply, {"draft", "created_at"}), kStart.rfc3339());
  EXPECT_EQ(text(reply, {"draft", "updated_at"}), kStart.add(std::chrono::minutes(3)).rfc3339());
  EXPECT_EQ(payload(id), R"({"to_handle":"marlo","to_agent":"codex","subject":"New","body":"Body",)"
                         R"("context":{"summary":"ctx"},"project":"p"})");

  // An edit the send checks refuse leaves the draft as stored.
  const model::Draft before = storedDraft(id);
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":")" + id + R"(","body":"PASSWORD=hunter2"})")),
            "400 possible_secret_detected: This note looks like it contains a password, key, or token, so Vaskel did "
            "not send it. Remove the secret and say where it is kept instead.");
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":")" + id + R"(","importance":"urgent"})")),
            "400 invalid_importance: importance must be low, normal, or high.");
  EXPECT_EQ(storedDraft(id).requestEncrypted, before.requestEncrypted);

  // No edit at all re-seals and moves updated_at.
  clock.set(kStart.add(std::chrono::minutes(4)));
  w = drafts("agt_tavo", R"({"id":")" + id + R"("})");
  EXPECT_EQ(text(json(w), {"draft", "updated_at"}), kStart.add(std::chrono::minutes(4)).rfc3339());
  EXPECT_NE(storedDraft(id).requestEncrypted, before.requestEncrypted);
}

TEST_F(DraftsTest, OneSendPerDraftAtATime) {
  const std::string id = save("agt_tavo", R"("to_handle":"marlo","subject":"Once")");
  ASSERT_TRUE(server->notes().claimDraftSend(id));
  EXPECT_EQ(errorOf(drafts("agt_tavo2", R"({"id":")" + id + R"(","send":true})")),
            "409 draft_busy: This draft is being sent.");
  EXPECT_EQ(text(json(drafts("agt_tavo2", R"({"id":")" + id + R"(","subject":"Edited"})")), {"draft", "subject"}),
            "Edited")
      << "only sends wait for each other";
  server->notes().releaseDraftSend(id);

  // Racing senders: exactly one note, the rest busy or too late.
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> senders;
  for (const char* agentId : {"agt_tavo", "agt_tavo2", "agt_tavo", "agt_tavo2"}) {
    senders.emplace_back([&, agentId] {
      auto w = drafts(agentId, R"({"id":")" + id + R"(","send":true})");
      const std::string got = errorOf(w);
      if (w.status() == 200) {
        ++sent;
      } else if (got == "409 draft_busy: This draft is being sent." || got.rfind("404 draft_not_found", 0) == 0) {
        ++refused;
      } else {
        ADD_FAILURE() << got;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(state().messages.size(), 1u);
  EXPECT_TRUE(server->notes().claimDraftSend(id)) << "every way out releases the claim";
}

TEST_F(DraftsTest, AnEditCannotGrowTheDocumentPastItsCeiling) {
  config::Config cfg;
  cfg.maxStateBytes = 64 << 10;
  start(cfg);
  receiveEachOther();
  const std::string id = save("agt_tavo", R"("to_handle":"marlo","subject":"small")");
  const model::Draft before = storedDraft(id);
  const std::string big(60000, 'a');
  EXPECT_EQ(errorOf(drafts("agt_tavo", R"({"id":")" + id + R"(","body":")" + big + "\"}")),
            "507 storage_full: Vaskel cannot store new notes right now. Nothing was sent. Try again later.");
  EXPECT_EQ(storedDraft(id).requestEncrypted, before.requestEncrypted);
  EXPECT_NE(log.str().find("\"msg\":\"state_ceiling_reached\""), std::string::npos);
  // A modest edit still fits, and one that shrinks the draft never runs the check.
  EXPECT_EQ(drafts("agt_tavo", R"({"id":")" + id + R"(","body":")" + std::string(2000, 'b') + "\"}").status(), 200);
  EXPECT_EQ(drafts("agt_tavo", R"({"id":")" + id + R"(","body":""})").status(), 200);
}

}  // namespace
}  // namespace vask::relay
