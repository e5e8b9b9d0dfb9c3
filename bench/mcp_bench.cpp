// What MCP costs over the plain agent route, on loopback against the real
// vask-server: tools/call of vask_check_inbox on /mcp against
// GET /api/v1/agent/inbox for the same agent and the same 20 notes, calls
// interleaved so both see the same machine, once with the session id an MCP
// client carries and once without; then tools/list latency.
//
// Run: mcp_bench [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = vask::base::http;

constexpr const char* kDataKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Both listings ask for 20 notes by a literal limit in the URL and in the tool arguments, so a
// change here must be made there too: with more notes than the limit, the check before timing
// would no longer find them all.
constexpr int kNotes = 20;
// The relay allows 600 MCP requests a minute per agent; two series of
// calls, their warm-ups and initialize stay under it.
constexpr int kCalls = 270;
// Warm-up calls count against the allowance as well: 2 x (20 + 270) tool calls, one check and one
// initialize make 582 requests for marlo's token.
constexpr int kWarmup = 20;
// These go out with tavo's token, so they don't add to marlo's 582.
constexpr int kListCalls = 60;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Relay {
  pid_t pid = -1;
  std::string base;
};

// Runs a shell command to its end and returns its standard output. Reading up to end of file
// before pclose matters, because a command with more output than the pipe holds would otherwise
// never finish. A non-zero exit status ends the benchmark.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run " + command);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) die(command + " failed: " + out);
  return out;
}

// Forks the relay with its standard output on a pipe, then reads its JSON log until the
// relay_listening line gives the address. Port 0 lets the system pick a free port, so that line is
// the one place the real port can be learned.
Relay start(const std::string& binary, const std::string& dataPath) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Set after the fork, so these variables change the child's environment and not the
    // benchmark's own.
    setenv("VASK_LISTEN", "127.0.0.1:0", 1);
    setenv("VASK_DATA_PATH", dataPath.c_str(), 1);
    setenv("VASK_DATA_KEY", kDataKey, 1);
    setenv("VASK_DEV_MODE", "true", 1);
    setenv("VASK_ANALYTICS", "false", 1);
    execl(binary.c_str(), binary.c_str(), "serve", static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the parent's exit handlers and stdio buffers that the
    // fork copied.
    _exit(127);
  }
  // With the parent's write end closed, the loop below gets end of file if the child exits early,
  // and start then dies instead of waiting forever.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[8192];
  while (fgets(line, sizeof line, out) != nullptr) {
    auto v = vask::base::parseJson(line);
    // Log lines that aren't JSON objects are passed over.
    if (!v || !v->isObject()) continue;
    const auto* msg = v->find("msg");
    if (msg != nullptr && msg->text() == "relay_listening") {
      // The relay keeps writing its log: drain it so it never blocks.
      std::thread([out] {
        char rest[8192];
        while (fgets(rest, sizeof rest, out) != nullptr) {
        }
        fclose(out);
      }).detach();
      return {pid, "http://" + v->find("address")->text()};
    }
  }
  die("the relay did not start");
}

// Sends one JSON request with the agent's bearer token. A transport failure ends the program, but
// an HTTP error status is returned, so each caller must check it. An empty session leaves the
// header out altogether.
http::ClientResponse request(const std::string& method, const std::string& url, const std::string& token,
                             const std::string& body = "", const std::string& session = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.keepAlive = true;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
  auto r = http::fetch(req);
  if (!r) die(method + " " + url + ": " + r.error().message());
  return std::move(*r);
}

struct Stats {
  double perSecond, p50us, p99us;
};

