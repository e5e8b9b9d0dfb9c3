// The statistics document from the kept counts, held to the document a walk
// of every record gives: the computation the counts replaced is kept here as
// the oracle, and the two must agree byte for byte at every window and moment,
// through updates, rollbacks, whole-map changes and reloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "model/changes.hpp"
#include "relay/operator/stats.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;

// ---- The oracle: one walk of every collection, as the statistics were counted before.

bool present(const std::optional<base::Time>& t) { return t && !t->isZero(); }

int64_t counter(const model::State& st, const std::string& name) {
  auto it = st.counters.find(name);
  return it == st.counters.end() ? 0 : it->second;
}

// Every counter named prefix + name, under name.
base::JsonValue countersUnder(const model::State& st, const std::string& prefix) {
  base::JsonValue out = base::JsonValue::object();
  for (auto it = st.counters.lower_bound(prefix); it != st.counters.end() && it->first.starts_with(prefix); ++it) {
    out.set(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

// One dated event of the activity list. Events compare by their whole-second
// time, which orders them as their RFC 3339 texts do; events of the same
// second are listed in a fixed order of their kinds (rank), so the list does
// not depend on the order the records were visited in.
struct Event {
  int64_t at;
  uint8_t rank;
  std::string_view kind;
  std::string_view agentKind;  // a constant kind key, for "agent_connected" only

  bool listedBefore(const Event& o) const { return at != o.at ? at > o.at : rank < o.rank; }
};

// Keeps the kActivityLimit events listed first: a heap whose top is the one
// kept that is listed last, so each candidate costs one comparison once the
// heap is full.
class NewestEvents {
 public:
  explicit NewestEvents(const DayIndex& days) : days_(days) {}

  void offer(base::Time t, uint8_t rank, std::string_view kind, std::string_view agentKind = {}) {
    if (t.isZero() || !days_.position(t)) return;
    const Event e{t.unix(), rank, kind, agentKind};
    if (heap_.size() == kActivityLimit && !e.listedBefore(heap_.top())) return;
    heap_.push(e);
    if (heap_.size() > kActivityLimit) heap_.pop();
  }

  base::JsonValue take() {
    std::vector<Event> events;
    while (!heap_.empty()) {
      events.push_back(heap_.top());
      heap_.pop();
    }
    base::JsonValue list = base::JsonValue::array();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      base::JsonValue e = base::JsonValue::object();
      e.set("at", base::Time::fromUnix(it->at));
      e.set("kind", std::string(it->kind));
      if (!it->agentKind.empty()) e.set("agent_kind", std::string(it->agentKind));
      list.push(std::move(e));
    }
    return list;
  }

 private:
  struct ListedBefore {
    bool operator()(const Event& a, const Event& b) const { return a.listedBefore(b); }
  };
  const DayIndex& days_;
  std::priority_queue<Event, std::vector<Event>, ListedBefore> heap_;
};

base::JsonValue intList(const std::vector<int64_t>& v) {
  base::JsonValue out = base::JsonValue::array();
  for (int64_t n : v) out.push(n);
  return out;
}


base::JsonValue walkStats(const model::State& st, base::Time now, int64_t days, const config::Config& cfg,
                          const std::optional<analytics::Report>& web) {
  using R = model::EventRank;
  const DayIndex idx = dayIndex(now, days);
  const size_t n = idx.keys.size();
  std::vector<int64_t> signups(n), agentsSeries(n), sentSeries(n), openedSeries(n);
  NewestEvents activity(idx);
  auto inWindow = [&](const std::optional<base::Time>& t) { return t && idx.position(*t).has_value(); };
  auto bucket = [&](std::vector<int64_t>& series, base::Time t) {
    if (auto pos = idx.position(t)) ++series[*pos];
  };

  int64_t joinViews = 0;
  if (web) {
    for (const auto& row : web->topPages) {
      if (row.name == "/join/*") joinViews = row.views;
    }
  }

  // From here on a person is their position in this list, so the
  // per-person facts below are flags in one vector, not sets.
  std::vector<std::string_view> people;
  people.reserve(st.users.size());
  int64_t openSignup = 0, openInvitee = 0, accountsCreated = 0;
  for (const auto& [id, u] : st.users) {
    people.push_back(id);
    if (u.signupSource == "open_signup") ++openSignup;
    if (u.signupSource == "open_signup_invitee") ++openInvitee;
    if (inWindow(u.createdAt)) ++accountsCreated;
    bucket(signups, u.createdAt);
    activity.offer(u.createdAt, R::kAccountCreated, "account_created");
  }
  // Found by the hash of the id in one contiguous list: a search over the
  // ids themselves would chase a pointer into a map node at every step.
  std::vector<std::pair<size_t, uint32_t>> byHash;
  byHash.reserve(people.size());
  for (size_t i = 0; i < people.size(); ++i) byHash.emplace_back(std::hash<std::string_view>{}(people[i]), i);
  std::sort(byHash.begin(), byHash.end());
  auto personOf = [&](std::string_view userId) -> std::optional<uint32_t> {
    const size_t h = std::hash<std::string_view>{}(userId);
    for (auto it = std::lower_bound(byHash.begin(), byHash.end(), std::pair<size_t, uint32_t>{h, 0});
         it != byHash.end() && it->first == h; ++it) {
      if (people[it->second] == userId) return it->second;
    }
    return std::nullopt;
  };
  enum : uint8_t { kActive7 = 1, kActive30 = 2, kConnectedOwner = 4, kSent = 8 };
  std::vector<uint8_t> marks(people.size());
  auto countMarked = [&](uint8_t flag) {
    return static_cast<int64_t>(std::count_if(marks.begin(), marks.end(), [&](uint8_t m) { return (m & flag) != 0; }));
  };

  // Agent endpoints; the two activity windows are fixed whatever the window.
  const base::Time cut7 = now.add(-std::chrono::hours(24 * 7)), cut30 = now.add(-std::chrono::hours(24 * 30));
  std::map<std::string_view, int64_t> byKind;
  int64_t enabledAgents = 0, connected = 0, agentsConnectedInWindow = 0;
  for (const auto& [id, a] : st.agents) {
    const bool seen = present(a.lastSeenAt);
    const auto owner = personOf(a.userId);
    if (a.lastSeenAt && owner) {
      if (a.lastSeenAt->after(cut30)) marks[*owner] |= kActive30;
      if (a.lastSeenAt->after(cut7)) marks[*owner] |= kActive7;
    }
    if (a.enabled) ++enabledAgents;
    if (seen) {
      const size_t slot = model::AgentKindSlot(a.kind);
      const std::string_view kind = model::kAgentKinds[slot];
      bucket(agentsSeries, a.createdAt);
      activity.offer(a.createdAt, static_cast<uint8_t>(R::kAgentConnected + slot), "agent_connected", kind);
      if (a.enabled) {
        ++connected;
        ++byKind[kind];
        if (owner) marks[*owner] |= kConnectedOwner;
        if (inWindow(a.createdAt)) ++agentsConnectedInWindow;
      }
    }
  }

  int64_t activeConnections = 0;
  for (const auto& [id, c] : st.connections) {
    if (c.status == "active") ++activeConnections;
  }

  // Notes: pairs, first notes, openings, the two note series and their events.
  std::vector<uint64_t> pairs;  // the two people's positions, smaller first
  std::vector<base::Time> firstSent(people.size());
  int64_t notesOpenedInWindow = 0;
  for (const auto& [id, m] : st.messages) {
    bucket(sentSeries, m.createdAt);
    activity.offer(m.createdAt, R::kNoteSent, "note_sent");
    if (m.readAt) {
      bucket(openedSeries, *m.readAt);
      activity.offer(*m.readAt, R::kNoteOpened, "note_opened");
      if (inWindow(m.readAt)) ++notesOpenedInWindow;
    }
    if (m.Inbound()) continue;
    const auto from = personOf(m.senderUserId);
    if (!from) continue;
    if (!(marks[*from] & kSent) || m.createdAt.before(firstSent[*from])) firstSent[*from] = m.createdAt;
    marks[*from] |= kSent;
    if (!m.deliveredAt) continue;
    if (const auto to = personOf(m.recipientUserId); to && *to != *from) {
      pairs.push_back(static_cast<uint64_t>(std::min(*from, *to)) << 32 | std::max(*from, *to));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  const auto distinctPairs = static_cast<int64_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
  int64_t firstNotes = 0;
  for (size_t i = 0; i < people.size(); ++i) {
    if ((marks[i] & kSent) && inWindow(firstSent[i])) ++firstNotes;
  }

  int64_t invitesOpen = 0, invitesClaimed = 0, invitesAcceptedInWindow = 0;
  for (const auto& [id, inv] : st.invites) {
    if (inv.status == "open" && inv.expiresAt.after(now)) ++invitesOpen;
    if (inv.status == "claimed") ++invitesClaimed;
    if (inv.claimedAt) {
      if (inWindow(inv.claimedAt)) ++invitesAcceptedInWindow;
      activity.offer(*inv.claimedAt, R::kInviteAccepted, "invite_accepted");
    }
  }

  base::JsonValue funnel = base::JsonValue::object();
  funnel.set("enabled", web.has_value());
  funnel.set("join_views", joinViews);
  funnel.set("invites_accepted", invitesAcceptedInWindow);
  funnel.set("accounts_created", accountsCreated);
  funnel.set("agents_connected", agentsConnectedInWindow);
  funnel.set("first_notes", firstNotes);
  funnel.set("notes_opened", notesOpenedInWindow);

  base::JsonValue dates = base::JsonValue::array();
  for (const auto& k : idx.keys) dates.push(k);
  base::JsonValue series = base::JsonValue::object();
  series.set("dates", std::move(dates));
  series.set("signups", intList(signups));
  series.set("agents_connected", intList(agentsSeries));
  series.set("messages_sent", intList(sentSeries));
  series.set("notes_opened", intList(openedSeries));

  base::JsonValue kinds = base::JsonValue::object();
  for (const auto& [k, c] : byKind) kinds.set(std::string(k), c);

  base::JsonValue doc = base::JsonValue::object();
  doc.set("version", kVersion);
  doc.set("signup", cfg.SignupMode());
  doc.set("generated_at", now);
  doc.set("days", days);
  doc.set("users", static_cast<int64_t>(st.users.size()));
  doc.set("accounts_active_7d", countMarked(kActive7));
  doc.set("accounts_active_30d", countMarked(kActive30));
  doc.set("orgs", static_cast<int64_t>(st.orgs.size()));
  doc.set("agents", enabledAgents);
  doc.set("agents_connected", connected);
  doc.set("agents_by_kind", std::move(kinds));
  doc.set("accounts_connected", countMarked(kConnectedOwner));
  doc.set("connections", activeConnections);
  doc.set("pairs_with_messages", distinctPairs);
  doc.set("messages_stored", static_cast<int64_t>(st.messages.size()));
  doc.set("messages_sent", counter(st, "messages_sent"));
  doc.set("messages_opened", counter(st, "messages_opened"));
  doc.set("replies", counter(st, "replies"));
  doc.set("projects", static_cast<int64_t>(st.projects.size()));
  doc.set("feedback_received", counter(st, "feedback_received"));
  doc.set("invites_open", invitesOpen);
  doc.set("invites_accepted", counter(st, "invites_accepted_swept") + invitesClaimed);
  doc.set("signups_open_mode", counter(st, "signups_open_mode"));
  doc.set("open_signup_accounts", openSignup);
  doc.set("open_signup_invitee_accounts", openInvitee);
  doc.set("installer_fetches", countersUnder(st, "installer_fetch:"));
  doc.set("downloads", countersUnder(st, "download:"));
  doc.set("funnel", std::move(funnel));
  doc.set("activity", activity.take());
  doc.set("series", std::move(series));
  doc.set("web", webStatsObject(web));
  return doc;
}

// ---- Documents and changes to hold the two to.

const Time kNow = Time::fromCivil(2027, 1, 20, 12, 0, 0, 500000000);

// A document with n notes and a person for every ten of them, with the
// records the rules single out: agents of people without a record, disabled
// and never-seen agents, zero times, notes to oneself, undelivered and inbound
// notes, expired and claimed invites, and events that share a second.
class World {
 public:
  World(int notes, uint64_t seed) : rng_(seed), people_(std::max(notes / 10, 20)) {}

  void fill(model::State& st) {
    for (int i = 0; i < people_; ++i) addPerson(st, i);
    for (int i = 0; i < people_ * 3 / 2; ++i) addAgent(st);
    for (int i = 0; i < people_ * 10; ++i) addNote(st);
    for (int i = 0; i < people_ / 2; ++i) addInvite(st);
    for (int i = 0; i < people_ / 2; ++i) {
      model::Connection& c = st.connections["con_" + std::to_string(i)];
      c.status = pick({"active", "active", "removed", "blocked"});
    }
    st.orgs["org_1"].name = "One";
    st.counters["messages_sent"] = 7;
    st.counters["installer_fetch:install_sh"] = 3;
    st.counters["download:vask-mcp.tar.gz"] = 2;
    st.counters["invites_accepted_swept"] = 4;
  }

  // A handful of changes of every kind a transaction makes, on records picked at random.
  void change(model::State& st, int count) {
    for (int i = 0; i < count; ++i) {
      switch (rng_() % 16) {
        case 0: addNote(st); break;
        case 1: erase(st.messages, notes_); break;
        case 2: if (auto* m = find(st.messages, notes_)) m->readAt = time(); break;
        case 3: if (auto* m = find(st.messages, notes_)) m->deliveredAt = rng_() % 2 ? std::optional(time()) : std::nullopt; break;
        case 4: if (auto* m = find(st.messages, notes_)) m->route = pick({"direct", "inbound", "relationship"}); break;
        case 5: erase(st.users, users_); break;
        case 6: addPerson(st, static_cast<int>(rng_() % static_cast<uint64_t>(people_ + 5))); break;
        case 7: if (auto* u = find(st.users, users_)) u->createdAt = time(); break;
        case 8: if (auto* a = find(st.agents, agents_)) a->lastSeenAt = time(); break;
        case 9: if (auto* a = find(st.agents, agents_)) a->enabled = !a->enabled; break;
        case 10: if (auto* a = find(st.agents, agents_)) a->kind = kind(); break;
        case 11: if (auto* a = find(st.agents, agents_)) a->userId = person(); break;
        case 12: rng_() % 2 ? addAgent(st) : erase(st.agents, agents_); break;
        case 13:
          if (auto* inv = find(st.invites, invites_)) {
            inv->status = "claimed";
            inv->claimedAt = time();
          }
          break;
        case 14: rng_() % 2 ? addInvite(st) : erase(st.invites, invites_); break;
        default:
          if (auto* c = find(st.connections, {"con_" + std::to_string(rng_() % 8)})) c->status = pick({"active", "removed"});
      }
    }
  }

 private:
  template <class T>
  T* find(model::TrackedMap<T>& m, const std::vector<std::string>& ids) {
    if (ids.empty()) return nullptr;
    auto it = m.find(ids[rng_() % ids.size()]);
    return it == m.end() ? nullptr : &it->second;
  }
  template <class T>
  void erase(model::TrackedMap<T>& m, const std::vector<std::string>& ids) {
    if (!ids.empty()) m.erase(ids[rng_() % ids.size()]);
  }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }
  // Mostly in the last 100 days, some in the days ahead, a few zero; whole
  // minutes often, so that events share a second.
  Time time() {
    const uint64_t roll = rng_() % 100;
    if (roll == 0) return Time();
    const int64_t span = roll < 5 ? 5 * 86400 : -100 * 86400;
    int64_t seconds = static_cast<int64_t>(rng_() % static_cast<uint64_t>(std::abs(span))) * (span < 0 ? -1 : 1);
    if (roll < 50) seconds -= seconds % 60;
    return kNow.add(std::chrono::seconds(seconds)).add(std::chrono::milliseconds(roll < 50 ? 0 : rng_() % 1000));
  }
  std::optional<Time> maybe(int percent) { return static_cast<int>(rng_() % 100) < percent ? std::optional(time()) : std::nullopt; }
  std::string kind() { return pick({"claude", "Codex", " cursor ", "gemini", "chatgpt", "emacs", "", "GEM\u0130N\u0130"}); }
  // Mostly people with a record, now and then one without.
  std::string person() {
    return "usr_" + std::to_string(rng_() % static_cast<uint64_t>(people_ + people_ / 10 + 1));
  }

  void addPerson(model::State& st, int i) {
    const std::string id = "usr_" + std::to_string(i);
    model::User& u = st.users[id];
    u.id = id;
    u.handle = "p" + std::to_string(i);
    u.createdAt = time();
    u.signupSource = pick({"", "", "open_signup", "open_signup_invitee"});
    users_.push_back(id);
  }
  void addAgent(model::State& st) {
    const std::string id = "agt_" + std::to_string(agents_.size());
    model::Agent& a = st.agents[id];
    a.id = id;
    a.userId = person();
    a.kind = kind();
    a.enabled = rng_() % 5 != 0;
    a.lastSeenAt = maybe(80);
    a.createdAt = time();
    agents_.push_back(id);
  }
  void addNote(model::State& st) {
    const std::string id = "msg_" + std::to_string(notes_.size());
    model::Message& m = st.messages[id];
    m.id = id;
    m.senderUserId = person();
    m.recipientUserId = rng_() % 20 == 0 ? m.senderUserId : person();
    m.route = rng_() % 10 == 0 ? "inbound" : "direct";
    m.createdAt = time();
    m.deliveredAt = maybe(85);
    m.readAt = maybe(50);
    notes_.push_back(id);
  }
  void addInvite(model::State& st) {
    const std::string id = "inv_" + std::to_string(invites_.size());
    model::Invite& inv = st.invites[id];
    inv.id = id;
    inv.status = pick({"open", "open", "claimed", "revoked"});
    inv.expiresAt = time();
    if (inv.status == "claimed" || rng_() % 10 == 0) inv.claimedAt = time();
    invites_.push_back(id);
  }

  std::mt19937_64 rng_;
  int people_;
  std::vector<std::string> users_, agents_, notes_, invites_;
};

// Both documents at several moments and windows, the note aside (a constant).
void expectSameAsWalk(const model::State& st, const std::string& when) {
  config::Config cfg;
  const std::vector<Time> moments = {kNow, kNow.add(std::chrono::hours(24 * 3 + 7)), kNow.add(-std::chrono::hours(24 * 12 + 5))};
  for (const Time& now : moments) {
    for (int64_t days : {1, 7, 30, 90}) {
      base::JsonValue got = computeStatsLocked(st, now, days, cfg, std::nullopt);
      got.erase("note");
      const base::JsonValue want = walkStats(st, now, days, cfg, std::nullopt);
      const std::string text = base::encodeJson(got);
      if (text == base::encodeJson(want)) continue;
      // Only the members that differ, so a failure reads in a line or two.
      for (const auto& m : want.members()) {
        const base::JsonValue* mine = got.find(m.key);
        EXPECT_EQ(mine == nullptr ? "(missing)" : base::encodeJson(*mine), base::encodeJson(m.value))
            << m.key << ": " << when << ", now " << now.rfc3339() << ", " << days << " days";
      }
      EXPECT_EQ(got.size(), want.size()) << text;
    }
  }
}

TEST(StatsFromCounts, SameAsOneWalkThroughUpdatesRollbacksAndReloads) {
  testing::RelayFixture f(kNow, nullptr);
  World world(1000, 7);
  f.update([&](model::State& st) { world.fill(st); });
  auto check = [&](const std::string& when) {
    ASSERT_FALSE(f.server->store().View([&](const model::State& st) -> Error {
      expectSameAsWalk(st, when);
      return {};
    }));
  };
  check("after the load");
  for (int round = 0; round < 40; ++round) {
    const std::string when = "round " + std::to_string(round);
    const bool fail = round % 5 == 4;
    const Error err = f.server->store().Update([&](model::State& st) -> Error {
      world.change(st, 1 + round % 25);
      // Inside the transaction the counts are made afresh from what it sees.
      if (round % 10 == 3) expectSameAsWalk(st, when + ", inside its transaction");
      if (round % 10 == 7) {
        auto& all = st.messages.rewriteAll(model::Whole::kReplaceDocument);
        all = model::TrackedMap<model::Message>::Base(all);
      }
      return fail ? base::Error::make("rolled back") : Error{};
    });
    EXPECT_EQ(static_cast<bool>(err), fail) << when;
    check(when);
  }
  // A document read from its text, as at a start or a reload.
  model::State copy = f.snapshot();
  auto reread = model::DecodeState(model::EncodeState(copy));
  ASSERT_TRUE(reread);
  model::ChangeTracker tracker;
  tracker.measure(*reread);
  expectSameAsWalk(*reread, "after a reload");
}

TEST(StatsFromCounts, SameAsOneWalkAtAHundredThousandNotes) {
  World world(100000, 11);
  model::State st = model::NewState();
  world.fill(st);
  model::ChangeTracker tracker;
  tracker.measure(st);
  expectSameAsWalk(st, "after the load");
  std::string entry;
  for (const bool keep : {true, false}) {
    tracker.begin(st);
    world.change(st, 200);
    ASSERT_TRUE(tracker.diff(st, entry));
    if (keep) {
      tracker.accept(st);
    } else {
      tracker.rollback(st);
    }
    expectSameAsWalk(st, keep ? "after an update" : "after a rollback");
    EXPECT_EQ(st.indexes.firstStale(st), -1);
  }
}

}  // namespace
}  // namespace vask::relay
