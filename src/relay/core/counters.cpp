#include "relay/core/counters.hpp"

#include "relay/server.hpp"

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

Error Server::flushCounters() {
  // Drained before the store lock is taken and restored after it is released:
  // the counters' mutex is never held while waiting on the store.
  const Counters::Counts counts = counters_.drain();
  if (counts.empty()) return {};
  Error err = store_->Update([&](model::State& st) -> Error {
    for (const auto& [name, n] : counts) st.counters[name] += n;
    return {};
  });
  if (err) counters_.restore(counts);
  return err;
}

void Server::counterFlushLoop(const Context& ctx) {
  // The last flush at shutdown belongs to Run, after serving has stopped.
  while (!ctx.waitFor(std::chrono::seconds(60))) {
    if (Error err = flushCounters()) logger_.warn("counter_flush_failed", {{"error", err.message()}});
  }
}

}  // namespace vask::relay
