#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "model/changes.hpp"
#include "store/journal.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using namespace testutil;
using base::Error;
using model::State;

// The golden document, alone in a state file of its own.
struct GoldenFile {
  TempDir dir;
  std::string path = dir / "state.json";
  std::string golden =
      readFile((std::filesystem::path(__FILE__).parent_path().parent_path() / "model/testdata/golden_state.json").string())
          .value_or("");
  GoldenFile() { writeFile(path, golden); }
};

model::Message note(int i) {
  model::Message m;
  m.id = "msg_" + std::to_string(i);
  m.threadId = "thr_" + std::to_string(i);
  m.status = "delivered";
  m.bodyEncrypted = "v2.body." + std::string(1200, char('a' + i % 26));
  m.createdAt = base::Time::fromCivil(2026, 3, 1).add(std::chrono::seconds(i));
  return m;
}

void addNote(Store& s, int i) {
  auto err = s.Update([&](State& st) {
    st.messages[note(i).id] = note(i);
    st.counters["n"] = i;
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : int64_t(n);
}

TEST(StoreJournal, ChangesGoToTheJournalUntilTheFileIsRewritten) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  const std::string first = readFile(path).value_or("<missing>");
  EXPECT_EQ(first, encoded(*s)) << "the first write makes the file whole";
  EXPECT_EQ(s->JournalBytes(), 0);

  addUser(*s, "usr_b", "ben");
  addNote(*s, 1);
  EXPECT_EQ(readFile(path).value_or(""), first) << "later changes only append";
  const int64_t journal = s->JournalBytes();
  EXPECT_GT(journal, 0);
  EXPECT_EQ(fileSize(path + ".journal"), journal);
  EXPECT_LT(journal, 4000) << "an entry holds the change, not the document";

  // Touching records without changing them writes nothing.
  ASSERT_FALSE(s->Update([](State& st) {
    st.users.at("usr_a").handle = "ana";
    (void)st.messages.find("msg_1");
    for (auto it = st.users.begin(); it != st.users.end(); ++it) st.users.edit(it).handle = it->second.handle;
    return Error();
  }));
  EXPECT_EQ(s->JournalBytes(), journal);
  EXPECT_EQ(s->Size(), int64_t(encoded(*s).size()));

  const std::string whole = encoded(*s);
  ASSERT_FALSE(s->Compact());
  EXPECT_EQ(readFile(path).value_or(""), whole);
  EXPECT_EQ(s->JournalBytes(), 0);
  addUser(*s, "usr_c", "cleo");
  const std::string last = encoded(*s);
  s.reset();
  EXPECT_EQ(readFile(path).value_or(""), last) << "after an orderly close the file alone holds everything";
  EXPECT_FALSE(exists(path + ".journal"));
}

TEST(StoreJournal, GoldenDocumentSurvivesJournalAndCompactionByteForByte) {
  GoldenFile g;
  const auto& [dir, path, golden] = g;
  ASSERT_FALSE(golden.empty());
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), int64_t(golden.size()));
  std::string handle;
  ASSERT_FALSE(s->Update([&](State& st) {
    auto& u = st.users.edit(st.users.begin());
    handle = u.handle;
    u.handle = "changed";
    return Error();
  }));
  EXPECT_NE(encoded(*s), golden);
  ASSERT_FALSE(s->Update([&](State& st) {
    st.users.edit(st.users.begin()).handle = handle;
    return Error();
  }));
  EXPECT_EQ(s->Size(), int64_t(golden.size()));
  // A crash now: the file plus the journal give the golden document.
  const std::string copy = crashCopy(dir, path, "copy.json");
  {
    auto replayed = openOk(copy);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(encoded(*replayed), golden);
  }
  s.reset();
  EXPECT_EQ(readFile(path).value_or(""), golden);
}

