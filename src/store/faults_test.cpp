// The file store under failing file calls: what it acknowledged survives,
// what it refused is gone, and a start or a save that fails removes nothing.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/api_error.hpp"
#include "store/fault_loop.hpp"
#include "store/fileops.hpp"
#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using namespace testutil;
using Mode = FaultyFileOps::Mode;
using ::testing::HasSubstr;

// A FaultyFileOps in place for one test.
struct Faults {
  Faults() { setFileOps(&ops); }
  ~Faults() { setFileOps(nullptr); }
  FaultyFileOps ops;
};

// The ERROR lines a store reports.
struct Errors {
  std::mutex mu;
  std::vector<std::string> lines;
  Store::EventSink sink() {
    return [this](std::string_view level, std::string_view event, std::string_view text) {
      if (level != "ERROR") return;
      std::lock_guard lk(mu);
      lines.push_back(std::string(event) + ": " + std::string(text));
    };
  }
};

// Every file of dir whose name begins with prefix, with its bytes.
std::map<std::string, std::string> filesOf(const TempDir& dir, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) out[name] = readFile(e.path().string()).value_or("");
  }
  return out;
}

// The state file and every journal file, copied as a kill would leave them.
std::string killCopy(const TempDir& dir, const std::string& path, const std::string& name) {
  const std::string copy = dir / name;
  for (const std::string suffix : {"", ".journal", ".journal.fold", ".journal.new"}) {
    if (exists(path + suffix)) {
      std::filesystem::copy_file(path + suffix, copy + suffix, std::filesystem::copy_options::overwrite_existing);
    }
  }
  return copy;
}

base::Error addUserErr(Store& s, const std::string& id, size_t nameBytes = 0) {
  return s.Update([&](model::State& st) {
    st.users[id] = user(id, id);
    if (nameBytes > 0) st.users[id].displayName = std::string(nameBytes, 'n');
    return base::Error();
  });
}

int statusOf(const base::Error& err) {
  const base::ApiError* a = base::asApiError(err);
  return a == nullptr ? 0 : a->status;
}

TEST(StoreFaults, StartThatCannotWriteKeepsTheSetAsideJournal) {
  TempDir dir;
  Faults f;
  const std::string path = dir / "state.json";
  std::string crash;
  {
    auto s = openOk(path);
    addUser(*s, "usr_seed", "seed");
    for (int i = 0; i < 4; ++i) addUser(*s, "usr_a" + std::to_string(i), "a" + std::to_string(i));
    // The fold's new file can be neither made nor synced: it stops with
    // its entries set aside, and writers go on in a fresh journal.
    f.ops.arm(Mode::kFrom, 1, EIO, ".tmp");
    EXPECT_TRUE(s->Compact());
    ASSERT_TRUE(exists(path + ".journal.fold"));
    for (int i = 0; i < 4; ++i) addUser(*s, "usr_b" + std::to_string(i), "b" + std::to_string(i));
    crash = killCopy(dir, path, "crash.json");
  }
  const auto found = filesOf(dir, "crash.json");

  auto refused = Open(crash);
  ASSERT_FALSE(refused.ok()) << "a start that cannot write the leftovers whole must refuse";
  EXPECT_THAT(refused.error().message(), HasSubstr("nothing was removed"));
  EXPECT_THAT(refused.error().message(), HasSubstr(crash + ".journal.fold"));
  EXPECT_EQ(filesOf(dir, "crash.json"), found) << "the failed start changed files";

  f.ops.heal();
  auto s = openOk(crash);
  ASSERT_NE(s, nullptr);
  const auto ids = userIds(*s);
  for (const std::string id : {"usr_seed", "usr_a0", "usr_a3", "usr_b0", "usr_b3"}) EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_FALSE(exists(crash + ".journal.fold"));
}

