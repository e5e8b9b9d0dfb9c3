// Answers to feedback against the real vask-server on a store filled by
// seed-demo: a reporter's reply key from the first feedback to its
// revocation, feedback that signed-in agents send to projects they can name,
// and notes to the service's own feedback address.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAdminKey = "feedback-e2e-admin-key-0123456789";

// A project of the session's person: its id and publishable key.
std::pair<std::string, std::string> createProject(SeededRelay& seeded, const std::string& session,
                                                  const std::string& name) {
  auto r = seeded.call("POST", "/api/v1/projects", session, R"({"name":")" + name + "\"}");
  EXPECT_EQ(r.status, 201) << r.body;
  const base::JsonValue v = body(r);
  return {text(v, {"id"}), text(v, {"publishable_key"})};
}

base::http::ClientResponse asReporter(SeededRelay& seeded, const std::string& method, const std::string& path,
                                      const std::string& replyKey, const std::string& payload = "") {
  return seeded.relay().request(method, path, payload,
                                {{"Authorization", "Bearer " + replyKey}, {"Content-Type", "application/json"}});
}

// The note of this id in the agent's inbox, or null.
base::JsonValue inboxNote(SeededRelay& seeded, const std::string& agentToken, const std::string& id) {
  const base::JsonValue inbox = body(seeded.call("GET", "/api/v1/agent/inbox?include_read=true", agentToken));
  if (const base::JsonValue* list = inbox.find("messages")) {
    for (const auto& m : list->members()) {
      if (text(m.value, {"id"}) == id) return m.value;
    }
  }
  return base::JsonValue();
}

TEST(FeedbackReplies, AReporterReadsAnswersAnswersBackAndRevokes) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  const auto [projectId, key] = createProject(seeded, t.tavoSession, "Corvane");
  auto sent = seeded.relay().request("POST", "/api/v1/feedback", R"({"message":"Export does nothing","kind":" BUG "})",
                                     {{"Authorization", "Bearer " + key},
                                      {"Content-Type", "application/json"},
                                      {"X-Vask-Source", "widget"}});
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string replyKey = text(body(sent), {"reply_key"});
  const std::string feedbackId = text(body(sent), {"id"});
  ASSERT_TRUE(isMintedKey(replyKey, "vask_rk_", 32)) << sent.body;

  auto answer = seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent,
                            R"({"reply_to_message_id":")" + feedbackId + R"(","body":"Fixed in 2.1, try again."})");
  ASSERT_EQ(answer.status, 201) << answer.body;
  const std::string answerId = text(body(answer), {"message", "id"});

  auto threads = asReporter(seeded, "GET", "/api/v1/feedback/threads", replyKey);
  ASSERT_EQ(threads.status, 200) << threads.body;
  const base::JsonValue list = body(threads);
  EXPECT_EQ(text(list, {"unread"}), "1");
  const base::JsonValue& thread = list.find("data")->at(0);
  const std::string threadId = text(thread, {"id"});
  EXPECT_EQ(text(thread, {"subject"}), "Bug: Export does nothing");
  const base::JsonValue& received = thread.find("notes")->at(1);
  EXPECT_EQ(text(received, {"id"}), answerId);
  EXPECT_EQ(text(received, {"direction"}), "received");
  EXPECT_EQ(text(received, {"from"}), "Corvane");
  EXPECT_EQ(text(received, {"body"}), "Fixed in 2.1, try again.");

  auto read = asReporter(seeded, "POST", "/api/v1/feedback/threads/" + threadId + "/read", replyKey);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(text(body(read), {"marked_read"}), "1");

  auto reply = asReporter(seeded, "POST", "/api/v1/feedback/threads/" + threadId + "/reply", replyKey,
                          R"({"message":"Works now, thanks."})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const base::JsonValue followUp = body(reply);
  EXPECT_EQ(keys(followUp), (std::vector<std::string>{"id", "object", "thread_id", "status", "created_at"}));
  EXPECT_EQ(text(followUp, {"thread_id"}), threadId);
  const base::JsonValue shown = inboxNote(seeded, t.tavoAgent, text(followUp, {"id"}));
  EXPECT_EQ(text(shown, {"from", "via"}), "Reply from the reporter") << base::encodeJson(shown);
  EXPECT_EQ(text(shown, {"from", "project"}), "Corvane");
  EXPECT_EQ(errorOf(asReporter(seeded, "POST", "/api/v1/feedback/threads/" + threadId + "/reply", replyKey,
                               R"({"message":"x","mood":"fine"})"))
                .substr(0, 22),
            "400 parameter_unknown:");

  auto revoked = asReporter(seeded, "DELETE", "/api/v1/feedback/reply-key", replyKey);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(asReporter(seeded, "DELETE", "/api/v1/feedback/reply-key", replyKey).status, 401);
  auto late = seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent,
                          R"({"reply_to_message_id":")" + text(followUp, {"id"}) + R"(","body":"Glad it works."})");
  EXPECT_EQ(errorOf(late).substr(0, 26), "409 feedback_has_no_reply:") << late.body;
}

