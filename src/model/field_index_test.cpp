#include "model/field_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/changes.hpp"
#include "model/state.hpp"
#include "model/tracking_test_util.hpp"

namespace vask::model {
namespace {

void join(State& st, const std::string& org, const std::string& user) {
  Membership m;
  m.orgId = org;
  m.userId = user;
  m.role = "member";
  st.memberships[MembershipKey(org, user)] = m;
}

std::vector<std::string> scan(const State& st, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& [k, m] : st.memberships) {
    if (m.userId == user) out.push_back(k);
  }
  return out;
}

std::vector<std::string> orgsOf(const State& st, const std::string& user) {
  return st.indexes.membershipsByUser.keys(st.memberships, user);
}

// A document measured as the store measures it, with three memberships.
struct Measured : testutil::Tracked {
  Measured() {
    join(st, "org_a", "usr_1");
    join(st, "org_b", "usr_1");
    join(st, "org_a", "usr_2");
    tracker.measure(st);
  }
};

TEST(FieldIndex, ServesLookupsFromTheIndexAndStaysExact) {
  Measured d;
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u) << "a measured document is indexed";
  EXPECT_EQ(orgsOf(d.st, "usr_1"), (std::vector<std::string>{"org_a:usr_1", "org_b:usr_1"}));
  EXPECT_TRUE(orgsOf(d.st, "usr_9").empty());
  EXPECT_TRUE(orgsOf(d.st, "").empty()) << "an empty value finds nothing";

  // Inside a transaction the index sees the transaction's own changes.
  d.transaction([&](State& st) {
    join(st, "org_c", "usr_1");
    st.memberships.erase("org_a:usr_1");
    st.memberships.at("org_a:usr_2").userId = "usr_1";  // a record whose field moves
    EXPECT_EQ(orgsOf(st, "usr_1"), (std::vector<std::string>{"org_a:usr_2", "org_b:usr_1", "org_c:usr_1"}));
    EXPECT_TRUE(orgsOf(st, "usr_2").empty());
    return true;
  });
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u);

  // A rolled-back transaction leaves the index as the document is again.
  d.transaction([&](State& st) {
    join(st, "org_z", "usr_2");
    st.memberships.erase("org_b:usr_1");
    return false;
  });
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
  EXPECT_TRUE(orgsOf(d.st, "usr_2").empty());

  // A whole-map walk (erase_if) rebuilds at commit.
  d.transaction([&](State& st) {
    erase_if(st.memberships, [](const auto& kv) { return kv.second.orgId == "org_b"; });
    EXPECT_EQ(orgsOf(st, "usr_1"), (std::vector<std::string>{"org_a:usr_2", "org_c:usr_1"}));
    return true;
  });
  EXPECT_EQ(orgsOf(d.st, "usr_1"), (std::vector<std::string>{"org_a:usr_2", "org_c:usr_1"}));
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u);
}

// The index points into the map's nodes: records erased and added again,
// erased through an iterator, or erased and then rolled back must leave it
// pointing at live records (the sanitizers see any stale pointer).
TEST(FieldIndex, ErasedAndReaddedRecordsKeepTheIndexExact) {
  Measured d;
  d.transaction([&](State& st) {
    st.memberships.erase("org_a:usr_1");
    join(st, "org_a", "usr_1");  // the same key again, in a node of its own
    st.memberships.erase(st.memberships.find("org_b:usr_1"));
    join(st, "org_d", "usr_1");  // a new record, perhaps in the node just freed
    EXPECT_EQ(orgsOf(st, "usr_1"), (std::vector<std::string>{"org_a:usr_1", "org_d:usr_1"}));
    return true;
  });
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u);
  EXPECT_EQ(orgsOf(d.st, "usr_1"), (std::vector<std::string>{"org_a:usr_1", "org_d:usr_1"}));

  d.transaction([&](State& st) {
    st.memberships.erase("org_a:usr_1");
    st.memberships.erase("org_a:usr_2");
    join(st, "org_a", "usr_2");
    st.memberships.at("org_a:usr_2").userId = "usr_1";
    EXPECT_EQ(orgsOf(st, "usr_1"), (std::vector<std::string>{"org_a:usr_2", "org_d:usr_1"}));
    return false;
  });
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u);
  EXPECT_EQ(orgsOf(d.st, "usr_1"), (std::vector<std::string>{"org_a:usr_1", "org_d:usr_1"}));
  EXPECT_EQ(orgsOf(d.st, "usr_2"), (std::vector<std::string>{"org_a:usr_2"}));
  // The next transaction folds changes into the index the rollback left.
  d.transaction([&](State& st) {
    st.memberships.erase("org_d:usr_1");
    return true;
  });
  EXPECT_EQ(orgsOf(d.st, "usr_1"), (std::vector<std::string>{"org_a:usr_1"}));
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
}