TEST(StoreFaults, StopWhoseSaveFailsRemovesNothingAndNamesTheFiles) {
  TempDir dir;
  Faults f;
  Errors errors;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  s->setEventSink(errors.sink());
  addUser(*s, "usr_seed", "seed");
  addUser(*s, "usr_late", "late");
  const auto found = filesOf(dir, "state.json");

  f.ops.arm(Mode::kFrom, 1, EIO);
  base::Error err = s->Close();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(path + ".journal"));
  EXPECT_THAT(err.message(), HasSubstr("alone is not a backup"));
  s.reset();
  // The caller logs the one line; the store adds none, now or as it goes.
  EXPECT_TRUE(errors.lines.empty()) << errors.lines.front();
  auto now = filesOf(dir, "state.json");
  for (auto it = now.begin(); it != now.end();) it = it->first.find(".tmp") != std::string::npos ? now.erase(it) : ++it;
  EXPECT_EQ(now, found);

  f.ops.heal();
  auto reopened = openOk(path);
  EXPECT_EQ(userIds(*reopened), (std::set<std::string>{"usr_seed", "usr_late"}));
}

// The nth call on the journal fails: the change it carried is undone in the
// document and the journal, and later ones go on.
TEST(StoreFaults, FailedJournalWriteOrSyncLeavesTheDocumentAsItWas) {
  struct Case {
    const char* name;
    int64_t n;
    int err;
  };
  for (const Case& c : {Case{"append", 1, ENOSPC}, Case{"sync", 2, EIO}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Faults f;
    const std::string path = dir / "state.json";
    auto s = openOk(path);
    addUser(*s, "usr_seed", "seed");
    addUser(*s, "usr_before", "before");
    f.ops.arm(Mode::kOnce, c.n, c.err, ".journal");
    EXPECT_TRUE(addUserErr(*s, "usr_refused"));
    EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_seed", "usr_before"}));
    EXPECT_FALSE(addUserErr(*s, "usr_after"));

    f.ops.powerCut(dir.path());
    auto reopened = openOk(crashCopy(dir, path, "cut.json"));
    EXPECT_EQ(userIds(*reopened), (std::set<std::string>{"usr_seed", "usr_before", "usr_after"}));
  }
}

TEST(StoreFaults, CutThatCannotLastStopsWritesUntilAWholeSave) {
  TempDir dir;
  Faults f;
  Errors errors;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  s->setEventSink(errors.sink());
  addUser(*s, "usr_seed", "seed");
  addUser(*s, "usr_before", "before");
  // The sync fails, and so does every later call on the journal: the cut too.
  f.ops.arm(Mode::kFrom, 2, EIO, ".journal");
  EXPECT_TRUE(addUserErr(*s, "usr_refused"));

  const base::Error refused = addUserErr(*s, "usr_next");
  EXPECT_EQ(statusOf(refused), 503) << refused.message();
  const base::Error unchanged = s->Update([](model::State&) { return base::Error(); });
  EXPECT_EQ(statusOf(unchanged), 503) << "nothing is answered from the document as saved meanwhile";
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_seed", "usr_before"}));
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_THAT(errors.lines[0], HasSubstr("could not be cut back"));

  f.ops.heal();
  EXPECT_FALSE(s->Compact());
  EXPECT_FALSE(addUserErr(*s, "usr_next"));
  s.reset();
  auto reopened = openOk(path);
  EXPECT_EQ(userIds(*reopened), (std::set<std::string>{"usr_seed", "usr_before", "usr_next"}));
}

// A retried request that finds its first try in the document answers from
// it; a first try whose sync failed must not be found.
TEST(StoreFaults, RetryAfterAFailedSyncIsNotAnsweredFromTheFailedTry) {
  TempDir dir;
  Faults f;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  addUser(*s, "usr_seed", "seed");
  addUser(*s, "usr_before", "before");
  auto post = [&](bool& replayed) {
    return s->Update([&](model::State& st) {
      replayed = st.users.count("usr_k2") > 0;
      if (!replayed) st.users["usr_k2"] = user("usr_k2", "k2");
      return base::Error();
    });
  };
  bool replayed = false;
  f.ops.arm(Mode::kOnce, 2, EIO, ".journal");
  EXPECT_TRUE(post(replayed));
  EXPECT_FALSE(post(replayed));
  EXPECT_FALSE(replayed) << "the retry was answered from a change that never lasted";
  f.ops.powerCut(dir.path());
  auto reopened = openOk(crashCopy(dir, path, "cut.json"));
  EXPECT_TRUE(userIds(*reopened).count("usr_k2"));
}

// Four writers send while every file call fails for a while: nothing
// that began and ended in that window is acknowledged, and after it and a
// power cut every acknowledged change is there and no refused one is.
TEST(StoreFaults, NothingIsAcknowledgedWhileEverySyncFails) {
  TempDir dir;
  Faults f;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  addUser(*s, "usr_seed", "seed");
  addUser(*s, "usr_before", "before");

  struct Sent {
    std::string id;
    int began, ended;
    bool ok;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<int> window{0};  // 0 before, 1 failing, 2 after
  std::atomic<bool> stop{false};
  auto count = [&](auto pred) {
    std::lock_guard lk(mu);
    return std::count_if(sent.begin(), sent.end(), pred);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string id = "usr_w" + std::to_string(w) + "_" + std::to_string(i);
        const int began = window;
        const bool ok = !addUserErr(*s, id);
        std::lock_guard lk(mu);
        sent.push_back({id, began, window, ok});
      }
    });
  }
  // Readers go on throughout, in both forms: whatever they answer with must
  // last, so no answer shows a change the failing syncs undid.
  std::set<std::string> answered;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        std::vector<std::string> ids;
        base::Error err;
        if (r == 0) {
          ids = s->View([](const model::State& st) {
            std::vector<std::string> out;
            for (const auto& [id, u] : st.users) out.push_back(id);
            return out;
          });
        } else {
          err = s->View([&](const model::State& st) {
            for (const auto& [id, u] : st.users) ids.push_back(id);
            return base::Error();
          });
        }
        if (err) continue;
        std::lock_guard lk(mu);
        answered.insert(ids.begin(), ids.end());
      }
    });
  }
  EXPECT_TRUE(waitUntil([&] { return count([](const Sent& x) { return x.ok; }) >= 4; }));
  f.ops.arm(Mode::kFrom, 1, EIO);
  window = 1;
  EXPECT_TRUE(waitUntil([&] { return count([](const Sent& x) { return x.began == 1 && x.ended == 1; }) >= 8; }));
  window = 2;
  f.ops.heal();
  EXPECT_FALSE(s->Compact()) << "the whole save that lets writes in again";
  EXPECT_TRUE(waitUntil([&] { return count([](const Sent& x) { return x.began == 2 && x.ok; }) >= 4; }));
  stop = true;
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();

  for (const Sent& x : sent) {
    if (x.began == 1 && x.ended == 1) {
      EXPECT_FALSE(x.ok) << x.id << " was acknowledged inside the window";
    }
  }
  f.ops.powerCut(dir.path());
  auto reopened = openOk(crashCopy(dir, path, "cut.json"));
  const auto ids = userIds(*reopened);
  for (const Sent& x : sent) EXPECT_EQ(ids.count(x.id) == 1, x.ok) << x.id;
  for (const std::string& id : answered) EXPECT_EQ(ids.count(id), 1u) << "a read answered with " << id << ", which did not last";
}

