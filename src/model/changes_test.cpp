/*
 * Exercises how changes to the document's lists are journalled, replayed, indexed and stamped. The
 * list tests run callbacks through a measured fixture: returning true keeps the change and yields
 * a journal entry, returning false undoes it. Entries are then applied to a freshly decoded
 * document, and the encoded texts are compared, so any difference in content or order shows. The
 * index test compares lookups with a plain walk after each kind of change. The last test drives
 * the tracker directly as begin, change, diff, accept, because it has to choose the stamps itself.
 */
#include "model/changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "model/state.hpp"
#include "model/tracking_test_util.hpp"

namespace vask::model {
namespace {

// The same number gives the same record in every document, so separately built documents can be
// compared by their encoded text. The time advances one second per number, keeping the list in
// time order.
AuditEntry entry(int i) {
  AuditEntry e;
  e.id = "aud_" + std::to_string(i);
  e.at = base::Time::fromCivil(2026, 3, 1).add(std::chrono::seconds(i));
  e.actor = "operator";
  e.action = "GET /api/v1/admin/users";
  e.reason = "checking a report";
  e.status = 200;
  return e;
}

MemberChange change(int i, const std::string& org) {
  MemberChange c;
  c.id = "mchg_" + std::to_string(i);
  c.orgId = org;
  c.action = "delete";
  c.handle = "member" + std::to_string(i);
  c.at = base::Time::fromCivil(2026, 3, 1).add(std::chrono::seconds(i));
  return c;
}

// A document with that many audit entries, measured as the store measures it.
struct Journaled : testutil::Tracked {
  explicit Journaled(int auditEntries) {
    for (int i = 1; i <= auditEntries; ++i) st.audit.push_back(entry(i));
    // Measuring comes after the fill, so these entries belong to the starting document and never
    // show up as a change in the first journal entry.
    tracker.measure(st);
  }
};

// One audited call: the entry goes on the end and the oldest beyond cap go.
bool audited(State& st, int i, size_t cap) {
  st.audit.push_back(entry(i));
  // The size check keeps the unsigned subtraction from wrapping while the list is still below cap.
  // At cap 1000 an append makes 1001, so exactly one entry goes.
  if (st.audit.size() > cap) st.audit.dropFront(st.audit.size() - cap);
  return true;
}

// A text that fails to decode is recorded as a test failure and replaced by a new document, so the
// caller never moves from a result that holds no state.
State decoded(const std::string& text) {
  auto s = DecodeState(text);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : NewState();
}

TEST(ListChanges, AppendsAreJournalledAsItemsAndReplayExactlyOnce) {
  constexpr size_t kCap = 1000;
  Journaled d(kCap);
  const std::string start = EncodeState(d.st);
  std::vector<std::string> after;  // the document after each entry
  for (int i = 1; i <= 3; ++i) {
    // The numbers continue after the 1000 already there: aud_1001, aud_1002 and aud_1003 come in
    // while aud_1, aud_2 and aud_3 go, which leaves aud_4 to aud_1003.
    d.transaction([&](State& st) { return audited(st, int(kCap) + i, kCap); });
    after.push_back(EncodeState(d.st));
  }
  ASSERT_EQ(d.entries.size(), 3u);
  for (const auto& e : d.entries) {
    EXPECT_LT(e.size(), 1000u) << "an entry holds the appended item, not the list: " << e.substr(0, 200);
    EXPECT_NE(e.find("\"append\""), std::string::npos) << e;
  }
  ASSERT_EQ(d.st.audit.size(), kCap);
  EXPECT_EQ(d.st.audit.front().id, "aud_4");
  EXPECT_EQ(d.st.audit.back().id, "aud_1003");

  // A compaction may fold any number of entries into the file before the
  // journal loses them, so replay meets documents that already hold some.
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"nothing applied yet", start},
      {"the first entry already in the file", after[0]},
      {"two already in the file", after[1]},
      {"every entry already in the file", after[2]},
  };
  for (const auto& c : cases) {
    State st = decoded(c.file);
    // All three entries are applied in order whatever the file already holds. Starting from
    // after[1], the first two must add nothing and drop nothing, and only the third may bring in
    // aud_1003.
    for (const auto& e : d.entries) ASSERT_FALSE(ApplyChanges(st, e)) << c.name;
    EXPECT_EQ(EncodeState(st), after[2]) << c.name;
  }
}