// The logs are journalled as what was appended and dropped; the file they end
// up in must be the one a clean stop writes, whichever way it gets there.
TEST(StoreJournal, GoldenLogsAppendedAndCutCompactToWhatACleanStopWrites) {
  GoldenFile g;
  const auto& [dir, path, golden] = g;
  ASSERT_FALSE(golden.empty());
  auto s = openOk(path);
  ASSERT_TRUE(s);
  auto audit = [](int i) {
    model::AuditEntry e;
    e.id = "aud_" + std::to_string(i);
    e.at = base::Time::fromCivil(2026, 3, 2).add(std::chrono::seconds(i));
    e.actor = "operator";
    e.action = "GET /api/v1/admin/users/{userID}";
    e.targetUserId = "usr_a";
    e.reason = "a \"quoted\" <reason> \u00e9";
    e.status = 200;
    return e;
  };
  auto change = [](int i) {
    model::MemberChange c;
    c.id = "mchg_" + std::to_string(i);
    c.orgId = "org_1";
    c.action = "remove";
    c.handle = "gone" + std::to_string(i);
    c.at = base::Time::fromCivil(2026, 3, 2).add(std::chrono::seconds(i));
    return c;
  };
  const std::function<void(State&)> steps[] = {
      [&](State& st) {
        st.audit.push_back(audit(2));
        st.memberChanges.push_back(change(2));
      },
      [&](State& st) {
        st.audit.push_back(audit(3));
        st.audit.push_back(audit(4));
        st.audit.dropFront(2);
        st.memberChanges.push_back(change(3));
        st.memberChanges.dropFront(1);
      },
      [&](State& st) {
        st.audit.push_back(audit(5));
        st.users.edit(st.users.begin()).displayName += " again";
      },
  };
  for (const auto& step : steps) {
    ASSERT_FALSE(s->Update([&](State& st) {
      step(st);
      return Error();
    }));
  }
  const std::string want = encoded(*s);
  EXPECT_EQ(s->Size(), int64_t(want.size()));
  EXPECT_EQ(readFile(path).value_or(""), golden) << "the changes went to the journal";
  const std::string journal = readFile(path + ".journal").value_or("");
  // aud_3 is neither a later entry's anchor nor in the file: a journal that
  // wrote the whole list at each change would hold it twice.
  EXPECT_NE(journal.find("aud_3\""), std::string::npos);
  EXPECT_EQ(journal.find("aud_3\""), journal.rfind("aud_3\"")) << journal;
  {
    auto replayed = openOk(crashCopy(dir, path, "copy.json"));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(encoded(*replayed), want) << "a crash: the file plus the journal";
  }
  ASSERT_FALSE(s->Compact());
  EXPECT_EQ(readFile(path).value_or(""), want) << "after a compaction";
  ASSERT_FALSE(s->Update([&](State& st) {
    st.audit.push_back(audit(6));
    return Error();
  }));
  const std::string last = encoded(*s);
  s.reset();
  EXPECT_EQ(readFile(path).value_or(""), last) << "after a clean stop";
  EXPECT_EQ(encoded(*openOk(path)), last);
}

// A compaction folds the journal into the state file, which then holds byte
// for byte what a clean stop writes: for the golden document with its audit
// entries and member changes, and for a file written by hand out of the
// store's order (folded from memory instead).
TEST(StoreJournal, CompactionWritesWhatACleanStopWrites) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"the golden document", GoldenFile().golden},
      {"a file written by hand", R"({"users":{"usr_z":{"id":"usr_z"},"usr_a":{"id":"usr_a"}},"version":1})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / ("state" + std::to_string(n++) + ".json");
    ASSERT_FALSE(c.file.empty()) << c.name;
    writeFile(path, c.file);
    auto s = openOk(path);
    ASSERT_TRUE(s);
    const std::vector<std::function<void(State&)>> changes = {
        [](State& st) { st.users["usr_a"].displayName = "Ana, renamed"; },
        [](State& st) { st.messages[note(1).id] = note(1); },
        [](State& st) {
          auto& e = st.audit.emplace_back();
          e.id = "aud_9";
          e.action = "GET /api/v1/admin/users";
        },
        [](State& st) { st.memberChanges.emplace_back().id = "mch_9"; },
        [](State& st) { st.counters["n"] = 7; },
        [](State& st) { st.drafts.erase("drf_1"); },
        [](State& st) { st.messages.erase(note(1).id); },
        [](State& st) { st.messages[note(2).id] = note(2); },
    };
    for (const auto& change : changes) {
      ASSERT_FALSE(s->Update([&](State& st) {
        change(st);
        return Error();
      }));
    }
    ASSERT_FALSE(s->Compact()) << c.name;
    const std::string folded = readFile(path).value_or("");
    EXPECT_EQ(folded, encoded(*s)) << c.name;
    EXPECT_EQ(s->JournalBytes(), 0) << c.name;
    EXPECT_FALSE(exists(path + ".journal.fold")) << c.name;
    s.reset();
    EXPECT_EQ(readFile(path).value_or(""), folded) << c.name << ": a clean stop writes the same bytes";
  }
}

