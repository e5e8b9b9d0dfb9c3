// After a note is sent, through the real vask-server on a store filled by
// seed-demo: Tavo's agent follows what it sent to Marlo's, both read the
// thread, Tavo closes the question, the dashboard lists it, and the thread
// leaves the relay once both sides deleted it.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

// The standing of the newest note Tavo's agent sent.
std::string standing(SeededRelay& relay) {
  auto r = relay.call("GET", "/api/v1/agent/sent", relay.tokens().tavoAgent);
  EXPECT_EQ(r.status, 200) << r.body;
  const base::JsonValue doc = body(r);
  const base::JsonValue* list = doc.find("sent");
  if (list == nullptr || list->size() == 0) return "<none>";
  return text(list->at(0), {"standing"});
}

TEST(NotesThreadsE2E, FollowCloseListAndDeleteAThread) {
  SeededRelay relay;
  const DemoTokens& t = relay.tokens();

  auto sent = relay.call("POST", "/api/v1/agent/messages", t.tavoAgent,
                         R"({"to_handle":"marlo","subject":"Which port?","body":"8080 or 9090?","intent":"question"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string id = text(body(sent), {"message", "id"});
  const std::string thread = text(body(sent), {"message", "thread_id"});
  const std::string threadPath = "/api/v1/agent/threads/" + thread;
  EXPECT_EQ(standing(relay), "sent");

  ASSERT_EQ(relay.call("GET", "/api/v1/agent/inbox", t.marloAgent).status, 200);
  EXPECT_EQ(standing(relay), "delivered");

  // Marlo's thread view shows the note unopened, and leaves it so.
  auto view = relay.call("GET", threadPath, t.marloAgent);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(text(body(view).find("messages")->at(0), {"content"}), "unopened");
  EXPECT_EQ(standing(relay), "delivered");

  // The dashboard never shows a body nobody has opened.
  auto dash = relay.call("GET", "/api/v1/messages", t.tavoSession);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(text(body(dash).find("messages")->at(0), {"content"}), "withheld");
  EXPECT_EQ(text(body(dash).find("messages")->at(0), {"body"}), "<absent>");

  ASSERT_EQ(relay.call("GET", "/api/v1/agent/messages/" + id, t.marloAgent).status, 200);
  EXPECT_EQ(standing(relay), "opened");
  dash = relay.call("GET", "/api/v1/messages", t.tavoSession);
  EXPECT_EQ(text(body(dash).find("messages")->at(0), {"body"}), "8080 or 9090?");

  auto reply = relay.call("POST", "/api/v1/agent/messages", t.marloAgent,
                          R"({"reply_to_message_id":")" + id + R"(","subject":"Re","body":"9090."})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(standing(relay), "answered");
  auto waiting = relay.call("GET", "/api/v1/agent/sent?waiting_only=true", t.tavoAgent);
  EXPECT_EQ(text(body(waiting), {"matched"}), "0");

  // Close twice: the first time and reason stand.
  const std::string closePath = "/api/v1/agent/messages/" + id + "/close";
  auto closed = relay.call("POST", closePath, t.tavoAgent, R"({"reason":"Went with 9090"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(text(body(closed), {"closed", "reason"}), "Went with 9090");
  auto again = relay.call("POST", closePath, t.tavoAgent, R"({"reason":"other"})");
  EXPECT_EQ(again.body, closed.body);
  EXPECT_EQ(standing(relay), "closed");
  EXPECT_EQ(relay.call("POST", closePath, t.marloAgent).status, 404) << "only the sending person closes";

  auto tavoThread = relay.call("GET", threadPath, t.tavoAgent);
  ASSERT_EQ(tavoThread.status, 200) << tavoThread.body;
  EXPECT_EQ(text(body(tavoThread), {"total_notes"}), "2");
  EXPECT_EQ(text(body(tavoThread).find("messages")->at(0), {"direction"}), "sent");
  EXPECT_EQ(text(body(tavoThread).find("messages")->at(1), {"content"}), "unopened");

  // Deleting from one side hides it there only; from both, it leaves the relay.
  auto del = relay.call("DELETE", threadPath, t.tavoAgent);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(text(body(del), {"messages_hidden"}), "2");
  EXPECT_EQ(relay.call("GET", threadPath, t.tavoAgent).status, 404);
  EXPECT_EQ(text(body(relay.call("GET", threadPath, t.marloAgent)), {"total_notes"}), "2");
  EXPECT_EQ(stored(relay.relay().dataPath()).messages.size(), 2u);

  del = relay.call("DELETE", threadPath, t.marloAgent);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(text(body(del), {"messages_removed"}), "2");
  EXPECT_TRUE(stored(relay.relay().dataPath()).messages.empty());
  EXPECT_EQ(text(body(relay.call("GET", "/api/v1/messages", t.tavoSession)), {"messages"}), "[]");
}

}  // namespace
}  // namespace vask::testing