TEST(ListChanges, WholeListEntriesOfOlderJournalsStillReplay) {
  Journaled d(3);
  const std::string start = EncodeState(d.st);
  // Appending aud_4 under a cap of 3 drops aud_1, so both entry forms have to carry an append and
  // a drop to end at aud_2 to aud_4.
  d.transaction([&](State& st) { return audited(st, 4, 3); });
  // What the previous code wrote for the same change: the whole new list.
  std::string old = "{\"audit\":" + base::toJson(std::vector<AuditEntry>(d.st.audit.begin(), d.st.audit.end())) + "}";
  // Each form starts from its own decoded copy of the starting document, so the second cannot pass
  // on the work of the first.
  for (const std::string* e : {&old, &d.entries.at(0)}) {
    State st = decoded(start);
    ASSERT_FALSE(ApplyChanges(st, *e));
    EXPECT_EQ(EncodeState(st), EncodeState(d.st)) << *e;
  }
}

TEST(ListChanges, OtherChangesWriteTheWholeListAndUndoRestoresIt) {
  Journaled d(5);
  const std::string start = EncodeState(d.st);
  struct Case {
    const char* name;
    std::function<void(State&)> fn;
    bool whole;
  };
  const Case cases[] = {
      {"an append to an empty list", [](State& st) { st.memberChanges.push_back(change(1, "org_a")); }, false},
      {"drops alone", [](State& st) { st.audit.dropFront(2); }, true},
      {"more dropped than was there before the appends",
       [](State& st) {
         st.audit.push_back(entry(6));
         st.audit.push_back(entry(7));
         // Five entries plus two make seven, and six are dropped: the five old ones and aud_6,
         // which this same transaction appended. Only aud_7 is left, and the change still counts
         // as an append.
         st.audit.dropFront(st.audit.size() - 1);
       },
       false},
      {"a rewrite", [](State& st) { st.audit.rewriteAll(Whole::kReplaceDocument).erase(st.audit.begin() + 1); },
       true},
  };
  for (const auto& c : cases) {
    // A new document per case keeps its journal to the one entry under test. It is built just like
    // d, so start is also the text this entry must be applied to.
    Journaled one(5);
    one.transaction([&](State& st) {
      c.fn(st);
      return true;
    });
    ASSERT_EQ(one.entries.size(), 1u) << c.name;
    const std::string& e = one.entries[0];
    EXPECT_EQ(e.find("\"append\"") == std::string::npos, c.whole) << c.name << ": " << e.substr(0, 200);
    State st = decoded(start);
    ASSERT_FALSE(ApplyChanges(st, e)) << c.name;
    EXPECT_EQ(EncodeState(st), EncodeState(one.st)) << c.name;

    // The same change refused: the list is as it was, item for item.
    d.transaction([&](State& st) {
      c.fn(st);
      return false;
    });
    // d is shared by all the cases, so anything an undo left behind would also spoil the cases
    // that follow.
    EXPECT_EQ(EncodeState(d.st), start) << c.name;
  }
}

// The member changes of one organization, as a walk of the whole log finds them.
std::vector<std::string> walked(const State& st, const std::string& org) {
  std::vector<std::string> out;
  for (const auto& c : st.memberChanges) {
    if (c.orgId == org) out.push_back(c.id);
  }
  return out;
}

// The positions are used directly as subscripts into the current list, so they have to count from
// its present front, even after drops have shifted it. The comparison with walked also checks
// their order.
std::vector<std::string> indexed(const State& st, const std::string& org) {
  std::vector<std::string> out;
  for (size_t i : st.indexes.memberChangesByOrg.positions(st.memberChanges, org)) out.push_back(st.memberChanges[i].id);
  return out;
}