TEST(StoreJournal, CrashLeavesFilePlusJournalAndATornTailIsDropped) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) addNote(*s, i);
  ASSERT_FALSE(s->Update([](State& st) {
    st.messages.erase("msg_2");
    st.audit.push_back(model::AuditEntry{});
    return Error();
  }));
  const std::string want = encoded(*s);

  struct Case {
    const char* name;
    std::string tail;  // appended to the journal copy
    bool dropped;
  };
  const Case cases[] = {
      {"whole entries only", "", false},
      {"a header cut short", std::string("VJNL\x10\x00", 6), true},
      {"an entry cut short", std::string("VJNL\x40\x00\x00\x00\x01\x02\x03\x04\x07\x00\x00\x00\x00\x00\x00\x00{\"us", 24),
       true},
      {"zeros after the last entry", std::string(300, '\0'), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string copy = crashCopy(dir, path, "copy" + std::to_string(n++) + ".json");
    const int64_t sound = fileSize(copy + ".journal");
    {
      std::ofstream out(copy + ".journal", std::ios::binary | std::ios::app);
      out << c.tail;
    }
    auto r = Open(copy);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(encoded(**r), want) << c.name;
    std::vector<std::string> events;
    (*r)->setEventSink([&](std::string_view level, std::string_view event, std::string_view) {
      events.push_back(std::string(level) + " " + std::string(event));
    });
    EXPECT_EQ(events, c.dropped ? std::vector<std::string>{"WARN state_journal_tail_dropped"}
                                : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(fileSize(copy + ".journal"), sound) << c.name << ": the torn tail is cut off";
    // New entries follow the sound ones and replay after another crash.
    addNote(**r, 9);
    const std::string again = crashCopy(dir, copy, "again.json");
    auto reopened = Open(again);
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().message();
    EXPECT_EQ(encoded(**reopened), encoded(**r)) << c.name;
  }
}

TEST(StoreJournal, DamagedEntryFollowedBySoundOnesRefusesToStart) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  for (int i = 0; i < 3; ++i) addNote(*s, i);
  const std::string copy = crashCopy(dir, path, "copy.json");
  std::string journal = readFile(copy + ".journal").value_or("");
  ASSERT_GT(journal.size(), 100u);
  journal[40] ^= 0x20;  // inside the first entry
  writeFile(copy + ".journal", journal);
  const std::string stateBefore = readFile(copy).value_or("");

  auto r = Open(copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "journal " + copy + ".journal is damaged at offset 0 and entries follow; "
                                 "refusing to start (nothing was changed)");
  EXPECT_EQ(readFile(copy + ".journal").value_or(""), journal) << "nothing is rewritten";
  EXPECT_EQ(readFile(copy).value_or(""), stateBefore);
}