// The system's file calls, except that the next journal sync, once armed,
// waits for release() and then succeeds or fails as armed.
class HeldSync final : public FileOps {
 public:
  void arm(bool fail) {
    std::lock_guard lk(mu_);
    armed_ = true;
    fail_ = fail;
  }
  void awaitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int fdatasync(int fd) override {
    std::unique_lock lk(mu_);
    if (!armed_) {
      lk.unlock();
      return FileOps::fdatasync(fd);
    }
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    if (fail_) {
      errno = EIO;
      return -1;
    }
    lk.unlock();
    return FileOps::fdatasync(fd);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, fail_ = false, held_ = false, released_ = false;
};

struct HeldSyncInPlace {
  HeldSyncInPlace() { setFileOps(&ops); }
  ~HeldSyncInPlace() { setFileOps(nullptr); }
  HeldSync ops;
};

// A read run on its own thread, which says when its function has run and
// when its answer came.
struct Reader {
  std::atomic<int> runs{0};
  std::atomic<bool> answered{false};
  base::Error err;
  bool saw = false;
  std::thread t;
  Reader(Store& s, std::function<bool(const model::State&)> read) {
    t = std::thread([this, &s, read] {
      err = s.View([&](const model::State& st) {
        saw = read(st);
        ++runs;
        return base::Error();
      });
      answered = true;
    });
  }
  ~Reader() {
    if (t.joinable()) t.join();
  }
};

// While a sync is under way its change is shown, but only reads of records
// it did not touch answer before it ends: a read of what it changed, through
// the record, an index or a walk, waits for it, as does its writer.
TEST(StoreReadsDuringSync, OnlyReadsOfWhatTheSyncHoldsWaitForIt) {
  TempDir dir;
  HeldSyncInPlace f;
  auto s = openOk(dir / "state.json");
  addUser(*s, "usr_a", "ana");
  addUser(*s, "usr_b", "bob");
  f.ops.arm(false);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_FALSE(addUserErr(*s, "usr_c"));
    written = true;
  });
  f.ops.awaitHeld();

  struct Read {
    const char* name;
    std::function<bool(const model::State&)> read;
    bool waits;
  };
  const std::vector<Read> reads = {
      {"another record", [](const model::State& st) { return st.users.contains("usr_a"); }, false},
      {"another record's handle", [](const model::State& st) { return st.indexes.usersByHandle.any(st.users, "bob"); },
       false},
      {"the new record", [](const model::State& st) { return st.users.contains("usr_c"); }, true},
      {"the new record's handle",
       [](const model::State& st) { return st.indexes.usersByHandle.any(st.users, "usr_c"); }, true},
      {"a walk of every record", [](const model::State& st) { return st.users.size() == 3; }, true},
  };
  std::vector<std::unique_ptr<Reader>> waiting;
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    auto reader = std::make_unique<Reader>(*s, r.read);
    if (!r.waits) {
      reader->t.join();  // answers while the sync is held
      EXPECT_TRUE(reader->answered);
      EXPECT_FALSE(reader->err);
      EXPECT_TRUE(reader->saw);
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return reader->runs == 1; }));
    EXPECT_TRUE(reader->saw) << "the change is shown as soon as it is applied";
    waiting.push_back(std::move(reader));
  }
  for (const auto& r : waiting) EXPECT_FALSE(r->answered) << "answered before the sync ended";
  EXPECT_FALSE(written);

  f.ops.release();
  writer.join();
  for (auto& r : waiting) {
    r->t.join();
    EXPECT_FALSE(r->err) << r->err.message();
    EXPECT_EQ(r->runs, 1);
  }
}

