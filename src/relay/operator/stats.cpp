// The operator statistics: both routes, the document and its pieces.

#include "relay/operator/stats.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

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
// time, which orders them as their RFC 3339 texts do.
struct Event {
  int64_t at;
  const char* kind;
  std::string agentKind;
};

// Keeps the newest kActivityLimit events seen: a min-heap whose top is the
// oldest kept, so each candidate costs one comparison once the heap is full.
class NewestEvents {
 public:
  explicit NewestEvents(const DayIndex& days) : days_(days) {}

  void offer(base::Time t, const char* kind, std::string_view agentKind = {}) {
    if (t.isZero() || !days_.position(t)) return;
    const int64_t at = t.unix();
    if (heap_.size() == kActivityLimit && at <= heap_.top().at) return;
    heap_.push(Event{at, kind, std::string(agentKind)});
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
      e.set("kind", it->kind);
      if (!it->agentKind.empty()) e.set("agent_kind", it->agentKind);
      list.push(std::move(e));
    }
    return list;
  }

 private:
  struct Newer {
    bool operator()(const Event& a, const Event& b) const { return a.at > b.at; }
  };
  const DayIndex& days_;
  std::priority_queue<Event, std::vector<Event>, Newer> heap_;
};

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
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

std::string agentKindKey(std::string_view kind) {
  std::string k = base::lowerTrimmed(kind);
  for (const char* known : {"codex", "claude", "cursor", "gemini", "chatgpt"}) {
    if (k == known) return k;
  }
  return "other";
}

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

  // People.
  int64_t openSignup = 0, openInvitee = 0, accountsCreated = 0;
  for (const auto& [id, u] : st.users) {
    if (u.signupSource == "open_signup") ++openSignup;
    if (u.signupSource == "open_signup_invitee") ++openInvitee;
    if (inWindow(u.createdAt)) ++accountsCreated;
    bucket(signups, u.createdAt);
    activity.offer(u.createdAt, "account_created");
  }

  // Agent endpoints; the two activity windows are fixed whatever the window.
  const base::Time cut7 = now.add(-std::chrono::hours(24 * 7)), cut30 = now.add(-std::chrono::hours(24 * 30));
  std::unordered_set<std::string_view> active7, active30, connectedOwners;
  std::map<std::string, int64_t> byKind;
  int64_t enabledAgents = 0, connected = 0, agentsConnectedInWindow = 0;
  for (const auto& [id, a] : st.agents) {
    const bool seen = present(a.lastSeenAt);
    if (a.lastSeenAt && st.users.contains(a.userId)) {
      if (a.lastSeenAt->after(cut30)) active30.insert(a.userId);
      if (a.lastSeenAt->after(cut7)) active7.insert(a.userId);
    }
    if (a.enabled) ++enabledAgents;
    if (seen) {
      const std::string kind = agentKindKey(a.kind);
      bucket(agentsSeries, a.createdAt);
      activity.offer(a.createdAt, "agent_connected", kind);
      if (a.enabled) {
        ++connected;
        ++byKind[kind];
        if (st.users.contains(a.userId)) connectedOwners.insert(a.userId);
        if (inWindow(a.createdAt)) ++agentsConnectedInWindow;
      }
    }
  }

  int64_t activeConnections = 0;
  for (const auto& [id, c] : st.connections) {
    if (c.status == "active") ++activeConnections;
  }

  // Notes: pairs, first notes, openings, the two note series and their events.
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> pairs;
  std::unordered_map<std::string_view, base::Time> firstSent;
  int64_t notesOpenedInWindow = 0;
  for (const auto& [id, m] : st.messages) {
    bucket(sentSeries, m.createdAt);
    activity.offer(m.createdAt, "note_sent");
    if (m.readAt) {
      bucket(openedSeries, *m.readAt);
      activity.offer(*m.readAt, "note_opened");
      if (inWindow(m.readAt)) ++notesOpenedInWindow;
    }
    if (m.Inbound()) continue;
    if (!m.senderUserId.empty()) {
      auto [it, added] = firstSent.try_emplace(m.senderUserId, m.createdAt);
      if (!added && m.createdAt.before(it->second)) it->second = m.createdAt;
    }
    if (m.deliveredAt && !m.senderUserId.empty() && !m.recipientUserId.empty() &&
        m.senderUserId != m.recipientUserId) {
      std::string_view a = m.senderUserId, b = m.recipientUserId;
      if (b < a) std::swap(a, b);
      pairs.emplace(a, b);
    }
  }
  int64_t firstNotes = 0;
  for (const auto& [userId, at] : firstSent) {
    if (inWindow(at) && st.users.contains(std::string(userId))) ++firstNotes;
  }

  int64_t invitesOpen = 0, invitesClaimed = 0, invitesAcceptedInWindow = 0;
  for (const auto& [id, inv] : st.invites) {
    if (inv.status == "open" && inv.expiresAt.after(now)) ++invitesOpen;
    if (inv.status == "claimed") ++invitesClaimed;
    if (inv.claimedAt) {
      if (inWindow(inv.claimedAt)) ++invitesAcceptedInWindow;
      activity.offer(*inv.claimedAt, "invite_accepted");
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
  for (const auto& [k, c] : byKind) kinds.set(k, c);

  base::JsonValue doc = base::JsonValue::object();
  doc.set("version", kVersion);
  doc.set("signup", cfg.SignupMode());
  doc.set("generated_at", now);
  doc.set("days", days);
  doc.set("users", static_cast<int64_t>(st.users.size()));
  doc.set("accounts_active_7d", static_cast<int64_t>(active7.size()));
  doc.set("accounts_active_30d", static_cast<int64_t>(active30.size()));
  doc.set("orgs", static_cast<int64_t>(st.orgs.size()));
  doc.set("agents", enabledAgents);
  doc.set("agents_connected", connected);
  doc.set("agents_by_kind", std::move(kinds));
  doc.set("accounts_connected", static_cast<int64_t>(connectedOwners.size()));
  doc.set("connections", activeConnections);
  doc.set("pairs_with_messages", static_cast<int64_t>(pairs.size()));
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