// A rotation sets the entries so far aside for a fold while new ones go to a
// fresh file; a start at that point replays both in order, and once the
// entries set aside are dropped the fresh file is the journal.
TEST(StoreJournal, RotationSetsEntriesAsideWhileWritesGoOn) {
  TempDir dir;
  const std::string path = dir / "state.json.journal";
  std::vector<std::string> replayed;
  Journal::Found found;
  auto replay = [&] {
    replayed.clear();
    return Journal::ReadAll(
        path,
        [&](std::string_view entry) {
          replayed.emplace_back(entry);
          return Error();
        },
        found);
  };
  ASSERT_FALSE(replay());
  auto j = Journal::Resume(path, found);
  ASSERT_TRUE(j.ok()) << j.error().message();
  auto rotated = (*j)->Rotate();
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_FALSE(*rotated) << "an empty journal has nothing to set aside";
  ASSERT_FALSE((*j)->Append("first"));
  ASSERT_FALSE((*j)->Append("second"));
  const int64_t aside = (*j)->Bytes();
  rotated = (*j)->Rotate();
  ASSERT_TRUE(rotated.ok() && *rotated) << (rotated.ok() ? "nothing set aside" : rotated.error().message());
  ASSERT_FALSE((*j)->Append("third"));
  EXPECT_EQ((*j)->FoldBytes(), aside);
  EXPECT_EQ((*j)->Bytes(), int64_t(Journal::EncodeFrame(3, "third").size()));
  EXPECT_EQ(readFile(path).value_or(""), Journal::EncodeFrame(3, "third")) << "the fresh file has the journal's name";

  std::vector<std::pair<std::string, int64_t>> folded;
  ASSERT_FALSE((*j)->ReadFold([&](std::string_view entry, int64_t at) {
    folded.emplace_back(entry, at);
    return Error();
  }));
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0].first, "first");
  EXPECT_EQ(folded[1].first, "second");
  for (const auto& [from, n, want] : {std::tuple<size_t, size_t, const char*>{1, 4, "econ"}, {0, 6, "second"}}) {
    auto again = (*j)->FoldEntryAt(folded[1].second, from, n);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, want);
  }
  for (const auto& [at, from, n] : {std::tuple<int64_t, size_t, size_t>{folded[1].second, 4, 3},
                                    {folded[1].second + 1, 0, 1}, {aside, 0, 0}, {-1, 0, 0}}) {
    EXPECT_FALSE((*j)->FoldEntryAt(at, from, n).ok()) << "bytes " << from << "+" << n << " of an entry at " << at;
  }

  // A start now replays all three, and finds what the rotation left.
  ASSERT_FALSE(replay());
  EXPECT_EQ(replayed, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(found.leftovers);

  ASSERT_FALSE((*j)->DropFold());
  EXPECT_FALSE(exists(path + ".fold"));
  EXPECT_FALSE(exists(path + ".new"));
  EXPECT_EQ((*j)->FoldBytes(), 0);
  ASSERT_FALSE((*j)->Append("fourth"));
  auto read = Journal::Read(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->entries, (std::vector<std::string>{"third", "fourth"}));
  EXPECT_EQ(read->nextSeq, 5u) << "sequence numbers go on across files";
}

// Every set of files a crash can leave in a rotation: a start replays them
// in order, drops what followed an entry cut short (never acknowledged), and
// learns when more than the journal is there.
TEST(StoreJournal, StartReadsWhatARotationLeft) {
  const std::string e1 = Journal::EncodeFrame(1, "one"), e2 = Journal::EncodeFrame(2, "two"),
                    e3 = Journal::EncodeFrame(3, "three");
  struct Case {
    const char* name;
    std::string fold, journal, fresh;  // nothing written when empty
    std::vector<std::string> want;
    bool leftovers;
    size_t torn;
  };
  const Case cases[] = {
      {"the journal alone", "", e1 + e2, "", {"one", "two"}, false, 0},
      {"a fresh file made, nothing in it", "", e1 + e2, "-", {"one", "two"}, true, 0},
      {"entries in the fresh file", "", e1 + e2, e3, {"one", "two", "three"}, true, 0},
      {"the journal set aside, the fresh file not renamed", e1 + e2, "", e3, {"one", "two", "three"}, true, 0},
      {"both renamed", e1 + e2, e3, "", {"one", "two", "three"}, true, 0},
      {"an entry cut short before the fresh file's", e1 + e2.substr(0, 9), e3, "", {"one"}, true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / ("state" + std::to_string(n++) + ".json.journal");
    if (!c.fold.empty()) writeFile(path + ".fold", c.fold);
    if (!c.journal.empty()) writeFile(path, c.journal);
    if (!c.fresh.empty()) writeFile(path + ".new", c.fresh == "-" ? "" : c.fresh);
    std::vector<std::string> replayed;
    Journal::Found found;
    auto err = Journal::ReadAll(
        path,
        [&](std::string_view entry) {
          replayed.emplace_back(entry);
          return Error();
        },
        found);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(replayed, c.want) << c.name;
    EXPECT_EQ(found.leftovers, c.leftovers) << c.name;
    EXPECT_EQ(found.torn.size(), c.torn) << c.name;
  }
}

TEST(StoreOpen, OneProcessPerStateFile) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto first = openOk(path);
  ASSERT_TRUE(first);
  auto second = Open(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "state file " + path + " is in use by another process");
  addUser(*first, "usr_a", "ana");
  first.reset();
  auto third = openOk(path);
  ASSERT_TRUE(third) << "the lock goes with the store";
  EXPECT_EQ(userIds(*third), (std::set<std::string>{"usr_a"}));
}

