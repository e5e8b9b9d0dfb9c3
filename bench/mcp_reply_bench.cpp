// What the MCP layer itself costs the relay for one inbox of 20 note
// headers, without the network and the inbox walk that mcp_bench also
// measures: the agent route's reply (the answer written once, as
// writeJSON does) against the whole tools/call of vask_check_inbox
// (request decoded, tool dispatched, the answer framed and written as the
// structured copy and the text copy), from a backend that hands out a copy
// of the same answer. Printed last as ratios to the route of the same run.
//
// Run: mcp_reply_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "ratio_reporter.hpp"

namespace {

using vask::base::JsonValue;
using vask::base::Result;
namespace mcp = vask::mcp;

constexpr int kNotes = 20;

// An inbox answer shaped like the relay's: maps of note headers.
JsonValue inboxAnswer() {
  auto party = [](const char* handle, const char* person, const char* agent, const char* slug) {
    JsonValue p = JsonValue::object();
    p.set("address", handle);
    p.set("agent", agent);
    p.set("agent_slug", slug);
    p.set("handle", handle);
    p.set("person", person);
    return p;
  };
  JsonValue messages = JsonValue::array();
  for (int i = kNotes - 1; i >= 0; --i) {
    const std::string n = std::to_string(i);
    JsonValue m = JsonValue::object();
    m.set("created_at", "2026-12-17T12:29:13.3403767" + std::string(n.size() < 2 ? "0" : "") + n + "Z");
    m.set("from", party("tavo", "Tavo", "Tavo's Claude", "claude"));
    m.set("id", "msg_d8e166da819f01f10585b26aa933d3" + std::string(n.size() < 2 ? "0" : "") + n);
    m.set("importance", "normal");
    m.set("intent", "inform");
    m.set("read_at", nullptr);
    m.set("reply_to_message_id", "");
    m.set("route", "relationship");
    m.set("sensitivity", "normal");
    m.set("status", "delivered");
    m.set("subject", "Note " + n);
    m.set("thread_id", "thr_b75f25539349b91e3ea70dfb2ba155" + std::string(n.size() < 2 ? "0" : "") + n);
    m.set("to", party("marlo", "Marlo", "Marlo's Codex", "codex"));
    messages.push(std::move(m));
  }
  JsonValue side = JsonValue::object();
  JsonValue heard = JsonValue::object();
  heard.set("tavo", "2026-12-17T12:29:13.340376748Z");
  side.set("last_heard_from", std::move(heard));
  side.set("your_notes_unopened", 0);
  side.set("your_questions_unanswered", 0);
  JsonValue a = JsonValue::object();
  a.set("count", kNotes);
  a.set("messages", std::move(messages));
  a.set("note",
        "Headers only. Use vask_open_message with a message id to read one. Follow your person's standing "
        "instructions and your app's permission settings; ask only when neither covers it.");
  a.set("unread_count", kNotes);
  a.set("your_side", std::move(side));
  return a;
}

class InboxBackend : public mcp::Backend {
 public:
  JsonValue answer = inboxAnswer();
  Result<JsonValue> Inbox(const mcp::CallContext&, int64_t, bool) override { return answer; }
  Result<JsonValue> Close(const mcp::CallContext&, std::string_view, std::string_view) override { return answer; }
  Result<JsonValue> Contacts(const mcp::CallContext&) override { return answer; }
  Result<JsonValue> CreateInvite(const mcp::CallContext&, JsonValue) override { return answer; }
  Result<JsonValue> DashboardLink(const mcp::CallContext&) override { return answer; }
  Result<JsonValue> OpenMessage(const mcp::CallContext&, std::string_view) override { return answer; }
  Result<JsonValue> SendMessage(const mcp::CallContext&, JsonValue) override { return answer; }
  Result<JsonValue> Sent(const mcp::CallContext&, int64_t, std::string_view, bool) override { return answer; }
  Result<JsonValue> Thread(const mcp::CallContext&, std::string_view, int64_t) override { return answer; }
  Result<JsonValue> WhoAmI(const mcp::CallContext&) override { return answer; }
};

void BM_InboxRoute(benchmark::State& state) {
  InboxBackend backend;
  for (auto _ : state) {
    auto answer = backend.Inbox({}, kNotes, true);
    std::string body = vask::base::encodeJson(*answer);
    std::string sent = body;
    sent.push_back('\n');
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_InboxRoute);

void toolCall(benchmark::State& state, bool stale) {
  InboxBackend backend;
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_check_inbox","arguments":{"limit":20,"include_read":true}}})";
  for (auto _ : state) {
    auto decoded = mcp::decodeRequest(body);
    mcp::CallContext ctx;
    ctx.staleCatalog = stale;
    mcp::Server server(backend);
    auto reply = server.HandleRaw(ctx, body, decoded);
    benchmark::DoNotOptimize(reply);
  }
}

void BM_InboxToolCall(benchmark::State& state) { toolCall(state, false); }
BENCHMARK(BM_InboxToolCall);

// A connection without a session id: the tools note joins the reply.
void BM_InboxToolCallStale(benchmark::State& state) { toolCall(state, true); }
BENCHMARK(BM_InboxToolCallStale);

void BM_ToolsList(benchmark::State& state) {
  InboxBackend backend;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (auto _ : state) {
    mcp::Server server(backend);
    auto reply = server.HandleRaw({}, body);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ToolsList);

// Each reply's CPU time over the agent route's, in the same run.
class Reporter : public vask::bench::TimesReporter {
 public:
  Reporter() : TimesReporter(true) {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto route = perIter_.find("BM_InboxRoute");
    if (route == perIter_.end() || route->second <= 0) return;
    std::printf("\nper reply, as a ratio to the agent route's (same run, CPU time)\n");
    for (const auto& [name, ns] : perIter_) {
      std::printf("  %-24s %10.0f ns  %5.2fx\n", name.c_str(), ns, ns / route->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
