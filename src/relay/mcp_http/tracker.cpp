/*
 * Makes session ids that carry the tool catalogue's fingerprint and judges the ids that come back.
 * The prefix settles most cases without a lock; only an id with an older fingerprint gets an entry
 * in the map guarded by mu_. That entry remembers whether the client was told of the change and
 * whether it has listed the tools since.
 */
#include "cryptox/cipher.hpp"
#include "mcp/catalog.hpp"
#include "relay/mcp_http/mcp_http.hpp"

namespace vask::relay {

namespace {
constexpr std::string_view kSessionPrefix = "vask1-";

const std::string& currentPrefix() {
  static const std::string prefix = std::string(kSessionPrefix) + mcp::CatalogFingerprint() + "-";
  return prefix;
}
}  // namespace

std::string newMCPSessionID() {
  auto bytes = cryptox::randomBytes(12);
  // A failing random source still gives an id of the right form.
  const std::string tail = bytes ? cryptox::hexEncode(*bytes) : std::string(24, '0');
  return currentPrefix() + tail;
}

bool acceptsEventStream(const base::http::Request& r) {
  return r.headers.get("Accept").find("text/event-stream") != std::string::npos;
}

catalogTracker::Verdict catalogTracker::check(std::string_view sessionId, std::string_view method, base::Time now) {
  const bool listing = method == "tools/list";
  // An id of another form, or none, is stale unless the call lists the tools. It is never
  // notified, as no entry could remember the delivery.
  if (sessionId.substr(0, kSessionPrefix.size()) != kSessionPrefix) return {!listing, false};
  if (sessionId.substr(0, currentPrefix().size()) == currentPrefix()) return {};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(sessionId));
  if (it == sessions_.end()) {
    // Pruning comes before the insertion, because it may clear the whole map and would take the
    // new entry with it.
    if (sessions_.size() >= kMaxSessions) pruneLocked(now);
    it = sessions_.emplace(std::string(sessionId), catalogSession{}).first;
  }
  catalogSession& s = it->second;
  s.seen = now;
  if (listing) {
    // From here on the session counts as current, although its id keeps the old fingerprint.
    s.refreshed = true;
    return {};
  }
  if (s.refreshed) return {};
  // Being notified ends only the event; the session stays stale until it lists the tools.
  return {true, !s.notified && method.substr(0, 6) == "tools/"};
}

void catalogTracker::notified(std::string_view sessionId) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(std::string(sessionId)); it != sessions_.end()) it->second.notified = true;
}

// The caller holds mu_. Clearing forgets live sessions too: one that had listed the tools is stale
// again, and one already notified may get the event twice.
void catalogTracker::pruneLocked(base::Time now) {
  const base::Time cutoff = now.add(-std::chrono::hours(24));
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.seen.before(cutoff); });
  // Bounded work per request: when nothing was idle, start over.
  if (sessions_.size() >= kMaxSessions) sessions_.clear();
}

size_t catalogTracker::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void catalogTracker::fillForTesting(size_t n, base::Time seen) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < n; ++i) sessions_["vask1-000000000000-" + std::to_string(i)] = catalogSession{false, false, seen};
}

}  // namespace vask::relay
