// The file store under failing file calls: what it acknowledged survives,
// what it refused is gone, and a start or a save that fails removes nothing.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

  for (const Sent& x : sent) {
    if (x.began == 1 && x.ended == 1) {
      EXPECT_FALSE(x.ok) << x.id << " was acknowledged inside the window";
    }
  }
  f.ops.powerCut(dir.path());
  auto reopened = openOk(crashCopy(dir, path, "cut.json"));
  const auto ids = userIds(*reopened);
  for (const Sent& x : sent) EXPECT_EQ(ids.count(x.id) == 1, x.ok) << x.id;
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
