// vask-mcp's own cost, against the real relay seeded by seed-demo on
// loopback: start-up to the first initialize answer (beside a cat that
// echoes one line), and what a tool call adds over the same relay requests
// made directly on a kept-alive connection.
//
// Run: bridge_bench [path/to/vask-server [path/to/vask-mcp]]
// (the defaults sit in ../ beside this program's folder)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDataKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kSpawns = 200;
constexpr int kInboxCalls = 1000;
constexpr int kWhoamiCalls = 300;
constexpr int kInboxNotes = 20;

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return Child{pid, in[1], out[0]};
}

// Reads up to and including the next newline.
std::string readLine(int fd, std::string& pending) {
  for (;;) {
    if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("child closed its output");
    pending.append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string& s) {
  if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
}

int finish(Child& c) {
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Stats {
  double p50, p99;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, Stats s, Stats base, const char* baseName) {
  std::printf("%-34s p50 %8.1f us  p99 %8.1f us | %s p50 %8.1f us  p99 %8.1f us | p50 +%.1f us, ratio %.2f\n", what,
              s.p50, s.p99, baseName, base.p50, base.p99, s.p50 - base.p50, s.p50 / base.p50);
}

std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child c = start(argv, env);
  close(c.in);
  c.in = -1;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const std::string server = argc > 1 ? argv[1] : (here.parent_path() / "vask-server").string();
  const std::string bridge = argc > 2 ? argv[2] : (here.parent_path() / "vask-mcp").string();
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/vask-bridge-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string data = dir + "/state.json";
  const std::vector<std::string> relayEnv = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kDataKey,
                                             "VASK_LISTEN=127.0.0.1:0", "VASK_DATA_PATH=" + data,
                                             "VASK_ANALYTICS=false", "PATH=/usr/bin:/bin"};
  auto seeded = vask::base::parseJson(run({server, "seed-demo", "--data", data}, relayEnv));
  if (!seeded) {
    std::fprintf(stderr, "seed-demo failed\n");
    return 1;
  }
  const std::string tavo = seeded->find("credentials")->find("tavo_agent_token")->text();
  const std::string marlo = seeded->find("credentials")->find("marlo_agent_token")->text();

  // The relay's first log line names its address.
  Child relay = start({server, "serve"}, relayEnv);
  std::string pending, address;
  while (address.empty()) {
    const std::string line = readLine(relay.out, pending);
    auto v = vask::base::parseJson(line);
    if (v && v->find("msg") != nullptr && v->find("msg")->text() == "relay_listening") {
      address = v->find("address")->text();
    }
  }
  // Keep draining the relay's log so it never blocks on a full pipe.
  std::thread drain([fd = relay.out] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  const std::string base = "http://" + address;
  auto direct = [&](const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    vask::base::http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.keepAlive = true;
    req.body = body;
    req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = vask::base::http::fetch(req);
    if (!r || r->status >= 300) throw std::runtime_error("direct " + path + " failed");
  };
  for (int i = 0; i < kInboxNotes; ++i) {
    direct("POST", "/api/v1/agent/messages", tavo,
           R"({"to_handle":"marlo","subject":"Bench )" + std::to_string(i) + R"(","body":"A note to list."})");
  }

  const std::vector<std::string> bridgeEnv = {"HOME=" + dir, "VASK_RELAY_URL=" + base, "VASK_AGENT_TOKEN=" + marlo};
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";

  // Start-up: spawn to the first initialize answer, beside cat echoing the same line.
  std::vector<double> spawnUs, catUs;
  for (int i = 0; i < kSpawns; ++i) {
    for (bool useCat : {false, true}) {
      const auto t0 = Clock::now();
      Child c = useCat ? start({"/bin/cat"}, {}) : start({bridge, "serve"}, bridgeEnv);
      writeAll(c.in, init);
      std::string p;
      readLine(c.out, p);
      (useCat ? catUs : spawnUs).push_back(micros(Clock::now() - t0));
      if (finish(c) != 0) throw std::runtime_error("a bridge did not exit cleanly");
    }
  }
  std::printf("runs: %d spawns, %d inbox calls, %d whoami calls; relay %s\n", kSpawns, kInboxCalls, kWhoamiCalls,
              address.c_str());
  report("spawn to initialize answer", stats(spawnUs), stats(catUs), "cat echo");

  // Tool calls through one bridge against the same requests made directly.
  Child b = start({bridge, "serve"}, bridgeEnv);
  std::string bp;
  writeAll(b.in, init);
  readLine(b.out, bp);
  auto tool = [&](int id, const char* name, const char* args) {
    writeAll(b.in, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                       name + R"(","arguments":)" + args + "}}\n");
    const std::string line = readLine(b.out, bp);
    if (line.find("\"isError\":false") == std::string::npos) throw std::runtime_error(std::string(name) + ": " + line);
  };
  for (int i = 0; i < 50; ++i) {  // warm both connections
    tool(i, "vask_check_inbox", "{}");
    direct("GET", "/api/v1/agent/inbox?limit=20&include_read=false", marlo);
  }
  std::vector<double> viaTool, viaHttp;
  for (int i = 0; i < kInboxCalls; ++i) {
    auto t0 = Clock::now();
    tool(1000 + i, "vask_check_inbox", "{}");
    viaTool.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    direct("GET", "/api/v1/agent/inbox?limit=20&include_read=false", marlo);
    viaHttp.push_back(micros(Clock::now() - t0));
  }
  report("vask_check_inbox", stats(viaTool), stats(viaHttp), "GET inbox");

  viaTool.clear();
  viaHttp.clear();
  for (int i = 0; i < kWhoamiCalls; ++i) {
    auto t0 = Clock::now();
    tool(5000 + i, "vask_whoami", "{}");
    viaTool.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    direct("GET", "/api/v1/agent/whoami", marlo);
    direct("GET", "/api/v1/agent/unopened", marlo);
    viaHttp.push_back(micros(Clock::now() - t0));
  }
  report("vask_whoami (whoami + unopened)", stats(viaTool), stats(viaHttp), "2 GETs");

  finish(b);
  kill(relay.pid, SIGTERM);
  close(relay.in);
  int status = 0;
  waitpid(relay.pid, &status, 0);
  drain.join();
  close(relay.out);
  fs::remove_all(dir);
  return 0;
}
