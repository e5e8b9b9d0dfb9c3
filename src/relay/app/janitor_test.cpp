/*
 * Checks the janitor's sweeps, the removal of idle accounts and the flushing of usage counters
 * against a server whose clock stands still unless a test advances it. Most tests write records
 * straight into the State, run a pass by hand instead of waiting for the background loop, and then
 * compare a snapshot and the log lines with what should be left. Ages are set relative to the same
 * now that the pass receives, so limits can be tested to the second. The last tests call the
 * activity checks directly on a State of their own, without a pass.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "relay/testing/relay_fixture.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/projects/projects.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

using base::Time;
namespace fs = std::filesystem;

const auto kDay = std::chrono::hours(24);

// The base constructor receives the lambda while dataPath and tweak are still alive, so capturing
// them by reference works. The path is moved out, so the lambda can be used only once. tweak runs
// last and can override the path.
struct JanitorFixture : testing::RelayFixture {
  explicit JanitorFixture(std::string dataPath = ":memory:", std::function<void(config::Config&)> tweak = {})
      : RelayFixture(Time::fromCivil(2027, 4, 1, 8), [&](config::Config& cfg) {
          cfg.dataPath = std::move(dataPath);
          if (tweak) tweak(cfg);
        }) {}
  Time now() const { return clock.now(); }
};

// Keys come in the map's own order, so the expected lists in the tests are written sorted.
std::vector<std::string> keysOf(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST(Janitor, PassRemovesRunOutRecords) {
  JanitorFixture f;
  const Time now = f.now();
  f.update([&](model::State& st) {
    // An expiry equal to now has already run out; one second later is still live. The two sessions
    // mark both sides of that limit.
    st.sessions["sess_expired"].expiresAt = now;
    st.sessions["sess_live"].expiresAt = now.add(std::chrono::seconds(1));
    // A consumed attempt goes even though it has a day left.
    st.authAttempts["att_consumed"].expiresAt = now.add(kDay);
    st.authAttempts["att_consumed"].consumedAt = now;
    st.authAttempts["att_expired"].expiresAt = now;
    st.authAttempts["att_live"].expiresAt = now.add(kDay);
    auto invite = [&](const std::string& id, const std::string& status, Time expires, std::optional<Time> claimed) {
      model::Invite& inv = st.invites[id];
      inv.id = id;
      inv.status = status;
      inv.expiresAt = expires;
      inv.claimedAt = claimed;
    };
    // Claimed long ago but its expiry is recent: the claim decides.
    invite("inv_claimed_8d", "claimed", now.add(kDay), now.add(-8 * kDay));
    // Not claimed, so the expiry decides: 8 days ago is past the 7 days (604800 seconds) that
    // invites are kept, and it goes.
    invite("inv_revoked_8d", "revoked", now.add(-8 * kDay), std::nullopt);
    invite("inv_open_6d", "open", now.add(-6 * kDay), std::nullopt);
    // The claim 6 days ago is within the 7 days, so the invite stays although it expired 30 days
    // ago.
    invite("inv_claimed_6d", "claimed", now.add(-30 * kDay), now.add(-6 * kDay));
    // agt_gone and agt_gone_kept are both deleted; only the notes below decide which of them can
    // leave.
    for (const auto& [id, deleted] : {std::pair{"agt_live", false}, {"agt_gone", true}, {"agt_gone_kept", true}}) {
      model::Agent& a = st.agents[id];
      a.id = id;
      if (deleted) a.deletedAt = now.add(-kDay);
    }
    auto note = [&](const std::string& id, const std::string& from, const std::string& to, bool delSender,
                    bool delRecipient) {
      model::Message& m = st.messages[id];
      m.id = id;
      m.senderAgentId = from;
      m.recipientAgentId = to;
      m.deletedBySender = delSender;
      m.deletedByRecipient = delRecipient;
      m.createdAt = now;
    };
    // The sender deleted the note and the recipient's agent is gone, so both sides are done with
    // it. The next two notes have only one side gone and stay.
    note("msg_both_gone", "agt_live", "agt_gone", true, false);
    note("msg_sender_gone", "agt_live", "agt_live", true, false);
    // Stays because its recipient is live, and by naming agt_gone_kept it keeps that deleted
    // agent's record.
    note("msg_names_kept", "agt_gone_kept", "agt_live", false, false);
    model::Message& tomb = st.messages["msg_tombstone"];
    tomb.id = "msg_tombstone";
    tomb.senderAgentId = tomb.recipientAgentId = "agt_live";
    tomb.status = "purged";
    // Purged 31 days ago, past the 30 tombstone days. The retention sweep takes it first, so it
    // counts under tombstones_deleted and not under messages.
    tomb.purgedAt = now.add(-31 * kDay);
  });

  // The pass returns the number of idle accounts removed, not of records swept, hence 0.
  EXPECT_EQ(f.server->runJanitor(now), 0);
  const model::State st = f.snapshot();
  EXPECT_EQ(keysOf(st.sessions), std::vector<std::string>{"sess_live"});
  EXPECT_EQ(keysOf(st.authAttempts), std::vector<std::string>{"att_live"});
  EXPECT_EQ(keysOf(st.invites), (std::vector<std::string>{"inv_claimed_6d", "inv_open_6d"}));
  // Of the two invites that go, only the claimed one is added to this counter.
  EXPECT_EQ(st.counters.at("invites_accepted_swept"), 1);
  EXPECT_EQ(keysOf(st.messages), (std::vector<std::string>{"msg_names_kept", "msg_sender_gone"}));
  // The deleted agent whose only note just went goes in the same pass.
  EXPECT_EQ(keysOf(st.agents), (std::vector<std::string>{"agt_gone_kept", "agt_live"}));

  const auto swept = f.logged("janitor_swept_records");
  ASSERT_EQ(swept.size(), 1u) << f.log.str();
  std::string fields;
  for (const auto& m : swept[0].members()) {
    // Joins the remaining fields in the order they were logged, so the comparison below also shows
    // that browser_links is left out when it is zero.
    if (m.key != "time" && m.key != "level" && m.key != "msg") fields += m.key + "=" + m.value.text() + " ";
  }
  EXPECT_EQ(fields, "sessions=1 auth_attempts=2 invites=2 agents=1 messages=1 reply_keys=0 ");
  const auto retention = f.logged("janitor_retention");
  ASSERT_EQ(retention.size(), 1u) << f.log.str();
  EXPECT_EQ(retention[0].find("tombstones_deleted")->text(), "1");
  EXPECT_EQ(retention[0].find("tombstone_days")->text(), "30");

  // A second pass finds nothing and says nothing.
  f.log.str("");
  EXPECT_EQ(f.server->runJanitor(now), 0);
  EXPECT_EQ(f.log.str(), "");
  // Sweeps a copy, so the server's document is not touched. An empty result means that every count
  // was zero.
  model::State copy = f.snapshot();
  EXPECT_FALSE(f.server->sweepStateLocked(copy, now));
}

// Reply keys lapse after 90 days without use; the clock the answers check
// and the janitor's pass see is the same injected one.
TEST(Janitor, RemovesReportersThatAreNoLongerLive) {
  JanitorFixture f;
  const Time now = f.now();
  // 7776000 seconds are 90 times 86400.
  const auto days90 = std::chrono::seconds(7776000);
  f.update([&](model::State& st) {
    st.projects["prj_live"].id = "prj_live";
    auto reporter = [&](const std::string& id, const std::string& project, Time used) {
      model::Reporter& r = st.reporters[id];
      r.id = id;
      r.projectId = project;
      r.lastUsedAt = used;
    };
    reporter("rep_89d", "prj_live", now.add(-days90).add(std::chrono::hours(24)));
    reporter("rep_90d", "prj_live", now.add(-days90));
    reporter("rep_90d_1s", "prj_live", now.add(-days90).add(-std::chrono::seconds(1)));
    // Used just now, but no project has this id, so it goes for that reason alone.
    reporter("rep_orphan", "prj_deleted", now);
  });
  model::State st = f.snapshot();
  EXPECT_TRUE(reporterCanBeAnsweredLocked("rep_90d", st)) << "exactly 90 days is still live";
  EXPECT_FALSE(reporterCanBeAnsweredLocked("rep_90d_1s", st));
  EXPECT_FALSE(reporterCanBeAnsweredLocked("rep_orphan", st)) << "its project is gone";

  f.server->runJanitor(now);
  EXPECT_EQ(keysOf(f.snapshot().reporters), (std::vector<std::string>{"rep_89d", "rep_90d"}));
  const auto swept = f.logged("janitor_swept_records");
  ASSERT_EQ(swept.size(), 1u) << f.log.str();
  // The two are rep_90d_1s and rep_orphan.
  EXPECT_EQ(swept[0].find("reply_keys")->text(), "2");

  // One second turns rep_90d from exactly 90 days into 90 days and a second, so the next pass
  // removes it.
  f.clock.advance(std::chrono::seconds(1));
  f.server->runJanitor(f.now());
  EXPECT_EQ(keysOf(f.snapshot().reporters), std::vector<std::string>{"rep_89d"});
}

// A file store whose file is replaced by a directory refuses every write.
struct BrokenFile {
  fs::path dir;
  fs::path path;
  BrokenFile() {
    // The process id keeps test processes running side by side out of each other's directories.
    dir = fs::temp_directory_path() /
          ("vask-janitor-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::create_directories(dir);
    path = dir / "state.json";
  }
  ~BrokenFile() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void breakWrites() {
    fs::remove(path);
    // The inner directory makes the one at path non-empty, so a plain remove cannot clear it out
    // of the way.
    fs::create_directories(path / "inside");
  }
  void mendWrites() { fs::remove_all(path); }
};

TEST(Counters, FlushAddsToTheDocumentAndKeepsCountsWhenItFails) {
  // Declared before the fixture, so the server and its store are destroyed before the directory is
  // deleted.
  BrokenFile file;
  JanitorFixture f(file.path.string());
  f.update([](model::State& st) { st.counters["setup_fetch"] = 5; });

  f.server->counters().bump("setup_fetch");
  f.server->counters().bump("download:vask.tar.gz");
  // An Error tests true when something failed, so EXPECT_FALSE means the flush succeeded.
  EXPECT_FALSE(f.server->flushCounters());
  EXPECT_EQ(f.snapshot().counters, (std::map<std::string, int64_t>{{"download:vask.tar.gz", 1}, {"setup_fetch", 6}}));
  // A successful flush leaves nothing pending; otherwise the next one would add the same counts
  // twice.
  EXPECT_TRUE(f.server->counters().drain().empty());

  file.breakWrites();
  // Nothing pending: the store is not touched, so the broken file does not matter.
  EXPECT_FALSE(f.server->flushCounters());
  f.server->counters().bump("setup_fetch");
  f.server->counters().bump("setup_fetch");
  // The write fails, and the two bumps must go back to the pending counters while the document
  // stays at 6.
  EXPECT_TRUE(f.server->flushCounters());
  EXPECT_EQ(f.snapshot().counters.at("setup_fetch"), 6);

  file.mendWrites();
  f.server->counters().bump("setup_fetch");
  EXPECT_FALSE(f.server->flushCounters());
  // 6 in the document, 2 kept from the failed flush and 1 new bump make 9.
  EXPECT_EQ(f.snapshot().counters.at("setup_fetch"), 9);
}

TEST(Counters, RestoreAddsToWhatWasBumpedMeanwhile) {
  Counters c;
  c.bump("a");
  c.bump("a");
  const auto drained = c.drain();
  c.bump("a");
  c.bump("b");
  // The 2 drained bumps of "a" are added to the 1 made since, giving 3; overwriting would have
  // left 2.
  c.restore(drained);
  EXPECT_EQ(c.drain(), (Counters::Counts{{"a", 3}, {"b", 1}}));
}

TEST(Counters, RunFlushesOnceMoreAtShutdown) {
  // Port 0 lets the system pick a free port, so the test does not clash with a running server.
  JanitorFixture f(":memory:", [](config::Config& cfg) { cfg.listenAddress = "127.0.0.1:0"; });
  Context ctx;
  std::promise<void> listening;
  // Run returns only after the context is cancelled, so it needs a thread of its own. The promise
  // tells when it is listening.
  std::thread run([&] {
    EXPECT_FALSE(f.server->Run(ctx, [&](const std::string&) { listening.set_value(); }));
  });
  listening.get_future().wait();
  // The periodic flush first comes after 60 seconds, so with the cancel right behind it this count
  // reaches the document through the final flush.
  f.server->counters().bump("installer_fetch:mac_dmg");
  ctx.cancel();
  // The snapshot must wait for the join, because the final flush happens before Run returns.
  run.join();
  EXPECT_EQ(f.snapshot().counters.at("installer_fetch:mac_dmg"), 1);
}

}  // namespace
}  // namespace vask::relay

namespace vask::relay {
namespace {

// Open-signup accounts past the idle limit go unless they show a sign of use.
TEST(JanitorIdle, RemovesOnlyIdleOpenSignupAccounts) {
  const auto day = std::chrono::hours(24);
  // 0 turns the removal off, so the same people are all kept in the first round.
  for (int64_t idleDays : {0, 30}) {
    JanitorFixture f(":memory:", [&](config::Config& cfg) { cfg.janitorIdleDays = idleDays; });
    const Time now = f.now();
    f.update([&](model::State& st) {
      auto person = [&](const std::string& id, const std::string& source, int ageDays) {
        model::User& u = st.users[id];
        u.id = id;
        // Drops the four characters of "usr_".
        u.handle = id.substr(4);
        u.signupSource = source;
        u.createdAt = now.add(-ageDays * day);
      };
      person("usr_idle", "open_signup", 31);
      // This source counts as open signup too, so the account goes along with usr_idle; these are
      // the 2 removed.
      person("usr_invitee", "open_signup_invitee", 31);
      // 29 days is younger than the limit of 30, so the account is no candidate, active or not.
      person("usr_young", "open_signup", 29);
      person("usr_seen", "open_signup", 31);
      person("usr_noted", "open_signup", 400);
      // The source decides here: this account and usr_auto are 400 days old but did not come from
      // open signup.
      person("usr_plain", "", 400);
      person("usr_auto", "auto_connect", 400);
      model::Agent& a = st.agents["agt_seen"];
      a.id = "agt_seen";
      a.userId = "usr_seen";
      a.lastSeenAt = now.add(-day);
      model::Agent& old = st.agents["agt_idle"];
      old.id = "agt_idle";
      old.userId = "usr_idle";
      // Seen 40 days ago, before the cutoff, so this agent does not save its owner.
      old.lastSeenAt = now.add(-40 * day);
      // Agents never seen: the note alone keeps its sender.
      for (const char* id : {"agt_noted", "agt_plain"}) {
        st.agents[id].id = id;
        // id + 4 skips "agt_", so "agt_noted" belongs to "usr_noted".
        st.agents[id].userId = std::string("usr_") + (id + 4);
      }
      model::Message& m = st.messages["msg_old"];
      m.id = "msg_old";
      m.senderUserId = "usr_noted";
      m.senderAgentId = "agt_noted";
      m.recipientUserId = "usr_plain";
      m.recipientAgentId = "agt_plain";
      // A year old, far before the cutoff, and still a sign of use: notes count whatever their
      // age.
      m.createdAt = now.add(-365 * day);
    });
    const int64_t removed = f.server->runJanitor(now);
    std::vector<std::string> users;
    for (const auto& [id, u] : f.snapshot().users) users.push_back(id);
    if (idleDays == 0) {
      EXPECT_EQ(removed, 0);
      EXPECT_EQ(users.size(), 7u);
      EXPECT_TRUE(f.logged("janitor_removed_idle_accounts").empty());
      continue;
    }
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(users, (std::vector<std::string>{"usr_auto", "usr_noted", "usr_plain", "usr_seen", "usr_young"}));
    // The agent was not marked deleted, so it can only have gone together with its owner's
    // account.
    EXPECT_EQ(f.snapshot().agents.count("agt_idle"), 0u);
    const auto logged = f.logged("janitor_removed_idle_accounts");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("count")->text(), "2");
  }
}

TEST(JanitorIdle, EverySignOfUseCounts) {
  JanitorFixture f;
  const Time now = f.now();
  const Time cutoff = now.add(-std::chrono::hours(24 * 30));
  model::State st = model::NewState();
  // Evaluated afresh on each call, so every check sees the State as it stands then. Signs are
  // cleared or made void before the next is added, so each result rests on one of them.
  const auto active = [&] { return hasActivityLocked(st, "usr_a", now, cutoff); };
  EXPECT_FALSE(active());
  st.connections["c"].userBId = "usr_a";
  // Even a removed connection counts as use.
  st.connections["c"].status = "removed";
  EXPECT_TRUE(active());
  st.connections.clear();
  st.memberships["m"].userId = "usr_a";
  EXPECT_TRUE(active());
  st.memberships.clear();
  st.invites["i"].inviterUserId = "usr_a";
  st.invites["i"].status = "open";
  st.invites["i"].expiresAt = now;
  EXPECT_FALSE(active());  // expired at this instant
  st.invites["i"].expiresAt = now.add(std::chrono::seconds(1));
  EXPECT_TRUE(active());
  // The invite has not expired yet, but only an open one counts.
  st.invites["i"].status = "revoked";
  EXPECT_FALSE(active());
  st.agents["a"].userId = "usr_a";
  // Seen exactly at the cutoff is not enough; one second later is.
  st.agents["a"].lastSeenAt = cutoff;
  EXPECT_FALSE(active());
  st.agents["a"].lastSeenAt = cutoff.add(std::chrono::seconds(1));
  EXPECT_TRUE(active());
}

// Few candidates are looked up through the indexes, many are found in one walk
// of each map; either way the same people count as active.
TEST(JanitorIdle, LookupsAndTheWalkAgree) {
  JanitorFixture f;
  const Time now = f.now();
  const Time cutoff = now.add(-std::chrono::hours(24 * 30));
  model::State st = model::NewState();
  st.connections["c"].userAId = "usr_c";
  // usr_c and usr_x stand on the two sides of one connection, as usr_s and usr_r do for the note,
  // so both ends are tested.
  st.connections["c"].userBId = "usr_x";
  st.connections["c"].status = "removed";
  st.memberships["org:usr_m"].userId = "usr_m";
  st.messages["msg_1"].senderUserId = "usr_s";
  st.messages["msg_1"].recipientUserId = "usr_r";
  st.invites["inv_1"].inviterUserId = "usr_i";
  st.invites["inv_1"].status = "open";
  st.invites["inv_1"].expiresAt = now.add(std::chrono::hours(1));
  st.agents["agt_1"].userId = "usr_a";
  st.agents["agt_1"].lastSeenAt = now;
  st.agents["agt_2"].userId = "usr_idle";
  // The records were written by hand, so the indexes are rebuilt before any lookup relies on them.
  st.indexes.rebuild(st);
  // usr_idle has an agent that was never seen and usr_none has no record at all; neither may
  // appear in want.
  const std::set<std::string> everyone{"usr_a", "usr_c", "usr_i", "usr_idle", "usr_m", "usr_none", "usr_r", "usr_s", "usr_x"};
  const std::set<std::string> want{"usr_a", "usr_c", "usr_i", "usr_m", "usr_r", "usr_s", "usr_x"};
  EXPECT_EQ(activeAmongLocked(st, everyone, now, cutoff), want);
  std::set<std::string> oneByOne;
  for (const auto& id : everyone) {
    // Asks for one person at a time and gathers the answers, which must equal the single call with
    // all nine.
    for (const auto& found : activeAmongLocked(st, {id}, now, cutoff)) oneByOne.insert(found);
  }
  EXPECT_EQ(oneByOne, want);
}

}  // namespace
}  // namespace vask::relay
