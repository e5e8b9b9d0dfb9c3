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
constexpr int kInboxNotes = NotesSeed::kInboxNotes;

struct Seeded {
  std::string marloToken;
  double seconds = 0;
  int64_t bytes = 0;
};

// The notes store, written straight into the state file.
Seeded seed(const std::string& path, int n, const EnvMap& env) {
  const auto started = Clock::now();
  NotesSeed notes(path, env, kSenderAgents, n);
  Seeded out;
  out.marloToken = notes.marloToken();
  out.bytes = vask::bench::writeState(path, notes.st());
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
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, bin] = vask::bench::benchArgs(argc, argv);
  const std::vector<int> sizes = vask::bench::noteSizes(quick);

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
