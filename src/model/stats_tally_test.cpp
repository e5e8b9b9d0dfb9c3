#include "model/stats_tally.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/changes.hpp"
#include "model/state.hpp"
#include "model/tracking_test_util.hpp"

namespace vask::model {
namespace {

using base::Time;

const Time kDay = Time::fromCivil(2027, 1, 20);

TEST(TimeCounts, LaterThanCountsEveryDayAfterAndTheRestOfItsOwn) {
  const std::vector<Time> times = {kDay.add(-std::chrono::seconds(1)), kDay, kDay, kDay.add(std::chrono::hours(5)),
                                   kDay.add(std::chrono::hours(24)), kDay.add(std::chrono::hours(24 * 40)), Time()};
  TimeCounts counts;
  for (const Time& t : times) counts.add(t, 1);
  counts.add(kDay.add(std::chrono::hours(7)), 1);
  counts.add(kDay.add(std::chrono::hours(7)), -1);  // taken out again
  for (const Time& cut : {Time(), kDay.add(-std::chrono::hours(30)), kDay.add(-std::chrono::seconds(1)), kDay,
                          kDay.add(std::chrono::hours(5)), kDay.add(std::chrono::nanoseconds(1)),
                          kDay.add(std::chrono::hours(24)), kDay.add(std::chrono::hours(24 * 41))}) {
    int64_t want = 0;
    for (const Time& t : times) want += t.after(cut) ? 1 : 0;
    EXPECT_EQ(counts.after(cut), want) << "after " << cut.rfc3339();
  }
}

// A document measured as the store measures it: Ana and Ben, a note each way
// and Ana's agent, connected.
struct Measured : testutil::Tracked {
  Measured() {
    person(st, "usr_ana");
    person(st, "usr_ben");
    note(st, "msg_1", "usr_ana", "usr_ben", kDay.add(-std::chrono::hours(30)));
    note(st, "msg_2", "usr_ben", "usr_ana", kDay);
    Agent& a = st.agents["agt_1"];
    a.userId = "usr_ana";
    a.kind = "Claude";
    a.enabled = true;
    a.lastSeenAt = kDay;
    tracker.measure(st);
  }
  static void person(State& st, const std::string& id) {
    st.users[id].id = id;
    st.users[id].createdAt = kDay;
  }
  static void note(State& st, const std::string& id, const std::string& from, const std::string& to, Time at) {
    Message& m = st.messages[id];
    m.senderUserId = from;
    m.recipientUserId = to;
    m.route = "direct";
    m.createdAt = at;
    m.deliveredAt = at;
  }
  const StatsTally& tally() const { return st.indexes.stats; }
  int64_t firstNotes() const { return tally().firstNotes().sum(kDay.unixDay() - 10, kDay.unixDay() + 10); }
  // The kept counts are those a rebuild gives.
  void expectExact(const std::string& when) const {
    StatsTally fresh;
    fresh.rebuild(st);
    EXPECT_TRUE(tally().follows(st)) << when;
    EXPECT_TRUE(tally().sameAs(fresh)) << when;
  }
};

TEST(StatsTally, PeopleWhoGoAndComeBackTakeTheirPairsAndFirstNotesAlong) {
  Measured d;
  const Time justBefore = kDay.add(-std::chrono::seconds(1));
  EXPECT_EQ(d.tally().totals().pairsWithNotes, 1);
  EXPECT_EQ(d.tally().totals().accountsConnected, 1);
  EXPECT_EQ(d.tally().totals().connectedByKind[1], 1) << "claude";
  EXPECT_EQ(d.tally().lastSeen().after(justBefore), 1);
  EXPECT_EQ(d.firstNotes(), 2);
  d.expectExact("measured");

  // Ana's record goes; her agent and notes stay, and count for nobody.
  d.transaction([&](State& st) {
    st.users.erase("usr_ana");
    return true;
  });
  EXPECT_EQ(d.tally().totals().pairsWithNotes, 0);
  EXPECT_EQ(d.tally().totals().accountsConnected, 0);
  EXPECT_EQ(d.tally().lastSeen().after(justBefore), 0);
  EXPECT_EQ(d.firstNotes(), 1);
  EXPECT_EQ(d.tally().totals().connectedAgents, 1) << "an agent counts whoever owns it";
  d.expectExact("after Ana left");

  // Rolled back: Ben's going and a third note leave nothing behind.
  d.transaction([&](State& st) {
    st.users.erase("usr_ben");
    Measured::note(st, "msg_3", "usr_ben", "usr_cy", kDay);
    return false;
  });
  d.expectExact("after a rollback");

  // Ana comes back with a new note, erased and stored again in one go; her
  // agent goes quiet and is disabled.
  d.transaction([&](State& st) {
    Measured::person(st, "usr_ana");
    st.messages.erase("msg_1");
    Measured::note(st, "msg_1", "usr_ana", "usr_ben", kDay.add(std::chrono::hours(2)));
    st.agents.at("agt_1").enabled = false;
    return true;
  });
  EXPECT_EQ(d.tally().totals().pairsWithNotes, 1);
  EXPECT_EQ(d.tally().totals().accountsConnected, 0);
  EXPECT_EQ(d.tally().lastSeen().after(justBefore), 1) << "a disabled agent still counts as seen";
  EXPECT_EQ(d.tally().firstNotes().sum(kDay.unixDay(), kDay.unixDay()), 2);
  d.expectExact("after Ana came back");

  // Inside a transaction that touched a counted map, and after a change
  // nothing tracked, the kept counts say they cannot answer.
  d.tracker.begin(d.st);
  d.st.messages.at("msg_2").readAt = kDay;
  EXPECT_FALSE(d.tally().follows(d.st));
  d.tracker.rollback(d.st);
  EXPECT_TRUE(d.tally().follows(d.st));
  d.sizeKept = false;
  d.st.users.untracked().erase("usr_ben");
  EXPECT_FALSE(d.tally().follows(d.st));
  EXPECT_GE(d.st.indexes.firstStale(d.st), 0) << "the debug check sees what tracking missed";
  d.transaction([](State&) { return true; });
  d.expectExact("after the next transaction");
}

}  // namespace
}  // namespace vask::model