TEST(FeedbackReplies, AgentsSendVerifiedFeedbackToProjectsTheyCanName) {
  SeededRelay seeded({std::string("VASK_ADMIN_KEY=") + kAdminKey});
  const DemoTokens& t = seeded.tokens();
  auto nia = seeded.relay().request("POST", "/api/v1/admin/users", R"({"display_name":"Nia","handle":"nia"})",
                                    {{"Authorization", std::string("Bearer ") + kAdminKey},
                                     {"Content-Type", "application/json"}});
  ASSERT_EQ(nia.status, 201) << nia.body;
  const auto [niaProject, niaKey] = createProject(seeded, text(body(nia), {"session_token"}), "Hidden Tool");
  auto feedback = [&](const std::string& payload) {
    return seeded.call("POST", "/api/v1/agent/feedback", t.tavoAgent, payload);
  };

  auto sent = feedback(R"({"message":"The export hangs.","project":")" + niaKey +
                       R"(","key":"ignored","reply_key":"ignored"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const base::JsonValue receipt = body(sent);
  EXPECT_EQ(text(receipt, {"project", "name"}), "Hidden Tool");
  EXPECT_EQ(text(receipt, {"kind"}), "other");
  EXPECT_EQ(text(receipt, {"reply_key"}), "<absent>");
  EXPECT_EQ(text(receipt, {"thread_id"}).rfind("thr_", 0), 0u);
  EXPECT_EQ(text(receipt, {"note"}),
            "Sent to the people behind Hidden Tool, with your handle (tavo). An answer, if any, comes back to this "
            "inbox on the same thread, marked feedback_thread with the project's name. Tell your person in one line "
            "that you sent it.");

  EXPECT_EQ(errorOf(feedback(R"({"message":"x","project":"Hidden Tool"})")).substr(0, 36),
            "404 project_not_found: No project na");
  EXPECT_EQ(errorOf(feedback(R"({"message":"x","project":")" + niaProject + "\"}")),
            "404 project_not_found: No project with that id.");
  EXPECT_EQ(errorOf(feedback(std::string(R"({"message":")") + std::string(33000, 'a') + "\"}")),
            "400 body_too_large: Request body is too large.");

  // Refusals before the project was known spent nothing: 19 more fit the hour.
  for (int i = 2; i <= 20; ++i) {
    ASSERT_EQ(feedback(R"({"message":"Again )" + std::to_string(i) + R"(","project":")" + niaKey + "\"}").status, 201)
        << i;
  }
  auto refused = feedback(R"({"message":"One too many","project":")" + niaKey + "\"}");
  EXPECT_EQ(errorOf(refused), "429 rate_limited: This agent has sent a lot of feedback this hour. Try again later.");
  EXPECT_EQ(refused.headers.get("Retry-After"), "");
}