TEST(FieldIndex, ChangesNothingTrackedCanSeeFallBackToAWalk) {
  Measured d;
  // Outside a transaction, by hand: the index cannot know, so it walks.
  d.sizeKept = false;
  join(d.st, "org_x", "usr_1");
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), d.st.memberships.size());
  d.st.memberships.untracked().erase("org_a:usr_1");
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
  EXPECT_GE(d.st.indexes.firstStale(d.st), 0) << "the debug check sees what tracking missed";

  // A copy of the document is a document of its own, never indexed.
  State copy = d.st;
  join(copy, "org_y", "usr_1");
  EXPECT_EQ(orgsOf(copy, "usr_1"), scan(copy, "usr_1"));

  // The next transaction's commit finds the index behind and rebuilds it.
  d.transaction([&](State& st) {
    join(st, "org_w", "usr_2");
    EXPECT_EQ(orgsOf(st, "usr_2"), scan(st, "usr_2"));
    return true;
  });
  EXPECT_EQ(d.st.indexes.membershipsByUser.lookupCost(d.st.memberships), 0u);
  EXPECT_EQ(orgsOf(d.st, "usr_1"), scan(d.st, "usr_1"));
  EXPECT_EQ(orgsOf(d.st, "usr_2"), scan(d.st, "usr_2"));
  EXPECT_EQ(d.st.indexes.firstStale(d.st), -1);
}

TEST(FieldIndex, JournalEntriesAppliedAndMeasuredAreIndexed) {
  Measured d;
  std::string entry;
  d.tracker.begin(d.st);
  join(d.st, "org_q", "usr_3");
  ASSERT_TRUE(d.tracker.diff(d.st, entry));
  d.tracker.accept(d.st);

  // A replay onto the older document, as the store does at open.
  Measured older;
  ASSERT_FALSE(ApplyChanges(older.st, entry));
  EXPECT_EQ(orgsOf(older.st, "usr_3"), (std::vector<std::string>{"org_q:usr_3"}));
  older.tracker.measure(older.st);
  EXPECT_EQ(older.st.indexes.membershipsByUser.lookupCost(older.st.memberships), 0u);
  EXPECT_EQ(orgsOf(older.st, "usr_3"), (std::vector<std::string>{"org_q:usr_3"}));
}

std::vector<std::string> answering(const State& st, const std::string& noteId) {
  return st.indexes.messagesByAnswered.keys(st.messages, noteId);
}

std::vector<std::string> answeringScan(const State& st, const std::string& noteId) {
  std::vector<std::string> out;
  for (const auto& [k, m] : st.messages) {
    if (m.AnswersID(noteId)) out.push_back(k);
  }
  return out;
}

