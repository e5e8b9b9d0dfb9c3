// The operator statistics: both routes, the document and its pieces.

#include "relay/operator/stats.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/core/version.hpp"
#include "relay/operator/operator.hpp"
#include "relay/site/web_hits.hpp"

namespace vask::relay {
namespace {

// Sent as "note" with the statistics, so it has to be kept in step with computeStatsLocked. The
// "last twelve" in it, for instance, describes kActivityLimit.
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

// A name without an entry reads as 0. The lookup uses find because the state is const and must not
// gain an entry.
int64_t counter(const model::State& st, const std::string& name) {
  auto it = st.counters.find(name);
  return it == st.counters.end() ? 0 : it->second;
}

// Every counter named prefix + name, under name.
base::JsonValue countersUnder(const model::State& st, const std::string& prefix) {
  base::JsonValue out = base::JsonValue::object();
  // Relies on the counters being ordered by name: names with the same prefix lie together, so the
  // walk starts at the first and stops at the first that differs. With the prefix "download:", a
  // counter "download:x" comes out as "x".
  for (auto it = st.counters.lower_bound(prefix); it != st.counters.end() && it->first.starts_with(prefix); ++it) {
    out.set(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

// One count a day of the window, oldest first.
base::JsonValue dailyCounts(const model::DayCounts& counts, const DayIndex& idx) {
  // One zeroed slot per day, so a day without events still yields 0 and the array stays as long as
  // idx.keys.
  std::vector<int64_t> n(idx.keys.size());
  counts.fill(idx.first, n);
  base::JsonValue out = base::JsonValue::array();
  for (int64_t v : n) out.push(v);
  return out;
}

// One entry of the activity list: its second, its kind and, for an agent, the agent's kind.
base::JsonValue activityEntry(int64_t at, uint8_t rank) {
  using R = model::EventRank;
  base::JsonValue e = base::JsonValue::object();
  e.set("at", base::Time::fromUnix(at));
  // The tests depend on the order of the ranks. Account creation is ruled out first, so any other
  // rank below kNoteSent is taken as an agent connection.
  if (rank == R::kAccountCreated) {
    e.set("kind", "account_created");
  } else if (rank < R::kNoteSent) {
    e.set("kind", "agent_connected");
    // Agent ranks carry the kind as an offset: kAgentConnected + 2 names kAgentKinds[2]. The ranks
    // and the table must therefore keep the same order.
    e.set("agent_kind", model::kAgentKinds[rank - R::kAgentConnected]);
  } else if (rank == R::kNoteSent) {
    e.set("kind", "note_sent");
  } else if (rank == R::kNoteOpened) {
    e.set("kind", "note_opened");
  } else {
    // Whatever rank is left ends up here, so a new kind of event needs its own branch above.
    e.set("kind", "invite_accepted");
  }
  return e;
}

}  // namespace

// The result is between 1 and 90 for any input: " 7 " gives 7, "365" gives 90, and "0" or text
// that is no number gives 30. dayIndex counts on a positive value.
int64_t statsDays(std::string_view raw) {
  const auto n = base::parseWholeNumber(base::trimSpace(raw));
  if (!n || *n < 1) return 30;
  return std::min<int64_t>(*n, 90);
}

// The window includes today, hence days - 1. With 7 days and today as day 20000, first is 19994
// and the keys run from 19994 to 20000.
DayIndex dayIndex(base::Time now, int64_t days) {
  DayIndex idx;
  idx.first = analytics::DayNumber(now) - (days - 1);
  idx.keys.reserve(static_cast<size_t>(days));
  for (int64_t d = 0; d < days; ++d) idx.keys.push_back(analytics::DayKey(base::Time::fromUnix((idx.first + d) * 86400)));
  return idx;
}

// Goes through the slot, so the key is spelled as in kAgentKinds, which also supplies the keys of
// agents_by_kind.
std::string agentKindKey(std::string_view kind) { return std::string(model::kAgentKinds[model::AgentKindSlot(kind)]); }

base::JsonValue webStatsObject(const std::optional<analytics::Report>& report) {
  base::JsonValue web = report ? base::toJsonValue(*report) : base::JsonValue::object();
  if (report) {
    // The report's own member order gives way to the map order of the document.
    base::JsonValue sorted = base::JsonValue::object();
    for (auto& m : web.members()) sorted.set(std::move(m.key), std::move(m.value));
    web = std::move(sorted);
    web.set("note", kWebNote);
  }
  // Set in both cases; without a report the object holds only enabled = false.
  web.set("enabled", report.has_value());
  return web;
}

// Builds the document from state the caller already holds for reading. The web report comes in
// ready made, so nothing here takes another lock.
base::JsonValue computeStatsLocked(const model::State& st, base::Time now, int64_t days, const config::Config& cfg,
                                   const std::optional<analytics::Report>& web) {
  // tally may refer to spare, so spare has to live as long as tally is used.
  model::StatsTally spare;
  const model::StatsTally& tally = statsTallyLocked(st, spare);
  const model::StatsTally::Totals& totals = tally.totals();
  const DayIndex idx = dayIndex(now, days);
  // Both ends belong to the window: with 7 keys, last is first + 6.
  const int64_t first = idx.first, last = idx.first + static_cast<int64_t>(idx.keys.size()) - 1;

  // Taken before the top pages were cut, so a busy site still counts its joins.
  const int64_t joinViews = web ? web->joinViews : 0;

  base::JsonValue funnel = base::JsonValue::object();
  // Tells a join_views of 0 because counting is off from a real 0.
  funnel.set("enabled", web.has_value());
  funnel.set("join_views", joinViews);
  funnel.set("invites_accepted", tally.invitesClaimed().sum(first, last));
  funnel.set("accounts_created", tally.signups().sum(first, last));
  funnel.set("agents_connected", tally.agentsConnected().sum(first, last));
  funnel.set("first_notes", tally.firstNotes().sum(first, last));
  funnel.set("notes_opened", tally.notesOpened().sum(first, last));

  // The dates and the daily arrays run in parallel: position i means the same day in each.
  base::JsonValue dates = base::JsonValue::array();
  for (const auto& k : idx.keys) dates.push(k);
  base::JsonValue series = base::JsonValue::object();
  series.set("dates", std::move(dates));
  series.set("signups", dailyCounts(tally.signups(), idx));
  // Drawn from agentsSeen, while the funnel's agents_connected sums agentsConnected, so these days
  // need not add up to the funnel's figure.
  series.set("agents_connected", dailyCounts(tally.agentsSeen(), idx));
  series.set("messages_sent", dailyCounts(tally.notesSent(), idx));
  series.set("notes_opened", dailyCounts(tally.notesOpened(), idx));

  base::JsonValue kinds = base::JsonValue::object();
  for (size_t i = 0; i < model::kAgentKinds.size(); ++i) {
    // Kinds with no connected agent are left out. The index i must mean the same kind in
    // connectedByKind and kAgentKinds.
    if (totals.connectedByKind[i] != 0) kinds.set(std::string(model::kAgentKinds[i]), totals.connectedByKind[i]);
  }

  base::JsonValue activity = base::JsonValue::array();
  size_t listed = 0;
  tally.newestEvents(first, last, [&](int64_t at, uint8_t rank) {
    activity.push(activityEntry(at, rank));
    // The return value says whether to go on. The entry is pushed first, so with a limit of 12 the
    // twelfth is still listed and then ends the walk.
    return ++listed < kActivityLimit;
  });

  // The two activity windows are fixed whatever the window.
  const base::Time cut7 = now.add(-std::chrono::hours(24 * 7)), cut30 = now.add(-std::chrono::hours(24 * 30));
  base::JsonValue doc = base::JsonValue::object();
  doc.set("version", kVersion);
  doc.set("signup", cfg.SignupMode());
  doc.set("generated_at", now);
  doc.set("days", days);
  doc.set("users", static_cast<int64_t>(st.users.size()));
  // Counts accounts last seen after the cut, so neither active figure changes with the days
  // parameter.
  doc.set("accounts_active_7d", tally.lastSeen().after(cut7));
  doc.set("accounts_active_30d", tally.lastSeen().after(cut30));
  doc.set("orgs", static_cast<int64_t>(st.orgs.size()));
  doc.set("agents", totals.enabledAgents);
  doc.set("agents_connected", totals.connectedAgents);
  doc.set("agents_by_kind", std::move(kinds));
  doc.set("accounts_connected", totals.accountsConnected);
  doc.set("connections", totals.activeConnections);
  doc.set("pairs_with_messages", totals.pairsWithNotes);
  doc.set("messages_stored", static_cast<int64_t>(st.messages.size()));
  // Counters are running totals, not limited to the window, and go on counting when stored
  // messages are deleted.
  doc.set("messages_sent", counter(st, "messages_sent"));
  doc.set("messages_opened", counter(st, "messages_opened"));
  doc.set("replies", counter(st, "replies"));
  doc.set("projects", static_cast<int64_t>(st.projects.size()));
  doc.set("feedback_received", counter(st, "feedback_received"));
  doc.set("invites_open", tally.openInvites().after(now));
  // Claimed invites still in the state plus those already swept: 40 swept and 3 held give 43.
  // Either part alone would make the total fall or fall short after a sweep.
  doc.set("invites_accepted", counter(st, "invites_accepted_swept") + totals.claimedInvites);
  doc.set("signups_open_mode", counter(st, "signups_open_mode"));
  doc.set("open_signup_accounts", totals.openSignupAccounts);
  doc.set("open_signup_invitee_accounts", totals.openSignupInviteeAccounts);
  doc.set("installer_fetches", countersUnder(st, "installer_fetch:"));
  doc.set("downloads", countersUnder(st, "download:"));
  doc.set("funnel", std::move(funnel));
  doc.set("activity", std::move(activity));
  doc.set("series", std::move(series));
  doc.set("web", webStatsObject(web));
  doc.set("note", kStatsNote);
  return doc;
}

// The same now and days go to the web report and to the state figures, so both describe the same
// window.
base::JsonValue Operator::computeStats(base::Time now, int64_t days) {
  // The web counts come from their own lock, before the state is read.
  const auto web = webHits_.webWindow(now, days);
  // A read that a failed sync undid runs again, so the figures never count an undone change.
  return ctx_.store.View([&](const model::State& st) { return computeStatsLocked(st, now, days, ctx_.cfg, web); });
}

void Operator::writeStats(ResponseWriter& w, Request& r) {
  // Counts still held in memory must reach the store first, or the figures below would lag behind.
  // A failed flush is only logged, and the answer is then built from what the store has.
  if (Error err = flushCounters(ctx_.counters, ctx_.store)) ctx_.logger.warn("counter_flush_failed", {{"error", err.message()}});
  const base::Time now = nowUTC();
  writeJSON(w, 200, computeStats(now, statsDays(r.queryValue("days"))));
}

void Operator::handleAdminStats(ResponseWriter& w, Request& r) { writeStats(w, r); }

void Operator::handleMeStats(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  // Anyone else gets a 404 worded as if the route did not exist, instead of a refusal that would
  // confirm it.
  if (!ctx_.cfg.IsOperator(u.handle)) {
    writeError(w, base::notFound("route_not_found", "API route not found."));
    return;
  }
  writeStats(w, r);
}

}  // namespace vask::relay
