#pragma once
// What the guards need in memory: an index from token hash to the record that
// holds it, the recent misses, and when each agent was last seen.

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::relay {

// Token hash -> record id for sessions and agents. Rebuilt whenever the store
// replaces the document (load, reload, rollback); writers add the tokens they
// store. An entry may outlive its record or its token: readers always check
// the record it names, so a stale entry can only miss, never admit.
class TokenIndex {
 public:
  void rebuild(const model::State& st);
  void noteSession(const std::string& hash, const std::string& id);
  void noteAgent(const std::string& hash, const std::string& id);
  // Forgets a token whose record was removed; an entry now naming another record stays.
  void dropSession(const std::string& hash, const std::string& id);
  void dropAgent(const std::string& hash, const std::string& id);
  std::optional<std::string> session(const std::string& hash) const;
  std::optional<std::string> agent(const std::string& hash) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> sessions_;
  std::unordered_map<std::string, std::string> agents_;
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