// A sync fails while reads of its change wait: the read that can fail gets
// the sync's error, the read that cannot runs again on the document put
// back, and a later write that read the change fails with it.
TEST(StoreReadsDuringSync, ReadsOfAChangeWhoseSyncFailsNeverShowIt) {
  TempDir dir;
  HeldSyncInPlace f;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  addUser(*s, "usr_a", "ana");
  addUser(*s, "usr_b", "bob");
  f.ops.arm(true);
  std::thread writer([&] { EXPECT_TRUE(addUserErr(*s, "usr_c")); });
  f.ops.awaitHeld();

  Reader failing(*s, [](const model::State& st) { return st.users.contains("usr_c"); });
  std::atomic<int> runs{0};
  std::optional<bool> rereadSaw;
  std::thread rereading([&] {
    rereadSaw = s->View([&](const model::State& st) {
      ++runs;
      return st.users.contains("usr_c");
    });
  });
  ASSERT_TRUE(waitUntil([&] { return failing.runs == 1 && runs == 1; }));
  EXPECT_TRUE(failing.saw);
  std::atomic<bool> followed{false};
  std::thread follower([&] {
    const base::Error err = s->Update([&](model::State& st) {
      if (st.users.contains("usr_c")) st.users["usr_d"] = user("usr_d", "dee");
      followed = true;
      return base::Error();
    });
    EXPECT_TRUE(err) << "a write built on an undone change was acknowledged";
  });
  ASSERT_TRUE(waitUntil([&] { return followed.load(); }));
  const base::Error unrelated = s->View([](const model::State& st) {
    return st.users.contains("usr_a") ? base::Error() : base::Error::make("usr_a is gone");
  });
  EXPECT_FALSE(unrelated) << unrelated.message();

  f.ops.release();
  writer.join();
  failing.t.join();
  rereading.join();
  follower.join();
  EXPECT_TRUE(failing.err) << "a read of an undone change answered";
  EXPECT_EQ(failing.runs, 1) << "a read that can fail is not run again";
  ASSERT_TRUE(rereadSaw.has_value());
  EXPECT_FALSE(*rereadSaw) << "the read that cannot fail answered with the undone change";
  EXPECT_GE(runs, 2);
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a", "usr_b"}));
  s.reset();
  EXPECT_EQ(userIds(*openOk(path)), (std::set<std::string>{"usr_a", "usr_b"}));
}

