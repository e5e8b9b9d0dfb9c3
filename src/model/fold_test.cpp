#include "model/fold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "model/changes.hpp"
#include "model/state.hpp"

namespace vask::model {
namespace {

using base::Error;

std::string golden() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "golden_state.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Change = std::function<void(State&)>;

// The journal entries that changes make on the document base decodes to, one
// transaction each, and the document they end with.
struct Journaled {
  std::vector<std::string> entries;
  std::string want;
};
Journaled journal(const std::string& base, const std::vector<Change>& changes) {
  Journaled out;
  State s = base.empty() ? NewState() : DecodeState(base).value();
  ChangeTracker tracker;
  tracker.measure(s);
  for (const auto& change : changes) {
    tracker.begin(s);
    change(s);
    std::string entry;
    if (tracker.diff(s, entry)) out.entries.push_back(entry);
    tracker.accept(s);
  }
  out.want = EncodeState(s);
  return out;
}

// Folds the entries into base, read in pieces of readChunk bytes and written
// in pieces of about 64; fetched, when given, counts the entries' bytes read back.
base::Result<std::string> fold(const std::string& base, const std::vector<std::string>& entries,
                               size_t readChunk = 7, size_t* fetched = nullptr) {
  Fold f;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto err = f.add(entries[i], int64_t(i) * 100)) return err;
  }
  size_t at = 0;
  std::string out;
  auto err = f.write(
      [&](char* buf, size_t cap) -> base::Result<size_t> {
        const size_t n = std::min({readChunk, cap, base.size() - at});
        std::memcpy(buf, base.data() + at, n);
        at += n;
        return n;
      },
      [&](int64_t offset, size_t from, size_t n) -> base::Result<std::string> {
        if (fetched != nullptr) *fetched += n;
        return entries.at(size_t(offset / 100)).substr(from, n);
      },
      64,
      [&](std::string_view piece) {
        out.append(piece);
        return Error();
      });
  if (err) return err;
  return out;
}

Message note(const std::string& id, const std::string& body) {
  Message m;
  m.id = id;
  m.threadId = "thr_" + id;
  m.status = "delivered";
  m.bodyEncrypted = body;
  m.createdAt = base::Time::fromCivil(2026, 3, 1);
  return m;
}

// The fold of a state file and the entries after it is the file a whole
// encoding of the document writes, byte for byte, whatever the entries did.
TEST(Fold, GivesTheBytesOfTheWholeDocument) {
  const std::string gold = golden();
  ASSERT_FALSE(gold.empty());
  const std::string compactSorted = R"({"users":{"usr_a":{"id":"usr_a","handle":"ana"},"usr_b":{"id":"usr_b"}},)"
                                    R"("counters":{"n":1},"unknown":{"x":{"y":1}},"audit":[{"id":"aud_0"}]})";
  struct Case {
    const char* name;
    std::string base;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"golden, nothing changed", gold, {}},
      {"golden, records set, replaced, deleted and added at both ends",
       gold,
       {
           [](State& st) { st.users.at("usr_b").displayName = "changed"; },
           [](State& st) { st.messages["msg_0000"] = note("msg_0000", "first"); },
           [](State& st) { st.messages["msg_zzzz"] = note("msg_zzzz", "last"); },
           [](State& st) { st.messages.at("msg_0000").bodyEncrypted = "first, again"; },
           [](State& st) { st.messages.erase("msg_zzzz"); },
           [](State& st) { st.messages["msg_zzzz"] = note("msg_zzzz", "back"); },
           [](State& st) { st.sessions.erase("sess_1"); },
       }},
      {"golden, appended lists and counters",
       gold,
       {
           [](State& st) { st.audit.emplace_back().id = "aud_2"; },
           [](State& st) { st.audit.emplace_back().id = "aud_3"; },
           [](State& st) { st.memberChanges.emplace_back().id = "mch_2"; },
           [](State& st) { st.audit.dropFront(1); },
           [](State& st) { st.counters["zz"] = 5; },
       }},
      {"golden, maps left out when empty emptied and lists cleared",
       gold,
       {
           [](State& st) { st.drafts.erase("drf_1"); },
           [](State& st) { st.projects.erase("prj_1"); },
           [](State& st) { st.audit.clear(); },
           [](State& st) { st.memberChanges.clear(); },
       }},
      {"golden, a map left out when empty loses its record and gets another", gold,
       {[](State& st) { st.reporters.erase("rep_1"); },
        [](State& st) { st.reporters["rep_2"].id = "rep_2"; }}},
      {"no file yet",
       "",
       {
           [](State& st) { st.users["usr_a"].id = "usr_a"; },
           [](State& st) { st.drafts["drf_1"].id = "drf_1"; },
           [](State& st) { st.audit.emplace_back().id = "aud_1"; },
       }},
      {"a file in another form: compact, unknown members, no version",
       compactSorted,
       {
           [](State& st) { st.users["usr_0"].id = "usr_0"; },
           [](State& st) { st.users.erase("usr_b"); },
           [](State& st) { st.audit.emplace_back().id = "aud_1"; },
       }},
      {"the version changes", gold, {[](State& st) { st.version = 1; }}},
  };
  for (const auto& c : cases) {
    const Journaled j = journal(c.base, c.changes);
    for (size_t chunk : {size_t(7), size_t(1 << 16)}) {
      auto got = fold(c.base, j.entries, chunk);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, j.want) << c.name << " read in pieces of " << chunk;
    }
  }
}

