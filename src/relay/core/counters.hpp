#pragma once
// Usage counters. Public fetches bump cheap in-memory tallies that a loop adds
// to the document once a minute; events that already write the document count
// themselves there with bumpLocked.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "model/state.hpp"
#include "store/store.hpp"

namespace vask::relay {

// Adds one to the document's counter of that name, inside the caller's Update.
void bumpLocked(model::State& st, std::string_view name);

class Counters {
 public:
  using Counts = std::map<std::string, int64_t, std::less<>>;

  // Never touches the store, so unauthenticated fetches never wait on it.
  void bump(std::string_view name);
  // Everything pending, leaving nothing behind.
  Counts drain();
  // Adds counts back after a failed flush; bumps made meanwhile are kept.
  void restore(const Counts& counts);

 private:
  std::mutex mu_;
  Counts pending_;
};

// Moves the pending counts into the document; on failure they stay pending.
base::Error flushCounters(Counters& counters, store::Store& store);

}  // namespace vask::relay