TEST(ListIndex, FindsAnOrganizationsChangesThroughAppendsDropsAndUndo) {
  Journaled d(0);
  int next = 1;
  auto add = [&](State& st, const std::string& org) { st.memberChanges.push_back(change(next++, org)); };
  auto check = [&](const char* when) {
    for (const std::string org : {"org_a", "org_b", "org_c"}) {
      EXPECT_EQ(indexed(d.st, org), walked(d.st, org)) << when << ", " << org;
    }
    // -1 is the answer when no index differs from what the document holds; it covers every index
    // of the document, not just the one looked up here.
    EXPECT_EQ(d.st.indexes.firstStale(d.st), -1) << when;
  };
  d.transaction([&](State& st) {
    // mchg_1, mchg_3 and mchg_5 go to org_a, the even numbers to org_b. The next transaction adds
    // mchg_7 for org_c and drops three, leaving mchg_4 to mchg_7.
    for (int i = 0; i < 6; ++i) add(st, i % 2 == 0 ? "org_a" : "org_b");
    return true;
  });
  check("after the first appends");
  d.transaction([&](State& st) {
    add(st, "org_c");
    st.memberChanges.dropFront(3);
    // Inside the transaction the index sees its own appends and drops.
    EXPECT_EQ(indexed(st, "org_a"), walked(st, "org_a"));
    EXPECT_EQ(indexed(st, "org_c"), walked(st, "org_c"));
    return true;
  });
  check("after a drop at the front");
  d.transaction([&](State& st) {
    // The counter lives outside the document, so the refused mchg_8 is not handed out again; later
    // additions start at mchg_9.
    add(st, "org_a");
    st.memberChanges.dropFront(2);
    return false;
  });
  check("after a refused change");
  d.transaction([&](State& st) {
    auto& all = st.memberChanges.rewriteAll(Whole::kReplaceDocument);
    all.erase(all.begin());
    EXPECT_EQ(indexed(st, "org_b"), walked(st, "org_b")) << "a rewritten list is walked";
    return true;
  });
  check("after a rewrite");
  for (int i = 0; i < 200; ++i) {
    d.transaction([&](State& st) {
      add(st, i % 3 == 0 ? "org_c" : "org_a");
      // Three entries remain at the start of the loop, so the 48th addition is the first to exceed
      // 50, and from then on each transaction both appends and drops one. The last 50 are mchg_159
      // to mchg_208.
      if (st.memberChanges.size() > 50) st.memberChanges.dropFront(st.memberChanges.size() - 50);
      return true;
    });
  }
  check("after many capped appends");
}

