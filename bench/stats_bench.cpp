// The operator statistics with 10,000 people and 1,000, 10,000 and 100,000
// notes. Per size:
// - computeStats per second in process, beside a bare walk of the same
//   collections (one field read per record) in the same read transaction;
// - GET /api/v1/me/stats p50 and p99 over HTTP on loopback with an operator's
//   statistics session, beside GET /health (the request round trip alone) on
//   the same relay;
// - the wall time of one `vask-server users` call, beside `vask-server version`
//   (the process start alone);
// - a send's p50 and p99 while one and while four clients poll
//   GET /api/v1/me/stats without pause, beside sends alone on the same relay.
// Every figure is reported with its ratio to the baseline beside it.
//
// Run: stats_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick stops at 10,000 notes)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/operator/operator.hpp"
#include "relay/operator/stats.hpp"
#include "relay/server.hpp"

#include "bench_relay.hpp"

namespace {

using namespace std::chrono_literals;
using vask::base::Time;
using namespace vask::bench;

constexpr int kPeople = 10000;
constexpr int kCalls = 200;
const std::string kOperatorToken = "vask_sess_bench_operator_stats";
const std::string kAdminKey = "bench-admin-key-bench-admin-key";
// Tavo's agents that send to Marlo: the relay allows 120 sends a minute per agent.
constexpr int kSenderAgents = 160;
constexpr int kSendsPerAgent = 100;
constexpr auto kSendPhase = 2s;
constexpr int kMaxSends = 1500;

std::string senderToken(int i) { return "vask_agent_bench_sender_" + std::to_string(i); }

// On seed-demo's Tavo and Marlo (Tavo's sending agents added): 10,000 people
// with one agent each (nine in ten seen), notes between random pairs over the
// last 60 days (half of them read), a few hundred invites, and the operator
// with a statistics session.
vask::model::State world(int notes, vask::model::State st) {
  const Time now = vask::base::nowUTC();
  for (int i = 0; i < kSenderAgents; ++i) {
    auto a = benchAgent(hexId("agt_", 0xb0000 + static_cast<uint64_t>(i)), "usr_demo_tavo", "bench" + std::to_string(i),
                        senderToken(i), now.add(-std::chrono::hours(1)));
    st.agents[a.id] = a;
  }
  std::mt19937_64 rng(42);
  auto ago = [&](int64_t maxMinutes) {
    return now.add(-std::chrono::minutes(static_cast<int64_t>(rng() % static_cast<uint64_t>(maxMinutes))));
  };
  const char* kinds[] = {"claude", "codex", "cursor", "gemini", "chatgpt", "other"};
  // Random ids, as the relay makes them: ids that share long prefixes would
  // make every map lookup compare far more bytes than it does in service.
  auto id = [&](const char* prefix) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return prefix + std::string(buf);
  };
  std::vector<std::string> users;
  for (int i = 0; i < kPeople; ++i) {
    vask::model::User u;
    u.id = id("usr_");
    u.handle = i == 0 ? "op" : "p" + std::to_string(i);
    u.displayName = u.handle;
    u.createdAt = u.updatedAt = ago(90 * 24 * 60);
    u.signupSource = i % 3 == 0 ? "open_signup" : "";
    st.users[u.id] = u;
    users.push_back(u.id);
    auto a = benchAgent(id("agt_"), u.id, "claude",
                        "vask_agent_bench_" + std::to_string(i), u.createdAt);
    a.kind = kinds[i % 6];
    if (i % 10 != 0) a.lastSeenAt = ago(40 * 24 * 60);
    st.agents[a.id] = a;
  }
  for (int i = 0; i < notes; ++i) {
    vask::model::Message m;
    m.id = id("msg_");
    m.threadId = id("thr_");
    m.route = i % 50 == 0 ? "inbound" : "direct";
    m.senderUserId = users[rng() % users.size()];
    m.recipientUserId = users[rng() % users.size()];
    m.status = "delivered";
    m.createdAt = ago(60 * 24 * 60);
    m.deliveredAt = m.createdAt;
    if (i % 2 == 0) m.readAt = m.createdAt.add(std::chrono::minutes(5));
    st.messages[m.id] = m;
  }
  for (int i = 0; i < 500; ++i) {
    vask::model::Invite inv;
    inv.id = id("inv_");
    inv.inviterUserId = users[rng() % users.size()];
    inv.status = i % 2 == 0 ? "claimed" : "open";
    inv.createdAt = ago(30 * 24 * 60);
    inv.expiresAt = inv.createdAt.add(std::chrono::hours(72));
    if (inv.status == "claimed") inv.claimedAt = inv.createdAt.add(std::chrono::hours(1));
    st.invites[inv.id] = inv;
  }
  vask::model::Session s;
  s.id = "sess_bench_operator";
  s.userId = users[0];
  s.tokenHash = vask::cryptox::HashToken(kOperatorToken);
  s.createdAt = now;
  s.expiresAt = now.add(std::chrono::hours(24 * 30));
  s.scope = "stats";
  st.sessions[s.id] = s;
  st.counters["messages_sent"] = notes;
  st.counters["installer_fetch:install_sh"] = 12;
  return st;
}

