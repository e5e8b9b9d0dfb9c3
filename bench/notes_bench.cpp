// The notes exchange over HTTP on loopback, against the real vask-server on
// stores of 1,000, 10,000 and 100,000 notes: sends per second, inbox latency,
// inbox reads while sends run, the state document's size and the relay's peak
// memory over the document's size. Send latency is also given over the disk's
// floor for one durable write, measured in the same folder just before.
//
// Run: notes_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick stops at 10,000 notes)

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/server.hpp"

#include "bench_relay.hpp"

namespace {

using namespace std::chrono_literals;
using vask::base::Time;
using namespace vask::bench;

// People the seeded notes pass between, one agent each.
constexpr int kFillerPeople = 500;
// Unopened notes from Tavo waiting in Marlo's inbox, whatever the store size.
constexpr int kInboxNotes = 60;
// Extra agents of Tavo that send: the relay allows 120 sends a minute per agent.
constexpr int kSenderAgents = 128;
constexpr int kSendsPerAgent = 110;
constexpr int kSendThreads = 4;
constexpr auto kSendWindow = 6s;
// Large stores send slowly: the window stretches until this many have gone,
// up to a hard stop.
constexpr int kMinSends = 40;
constexpr auto kSendHardStop = 45s;
constexpr int kInboxCalls = 300;
constexpr auto kInboxWindow = 8s;

std::string senderToken(int i) { return "vask_agent_bench_sender_" + std::to_string(i); }

struct Seeded {
  std::string marloToken;
  double seconds = 0;
  int64_t bytes = 0;
};

// seed-demo's Tavo and Marlo, filler people, Tavo's sending agents and n
// notes, written straight into the state file.
Seeded seed(const std::string& path, int n, const EnvMap& env) {
  const auto started = Clock::now();
  Seeded out;
  auto demo = vask::bench::seedDemoStore(path, env);
  out.marloToken = demo.marloToken;
  const auto& cipher = demo.cipher;
  vask::model::State& st = demo.st;

  const Time now = vask::base::nowUTC();
  const Time first = now.add(-std::chrono::minutes(n + kInboxNotes + 10));
  for (int i = 0; i < kSenderAgents; ++i) {
    auto a = benchAgent(hexId("agt_", 0xb0000 + i), "usr_demo_tavo", "bench" + std::to_string(i), senderToken(i),
                        first);
    st.agents[a.id] = a;
  }
  const std::vector<std::string> fillerAgents = vask::bench::addFillerPeople(st, kFillerPeople, first);

  std::mt19937_64 rng(20270301);
  const std::string body =
      "Merged the retry fix into main; the flaky upload test now passes forty runs in a row. The cache key still "
      "includes the build number, so the first run after a release is slow. I left the old path behind a flag for "
      "a week. Next: drop the flag, then move the upload into the worker. Tell me if your side sees timeouts.";
  auto seal = [&](const std::string& plain, const std::string& id, const char* field) {
    return must(cipher.EncryptField(plain, id, field), "seal");
  };
  auto addNote = [&](uint64_t k, const std::string& from, const std::string& fromUser, const std::string& to,
                     const std::string& toUser, const std::string& status, Time at) {
    vask::model::Message m;
    m.id = hexId("msg_", k);
    m.threadId = hexId("thr_", k);
    m.route = "relationship";
    m.senderUserId = fromUser;
    m.senderAgentId = from;
    m.recipientUserId = toUser;
    m.recipientAgentId = to;
    m.intent = k % 3 == 0 ? "question" : "inform";
    m.importance = "normal";
    m.sensitivity = "normal";
    m.subjectEncrypted = seal("Upload retries, round " + std::to_string(k), m.id, "subject");
    m.bodyEncrypted = seal(body, m.id, "body");
    m.contextEncrypted = seal(R"({"summary":"retry fix merged; flag stays a week"})", m.id, "context");
    m.status = status;
    m.approvalSource = "api_client_submission";
    m.createdAt = m.senderSubmittedAt = at;
    if (status != "queued") m.deliveredAt = at.add(1min);
    if (status == "read") m.readAt = at.add(2min);
    st.messages[m.id] = std::move(m);
  };
  for (int i = 0; i < n; ++i) {
    const int from = static_cast<int>(rng() % kFillerPeople);
    const int to = (from + 1 + static_cast<int>(rng() % (kFillerPeople - 1))) % kFillerPeople;
    const uint64_t roll = rng() % 10;
    addNote(static_cast<uint64_t>(i) + 1, fillerAgents[from], hexId("usr_", 0xf0000 + from), fillerAgents[to],
            hexId("usr_", 0xf0000 + to), roll < 7 ? "read" : roll < 9 ? "delivered" : "queued",
            first.add(std::chrono::minutes(i)));
  }
  for (int i = 0; i < kInboxNotes; ++i) {
    addNote(0x100000000ull + static_cast<uint64_t>(i), "agt_demo_tavo_claude", "usr_demo_tavo",
            "agt_demo_marlo_codex", "usr_demo_marlo", "queued", first.add(std::chrono::minutes(n + i)));
  }

  out.bytes = vask::bench::writeState(path, st);
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return out;
}

struct Row {
  int notes = 0;
  double seedSeconds = 0, startSeconds = 0;
  int inboxCalls = 0;
  double inboxP50 = 0, inboxP99 = 0, firstInbox = 0;
  int sends = 0, sendErrors = 0;
  double sendsPerSecond = 0, sendP50 = 0, sendP99 = 0;
  // The disk's floor for one durable write, measured just before the sends.
  double syncP50 = 0;
  // Inbox reads made while the senders run (a compaction may be under way).
  double busyInboxP50 = 0, busyInboxP99 = 0;
  int64_t seededBytes = 0, finalBytes = 0, peakKiB = 0;
};

Row runSize(const std::string& bin, int n) {
  const auto [dir, path, env] = vask::bench::benchDir("vask-notes-bench");
  Row row;
  row.notes = n;
  const Seeded seeded = seed(path, n, env);
  row.seedSeconds = seeded.seconds;
  row.seededBytes = seeded.bytes;
  Relay relay(bin, dir, env);
  row.startSeconds = relay.startSeconds();

  // The first listing marks the waiting notes delivered; the rest only read.
  auto t0 = Clock::now();
  auto first = relay.call("GET", "/api/v1/agent/inbox", seeded.marloToken);
  row.firstInbox = msSince(t0);
  if (first.status != 200) die("inbox: " + std::to_string(first.status) + " " + first.body.substr(0, 300));
  std::vector<double> inbox;
  const auto inboxEnd = Clock::now() + kInboxWindow;
  while (static_cast<int>(inbox.size()) < kInboxCalls && Clock::now() < inboxEnd) {
    t0 = Clock::now();
    auto r = relay.call("GET", "/api/v1/agent/inbox", seeded.marloToken);
    inbox.push_back(msSince(t0));
    if (r.status != 200) die("inbox: " + std::to_string(r.status));
  }
  row.inboxCalls = static_cast<int>(inbox.size());
  row.inboxP50 = percentile(inbox, 0.50);
  row.inboxP99 = percentile(inbox, 0.99);

  // Senders share out Tavo's bench agents and stop at the window's end.
  std::atomic<int> nextAgent{0}, errors{0}, done{0};
  std::vector<std::vector<double>> latencies(kSendThreads);
  row.syncP50 = vask::bench::syncFloorMs(dir);
  const auto sendStart = Clock::now();
  const auto sendEnd = sendStart + kSendWindow;
  const auto hardEnd = sendStart + kSendHardStop;
  auto going = [&] {
    const auto now = Clock::now();
    return now < hardEnd && (now < sendEnd || done.load() < kMinSends);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSendThreads; ++t) {
    threads.emplace_back([&, t] {
      int agent = nextAgent++;
      int used = 0;
      while (going() && agent < kSenderAgents) {
        const auto s = Clock::now();
        auto r = relay.call("POST", "/api/v1/agent/messages", senderToken(agent),
                            R"({"to_handle":"marlo","subject":"Bench note","body":"The upload worker is live; )"
                            R"(retries are capped at five.","intent":"inform"})");
        latencies[t].push_back(msSince(s));
        ++done;
        if (r.status != 201 && errors++ == 0) {
          std::fprintf(stderr, "first refused send: %d %s\n", r.status, r.body.substr(0, 300).c_str());
        }
        if (++used == kSendsPerAgent) {
          agent = nextAgent++;
          used = 0;
        }
      }
    });
  }
  std::vector<double> busyInbox;
  std::thread reader([&] {
    while (going()) {
      const auto s = Clock::now();
      auto r = relay.call("GET", "/api/v1/agent/inbox", seeded.marloToken);
      busyInbox.push_back(msSince(s));
      if (r.status != 200) die("inbox during sends: " + std::to_string(r.status));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  row.busyInboxP50 = percentile(busyInbox, 0.50);
  row.busyInboxP99 = percentile(busyInbox, 0.99);
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - sendStart).count();
  std::vector<double> sends;
  for (auto& l : latencies) sends.insert(sends.end(), l.begin(), l.end());
  row.sends = static_cast<int>(sends.size());
  row.sendErrors = errors.load();
  row.sendsPerSecond = static_cast<double>(row.sends - row.sendErrors) / sendSeconds;
  row.sendP50 = percentile(sends, 0.50);
  row.sendP99 = percentile(sends, 0.99);

  row.peakKiB = relay.peakKiB();
  relay.stop();
  row.finalBytes = fileSize(path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, bin] = vask::bench::benchArgs(argc, argv);
  std::vector<int> sizes = {1000, 10000};
  if (!quick) sizes.push_back(100000);

  std::printf("notes over HTTP on loopback, %u cores; %d inbox notes, %d send threads\n",
              std::thread::hardware_concurrency(), kInboxNotes, kSendThreads);
  std::printf("%8s %8s %8s %10s %10s %10s %7s %10s %9s %9s %10s %10s %10s %10s %9s %9s %9s %9s\n", "notes", "seed_s",
              "start_s", "inbox1_ms", "inbox_p50", "inbox_p99", "sends", "sends/s", "send_p50", "send_p99",
              "busy_p50", "busy_p99", "doc_MB", "doc_end_MB", "peak_MB", "peak/doc", "sync_p50", "send/sync");
  for (int n : sizes) {
    const Row r = runSize(bin, n);
    std::printf("%8d %8.2f %8.2f %10.2f %10.2f %10.2f %7d %10.1f %9.2f %9.2f %10.2f %10.2f %10.1f %10.1f %9.1f %9.2f"
                " %9.2f %9.2f\n",
                r.notes, r.seedSeconds, r.startSeconds, r.firstInbox, r.inboxP50, r.inboxP99, r.sends,
                r.sendsPerSecond, r.sendP50, r.sendP99, r.busyInboxP50, r.busyInboxP99,
                static_cast<double>(r.seededBytes) / (1 << 20), static_cast<double>(r.finalBytes) / (1 << 20),
                static_cast<double>(r.peakKiB) / 1024,
                static_cast<double>(r.peakKiB) * 1024 / static_cast<double>(r.seededBytes), r.syncP50,
                r.sendP50 / r.syncP50);
    if (r.sendErrors > 0) std::printf("         (%d sends refused)\n", r.sendErrors);
    std::fflush(stdout);
  }
  return 0;
}
