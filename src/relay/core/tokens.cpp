// The token index, the recent misses and the agents' presence that the guards keep in memory.

#include "relay/core/tokens.hpp"

namespace vask::relay {

void TokenIndex::rebuild(const model::State& st) {
  std::unordered_map<std::string, std::string> sessions, agents;
  sessions.reserve(st.sessions.size());
  agents.reserve(st.agents.size());
  for (const auto& [id, s] : st.sessions) {
    if (!s.tokenHash.empty()) sessions.emplace(s.tokenHash, id);
  }
  for (const auto& [id, a] : st.agents) {
    if (!a.tokenHash.empty()) agents.emplace(a.tokenHash, id);
  }
  std::unique_lock lock(mu_);
  sessions_.swap(sessions);
  agents_.swap(agents);
}

void TokenIndex::noteSession(const std::string& hash, const std::string& id) {
  if (hash.empty()) return;
  std::unique_lock lock(mu_);
  sessions_[hash] = id;
}

void TokenIndex::noteAgent(const std::string& hash, const std::string& id) {
  if (hash.empty()) return;
  std::unique_lock lock(mu_);
  agents_[hash] = id;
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
}

std::optional<std::string> TokenIndex::session(const std::string& hash) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(hash);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TokenIndex::agent(const std::string& hash) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(hash);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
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