TEST(StoreOpen, TimeOutsideFourDigitYearsIsRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* time;
    bool ok;
  };
  const Case cases[] = {
      {"last second of 9999", "9999-12-31T23:59:59Z", true},
      {"an offset into 10000", "9999-12-31T23:30:00-01:00", false},
      {"first second of year 0", "0000-01-01T00:00:00Z", true},
      {"an offset before year 0", "0000-01-01T00:30:00+01:00", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("state" + std::to_string(n++) + ".json");
    writeFile(path, std::string(R"({"users":{"usr_a":{"id":"usr_a","created_at":")") + c.time + "\"}}}");
    auto s = Open(path);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), std::string("decode state: json: time \"") + c.time +
                                         "\" of users.usr_a.created_at is outside the years 0 to 9999")
          << c.name;
    }
  }
}

TEST(StoreUpdate, SizeStaysExactThroughEveryKindOfChange) {
  auto s = openOk(":memory:");
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::function<void(State&)> fn;
  };
  const Case cases[] = {
      {"a user", [](State& st) { st.users["usr_a"] = user("usr_a", "ana"); }},
      {"an escaped key and text", [](State& st) { st.users["usr_<&>\u2028"] = user("usr_<&>", "a\"b\\c\n<é>"); }},
      {"a map left out when empty gets its first record", [](State& st) { st.drafts["drf_1"].id = "drf_1"; }},
      {"a note", [](State& st) { st.messages["msg_1"] = note(1); }},
      {"a counter", [](State& st) { st.counters["c"] = 12345; }},
      {"the audit list", [](State& st) { st.audit.emplace_back().id = "aud_1"; }},
      {"a record grows", [](State& st) { st.users.at("usr_a").displayName += " with a longer name"; }},
      {"the only draft goes", [](State& st) { st.drafts.erase("drf_1"); }},
      {"a whole map walked and changed", [](State& st) {
         for (auto& [id, u] : st.users.rewriteAll(model::Whole::kRekey)) u.handle += "x";
       }},
      {"the version", [](State& st) { st.version = 1; }},
      {"a map emptied", [](State& st) { st.counters.rewriteAll(model::Whole::kReplaceDocument).clear(); }},
      {"the audit list emptied", [](State& st) { st.audit.rewriteAll(model::Whole::kReplaceDocument).clear(); }},
      {"the whole document replaced", [](State& st) { model::ReplaceDocument(st, model::NewState()); }},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(s->Update([&](State& st) {
      c.fn(st);
      return Error();
    })) << c.name;
    EXPECT_EQ(s->Size(), int64_t(encoded(*s).size())) << c.name;
  }
}

TEST(StoreUpdate, FailedSaveIsReportedAndUndone) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  std::vector<std::string> events;
  s->setEventSink([&](std::string_view level, std::string_view event, std::string_view error) {
    events.push_back(std::string(level) + " " + std::string(event) + " " + std::string(error));
  });
  addUser(*s, "usr_a", "ana");
  const std::string before = encoded(*s);
  const int64_t size = s->Size();
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/inside");
  auto err = s->Update([](State& st) {
    st.users["usr_b"] = user("usr_b", "ben");
    return Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(encoded(*s), before);
  EXPECT_EQ(s->Size(), size);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "ERROR state_save_failed " + err.message());
  std::filesystem::remove_all(path);
  addUser(*s, "usr_b", "ben");
  EXPECT_EQ(readFile(path).value_or(""), encoded(*s)) << "a missing file is written whole again";
}

// Counts the compactions that set the journal aside; one can be held at the
// start of its merge until the test lets it go.
std::atomic<int> rotations{0};
std::atomic<bool> holdMerge{false};

