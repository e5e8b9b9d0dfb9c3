// Usage counters: tallies in memory until the flush loop adds them to the document.

#include "relay/core/counters.hpp"

namespace vask::relay {

void bumpLocked(model::State& st, std::string_view name) { ++st.counters[std::string(name)]; }

void Counters::bump(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(name);
  if (it == pending_.end()) it = pending_.emplace(std::string(name), 0).first;
  ++it->second;
}

Counters::Counts Counters::drain() {
  Counts out;
  std::lock_guard lock(mu_);
  out.swap(pending_);
  return out;
}

void Counters::restore(const Counts& counts) {
  std::lock_guard lock(mu_);
  for (const auto& [name, n] : counts) {
    auto it = pending_.find(name);
    if (it == pending_.end()) it = pending_.emplace(name, 0).first;
    it->second += n;
  }
}

base::Error flushCounters(Counters& counters, store::Store& store) {
  // Drained before the store lock is taken and restored after it is released:
  // the counters' mutex is never held while waiting on the store.
  const Counters::Counts counts = counters.drain();
  if (counts.empty()) return {};
  base::Error err = store.Update([&](model::State& st) -> base::Error {
    for (const auto& [name, n] : counts) st.counters[name] += n;
    return {};
  });
  if (err) counters.restore(counts);
  return err;
}

}  // namespace vask::relay
