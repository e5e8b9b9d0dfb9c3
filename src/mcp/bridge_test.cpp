#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/api_error.hpp"
#include "mcp/bridge.hpp"
#include "support/process.hpp"
#include "support/stub_relay.hpp"

namespace vask::mcp {
namespace {

using namespace std::chrono_literals;

// A backend that records what reaches it and answers from memory.
class FakeBackend : public Backend, public UnopenedCounter {
 public:
  Result<JsonValue> Close(const CallContext&, std::string_view id, std::string_view reason) override {
    return record("Close " + std::string(id) + " " + std::string(reason));
  }
  Result<JsonValue> Contacts(const CallContext&) override { return record("Contacts"); }
  Result<JsonValue> CreateInvite(const CallContext&, JsonValue args) override {
    return record("CreateInvite " + base::encodeJson(args));
  }
  Result<JsonValue> DashboardLink(const CallContext&) override { return record("DashboardLink"); }
  Result<JsonValue> Inbox(const CallContext&, int64_t limit, bool includeRead) override {
    record("Inbox " + std::to_string(limit) + (includeRead ? " true" : " false"));
    JsonValue v = JsonValue::object();
    v.set("messages", JsonValue::array());
    v.set("note", "guidance");
    return v;
  }
  Result<JsonValue> OpenMessage(const CallContext&, std::string_view id) override {
    record("OpenMessage " + std::string(id));
    return Error::withPayload("not_found: Message not found.", base::ApiError{404, "not_found", "Message not found."});
  }
  Result<JsonValue> SendMessage(const CallContext&, JsonValue args) override {
    return record("SendMessage " + base::encodeJson(args));
  }
  Result<JsonValue> Sent(const CallContext&, int64_t limit, std::string_view to, bool waiting) override {
    return record("Sent " + std::to_string(limit) + " " + std::string(to) + (waiting ? " true" : " false"));
  }
  Result<JsonValue> Thread(const CallContext&, std::string_view id, int64_t limit) override {
    return record("Thread " + std::string(id) + " " + std::to_string(limit));
  }
  Result<JsonValue> WhoAmI(const CallContext&) override {
    record("WhoAmI");
    JsonValue v = JsonValue::object();
    v.set("address", "<me>");
    return v;
  }
  Result<JsonValue> Unopened(const CallContext&) override {
    record("Unopened");
    return base::parseJson(R"({"total":3,"from":[{"handle":"tavo","count":3}]})");
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  JsonValue record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return JsonValue::object();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

struct Served {
  std::string out;
  std::string error;
};

// Feeds input to serveBridge through a pipe and collects what it writes.
Served serve(Backend& backend, const std::string& input, ServeOptions options = {}) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([fd = in[1], &input] { vask::testing::writeAllAndClose(fd, input); });
  Served s;
  std::thread reader([fd = out[0], &s] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.out.append(buf, static_cast<size_t>(n));
  });
  StopSignal stop;
  const Error err = serveBridge(backend, stop, in[0], out[1], [](const std::string&) {}, options);
  s.error = err.message();
  close(out[1]);
  close(in[0]);
  writer.join();
  reader.join();
  close(out[0]);
  return s;
}

std::string call(std::string_view id, std::string_view tool, std::string_view args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

TEST(BridgeLoop, AnswersLineByLineWithExactBytes) {
  FakeBackend backend;
  const std::string input = std::string("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n") +
                            "\n   \n" +
                            R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":"x y","method":"ping"})" + "\n" +
                            R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" + "\n" +
                            R"("just text")" + "\n" +
                            R"({"jsonrpc":"1.0","id":"a","method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"notifications/cancelled"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":5,"method":"nope"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":6,"method":"ping"})";  // no newline at the end
  const Served s = serve(backend, input);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.out,
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":12345678901234567890,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"x y\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"Invalid tool call parameters\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n");
  EXPECT_TRUE(backend.calls().empty());
}

