#pragma once
// A bounded cache of what was fetched from elsewhere (client documents, issuer
// keys), failures included, so a bad address is not fetched again at once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/time.hpp"

namespace vask::relay {

// A bounded in-memory map of fetched documents and their failures. When full,
// expired entries go first, then the oldest.
template <class V>
class remoteCache {
 public:
  struct Entry {
    std::optional<V> value;
    base::Error err;
    base::Time until;
    uint64_t order = 0;
  };
  explicit remoteCache(size_t maxEntries = 10000) : max_(maxEntries) {}

  // The unexpired entry for key; an expired one is dropped on the way.
  std::optional<Entry> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (base::nowUTC().after(it->second.until)) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }
  void put(const std::string& key, std::optional<V> value, base::Error err, base::Duration life) {
    std::lock_guard lock(mu_);
    const base::Time now = base::nowUTC();
    if (entries_.size() >= max_ && entries_.find(key) == entries_.end()) makeRoom(now);
    entries_[key] = Entry{std::move(value), std::move(err), now.add(life), ++order_};
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void makeRoom(base::Time now) {
    std::erase_if(entries_, [&](const auto& kv) { return now.after(kv.second.until); });
    while (entries_.size() >= max_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.order < oldest->second.order) oldest = it;
      }
      entries_.erase(oldest);
    }
  }
  size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t order_ = 0;
};

}  // namespace vask::relay
