// The store's write path over HTTP against the real vask-server, each figure
// beside its baseline from the same run:
// - sends per second with four senders against one, on the same relay and
//   disk (10,000 notes);
// - at 100,000 notes with four senders, the longest send that overlaps a
//   compaction against the p99 of the sends away from compactions, and how
//   many compactions each crossing of the journal threshold started (the
//   journal is filled to just below the threshold before the relay starts);
//   the relay's peak memory over the state file's size;
// - the relay's peak memory just after a start on a state file with a 32 MB
//   journal against a start on the same document compacted.
//
// Run: commit_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick uses 10,000 notes throughout)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.hpp"
#include "model/state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vask::bench;

constexpr int kSenderAgents = 600;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double perSecond(const std::vector<Send>& sends, double seconds) {
  return static_cast<double>(std::count_if(sends.begin(), sends.end(), [](const Send& s) { return s.ok; })) / seconds;
}

// Sends per second of one sender and of four, twice each in turn, on one relay.
void senders(const std::string& bin, int n) {
  const auto [dir, path, env] = benchDir("vask-commit-bench");
  {
    NotesSeed notes(path, env, kSenderAgents, n);
    writeState(path, notes.st());
  }
  Relay relay(bin, dir, env);
  const double sync = syncFloorMs(dir);
  Senders pool(relay, 0, kSenderAgents);
  double one = 0, four = 0;
  for (int round = 0; round < 2; ++round) {
    for (int threads : {1, 4}) {
      const auto start = Clock::now();
      const auto end = start + 5s;
      auto sends = pool.run(threads, [&] { return Clock::now() >= end; });
      const double rate = perSecond(sends, std::chrono::duration<double>(Clock::now() - start).count());
      (threads == 1 ? one : four) += rate / 2;
    }
  }
  std::printf("senders at %d notes: 1 sender %.0f sends/s, 4 senders %.0f sends/s: %.2fx (fdatasync p50 %.2f ms)\n",
              n, one, four, four / one, sync);
  std::fflush(stdout);
}

struct Interval {
  Clock::time_point start, end;
  int64_t foldBytes = 0;
};

// Compactions as the data folder shows them: the journal set aside for a
// fold ("<journal>.fold") from the rotation until the new state file is in.
class FoldWatcher {
 public:
  explicit FoldWatcher(std::string foldPath) : foldPath_(std::move(foldPath)), thread_([this] { loop(); }) {}
  ~FoldWatcher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Interval> intervals() {
    std::lock_guard lk(mu_);
    return done_;
  }
  bool folding() const { return folding_; }

 private:
  void loop() {
    bool in = false;
    Interval cur;
    while (!stop_) {
      struct stat sb {};
      const bool there = ::stat(foldPath_.c_str(), &sb) == 0;
      if (there && !in) {
        in = true;
        cur = Interval{Clock::now(), {}, static_cast<int64_t>(sb.st_size)};
      } else if (!there && in) {
        in = false;
        cur.end = Clock::now();
        std::lock_guard lk(mu_);
        done_.push_back(cur);
      }
      folding_ = in;
      std::this_thread::sleep_for(200us);
    }
  }

  std::string foldPath_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> folding_{false};
  std::mutex mu_;
  std::vector<Interval> done_;
  std::thread thread_;
};