// One entry that changed many records (an inbox check marking every waiting
// note delivered) and later entries whose records fall between them in key
// order: the fold is the whole document's bytes, and it reads back no more
// than the entries hold, however often the merge goes from one to another.
TEST(Fold, ReadsEachEntryBackOnceWhateverItsRecordsInterleaveWith) {
  constexpr int kNotes = 300;
  auto id = [](int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "msg_%05d", n);
    return std::string(buf);
  };
  State st = NewState();
  for (int n = 0; n < kNotes; ++n) {
    st.messages[id(2 * n)] = note(id(2 * n), "waiting " + std::to_string(n));
    st.messages[id(2 * n)].status = "queued";
  }
  const std::string base = EncodeState(st);
  std::vector<Change> changes = {[&](State& s) {
    for (int n = 0; n < kNotes; ++n) s.messages.at(id(2 * n)).status = "delivered";
  }};
  for (int n = 0; n < kNotes; ++n) {
    changes.push_back([&, n](State& s) {
      s.messages[id(2 * n + 1)] = note(id(2 * n + 1), "sent later " + std::to_string(n));
      if (n % 50 == 0) s.audit.emplace_back().id = "aud_" + std::to_string(n);
      if (n % 7 == 0) s.messages.at(id(2 * n)).status = "read";
      if (n % 11 == 0) s.messages.erase(id(2 * n));
    });
  }
  const Journaled j = journal(base, changes);
  ASSERT_EQ(j.entries.size(), size_t(kNotes + 1));
  size_t journalBytes = 0;
  for (const auto& e : j.entries) journalBytes += e.size();
  size_t fetched = 0;
  auto got = fold(base, j.entries, 1 << 16, &fetched);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, j.want);
  EXPECT_LE(fetched, journalBytes) << "bytes read back from " << j.entries.size() << " entries of " << journalBytes
                                   << " bytes";
}

// A file the store did not write in its own order cannot be folded in one
// pass; the caller learns so and writes the document from memory.
TEST(Fold, RefusesAFileOutOfOrderAndPassesOnWriteErrors) {
  const std::vector<std::string> entries = journal("", {[](State& st) { st.users["usr_m"].id = "usr_m"; }}).entries;
  struct Case {
    const char* name;
    std::string base;
  };
  const Case cases[] = {
      {"records out of order", R"({"users":{"usr_b":{"id":"usr_b"},"usr_a":{"id":"usr_a"}}})"},
      {"a record twice", R"({"users":{"usr_a":{"id":"usr_a"},"usr_a":{"id":"usr_a"}}})"},
      {"members out of order", R"({"users":{},"version":1})"},
      {"a member twice", R"({"users":{},"users":{}})"},
  };
  for (const auto& c : cases) {
    auto got = fold(c.base, entries);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().is(ErrFoldOrder())) << c.name << ": " << got.error().message();
  }

  Fold f;
  ASSERT_FALSE(f.add(entries[0], 0));
  const std::string gold = golden();
  size_t at = 0;
  int pieces = 0;
  auto err = f.write(
      [&](char* buf, size_t cap) -> base::Result<size_t> {
        const size_t n = std::min(cap, gold.size() - at);
        std::memcpy(buf, gold.data() + at, n);
        at += n;
        return n;
      },
      [&](int64_t, size_t from, size_t n) -> base::Result<std::string> { return entries[0].substr(from, n); }, 64,
      [&](std::string_view) { return ++pieces == 3 ? Error::make("disk full") : Error(); });
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(pieces, 3) << "nothing more is written after a failed piece";
}

}  // namespace
}  // namespace vask::model
