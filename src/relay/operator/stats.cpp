// The operator statistics: both routes, the document and its pieces.

#include "relay/operator/stats.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <queue>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

constexpr const char* kStatsNote =
    "agents_connected counts enabled endpoints that finished at least one session, agents_by_kind and "
    "accounts_connected split the same set, and funnel counts each step inside the window, its join_views from the "
    "analytics window (enabled false when counting is off); activity is the last twelve dated events in the window "
    "with nothing identifying; messages_sent, messages_opened, replies, signups_open_mode, installer_fetches, and "
    "downloads count events since 0.5.0; invites_accepted includes claimed invites the janitor has swept; "
    "accounts_active counts accounts whose agents were seen in the window; the daily series for signups, "
    "agents_connected, messages_sent, and notes_opened count what state still holds, so a deleted account or thread "
    "leaves its day; the rest are current totals.";

constexpr const char* kWebNote =
    "unique visitors are counted per day by a hashed key that rotates daily, so a repeat visitor counts once a day; "
    "bot views are excluded from page views and visitors.";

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

}  // namespace

int64_t statsDays(std::string_view raw) {
  const auto n = base::parseWholeNumber(base::trimSpace(raw));
  if (!n || *n < 1) return 30;
  return std::min<int64_t>(*n, 90);
}

DayIndex dayIndex(base::Time now, int64_t days) {
  DayIndex idx;
  idx.first = analytics::DayNumber(now) - (days - 1);
  idx.keys.reserve(static_cast<size_t>(days));
  for (int64_t d = 0; d < days; ++d) idx.keys.push_back(analytics::DayKey(base::Time::fromUnix((idx.first + d) * 86400)));
  return idx;
}

namespace {

// The five kinds named, then the one every other kind counts as.
constexpr std::array<std::string_view, 6> kKindKeys = {"codex", "claude", "cursor", "gemini", "chatgpt", "other"};
constexpr size_t kOtherKind = kKindKeys.size() - 1;

// The kind's position in kKindKeys. Plain ASCII, the kinds actually stored,
// is compared in place; anything else is lower-cased first, since a letter
// outside ASCII may lower-case into one of the keys.
size_t kindSlot(std::string_view kind) {
  const bool ascii = std::all_of(kind.begin(), kind.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string lowered = ascii ? std::string() : base::lowerTrimmed(kind);
  std::string_view k = ascii ? base::trimSpace(kind) : std::string_view(lowered);
  for (size_t i = 0; i < kOtherKind; ++i) {
    if (ascii ? base::equalFoldASCII(k, kKindKeys[i]) : k == kKindKeys[i]) return i;
  }
  return kOtherKind;
}

// Where each kind of event stands among the events of one second.
constexpr uint8_t kAccountCreatedRank = 0;
constexpr uint8_t kAgentConnectedRank = 1;  // one rank per kind key from here
constexpr uint8_t kNoteSentRank = kAgentConnectedRank + static_cast<uint8_t>(kKindKeys.size());
constexpr uint8_t kNoteOpenedRank = kNoteSentRank + 1;
constexpr uint8_t kInviteAcceptedRank = kNoteOpenedRank + 1;

}  // namespace

std::string agentKindKey(std::string_view kind) { return std::string(kKindKeys[kindSlot(kind)]); }

base::JsonValue webStatsObject(const std::optional<analytics::Report>& report) {
  base::JsonValue web = report ? base::toJsonValue(*report) : base::JsonValue::object();
  if (report) {
    // The report's own member order gives way to the map order of the document.
    base::JsonValue sorted = base::JsonValue::object();
    for (auto& m : web.members()) sorted.set(std::move(m.key), std::move(m.value));
    web = std::move(sorted);
    web.set("note", kWebNote);
  }
  web.set("enabled", report.has_value());
  return web;
}

base::JsonValue computeStatsLocked(const model::State& st, base::Time now, int64_t days, const config::Config& cfg,
                                   const std::optional<analytics::Report>& web) {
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
    activity.offer(u.createdAt, kAccountCreatedRank, "account_created");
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
      const size_t slot = kindSlot(a.kind);
      const std::string_view kind = kKindKeys[slot];
      bucket(agentsSeries, a.createdAt);
      activity.offer(a.createdAt, static_cast<uint8_t>(kAgentConnectedRank + slot), "agent_connected", kind);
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
    activity.offer(m.createdAt, kNoteSentRank, "note_sent");
    if (m.readAt) {
      bucket(openedSeries, *m.readAt);
      activity.offer(*m.readAt, kNoteOpenedRank, "note_opened");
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
      activity.offer(*inv.claimedAt, kInviteAcceptedRank, "invite_accepted");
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
  doc.set("note", kStatsNote);
  return doc;
}

std::optional<analytics::Report> Server::webWindow(base::Time, int64_t) {
  // No aggregator is built yet, so counting is off whatever the setting says.
  return std::nullopt;
}

base::JsonValue Server::computeStats(base::Time now, int64_t days) {
  // The web counts come from their own lock, before the state is read.
  const auto web = webWindow(now, days);
  base::JsonValue doc;
  (void)store_->View([&](const model::State& st) -> Error {
    doc = computeStatsLocked(st, now, days, cfg_, web);
    return {};
  });
  return doc;
}

void Server::writeStats(ResponseWriter& w, Request& r) {
  if (Error err = flushCounters()) logger_.warn("counter_flush_failed", {{"error", err.message()}});
  const base::Time now = nowUTC();
  writeJSON(w, 200, computeStats(now, statsDays(r.queryValue("days"))));
}

void Server::handleAdminStats(ResponseWriter& w, Request& r) { writeStats(w, r); }

void Server::handleMeStats(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  if (!cfg_.IsOperator(u.handle)) {
    writeError(w, base::notFound("route_not_found", "API route not found."));
    return;
  }
  writeStats(w, r);
}

}  // namespace vask::relay