void countAndHold(std::string_view step) {
  if (step == "rotate") ++rotations;
  if (step != "fold") return;
  while (holdMerge) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each crossing of the journal threshold starts one compaction, not one per
// writer that crossed it: writes made while it merges (even ones that would
// cross the threshold again as the journal stood before it) start none, and
// only a new crossing by the fresh journal starts the next.
TEST(StoreJournal, EachThresholdCrossingCompactsOnce) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  rotations = 0;
  holdMerge = true;
  SetCompactionHook(countAndHold);
  // Whatever fails, the held merge goes on before the store closes.
  struct Unhook {
    ~Unhook() {
      holdMerge = false;
      SetCompactionHook(nullptr);
    }
  } unhook;
  // One record written over and over: the document stays small, so the
  // threshold is the least one (1 MiB), crossed every 16 or so writes.
  int64_t written = 0;
  auto rewrite = [&](int k) {
    ASSERT_FALSE(s->Update([&](State& st) {
      model::Message m = note(1);
      m.bodyEncrypted = "v2.body." + std::to_string(k) + std::string(64 << 10, 'x');
      st.messages[m.id] = std::move(m);
      return Error();
    }));
    ++written;
  };
  addUser(*s, "usr_a", "ana");
  while (rotations == 0) {
    rewrite(int(written));
    if (written > 200) break;
  }
  ASSERT_EQ(rotations.load(), 1) << "no compaction after " << written << " writes of 64 KiB";
  // The merge is held: writers go on into the fresh journal, well past where
  // the old one crossed the threshold, but not past it themselves.
  for (int i = 0; i < 12; ++i) rewrite(1000 + i);
  holdMerge = false;
  ASSERT_TRUE(waitUntil([&] { return !exists(path + ".journal.fold"); })) << "the compaction never ended";
  // The compactor looks at the journal every second: twice more at least.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(rotations.load(), 1) << "one crossing compacted more than once";
  for (int i = 0; i < 20 && rotations == 1; ++i) rewrite(2000 + i);
  EXPECT_TRUE(waitUntil([&] { return rotations == 2; })) << "a second crossing did not compact";
}

// Writers at once (their entries share syncs) beside readers: every change
// is in the journal and the document, and the size stays exact.
TEST(StoreJournal, ConcurrentWritersAllLand) {
  TempDir dir;
  const std::string path = dir / "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      (void)s->View([](const State& st) { return st.messages.size() > 1000 ? Error::make("impossible") : Error(); });
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) addNote(*s, t * 1000 + i);
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  const std::string whole = encoded(*s);
  EXPECT_EQ(s->Size(), int64_t(whole.size()));
  const auto crashed = crashCopy(dir, path, "crashed.json");
  auto reopened = openOk(crashed);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(encoded(*reopened), whole) << "the file plus the journal replay to every change";
}

// The steps of a compaction the kill test stops at, and in the child the
// one to stop at this round and where to say it stopped.
constexpr std::string_view kSteps[] = {"rotate", "switch", "rename", "fold", "fold-piece", "commit", "drop-fold"};
std::atomic<int> stopAt{-1};
int stoppedFd = -1;

void stopAtStep(std::string_view step) {
  // Compactions run one at a time, so the step is taken once.
  const int at = stopAt.load();
  if (at < 0 || step != kSteps[at]) return;
  stopAt = -1;
  (void)!::write(stoppedFd, "s", 1);
  for (;;) ::pause();  // until the kill
}

// Reads up to n acknowledged ids from fd, waiting at most timeoutMs for each.
int readAcks(int fd, int n, int timeoutMs, std::vector<int>& acked) {
  int got = 0;
  for (; got < n; ++got) {
    pollfd p{fd, POLLIN, 0};
    int32_t v = 0;
    if (::poll(&p, 1, timeoutMs) != 1 || ::read(fd, &v, sizeof v) != sizeof v) break;
    acked.push_back(v);
  }
  return got;
}