// A note is listed under each note it answers, once even when it names one
// twice; a record touched without its values changing stays listed in the
// same place, and one whose list changes moves.
TEST(FieldIndex, ListFieldsIndexEveryValue) {
  State st = NewState();
  ChangeTracker tracker;
  auto note = [&](const std::string& id, std::vector<std::string> answers) {
    Message& m = st.messages[id];
    m.id = id;
    m.answers = std::move(answers);
  };
  note("msg_1", {});
  note("msg_2", {"msg_1"});
  note("msg_3", {"msg_1", "msg_2", "msg_1"});
  tracker.measure(st);
  EXPECT_EQ(answering(st, "msg_1"), (std::vector<std::string>{"msg_2", "msg_3"}));
  EXPECT_EQ(answering(st, "msg_2"), (std::vector<std::string>{"msg_3"}));

  tracker.begin(st);
  st.messages.at("msg_2").status = "read";  // touched, answers kept
  st.messages.at("msg_3").answers = {"msg_2"};
  note("msg_4", {"msg_1", "msg_1"});
  EXPECT_EQ(answering(st, "msg_1"), (std::vector<std::string>{"msg_2", "msg_4"}));
  std::string entry;
  tracker.diff(st, entry);
  tracker.accept(st);
  EXPECT_EQ(st.indexes.messagesByAnswered.lookupCost(st.messages), 0u);
  for (const char* id : {"msg_1", "msg_2", "msg_3", "msg_4"}) {
    EXPECT_EQ(answering(st, id), answeringScan(st, id)) << id;
  }

  // Erasing a note that answers two notes takes it off both lists.
  tracker.begin(st);
  st.messages.erase("msg_4");
  st.messages.at("msg_2").answers.push_back("msg_1");  // a value listed twice now
  tracker.diff(st, entry);
  tracker.accept(st);
  for (const char* id : {"msg_1", "msg_2", "msg_3", "msg_4"}) {
    EXPECT_EQ(answering(st, id), answeringScan(st, id)) << id;
  }
}

void sendNote(State& st, const std::string& id, const std::string& sender, size_t bytes) {
  Message& m = st.messages[id];
  m.id = id;
  m.senderUserId = sender;
  m.bodyEncrypted = std::string(bytes, 'b');
}

Tally walkTally(const State& st, const std::string& sender) {
  Tally t;
  for (const auto& [k, m] : st.messages) {
    if (m.senderUserId != sender) continue;
    ++t.count;
    t.weight += Message::PayloadBytes(m);
  }
  return t;
}

// The sent-notes tally against a walk at every step: inside a transaction
// (adds, a grown note, a note that changes sender, an erase), after commit,
// after a rollback, after a whole-map walk and after a change made by hand.
TEST(FieldTally, CountsAndWeighsExactlyThroughEveryKindOfChange) {
  Measured d;
  d.transaction([&](State& st) {
    sendNote(st, "msg_1", "usr_1", 100);
    sendNote(st, "msg_2", "usr_1", 50);
    sendNote(st, "msg_3", "usr_2", 7);
    return true;
  });
  const auto& tally = d.st.indexes.sentPayloadBySender;
  auto expectExact = [&](const State& st, const char* when) {
    for (const char* who : {"usr_1", "usr_2", "usr_9"}) {
      EXPECT_EQ(tally.of(st.messages, who), walkTally(st, who)) << who << " " << when;
    }
    EXPECT_EQ(tally.of(st.messages, ""), Tally{}) << when;
  };
  EXPECT_EQ(tally.of(d.st.messages, "usr_1"), (Tally{2, 150}));
  expectExact(d.st, "after the first commit");

  d.transaction([&](State& st) {
    sendNote(st, "msg_4", "usr_1", 10);
    st.messages.at("msg_1").bodyEncrypted += "more";
    st.messages.at("msg_2").senderUserId = "usr_2";
    st.messages.erase("msg_3");
    expectExact(st, "inside a transaction");
    return true;
  });
  expectExact(d.st, "after a commit");

  d.transaction([&](State& st) {
    sendNote(st, "msg_5", "usr_1", 1000);
    st.messages.erase("msg_1");
    expectExact(st, "inside a transaction rolled back");
    return false;
  });
  expectExact(d.st, "after a rollback");

  d.transaction([&](State& st) {
    erase_if(st.messages, [](const auto& kv) { return kv.second.senderUserId == "usr_2"; });
    expectExact(st, "after a whole-map walk");
    return true;
  });
  expectExact(d.st, "after a commit that rebuilt");

  sendNote(d.st, "msg_6", "usr_2", 3);  // by hand, outside any transaction
  expectExact(d.st, "after a change by hand");
}

}  // namespace
}  // namespace vask::model

