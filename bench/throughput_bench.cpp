// Sends over HTTP against the real vask-server with 1, 4 and 16 senders at
// 10,000 notes, beside what durable writes cost at best on the same disk in
// the same run: a 1.6 KB append made durable with fdatasync, and a commit of
// one 1.6 KB row in SQLite (WAL, synchronous=FULL). Also another person's
// inbox read, idle and while four senders run. Each round runs every part,
// in turn, the order reversed every other round; the figures are medians of
// per-round ratios, with their range. Run once on the data folder's own disk
// ($TMPDIR, else /tmp) and once on tmpfs (/dev/shm).
//
// Run: throughput_bench [--rounds=N] [--sends=N] [--only=disk|tmpfs] [path/to/vask-server]
// (5 rounds of 1,000 sends per part by default)

#include <sqlite3.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.hpp"

namespace {

using namespace vask::bench;

// Enough for every part of every round, each agent under its rate limit.
constexpr int kSenderAgents = 1500;
// Fillers are not sent to, so this one's inbox stays as seeded.
const std::string kReaderToken = "vask_agent_bench_filler_0";

const char* fsName(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return "?";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlay";
    default: return "other";
  }
}

// One row of a send's size committed at a time, as an embedded store that
// makes each commit durable does it.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite open " + path);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db_, "INSERT INTO notes(body) VALUES(?)", -1, &insert_, nullptr) != SQLITE_OK) {
      die(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
  }
  ~Sqlite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // The p50 of n commits, in milliseconds.
  double commitP50(int n) {
    const std::string row(1600, 'x');
    return percentile(timed(n, [&](int) {
                        sqlite3_bind_blob(insert_, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
                        if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
                        sqlite3_reset(insert_);
                      }),
                      0.5);
  }

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string text = err != nullptr ? err : "?";
      sqlite3_free(err);
      die(std::string(sql) + ": " + text);
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

struct Round {
  double floorMs = 0, sqliteMs = 0;
  double rate[3] = {0, 0, 0};  // sends per second with 1, 4 and 16 senders
  double sendP50 = 0;          // one sender's
  double inboxIdle = 0, inboxBusy = 0;
};

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Median and range of what each round gives.
std::string spread(const std::vector<Round>& rounds, const std::function<double(const Round&)>& of,
                   const char* format = "%.2f") {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(of(r));
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  const std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(buf, sizeof buf, f.c_str(), median(v), *lo, *hi);
  return buf;
}

class Bench {
 public:
  Bench(const std::string& bin, const std::string& root, int sends) : dir_(benchDir("vask-throughput-bench", root)) {
    {
      NotesSeed notes(dir_.path, dir_.env, kSenderAgents, 10000);
      writeState(dir_.path, notes.st());
    }
    relay_.emplace(bin, dir_.dir, dir_.env);
    pool_.emplace(*relay_, 0, kSenderAgents);
    sqlite_.emplace(dir_.dir + "/floor.sqlite");
    sends_ = sends;
    // The first check marks the seeded notes delivered; later ones only read.
    inbox();
  }

  const std::string& dir() const { return dir_.dir; }

  Round round(bool reversed) {
    Round r;
    std::vector<std::function<void()>> parts = {
        [&] {
          r.floorMs = syncFloorMs(dir_.dir);
          r.sqliteMs = sqlite_->commitP50(200);
        },
        [&] {
          auto sends = send(1);
          r.rate[0] = sends.first;
          r.sendP50 = sends.second;
        },
        [&] { r.rate[1] = send(4).first; },
        [&] { r.rate[2] = send(16).first; },
        [&] { r.inboxIdle = percentile(timed(200, [&](int) { inbox(); }), 0.5); },
        [&] {
          std::atomic<bool> done{false};
          std::vector<double> ms;
          std::thread reader([&] {
            while (!done) {
              const auto t0 = Clock::now();
              inbox();
              ms.push_back(msSince(t0));
            }
          });
          send(4);
          done = true;
          reader.join();
          r.inboxBusy = percentile(ms, 0.5);
        },
    };
    if (reversed) std::reverse(parts.begin(), parts.end());
    for (auto& p : parts) p();
    return r;
  }

 private:
  // Sends per second of sends_ sends by threads senders, and their p50 in ms.
  std::pair<double, double> send(int threads) {
    std::atomic<int> claimed{0};
    const auto t0 = Clock::now();
    auto sends = pool_->run(threads, [&] { return claimed++ >= sends_; });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> ms;
    for (const auto& s : sends) {
      if (!s.ok) die("a send was refused");
      ms.push_back(std::chrono::duration<double, std::milli>(s.end - s.start).count());
    }
    if (static_cast<int>(sends.size()) < sends_) die("the sending agents ran out");
    return {static_cast<double>(sends.size()) / seconds, percentile(ms, 0.5)};
  }

  void inbox() {
    auto r = relay_->call("GET", "/api/v1/agent/inbox", kReaderToken);
    if (r.status != 200) die("inbox: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  }

  BenchDir dir_;
  std::optional<Relay> relay_;
  std::optional<Senders> pool_;
  std::optional<Sqlite> sqlite_;
  int sends_ = 0;
};

void report(const char* where, const std::string& dir, const std::vector<Round>& rounds, int sends) {
  std::printf("%s (%s, %s): 10,000 notes, %d sends per part, %zu rounds; median [range] of the rounds\n", where,
              dir.c_str(), fsName(dir), sends, rounds.size());
  std::printf("  append+fdatasync p50 %s ms; SQLite WAL synchronous=FULL commit p50 %s ms\n",
              spread(rounds, [](const Round& r) { return r.floorMs; }, "%.3f").c_str(),
              spread(rounds, [](const Round& r) { return r.sqliteMs; }, "%.3f").c_str());
  std::printf("  sends/s: 1 sender %s, 4 senders %s, 16 senders %s; one sender's send p50 %s ms\n",
              spread(rounds, [](const Round& r) { return r.rate[0]; }, "%.0f").c_str(),
              spread(rounds, [](const Round& r) { return r.rate[1]; }, "%.0f").c_str(),
              spread(rounds, [](const Round& r) { return r.rate[2]; }, "%.0f").c_str(),
              spread(rounds, [](const Round& r) { return r.sendP50; }, "%.3f").c_str());
  std::printf("  4 senders / 1 sender: %sx; 16 senders / 1 sender: %sx\n",
              spread(rounds, [](const Round& r) { return r.rate[1] / r.rate[0]; }).c_str(),
              spread(rounds, [](const Round& r) { return r.rate[2] / r.rate[0]; }).c_str());
  std::printf("  a send / SQLite commit: %sx; a send / append+fdatasync: %sx\n",
              spread(rounds, [](const Round& r) { return r.sendP50 / r.sqliteMs; }).c_str(),
              spread(rounds, [](const Round& r) { return r.sendP50 / r.floorMs; }).c_str());
  std::printf("  another person's inbox p50: idle %s ms, during 4 senders %s ms: %sx\n",
              spread(rounds, [](const Round& r) { return r.inboxIdle; }, "%.3f").c_str(),
              spread(rounds, [](const Round& r) { return r.inboxBusy; }, "%.3f").c_str(),
              spread(rounds, [](const Round& r) { return r.inboxBusy / r.inboxIdle; }).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, sends = 1000;
  std::string only;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(a.substr(9));
    } else if (a.rfind("--sends=", 0) == 0) {
      sends = std::stoi(a.substr(8));
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else {
      args.push_back(argv[i]);
    }
  }
  const auto [quick, bin] = benchArgs(static_cast<int>(args.size()), args.data());
  (void)quick;
  std::printf("sends with several senders over HTTP on loopback, %u cores\n", std::thread::hardware_concurrency());
  struct Place {
    const char* name;
    std::string root;
  };
  for (const Place& place : {Place{"disk", ""}, Place{"tmpfs", "/dev/shm"}}) {
    if (!only.empty() && only != place.name) continue;
    Bench bench(bin, place.root, sends);
    std::vector<Round> done;
    for (int r = 0; r < rounds; ++r) done.push_back(bench.round(r % 2 == 1));
    report(place.name, bench.dir(), done, sends);
  }
  return 0;
}
