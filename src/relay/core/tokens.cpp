// The token index, the recent misses and the agents' presence that the guards keep in memory.

#include "relay/core/tokens.hpp"

namespace vask::relay {

namespace {

// Moves id's entry from its old hash to its new one.
void replaceHash(std::unordered_map<std::string, std::string>& m, std::string& held, const std::string& now,
                 const std::string& id) {
  if (held == now) return;
  if (!held.empty()) {
    auto it = m.find(held);
    if (it != m.end() && it->second == id) m.erase(it);
  }
  if (!now.empty()) m[now] = id;
  held = now;
}

}  // namespace

void TokenIndex::rebuild(const model::State& st) {
  std::unordered_map<std::string, std::string> sessions;
  sessions.reserve(st.sessions.size());
  for (const auto& [id, s] : st.sessions) {
    if (!s.tokenHash.empty()) sessions.emplace(s.tokenHash, id);
  }
  std::unique_lock lock(mu_);
  sessions_.swap(sessions);
  agents_.clear();
  codes_.clear();
  refreshes_.clear();
  agentHashes_.clear();
  byUser_.clear();
  agents_.reserve(st.agents.size());
  agentHashes_.reserve(st.agents.size());
  for (const auto& [id, a] : st.agents) noteAgentLocked(a);
}

void TokenIndex::noteSession(const std::string& hash, const std::string& id) {
  if (hash.empty()) return;
  std::unique_lock lock(mu_);
  sessions_[hash] = id;
}

void TokenIndex::noteAgent(const model::Agent& a) {
  std::unique_lock lock(mu_);
  noteAgentLocked(a);
}

void TokenIndex::noteAgentLocked(const model::Agent& a) {
  if (a.id.empty()) return;
  auto [it, added] = agentHashes_.try_emplace(a.id);
  AgentHashes& held = it->second;
  replaceHash(agents_, held.token, a.tokenHash, a.id);
  replaceHash(codes_, held.code, a.oauthCode ? a.oauthCode->hash : std::string(), a.id);
  replaceHash(refreshes_, held.refresh, a.refreshHash, a.id);
  if (added && !a.userId.empty()) byUser_[a.userId].push_back(a.id);
}

std::optional<std::string> TokenIndex::find(const HashMap& m, const std::string& hash) {
  auto it = m.find(hash);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

namespace {
void dropEntry(std::unordered_map<std::string, std::string>& map, const std::string& hash, const std::string& id) {
  auto it = map.find(hash);
  if (it != map.end() && it->second == id) map.erase(it);
}
}  // namespace

void TokenIndex::dropSession(const std::string& hash, const std::string& id) {
  std::unique_lock lock(mu_);
  dropEntry(sessions_, hash, id);
}

void TokenIndex::dropAgent(const std::string& hash, const std::string& id) {
  std::unique_lock lock(mu_);
  dropEntry(agents_, hash, id);
  auto it = agentHashes_.find(id);
  if (it == agentHashes_.end()) return;
  dropEntry(agents_, it->second.token, id);
  dropEntry(codes_, it->second.code, id);
  dropEntry(refreshes_, it->second.refresh, id);
  agentHashes_.erase(it);
}

std::optional<std::string> TokenIndex::session(const std::string& hash) const {
  std::shared_lock lock(mu_);
  return find(sessions_, hash);
}

std::optional<std::string> TokenIndex::agent(const std::string& hash) const {
  std::shared_lock lock(mu_);
  return find(agents_, hash);
}

std::optional<std::string> TokenIndex::agentByCode(const std::string& hash) const {
  std::shared_lock lock(mu_);
  return find(codes_, hash);
}

std::optional<std::string> TokenIndex::agentByRefresh(const std::string& hash) const {
  std::shared_lock lock(mu_);
  return find(refreshes_, hash);
}

std::vector<std::string> TokenIndex::agentsOf(const std::string& userId) const {
  std::shared_lock lock(mu_);
  auto it = byUser_.find(userId);
  if (it == byUser_.end()) return {};
  return it->second;
}

size_t TokenIndex::agentEntriesForTesting() const {
  std::shared_lock lock(mu_);
  return agents_.size() + codes_.size() + refreshes_.size();
}

bool missCache::recent(const std::string& hash, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(hash);
  return it != seen_.end() && now.sub(it->second) < std::chrono::seconds(30);
}

void missCache::add(const std::string& hash, base::Time now) {
  std::lock_guard lock(mu_);
  if (seen_.size() >= 4096) seen_.clear();
  seen_[hash] = now;
}

void presenceMap::store(const std::string& agentId, base::Time at) {
  std::unique_lock lock(mu_);
  at_[agentId] = at;
}

std::optional<base::Time> presenceMap::load(const std::string& agentId) const {
  std::shared_lock lock(mu_);
  auto it = at_.find(agentId);
  if (it == at_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vask::relay