TEST(BridgeLoop, HandshakeAndCatalogue) {
  FakeBackend backend;
  const Served s = serve(backend, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})") +
                                      "\n" + R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":[]})" + "\n" +
                                      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" + "\n");
  std::vector<JsonValue> replies;
  for (size_t start = 0, nl; (nl = s.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = base::parseJson(s.out.substr(start, nl - start));
    ASSERT_TRUE(v) << s.out;
    replies.push_back(std::move(*v));
  }
  ASSERT_EQ(replies.size(), 3u);
  const JsonValue& first = *replies[0].find("result");
  EXPECT_EQ(first.find("protocolVersion")->text(), "2024-11-05");
  EXPECT_EQ(replies[1].find("result")->find("protocolVersion")->text(), "2025-06-18");
  EXPECT_EQ(base::encodeJson(*first.find("capabilities")), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(base::encodeJson(*first.find("serverInfo")), R"({"name":"vask","version":"0.5.0"})");
  EXPECT_EQ(first.find("instructions")->text(), bridgeInstructions());

  const JsonValue& tools = *replies[2].find("result")->find("tools");
  struct Want {
    std::string name, title, set;
  };
  const std::vector<Want> want = {
      {"vask_whoami", "Show connected identity", "read"},
      {"vask_list_contacts", "List subscription endpoints and contacts", "read"},
      {"vask_check_inbox", "Check vask for notes (headers only)", "read"},
      {"vask_open_message", "Open a message", "open"},
      {"vask_sent", "List notes you sent and whether they were read", "read"},
      {"vask_open_thread", "Read a conversation", "read"},
      {"vask_send_message", "Tell another person's agent, or another agent of yours", "write"},
      {"vask_invite", "Invite someone (link to text them)", "write"},
      {"vask_dashboard", "Open the Vaskel dashboard (sign-in link)", "write"},
      {"vask_reply", "Reply in an existing thread", "write"},
      {"vask_close", "Close a note you sent", "open"},
  };
  const std::map<std::string, std::string> sets = {
      {"read", "true false true true"}, {"open", "false false true true"}, {"write", "false false false true"}};
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const JsonValue& t = tools.at(i);
    EXPECT_EQ(t.find("name")->text(), want[i].name);
    EXPECT_EQ(t.find("title")->text(), want[i].title);
    const JsonValue& a = *t.find("annotations");
    EXPECT_EQ(a.find("title")->text(), want[i].title);
    std::string hints;
    for (const char* h : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
      hints += std::string(hints.empty() ? "" : " ") + (a.find(h)->asBool() ? "true" : "false");
    }
    EXPECT_EQ(hints, sets.at(want[i].set)) << want[i].name;
  }
  auto props = [&](size_t i) {
    std::vector<std::string> keys;
    for (const auto& m : tools.at(i).find("inputSchema")->find("properties")->members()) keys.push_back(m.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(props(2), (std::vector<std::string>{"include_read", "limit"}));
  EXPECT_TRUE(props(8).empty());
  EXPECT_EQ(props(6), (std::vector<std::string>{"answers", "body", "context", "importance", "intent",
                                                "sensitive_data_acknowledged", "subject", "to_agent", "to_handle"}));
  EXPECT_EQ(props(9), (std::vector<std::string>{"answers", "body", "context", "importance", "intent", "message_id",
                                                "sensitive_data_acknowledged", "subject"}));
  // The raw line: no tool the bridge lacks, and "<" left as it is.
  EXPECT_EQ(s.out.find("vask_notes"), std::string::npos);
  EXPECT_EQ(s.out.find("vask_drafts"), std::string::npos);
  EXPECT_EQ(s.out.find("vask_feedback"), std::string::npos);
  EXPECT_NE(s.out.find("send <person> a Vask"), std::string::npos);
  EXPECT_EQ(s.out.find("\\u003c"), std::string::npos);
}

TEST(BridgeLoop, ToolCallsReachTheBackendOnceWithFooterAndRelayCodes) {
  FakeBackend backend;
  const std::string input = call("1", "vask_whoami") + "\n" + call("2", "vask_check_inbox", R"({"limit":"5"})") + "\n" +
                            call("3", "vask_open_message", R"({"message_id":"  "})") + "\n" +
                            call("4", "vask_nope") + "\n" + call("5", "vask_open_message", R"({"message_id":"m1"})") +
                            "\n" + call("6", "vask_reply", R"({"message_id":" m1 ","body":"ok"})") + "\n" +
                            call("7", "vask_sent", R"({"limit":7.9,"to_handle":" a b "})") + "\n" +
                            // A notification still runs its tool, and gets no answer.
                            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vask_dashboard","arguments":{"url":"x"}}})" +
                            "\n";
  const Served s = serve(backend, input);
  EXPECT_EQ(s.error, "");
  std::vector<JsonValue> r;
  for (size_t start = 0, nl; (nl = s.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.push_back(*base::parseJson(s.out.substr(start, nl - start)));
  }
  ASSERT_EQ(r.size(), 7u) << s.out;
  auto text = [&](size_t i) { return r[i].find("result")->find("content")->at(0).find("text")->text(); };
  const std::string footer = "\n\nYou have 3 unopened Vasks: 3 from tavo. Mention it to your person; open only when they ask.";
  // The text is the shared builders' (which escape as the relay does); the
  // line itself carries the structured copy unescaped.
  EXPECT_EQ(text(0), "{\n  \"address\": \"\\u003cme\\u003e\"\n}" + footer);
  EXPECT_NE(s.out.find(R"("structuredContent":{"address":"<me>")"), std::string::npos) << s.out;
  EXPECT_EQ(text(1).find("You have"), std::string::npos) << "the inbox check carries no footer";
  EXPECT_EQ(text(1).find("guidance"), std::string::npos) << "the note stays out of the text";
  EXPECT_EQ(text(2), "Vaskel tool error: message_id is required");
  EXPECT_EQ(text(3), "Vaskel tool error: unknown tool \"vask_nope\"");
  EXPECT_EQ(text(4), "Vaskel tool error: not_found: Message not found.");
  EXPECT_EQ(base::encodeJson(*r[4].find("result")->find("structuredContent")),
            R"({"code":"not_found","message":"not_found: Message not found."})");
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{
                                 "WhoAmI",
                                 "Unopened",
                                 "Inbox 20 false",
                                 "OpenMessage m1",
                                 "SendMessage {\"approval_source\":\"mcp_write_tool_call\",\"body\":\"ok\","
                                 "\"reply_to_message_id\":\"m1\"}",
                                 "Unopened",
                                 "Sent 7 a b false",
                                 "Unopened",
                                 "DashboardLink",
                                 "Unopened",
                             }));
}

TEST(BridgeLoop, OverLongLineEndsServing) {
  FakeBackend backend;
  ServeOptions small;
  small.maxLine = 64;
  const Served ok = serve(backend, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", small);
  EXPECT_EQ(ok.error, "");
  const Served s = serve(backend,
                         R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                         "\n" +
                             std::string(65, ' ') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n",
                         small);
  EXPECT_EQ(s.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(s.error, "read standard input: line longer than 64 bytes");
}

class FlakyHeart : public Heartbeater {
 public:
  Error Heartbeat(const CallContext& ctx) override {
    ++beats;
    if (ctx.cancelled != nullptr && ctx.cancelled->load()) return Error::make("relay request failed: context canceled");
    return Error::make("unauthorized: Agent token is invalid or revoked.");
  }
  std::atomic<int> beats{0};
};

TEST(BridgeHeartbeat, FirstFailureSilentLaterOnesLoggedCancellationStopsAtOnce) {
  FlakyHeart heart;
  StopSignal stop;
  std::mutex mu;
  std::vector<std::string> logged;
  std::thread loop([&] {
    heartbeatLoop(heart, stop, [&](const std::string& l) {
      std::lock_guard lock(mu);
      logged.push_back(l);
    }, 50ms);
  });
  while (heart.beats < 3) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop.cancel();
  loop.join();
  // Promptly; the bound leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::lock_guard lock(mu);
  ASSERT_GE(logged.size(), 2u);
  // Every beat but the first is reported (one may race with the cancel).
  EXPECT_LE(logged.size(), static_cast<size_t>(heart.beats - 1));
  EXPECT_GE(logged.size(), static_cast<size_t>(heart.beats - 2));
  EXPECT_EQ(logged[0], "heartbeat failed: unauthorized: Agent token is invalid or revoked.");
}

// Through the real client: the line carries the client's error text, which
// for a reply without the relay's envelope is its body, or its status when
// it has none.
TEST(BridgeHeartbeat, LogLineCarriesTheRelaysAnswer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"boom", "heartbeat failed: boom"},
      {"", "heartbeat failed: relay answered 500 Internal Server Error"},
  };
  for (const auto& [body, line] : cases) {
    vask::testing::StubRelay stub(vask::testing::StubRelay::json(500, body));
    auto c = client::Client::New(stub.url(), "vask_agent_T");
    ASSERT_TRUE(c) << c.error().message();
    HttpBackend backend(*c);
    StopSignal stop;
    std::mutex mu;
    std::vector<std::string> logged;
    std::thread loop([&] {
      heartbeatLoop(backend, stop, [&](const std::string& l) {
        std::lock_guard lock(mu);
        logged.push_back(l);
      }, 10ms);
    });
    // The third beat starts only after the second one's line was written.
    const bool beat = stub.waitForRequests(3);
    stop.cancel();
    loop.join();
    ASSERT_TRUE(beat);
    std::lock_guard lock(mu);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], line);
  }
}

}  // namespace
}  // namespace vask::mcp