// Four senders at n notes, with the journal filled to just below the
// threshold, until two compactions have ended (or a minute has passed).
void compactions(const std::string& bin, int n) {
  const auto [dir, path, env] = benchDir("vask-commit-bench");
  int64_t stateBytes = 0, prefilled = 0, threshold = 0;
  {
    NotesSeed notes(path, env, kSenderAgents, n);
    stateBytes = writeState(path, notes.st());
    threshold = std::max<int64_t>(stateBytes / 4, 1 << 20);
    // Notes read again and again: the document keeps its size.
    JournalWriter journal(notes.st(), path + ".journal");
    for (uint64_t k = 1; prefilled < threshold - (4 << 20); ++k) {
      prefilled += journal.add([&](vask::model::State& st) {
        auto& m = st.messages.at(hexId("msg_", 1 + k % static_cast<uint64_t>(n)));
        m.status = "read";
        m.readAt = Time::fromUnix(1'800'000'000 + static_cast<int64_t>(k));
      });
    }
  }
  Relay relay(bin, dir, env);
  FoldWatcher watcher(path + ".journal.fold");
  Senders pool(relay, 0, kSenderAgents);
  const auto start = Clock::now();
  auto sends = pool.run(4, [&] {
    const auto now = Clock::now();
    return now - start > 60s || (watcher.intervals().size() >= 2 && !watcher.folding());
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t peakKiB = relay.peakKiB();
  watcher.stop();
  const auto folds = watcher.intervals();
  relay.stop();

  std::vector<double> away, overlapping;
  for (const auto& s : sends) {
    const bool overlaps = std::any_of(folds.begin(), folds.end(),
                                      [&](const Interval& f) { return s.start < f.end && s.end > f.start; });
    (overlaps ? overlapping : away).push_back(ms(s.end - s.start));
  }
  const double p99Away = percentile(away, 0.99);
  const double longest = overlapping.empty() ? 0 : *std::max_element(overlapping.begin(), overlapping.end());
  const double longestAway = away.empty() ? 0 : *std::max_element(away.begin(), away.end());
  std::printf("compactions at %d notes: state file %.1f MB, threshold %.1f MB, journal filled to %.1f MB at start\n",
              n, static_cast<double>(stateBytes) / (1 << 20), static_cast<double>(threshold) / (1 << 20),
              static_cast<double>(prefilled) / (1 << 20));
  std::printf("  %zu sends in %.1f s (%.0f/s) with 4 senders; %zu compactions:", sends.size(), seconds,
              perSecond(sends, seconds), folds.size());
  for (const auto& f : folds) {
    std::printf(" [%.2f s, %.1f MB set aside = %.2f thresholds]", ms(f.end - f.start) / 1000,
                static_cast<double>(f.foldBytes) / (1 << 20),
                static_cast<double>(f.foldBytes) / static_cast<double>(threshold));
  }
  std::printf("\n  sends away from compactions: %zu, p50 %.2f ms, p99 %.2f ms, longest %.2f ms\n", away.size(),
              percentile(away, 0.5), p99Away, longestAway);
  std::printf("  sends overlapping one: %zu, p50 %.2f ms, longest %.2f ms = %.2fx the p99 away\n", overlapping.size(),
              percentile(overlapping, 0.5), longest, p99Away > 0 ? longest / p99Away : 0.0);
  // Where in its compaction the longest overlapping sends began, to tell a
  // step of the compaction from the machine's other work.
  std::vector<std::pair<double, double>> slow;  // ms, start from the compaction's start
  for (const auto& s : sends) {
    for (const auto& f : folds) {
      if (s.start < f.end && s.end > f.start) slow.emplace_back(ms(s.end - s.start), ms(s.start - f.start));
    }
  }
  std::sort(slow.rbegin(), slow.rend());
  if (!slow.empty()) std::printf("  the longest overlapping sends, and when they began after the compaction began:");
  for (size_t i = 0; i < std::min<size_t>(slow.size(), 5); ++i) std::printf(" %.0f ms at %+.0f ms;", slow[i].first, slow[i].second);
  if (!slow.empty()) std::printf("\n");
  // The relay's stop writes the document whole: the state file then holds
  // the document as it stood when memory peaked, at the run's end.
  std::error_code sizeErr;
  const auto endBytes = static_cast<int64_t>(std::filesystem::file_size(path, sizeErr));
  std::printf("  peak memory %.1f MB = %.2fx the state file at the start, %.2fx the state file at the end (%.1f MB)\n",
              static_cast<double>(peakKiB) / 1024, static_cast<double>(peakKiB) * 1024 / static_cast<double>(stateBytes),
              sizeErr ? 0.0 : static_cast<double>(peakKiB) * 1024 / static_cast<double>(endBytes),
              sizeErr ? 0.0 : static_cast<double>(endBytes) / (1 << 20));
  std::fflush(stdout);
}

// The relay's peak memory once it listens.
int64_t startPeakKiB(const std::string& bin, const std::string& dir, const EnvMap& env, double& seconds) {
  Relay relay(bin, dir, env);
  seconds = relay.startSeconds();
  const int64_t kib = relay.peakKiB();
  relay.stop();
  return kib;
}

// A start on n notes plus a journal of new notes (32 MB, or a fifth of the
// document when that is less, so the start does not compact), against a start
// on the same document in the state file alone.
void startMemory(const std::string& bin, int n) {
  const auto [dirA, pathA, envA] = benchDir("vask-commit-bench");
  const auto [dirB, pathB, envB] = benchDir("vask-commit-bench");
  int64_t baseBytes = 0, journalBytes = 0, compactBytes = 0;
  {
    NotesSeed notes(pathA, envA, 8, n);
    baseBytes = writeState(pathA, notes.st());
    const int64_t target = std::min<int64_t>(32 << 20, baseBytes / 5);
    JournalWriter journal(notes.st(), pathA + ".journal");
    for (uint64_t k = static_cast<uint64_t>(n) + 1; journalBytes < target; ++k) {
      journalBytes += journal.add([&](vask::model::State& st) {
        auto m = notes.fillerNote(k);
        st.messages[m.id] = std::move(m);
      });
    }
    compactBytes = writeState(pathB, notes.st());
  }
  double startA = 0, startB = 0;
  const int64_t withJournal = startPeakKiB(bin, dirA, envA, startA);
  const int64_t compacted = startPeakKiB(bin, dirB, envB, startB);
  std::printf("start at %d notes: state file %.1f MB + journal %.1f MB: peak %.1f MB in %.2f s; the same document "
              "compacted (%.1f MB): peak %.1f MB in %.2f s: %.3fx\n",
              n, static_cast<double>(baseBytes) / (1 << 20), static_cast<double>(journalBytes) / (1 << 20),
              static_cast<double>(withJournal) / 1024, startA, static_cast<double>(compactBytes) / (1 << 20),
              static_cast<double>(compacted) / 1024, startB,
              static_cast<double>(withJournal) / static_cast<double>(compacted));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // --only=senders, --only=compactions or --only=start runs that part alone.
  std::string only;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else {
      args.push_back(argv[i]);
    }
  }
  const auto [quick, bin] = benchArgs(static_cast<int>(args.size()), args.data());
  const int large = quick ? 10000 : 100000;
  std::printf("the store's write path over HTTP on loopback, %u cores\n", std::thread::hardware_concurrency());
  if (only.empty() || only == "senders") senders(bin, 10000);
  if (only.empty() || only == "compactions") compactions(bin, large);
  if (only.empty() || only == "start") startMemory(bin, large);
  return 0;
}