// Changes shown before they are durable: a read learns the stamp of what it
// touched that a stamped transaction changed, and of nothing else, through
// the maps, their indexes and the lists; what became durable says nothing.
TEST(PendingStamps, ReadsLearnOnlyTheChangesTheyTouch) {
  State st = NewState();
  for (const auto& [id, handle] : {std::pair{"usr_a", "ana"}, std::pair{"usr_b", "bob"}}) {
    st.users.untracked()[id].id = id;
    st.users.untracked()[id].handle = handle;
  }
  for (const auto& [id, to] : {std::pair{"msg_1", "usr_b"}, std::pair{"msg_2", "usr_c"}}) {
    st.messages.untracked()[id].id = id;
    st.messages.untracked()[id].recipientUserId = to;
  }
  st.audit.push_back(entry(1));
  ChangeTracker tracker;
  tracker.measure(st);
  auto commit = [&](uint64_t stamp, uint64_t settled, const std::function<void(State&)>& fn) {
    tracker.begin(st);
    fn(st);
    std::string e;
    // The diff has to run before accept, which stamps what the last diff found changed. The
    // assertion also requires every commit here to change something.
    ASSERT_TRUE(tracker.diff(st, e));
    EXPECT_FALSE(tracker.accept(st, stamp, settled)) << "only containers changed";
  };
  auto seenBy = [&](const std::function<void(const State&)>& read) {
    uint64_t seen = 0;
    // The watch must be alive while the read runs, since it is what reports the stamps into seen;
    // a read that meets no stamp leaves it at 0.
    pending::Watch watch(seen);
    read(st);
    return seen;
  };
  struct Read {
    const char* name;
    std::function<void(const State&)> read;
    uint64_t want;
  };
  // want 0: nothing above settled, which is durable.
  auto check = [&](const char* when, uint64_t settled, const std::vector<Read>& reads) {
    for (const Read& r : reads) {
      const uint64_t seen = seenBy(r.read);
      // Stamps at or below settled count as nothing. This matters because a field index prunes its
      // stamps only when its map was touched: the second commit leaves users alone, so the handle
      // index can still answer 7 for "ana".
      EXPECT_EQ(seen <= settled ? 0 : seen, r.want) << when << ": " << r.name;
    }
  };

  commit(7, 0, [](State& w) {
    // The handle stays "ana", so the index lists do not move, yet a lookup by that handle must
    // still report 7 because the record it finds has changed.
    w.users.at("usr_a").displayName = "Ana";  // content only
    (void)w.messages.find("msg_2");           // touched, unchanged
    w.messages["msg_3"].id = "msg_3";
    w.messages["msg_3"].recipientUserId = "usr_b";
  });
  auto byRecipient = [](const char* to) {
    // The returned function outlives this call, so it captures the pointer by value; the string
    // literals passed in last for the whole program.
    return [to](const State& r) { (void)r.indexes.messagesByRecipient.keys(r.messages, to); };
  };
  auto byHandle = [](const char* handle) {
    return [handle](const State& r) { (void)r.indexes.usersByHandle.any(r.users, handle); };
  };
  check("after a change not yet durable", 0,
        {
            {"the changed record", [](const State& r) { (void)r.users.find("usr_a"); }, 7},
            {"another record", [](const State& r) { (void)r.users.find("usr_b"); }, 0},
            {"a key never written", [](const State& r) { (void)r.users.contains("usr_z"); }, 0},
            {"a record touched but unchanged", [](const State& r) { (void)r.messages.find("msg_2"); }, 0},
            {"the index value of a changed record", byHandle("ana"), 7},
            {"another index value", byHandle("bob"), 0},
            {"the index value a new record joined", byRecipient("usr_b"), 7},
            {"the index value of an untouched record", byRecipient("usr_c"), 0},
            {"a walk of a changed map", [](const State& r) { for ([[maybe_unused]] const auto& kv : r.messages) {} }, 7},
            {"a changed map's size", [](const State& r) { (void)r.messages.size(); }, 7},
            {"an unchanged list", [](const State& r) { (void)r.audit.size(); }, 0},
        });

  // The next transaction finds stamp 7 durable: it says nothing any more.
  commit(8, 7, [](State& w) {
    // msg_1 was addressed to usr_b, so the value it held before the erase is stamped 8 as well.
    // Otherwise a reader of usr_b's messages would miss that one had gone.
    w.messages.erase("msg_1");
    w.audit.push_back(entry(2));
  });
  check("after the first became durable", 7,
        {
            {"the record changed first", [](const State& r) { (void)r.users.find("usr_a"); }, 0},
            {"the index value of the first change", byHandle("ana"), 0},
            {"a removed record", [](const State& r) { (void)r.messages.contains("msg_1"); }, 8},
            {"the index value a record left", byRecipient("usr_b"), 8},
            {"an appended list", [](const State& r) { (void)r.audit.back(); }, 8},
            {"the record added first", [](const State& r) { (void)r.messages.find("msg_3"); }, 0},
        });

  // A document measured afresh (the store's undo) carries no stamps.
  tracker.measure(st);
  // Stamp 8 was never declared settled, so it would still show here if measuring had kept it. One
  // watch covers the map, its index and the list together.
  EXPECT_EQ(seenBy([](const State& r) {
              for ([[maybe_unused]] const auto& kv : r.messages) {}
              (void)r.indexes.messagesByRecipient.keys(r.messages, "usr_b");
              (void)r.audit.size();
            }),
            0u);
}

}  // namespace
}  // namespace vask::model
