#pragma once
// The fault loop: one scripted workload of a file store (a seed, sends by
// several writers, a compaction crossing them, a stop, a start) run with
// the Nth file call failing, for every N, and checked after each run:
// every acknowledged change is there, every refused one is not, a start
// that fails leaves every file as it found it, and nothing is logged as an
// error unless a fault was hit. The store's tests run a sample of N; the
// bench target runs them all.

#include <cstdint>
#include <string>

#include "store/fileops.hpp"

namespace vask::store::faultloop {

struct Run {
  // Empty when every check held; otherwise what broke.
  std::string failure;
  // Counted file calls the run made (with no fault: the range of N).
  int64_t calls = 0;
  bool hit = false;
};

// Runs the workload in dir (empty, made by the caller) with ops in place,
// armed as mode at the nth counted call with err. n = 0 arms nothing.
Run runOnce(const std::string& dir, FaultyFileOps::Mode mode, int64_t n, int err);

}  // namespace vask::store::faultloop