namespace vask::model {
namespace {

std::vector<std::string> trusting(const State& st, const std::string& issuer) {
  return st.indexes.orgsByIssuer.keys(st.orgs, issuer);
}

// Values derived from an optional part of the record: none without it, and a
// change of the list inside it moves the record between entries.
TEST(FieldIndex, DerivedValuesFollowTheSettings) {
  Measured d;
  d.transaction([&](State& st) {
    st.orgs["org_a"].id = "org_a";
    st.orgs["org_b"].autoConnect = AutoConnect{false, {"https://i/1", "https://i/2"}, {}, {}};
    return true;
  });
  EXPECT_EQ(trusting(d.st, "https://i/1"), std::vector<std::string>{"org_b"});
  d.transaction([&](State& st) {
    st.orgs.at("org_a").autoConnect = AutoConnect{true, {"https://i/1"}, {}, {}};
    st.orgs.at("org_b").autoConnect->issuers = {"https://i/2"};
    EXPECT_EQ(trusting(st, "https://i/1"), std::vector<std::string>{"org_a"}) << "a writer sees its own change";
    return false;
  });
  EXPECT_EQ(trusting(d.st, "https://i/1"), std::vector<std::string>{"org_b"}) << "a rollback leaves nothing behind";
  d.transaction([&](State& st) {
    st.orgs.at("org_a").autoConnect = AutoConnect{true, {"https://i/1"}, {{"example.com", "t", {}, Time()}}, {}};
    st.orgs.at("org_b").autoConnect->issuers = {"https://i/2"};
    return true;
  });
  EXPECT_EQ(trusting(d.st, "https://i/1"), std::vector<std::string>{"org_a"});
  EXPECT_EQ(trusting(d.st, "https://i/2"), std::vector<std::string>{"org_b"});
  EXPECT_EQ(d.st.indexes.orgsByVerifiedDomain.keys(d.st.orgs, "example.com"), std::vector<std::string>{"org_a"});
  EXPECT_EQ(d.st.indexes.orgsByIssuer.lookupCost(d.st.orgs), 0u);
  EXPECT_EQ(d.st.indexes.firstStale(d.st), -1);
}

// The replay sweep reads only what ran out: inside a transaction the entries
// it added, removed or moved stand for themselves, and a rollback or a change
// by hand leaves the order exact.
TEST(TimeIndex, FindsWhatRanOutAndFollowsWriters) {
  Measured d;
  const Time t0 = Time::fromUnix(1'800'000'000);
  auto spent = [&](const State& st, int64_t at) {
    return st.indexes.assertionIdsByExpiry.keysBefore(st.assertionIds, t0.add(std::chrono::seconds(at)));
  };
  d.transaction([&](State& st) {
    st.assertionIds["iss b"] = t0.add(std::chrono::seconds(20));
    st.assertionIds["iss a"] = t0.add(std::chrono::seconds(30));
    st.assertionIds["iss c"] = t0.add(std::chrono::seconds(10));
    return true;
  });
  EXPECT_EQ(spent(d.st, 25), (std::vector<std::string>{"iss c", "iss b"})) << "earliest first";
  EXPECT_TRUE(spent(d.st, 10).empty()) << "an entry is spent only after its time";
  d.transaction([&](State& st) {
    st.assertionIds.erase("iss c");
    st.assertionIds["iss a"] = t0.add(std::chrono::seconds(5));
    st.assertionIds["iss d"] = t0.add(std::chrono::seconds(1));
    EXPECT_EQ(spent(st, 25), (std::vector<std::string>{"iss d", "iss a", "iss b"})) << "a writer sees its changes";
    return false;
  });
  EXPECT_EQ(spent(d.st, 25), (std::vector<std::string>{"iss c", "iss b"})) << "a rollback leaves nothing behind";
  d.transaction([&](State& st) {
    for (const auto& k : spent(st, 25)) st.assertionIds.erase(k);
    st.assertionIds["iss a"] = t0.add(std::chrono::seconds(5));
    return true;
  });
  EXPECT_EQ(spent(d.st, 40), std::vector<std::string>{"iss a"});
  EXPECT_EQ(d.st.indexes.firstStale(d.st), -1);
  d.st.assertionIds["iss e"] = t0;  // by hand, outside any transaction
  EXPECT_EQ(spent(d.st, 40), (std::vector<std::string>{"iss e", "iss a"})) << "a change it missed is walked";
}

}  // namespace
}  // namespace vask::model
