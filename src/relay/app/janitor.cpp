// The background loops: the hourly janitor (note retention and the removal of
// records that have run out, all in one write transaction so no handler sees a
// half-swept document) and the flush of the usage counters once a minute.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "relay/accounts/accounts.hpp"
#include "relay/projects/reply_keys.hpp"
#include "relay/browser/browser.hpp"
#include "relay/notes/notes.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

constexpr auto kJanitorPeriod = std::chrono::hours(1);
// Invites stay this long after their claim or expiry.
constexpr auto kInviteKeep = std::chrono::seconds(604800);

// Read through a const walk and removed by key, so the transaction marks only
// the records that go (the document's change tracking and indexes then pay
// for those alone).
template <class M, class Pred>
int64_t eraseIf(M& map, Pred pred) {
  std::vector<std::string> gone;
  for (const auto& [key, rec] : std::as_const(map)) {
    if (pred(rec)) gone.push_back(key);
  }
  for (const auto& key : gone) map.erase(key);
  return static_cast<int64_t>(gone.size());
}

int64_t countOf(const std::optional<std::map<std::string, int64_t>>& counts, const std::string& key) {
  if (!counts) return 0;
  auto it = counts->find(key);
  return it == counts->end() ? 0 : it->second;
}

}  // namespace

void Server::janitorLoop(const std::stop_token& stop) {
  // The first pass comes an hour after start, not at start.
  while (!stopRequestedWithin(stop, kJanitorPeriod)) runJanitor(nowUTC());
}

std::optional<Server::SweepCounts> Server::sweepStateLocked(model::State& st, base::Time now) {
  SweepCounts counts;
  counts["sessions"] = eraseIf(st.sessions, [&](const model::Session& s) { return !s.expiresAt.after(now); });
  counts["auth_attempts"] = eraseIf(
      st.authAttempts, [&](const model::AuthAttempt& a) { return a.consumedAt.has_value() || !a.expiresAt.after(now); });
  const base::Time inviteCutoff = now.add(-std::chrono::duration_cast<base::Duration>(kInviteKeep));
  counts["invites"] = eraseIf(st.invites, [&](const model::Invite& inv) {
    const bool claimed = inv.status == "claimed";
    const base::Time ref = claimed && inv.claimedAt ? *inv.claimedAt : inv.expiresAt;
    if (ref.after(inviteCutoff)) return false;
    // Accepted invites stay countable after they are gone.
    if (claimed) bumpLocked(st, "invites_accepted_swept");
    return true;
  });
  auto agentGone = [&](const std::string& id) {
    auto it = std::as_const(st.agents).find(id);
    return it == st.agents.end() || it->second.Gone();
  };
  counts["messages"] = eraseIf(st.messages, [&](const model::Message& m) {
    const bool senderGone = m.deletedBySender || agentGone(m.senderAgentId);
    const bool recipientGone = m.deletedByRecipient || agentGone(m.recipientAgentId);
    return senderGone && recipientGone;
  });
  // Notes went first, so a deleted agent whose last notes just left goes too.
  std::set<std::string, std::less<>> named;
  for (const auto& [id, m] : std::as_const(st.messages)) {
    named.insert(m.senderAgentId);
    named.insert(m.recipientAgentId);
  }
  std::vector<std::string> unnamed;
  for (const auto& [id, a] : std::as_const(st.agents)) {
    if (a.deletedAt && named.count(id) == 0) unnamed.push_back(id);
  }
  for (const auto& id : unnamed) st.agents.erase(id);
  counts["agents"] = static_cast<int64_t>(unnamed.size());
  counts["reply_keys"] = sweepReportersLocked(st, now);
  counts["browser_links"] = sweepBrowserLinksLocked(st, now);
  for (const auto& [k, n] : counts) {
    if (n > 0) return counts;
  }
  return std::nullopt;
}

int64_t Server::runJanitor(base::Time now) {
  std::optional<std::map<std::string, int64_t>> retention;
  std::optional<SweepCounts> swept;
  int64_t idleRemoved = 0;
  // A failed pass changes nothing and is not reported; the next one repeats it.
  (void)store_->Update([&](model::State& st) -> Error {
    retention = notes_->sweepRetentionLocked(st, now);
    swept = sweepStateLocked(st, now);
    idleRemoved = 0;
    if (cfg_.janitorIdleDays > 0) {
      const base::Time cutoff = now.add(-std::chrono::duration_cast<base::Duration>(
          std::chrono::hours(24) * cfg_.janitorIdleDays));
      std::set<std::string> idle;
      for (const auto& [id, u] : st.users) {
        if (u.FromOpenSignup() && !u.createdAt.after(cutoff)) idle.insert(id);
      }
      // One pass over each map for all candidates, then one cascade for all idle ones.
      for (const auto& id : activeAmongLocked(st, idle, now, cutoff)) idle.erase(id);
      accounts_->deleteUsersLocked(st, idle);
      idleRemoved = static_cast<int64_t>(idle.size());
    }
    return {};
  });
  if (retention) {
    logger_.info("janitor_retention", {{"payloads_purged", countOf(retention, "payloads_purged")},
                                       {"unread_expired", countOf(retention, "unread_expired")},
                                       {"tombstones_deleted", countOf(retention, "tombstones_deleted")},
                                       {"read_days", cfg_.noteRetentionReadDays},
                                       {"unread_days", cfg_.noteRetentionUnreadDays},
                                       {"tombstone_days", cfg_.noteTombstoneDays}});
  }
  if (swept) {
    auto line = logger_.line("INFO", "janitor_swept_records");
    for (const char* kind : {"sessions", "auth_attempts", "invites", "agents", "messages", "reply_keys"}) {
      line.num(kind, countOf(swept, kind));
    }
    // Named only when some went, so the line stays as it was on relays without linked browsers.
    if (const int64_t links = countOf(swept, "browser_links"); links > 0) line.num("browser_links", links);
  }
  if (idleRemoved > 0) logger_.info("janitor_removed_idle_accounts", {{"count", idleRemoved}});
  return idleRemoved;
}

Error Server::flushCounters() { return relay::flushCounters(counters_, *store_); }

void Server::counterFlushLoop(const std::stop_token& stop) {
  // The last flush at shutdown belongs to Run, after serving has stopped.
  while (!stopRequestedWithin(stop, std::chrono::seconds(60))) {
    if (Error err = flushCounters()) logger_.warn("counter_flush_failed", {{"error", err.message()}});
  }
}

}  // namespace vask::relay