TEST(StoreFaults, JournalStopsAtItsBoundWhileFoldsFail) {
  struct Case {
    const char* name;
    Mode mode;
    int err;
    const char* only;
    size_t entryBytes;
  };
  for (const Case& c : {Case{"no room for a fold", Mode::kFull, ENOSPC, "", 64},
                        Case{"journal past its bound", Mode::kFrom, EIO, ".tmp", 256 << 10}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Faults f;
    Errors errors;
    const std::string path = dir / "state.json";
    auto s = openOk(path);
    s->setEventSink(errors.sink());
    addUser(*s, "usr_seed", "seed");
    addUser(*s, "usr_journal", "journal");
    f.ops.arm(c.mode, 1, c.err, c.only);
    EXPECT_TRUE(s->Compact());

    base::Error full;
    int sent = 0;
    for (; sent < 40 && !full; ++sent) full = addUserErr(*s, "usr_n" + std::to_string(sent), c.entryBytes);
    ASSERT_TRUE(full) << "never refused";
    EXPECT_EQ(statusOf(full), 507);
    EXPECT_EQ(full.message(), "Vaskel cannot store new notes right now. Nothing was sent. Try again later.");
    EXPECT_EQ(base::asApiError(full)->code, "storage_full");
    EXPECT_LE(s->JournalBytes(), 4 * (1 << 20) + int64_t(c.entryBytes) * 2);
    EXPECT_TRUE(userIds(*s).count("usr_journal")) << "reads go on";
    size_t fullLines = 0;
    for (const auto& l : errors.lines) fullLines += l.find("state_journal_full") == 0;
    EXPECT_EQ(fullLines, 1u);

    f.ops.heal();
    EXPECT_FALSE(s->Compact());
    EXPECT_FALSE(addUserErr(*s, "usr_after"));
  }
}

TEST(StoreFaults, FailedDirectorySyncFailsTheSave) {
  TempDir dir;
  Faults f;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  // The first write puts the whole file in place; its name does not last.
  f.ops.arm(Mode::kOnce, 1, EIO, dir.path() + "/.");
  EXPECT_TRUE(addUserErr(*s, "usr_first"));
  EXPECT_TRUE(userIds(*s).empty());
  EXPECT_EQ(statusOf(addUserErr(*s, "usr_second")), 503) << "the file on disk may hold the refused change";
  EXPECT_FALSE(s->Compact());
  EXPECT_FALSE(addUserErr(*s, "usr_second"));
  s.reset();
  auto reopened = openOk(path);
  EXPECT_EQ(userIds(*reopened), std::set<std::string>{"usr_second"});
}

// The fault loop over a sample of N (bench/store_faults_bench runs them all).
TEST(StoreFaultLoop, EveryAcknowledgedChangeSurvivesAFaultAtASampleOfCalls) {
  int64_t calls = 0;
  {
    TempDir dir;
    const auto clean = faultloop::runOnce(dir.path(), Mode::kNone, 0, 0);
    ASSERT_EQ(clean.failure, "");
    calls = clean.calls;
  }
  ASSERT_GT(calls, 50);
  struct Fault {
    Mode mode;
    int err;
  };
  for (const Fault fault : {Fault{Mode::kOnce, EIO}, Fault{Mode::kOnce, ENOSPC}, Fault{Mode::kFull, ENOSPC}}) {
    for (int64_t n = 1; n <= calls; n += n < 8 ? 1 : calls / 12) {
      TempDir dir;
      const auto run = faultloop::runOnce(dir.path(), fault.mode, n, fault.err);
      EXPECT_EQ(run.failure, "") << "fault " << int(fault.mode) << " errno " << fault.err << " at call " << n;
    }
  }
}

}  // namespace
}  // namespace vask::store
