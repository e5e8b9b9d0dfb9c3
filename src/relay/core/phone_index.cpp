#include "relay/core/phone_index.hpp"

#include <algorithm>
#include <mutex>

namespace vask::relay {

void PhoneIndex::rebuild(const model::State& st) {
  std::unordered_map<std::string, std::vector<std::string>> fresh;
  for (const auto& [id, u] : st.users) {
    if (!u.phoneHash.empty()) fresh[u.phoneHash].push_back(id);
  }
  std::unique_lock lock(mu_);
  byHash_.swap(fresh);
}

void PhoneIndex::note(const model::User& u) {
  if (u.phoneHash.empty()) return;
  std::unique_lock lock(mu_);
  auto& ids = byHash_[u.phoneHash];
  if (std::find(ids.begin(), ids.end(), u.id) == ids.end()) ids.push_back(u.id);
}

void PhoneIndex::drop(const model::User& u) {
  std::unique_lock lock(mu_);
  auto it = byHash_.find(u.phoneHash);
  if (it == byHash_.end()) return;
  std::erase(it->second, u.id);
  if (it->second.empty()) byHash_.erase(it);
}

std::vector<std::string> PhoneIndex::find(const std::string& hash) const {
  std::shared_lock lock(mu_);
  auto it = byHash_.find(hash);
  return it == byHash_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace vask::relay
