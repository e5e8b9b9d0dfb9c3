#pragma once
// What the guards need in memory: an index from token hash to the record that
// holds it, the recent misses, and when each agent was last seen.

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::relay {

// Token hash -> record id for sessions and agents, OAuth code and refresh
// hash -> agent id, and person -> their agent ids. Rebuilt whenever the store
// replaces the document (load, reload, rollback); writers note the agents and
// sessions they store. An entry may outlive its record or its token: readers
// always check the record it names, so a stale entry can only miss, never
// admit. Noting an agent again replaces its earlier hashes, so an endpoint
// whose tokens turn over many times holds one entry of each kind.
class TokenIndex {
 public:
  void rebuild(const model::State& st);
  void noteSession(const std::string& hash, const std::string& id);
  void noteAgent(const model::Agent& a);
  // Forgets a token whose record was removed; an entry now naming another record stays.
  void dropSession(const std::string& hash, const std::string& id);
  // Forgets everything noted for a removed agent (its token, code and refresh hashes).
  void dropAgent(const std::string& hash, const std::string& id);
  std::optional<std::string> session(const std::string& hash) const;
  std::optional<std::string> agent(const std::string& hash) const;
  std::optional<std::string> agentByCode(const std::string& hash) const;
  std::optional<std::string> agentByRefresh(const std::string& hash) const;
  // Every agent id ever noted for the person, deleted ones included.
  std::vector<std::string> agentsOf(const std::string& userId) const;
  size_t agentEntriesForTesting() const;

 private:
  using HashMap = std::unordered_map<std::string, std::string>;
  struct AgentHashes {
    std::string token, code, refresh;
  };
  void noteAgentLocked(const model::Agent& a);
  static std::optional<std::string> find(const HashMap& m, const std::string& hash);

  mutable std::shared_mutex mu_;
  HashMap sessions_;
  HashMap agents_, codes_, refreshes_;
  std::unordered_map<std::string, AgentHashes> agentHashes_;
  std::unordered_map<std::string, std::vector<std::string>> byUser_;
};

// Token hashes whose lookup failed recently, so a token that keeps failing
// does not force a reload of a shared store every time.
class missCache {
 public:
  bool recent(const std::string& hash, base::Time now);
  void add(const std::string& hash, base::Time now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, base::Time> seen_;
};

// Agent id -> time of its latest request in this process.
class presenceMap {
 public:
  void store(const std::string& agentId, base::Time at);
  std::optional<base::Time> load(const std::string& agentId) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, base::Time> at_;
};

}  // namespace vask::relay