// Takes call times in microseconds and must get at least one. The rate is calls over the sum of
// their own times, so the other route's interleaved calls don't lower it. Percentiles are picked
// by index from the sorted copy: 270 samples give index 135 for p50 and 267 for p99, while 60
// samples give 59, the slowest call.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double v : us) total += v;
  return {us.size() / (total / 1e6), us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double timed(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string binary =
      argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path().parent_path() / "vask-server").string();
  // mkdtemp writes the final name over the X's, so this has to be a writable array; the same name
  // is used for the cleanup at the end.
  char tmpl[] = "/tmp/vask-mcp-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dataPath = std::string(tmpl) + "/state.json";
  // Seeding finishes before the relay starts, and uses the same data path and key so that the
  // relay can read the state and accept the printed tokens.
  const std::string seeded = run("VASK_DEV_MODE=true VASK_DATA_KEY=" + std::string(kDataKey) + " " + binary +
                                 " seed-demo --data " + dataPath);
  auto creds = vask::base::parseJson(seeded);
  if (!creds) die("seed-demo printed no JSON");
  const std::string tavo = creds->find("credentials")->find("tavo_agent_token")->text();
  const std::string marlo = creds->find("credentials")->find("marlo_agent_token")->text();

  Relay relay = start(binary, dataPath);
  for (int i = 0; i < kNotes; ++i) {
    auto r = request("POST", relay.base + "/api/v1/agent/messages", tavo,
                     R"({"to_handle":"marlo","subject":"Note )" + std::to_string(i) +
                         R"(","body":"A note of a few lines that the inbox lists by its header only."})");
    if (r.status != 201) die("send: " + r.body);
  }

  const std::string inboxURL = relay.base + "/api/v1/agent/inbox?limit=20&include_read=true";
  const std::string mcpURL = relay.base + "/mcp";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_check_inbox","arguments":{"limit":20,"include_read":true}}})";
  // The timed calls look at the HTTP status alone, so the content of the tool's answer is checked
  // once here, before any timing.
  auto check = request("POST", mcpURL, marlo, call);
  auto listed = vask::base::parseJson(check.body);
  if (!listed || listed->find("result")->find("structuredContent")->find("messages")->size() != kNotes) {
    die("the inbox tool did not list the notes: " + check.body.substr(0, 300));
  }

  // An MCP client initializes once and sends the session id it got with
  // every call after; a client that sends none is told of the tool changes
  // on every call, measured on its own.
  auto init = request("POST", mcpURL, marlo,
                      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"mcp_bench","version":"1"}}})");
  const std::string session = init.headers.get("Mcp-Session-Id");
  if (init.status != 200 || session.empty()) die("initialize: " + init.body.substr(0, 300));

  std::vector<double> plain, mcp, plainBare, bare;
  // Times one GET and one tool call per round, strictly one after the other. Rounds 0 to 19 are
  // run but not recorded, leaving 270 samples in each vector.
  auto series = [&](std::vector<double>& plainOut, std::vector<double>& mcpOut, const std::string& id) {
    for (int i = 0; i < kWarmup + kCalls; ++i) {
      const double a = timed([&] {
        if (request("GET", inboxURL, marlo).status != 200) die("inbox");
      });
      const double b = timed([&] {
        if (request("POST", mcpURL, marlo, call, id).status != 200) die("mcp");
      });
      if (i >= kWarmup) {
        plainOut.push_back(a);
        mcpOut.push_back(b);
      }
    }
  };
  series(plain, mcp, session);
  // This series gets its own GET baseline, so each MCP figure is compared with plain calls from
  // the same stretch of time.
  series(plainBare, bare, "");
  std::vector<double> lists;
  for (int i = 0; i < kListCalls; ++i) {
    lists.push_back(timed([&] {
      if (request("POST", mcpURL, tavo, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status != 200) {
        die("tools/list");
      }
    }));
  }
  kill(relay.pid, SIGTERM);
  // Waiting for the relay to exit keeps it from writing into the folder while that is being
  // removed.
  waitpid(relay.pid, nullptr, 0);
  std::error_code ec;
  // The error_code overload doesn't throw on a failed removal, so the results are still printed.
  fs::remove_all(tmpl, ec);

  const Stats p = stats(plain), m = stats(mcp), pb = stats(plainBare), b = stats(bare), l = stats(lists);
  std::printf("inbox of %d notes, %d calls each, interleaved, one keep-alive connection\n", kNotes, kCalls);
  auto report = [](const char* title, const Stats& p, const Stats& m) {
    std::printf("%s\n", title);
    std::printf("  GET /api/v1/agent/inbox       %8.0f calls/s  p50 %7.0f us  p99 %7.0f us\n", p.perSecond, p.p50us,
                p.p99us);
    std::printf("  POST /mcp vask_check_inbox    %8.0f calls/s  p50 %7.0f us  p99 %7.0f us\n", m.perSecond, m.p50us,
                m.p99us);
    // Both figures are positive when MCP is slower. The second is the extra mean time per call:
    // 2000 against 1600 calls/s prints +25.0%.
    std::printf("  MCP overhead: p50 %+.1f%%, throughput %+.1f%%\n", (m.p50us / p.p50us - 1) * 100,
                (p.perSecond / m.perSecond - 1) * 100);
  };
  report("with the session id from initialize (as MCP clients call)", p, m);
  report("without a session id (the tools-changed note on every call)", pb, b);
  std::printf("POST /mcp tools/list (%d calls)  p50 %7.0f us  p99 %7.0f us\n", kListCalls, l.p50us, l.p99us);
  return 0;
}