// Runs fn for about the given time; answers calls per second.
template <class Fn>
double perSecond(Fn fn, std::chrono::milliseconds budget) {
  int64_t calls = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < budget) {
    fn();
    ++calls;
  }
  return static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
  double p50, p99;
};
Latency latency(const Relay& relay, const std::string& path, const std::string& token) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    const auto t = Clock::now();
    const auto r = relay.call("GET", path, token);
    ms.push_back(msSince(t));
    if (r.status != 200) die(path + " answered " + std::to_string(r.status) + ": " + r.body);
  }
  return {percentile(ms, 0.50), percentile(ms, 0.99)};
}

// One run of the binary with args; answers (milliseconds, exit status).
std::pair<double, int> runOnce(const std::string& bin, const std::vector<std::string>& args, const EnvMap& env) {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  const auto t = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {msSince(t), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Sends from Tavo to Marlo, one after another, for the window (or kMaxSends)
// while `pollers` clients ask for the statistics without pause; adds the
// sends' latencies to ms and answers how many statistics answers came meanwhile.
int64_t sendsWhilePolled(const Relay& relay, int pollers, int& nextAgent, int& used, std::vector<double>& ms,
                         std::chrono::milliseconds window) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> polls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const auto r = relay.call("GET", "/api/v1/me/stats", kOperatorToken);
        if (r.status != 200) die("stats while sending: " + std::to_string(r.status));
        ++polls;
      }
    });
  }
  // Let the pollers reach the relay before the first send.
  while (polls.load() < pollers) std::this_thread::sleep_for(1ms);
  const auto end = Clock::now() + window;
  for (int sent = 0; Clock::now() < end && sent < kMaxSends; ++sent) {
    if (used == kSendsPerAgent) {
      ++nextAgent;
      used = 0;
    }
    if (nextAgent >= kSenderAgents) die("out of sending agents");
    const auto t = Clock::now();
    const auto r = relay.call("POST", "/api/v1/agent/messages", senderToken(nextAgent),
                              R"({"to_handle":"marlo","subject":"Bench note","body":"The upload worker is live.",)"
                              R"("intent":"inform"})");
    ms.push_back(msSince(t));
    ++used;
    if (r.status != 201) die("send: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  }
  const int64_t during = polls.load();
  stop = true;
  for (auto& t : threads) t.join();
  return during;
}

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = benchArgs(argc, argv);
  std::vector<int> sizes = {1000, 10000, 100000};
  if (args.quick) sizes.pop_back();
  std::printf("stats_bench: %d people; ratios are to the baseline measured beside each figure in this run\n", kPeople);
  for (const int notes : sizes) {
    BenchDir dir = benchDir("vask-stats-bench");
    dir.env["VASK_OPERATOR_HANDLES"] = "op";
    dir.env["VASK_ADMIN_KEY"] = kAdminKey;
    const vask::model::State st = world(notes, seedDemoStore(dir.path, dir.env).st);

    // In process: the document versus a bare walk of the same collections.
    NullBuf buf;
    std::ostream log(&buf);
    vask::config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    cfg.operatorHandles = {"op"};
    auto server = must(vask::relay::Server::New(cfg, log), "server");
    (void)server->store().Update([&](vask::model::State& doc) -> vask::base::Error {
      vask::model::ReplaceDocument(doc, st);
      return {};
    });
    const Time now = vask::base::nowUTC();
    size_t sink = 0;
    const double docs = perSecond([&] { sink += server->operatorArea().computeStats(now, 30).size(); }, 2s);
    const double walks = perSecond(
        [&] {
          (void)server->store().View([&](const vask::model::State& d) -> vask::base::Error {
            for (const auto& [id, u] : d.users) sink += u.createdAt.isZero();
            for (const auto& [id, a] : d.agents) sink += a.enabled;
            for (const auto& [id, c] : d.connections) sink += c.status.size();
            for (const auto& [id, m] : d.messages) sink += m.readAt.has_value();
            for (const auto& [id, i] : d.invites) sink += i.claimedAt.has_value();
            return {};
          });
        },
        2s);
    std::printf("%7d notes: computeStats %8.1f/s, bare walk %8.1f/s, ratio %.3f (sink %zu)\n", notes, docs, walks,
                walks / docs, sink % 2);

    // Over HTTP against the real binary.
    writeState(dir.path, st);
    Relay relay(args.bin, dir.dir, dir.env);
    const Latency stats = latency(relay, "/api/v1/me/stats", kOperatorToken);
    const Latency base = latency(relay, "/health", "");
    std::printf("%7d notes: GET /api/v1/me/stats p50 %.2f ms p99 %.2f ms; GET /health p50 %.2f ms p99 %.2f ms; "
                "ratio p50 %.1f p99 %.1f\n",
                notes, stats.p50, stats.p99, base.p50, base.p99, stats.p50 / base.p50, stats.p99 / base.p99);

    // A warm-up, then sends alone, beside one and beside four pollers, in
    // turn and twice over, so that drift on a busy machine falls on all three.
    int nextAgent = 0, used = 0;
    std::vector<double> warm;
    (void)sendsWhilePolled(relay, 0, nextAgent, used, warm, 500ms);
    const std::vector<int> pollerCounts = {0, 1, 4};
    std::vector<std::vector<double>> sendMs(pollerCounts.size());
    std::vector<int64_t> polls(pollerCounts.size());
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < pollerCounts.size(); ++i) {
        polls[i] += sendsWhilePolled(relay, pollerCounts[i], nextAgent, used, sendMs[i], kSendPhase);
      }
    }
    const Latency alone{percentile(sendMs[0], 0.50), percentile(sendMs[0], 0.99)};
    for (size_t i = 1; i < pollerCounts.size(); ++i) {
      const Latency polled{percentile(sendMs[i], 0.50), percentile(sendMs[i], 0.99)};
      std::printf("%7d notes: send while %d polling stats p50 %.2f ms p99 %.2f ms (%zu sends, %lld stats); "
                  "send alone p50 %.2f ms p99 %.2f ms (%zu sends); ratio p50 %.2f p99 %.2f\n",
                  notes, pollerCounts[i], polled.p50, polled.p99, sendMs[i].size(), static_cast<long long>(polls[i]),
                  alone.p50, alone.p99, sendMs[0].size(), polled.p50 / alone.p50, polled.p99 / alone.p99);
    }

    EnvMap cliEnv = {{"VASK_RELAY_URL", "http://" + relay.address()}, {"VASK_ADMIN_KEY", kAdminKey},
                     {"PATH", "/usr/bin:/bin"}};
    const auto users = runOnce(args.bin, {"users"}, cliEnv);
    const auto version = runOnce(args.bin, {"version"}, cliEnv);
    std::printf("%7d notes: vask-server users %.1f ms (exit %d); vask-server version %.1f ms; ratio %.1f\n", notes,
                users.first, users.second, version.first, users.first / version.first);
    relay.stop();
  }
  return 0;
}