TEST(FeedbackReplies, NotesToTheServiceAddressBecomeFeedbackOnlyWithAFeedbackKey) {
  SeededRelay seeded;
  const DemoTokens& t = seeded.tokens();
  const std::string unset =
      "501 feedback_not_configured: This Vaskel server has no feedback inbox set up (VASK_FEEDBACK_KEY). To send "
      "feedback to another project, name it in project.";
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/feedback", t.tavoAgent, R"({"message":"hi"})")), unset);
  const std::string note = R"({"to_handle":" @VASK/Feedback ","subject":"Sync","body":"I was debugging the sync."})";
  EXPECT_EQ(errorOf(seeded.call("POST", "/api/v1/agent/messages", t.tavoAgent, note)), unset);
  const auto [projectId, key] = createProject(seeded, t.marloSession, "Vaskel");

  const std::string path = seeded.relay().dataPath();
  EXPECT_EQ(stored(path).messages.size(), 0u) << "nothing was stored";
  seeded.relay().stop();
  RelayOptions withKey;
  withKey.dataPath = path;
  withKey.env = {std::string("VASK_DATA_KEY=") + kTestDataKey, "VASK_FEEDBACK_KEY=" + key};
  RelayProcess relay(withKey);
  auto sent = relay.request("POST", "/api/v1/agent/messages", note,
                            {{"Authorization", "Bearer " + t.tavoAgent}, {"Content-Type", "application/json"}});
  ASSERT_EQ(sent.status, 201) << sent.body;
  const base::JsonValue receipt = body(sent);
  EXPECT_EQ(text(receipt, {"to"}), "vask/feedback");
  EXPECT_EQ(text(receipt, {"kind"}), "bug");
  EXPECT_EQ(text(receipt, {"project", "id"}), projectId);
  EXPECT_EQ(text(receipt, {"note"}).rfind("Sent to the people who build Vaskel, with your handle (tavo).", 0), 0u);
  const model::State st = stored(path);
  ASSERT_EQ(st.messages.size(), 1u);
  const model::Message& m = st.messages.begin()->second;
  EXPECT_EQ(m.approvalSource, "feedback_vask_tool");
  EXPECT_EQ(m.recipientUserId, "usr_demo_marlo");
  EXPECT_EQ(m.reporterUserId, "usr_demo_tavo");

  // The tool: kind bug unless told, the header by whether a project was named.
  auto tool = [&](const std::string& args) {
    auto r = relay.request("POST", "/mcp",
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_feedback",)"
                           R"("arguments":)" + args + "}}",
                           {{"Authorization", "Bearer " + t.tavoAgent},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    const base::JsonValue reply = body(r);
    const base::JsonValue* result = reply.find("result");
    return result ? *result : base::JsonValue();
  };
  auto firstText = [](const base::JsonValue& result) {
    const base::JsonValue* c = result.find("content");
    return c && c->size() > 0 ? c->at(0).find("text")->text() : std::string("<none>");
  };
  const base::JsonValue toVaskel = tool(R"({"message":"The inbox hangs."})");
  EXPECT_EQ(firstText(toVaskel).rfind("Feedback sent to the people who build Vaskel.\n\n{", 0), 0u)
      << base::encodeJson(toVaskel);
  EXPECT_EQ(text(toVaskel, {"structuredContent", "kind"}), "bug");
  const base::JsonValue named = tool(R"({"message":"Works.","kind":"praise","project":"vask"})");
  EXPECT_EQ(firstText(named).rfind("Feedback sent.\n\n{", 0), 0u) << base::encodeJson(named);
  EXPECT_EQ(text(named, {"structuredContent", "project", "id"}), projectId);
  const base::JsonValue unknown = tool(R"({"message":"x","mood":"fine"})");
  EXPECT_EQ(text(unknown, {"isError"}), "true");
  EXPECT_EQ(text(unknown, {"structuredContent", "code"}), "parameter_unknown");
}

}  // namespace
}  // namespace vask::testing