// Writers killed during appends, shared syncs and compactions: every
// acknowledged change is there after a restart and the file always parses.
// Three threads write at once, so their entries share syncs. Most rounds stop
// a compaction at one of its steps (setting the journal aside, renaming it,
// merging, putting the new file in place, dropping what it folded) and kill
// the writer there, after the writers have gone on past it; the others kill
// at a random moment.
TEST(StoreJournal, KilledWriterLosesNothingAcknowledged) {
  TempDir dir;
  const std::string path = dir / "state.json";
  std::mt19937 rng(20261217);
  constexpr int kThreads = 3;
  constexpr int kRounds = 40;
  std::vector<int> acked;
  int sawJournal = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int step = round % 8 < 7 ? round % 8 : -1;
    const std::string where = step < 0 ? "at a random moment" : "stopped at " + std::string(kSteps[step]);
    int pipeFd[2], stepFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    ASSERT_EQ(::pipe(stepFd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFd[0]);
      ::close(stepFd[0]);
      stoppedFd = stepFd[1];
      SetCompactionHook(stopAtStep);
      auto s = Open(path);
      if (!s) ::_exit(2);
      // A file to append to first: writers that find none write the whole
      // document, which waits for a compaction's renames.
      if ((*s)->Update([&](State& st) {
            st.counters["round"] = round;
            return Error();
          })) {
        ::_exit(3);
      }
      stopAt = step;
      std::atomic<bool> stop{false};
      std::thread compactor([&] {
        while (!stop) {
          (void)(*s)->Compact();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      (void)!::write(pipeFd[1], "r", 1);
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < 100'000; ++i) {
            const int id = round * 1'000'000 + t * 100'000 + i;
            auto err = (*s)->Update([&](State& st) {
              st.messages[note(id).id] = note(id);
              return Error();
            });
            if (err) ::_exit(3);
            // Four bytes to a pipe arrive whole, whichever thread writes.
            const int32_t v = id;
            (void)!::write(pipeFd[1], &v, sizeof v);
          }
        });
      }
      for (auto& w : writers) w.join();
      ::_exit(0);
    }
    ::close(pipeFd[1]);
    ::close(stepFd[1]);
    char ready = 0;
    ASSERT_EQ(::read(pipeFd[0], &ready, 1), 1) << "round " << round << ": the writer did not start";
    // Killed only once writes are flowing, however slow the machine.
    EXPECT_EQ(readAcks(pipeFd[0], 3, 20000, acked), 3) << "round " << round << ": no writes";
    if (step >= 0) {
      pollfd p{stepFd[0], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 20000), 1) << "round " << round << ": no compaction reached " << kSteps[step];
      // Writers never wait for a compaction, wherever it is.
      EXPECT_EQ(readAcks(pipeFd[0], 3, 20000, acked), 3) << "round " << round << ": writes stopped " << where;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended on its own, status " << status;
    int32_t v = 0;
    while (::read(pipeFd[0], &v, sizeof v) == sizeof v) acked.push_back(v);
    ::close(pipeFd[0]);
    ::close(stepFd[0]);

    const auto file = readFile(path);
    if (file) {
      ASSERT_TRUE(model::DecodeState(*file).ok()) << "round " << round << " " << where << ": the state file does not parse";
    }
    sawJournal += fileSize(path + ".journal") > 0;
    auto s = Open(path);
    ASSERT_TRUE(s.ok()) << "round " << round << " " << where << ": " << s.error().message();
    (void)(*s)->View([&](const State& st) {
      for (const int id : acked) {
        if (!st.messages.contains("msg_" + std::to_string(id))) {
          ADD_FAILURE() << "round " << round << " " << where << ": acknowledged note " << id << " is missing";
          break;
        }
      }
      return Error();
    });
    EXPECT_FALSE(exists(path + ".journal.fold") || exists(path + ".journal.new"))
        << "round " << round << " " << where << ": a start leaves only the journal";
  }
  EXPECT_GE(acked.size(), size_t(kRounds) * 3) << "the writers hardly wrote";
  EXPECT_GT(sawJournal, 0) << "no kill found a journal to replay";
}

TEST(StoreDeathTest, ChangeMissedByTrackingStopsDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the whole-document check runs in debug builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto s = openOk(":memory:");
        addUser(*s, "usr_a", "ana");
        addUser(*s, "usr_b", "ben");
        (void)s->Update([](State& st) {
          // Marks usr_a only, then steps to usr_b behind tracking's back.
          auto it = st.users.find("usr_a");
          ++it;
          it->second.handle = "sneaky";
          return Error();
        });
      },
      "a change was made without going through the document.s tracked containers");
}

}  // namespace
}  // namespace vask::store
