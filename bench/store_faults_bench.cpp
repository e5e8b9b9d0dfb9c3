// The file store's fault loop over every N: the scripted workload (a seed,
// sends by several writers, a compaction crossing them, a stop, a start) is
// run once per file call with that call failing, for each kind of fault, and
// checked after each run (see store/fault_loop.hpp). `make test` runs a
// sample of N; this runs them all and fails when any run does.
//
//   build/bench/bench/store_faults_bench [--step K]

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "store/fault_loop.hpp"

namespace {

using vask::store::FaultyFileOps;
using Mode = FaultyFileOps::Mode;

std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vask-faults-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t step = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--step") == 0) step = std::max<int64_t>(1, std::atoll(argv[i + 1]));
  }
  struct Fault {
    const char* name;
    Mode mode;
    int err;
  };
  const Fault faults[] = {
      {"one call fails with EIO", Mode::kOnce, EIO},
      {"one call fails with ENOSPC", Mode::kOnce, ENOSPC},
      {"the disk fills up", Mode::kFull, ENOSPC},
  };
  int failures = 0;
  int runs = 0;
  for (const Fault& f : faults) {
    int64_t calls = 0;
    {
      const std::string dir = freshDir();
      const auto t0 = std::chrono::steady_clock::now();
      const auto clean = vask::store::faultloop::runOnce(dir, Mode::kNone, 0, 0);
      const auto took = std::chrono::steady_clock::now() - t0;
      std::filesystem::remove_all(dir);
      if (!clean.failure.empty()) {
        std::printf("clean run failed: %s\n", clean.failure.c_str());
        return 1;
      }
      calls = clean.calls;
      std::printf("== %s: %lld calls, clean run %.1f ms\n", f.name, static_cast<long long>(calls),
                  std::chrono::duration<double, std::milli>(took).count());
    }
    int hits = 0;
    // Runs with several writers make a few more or fewer calls from run to
    // run; a margin past the clean count covers the longer ones.
    for (int64_t n = 1; n <= calls + calls / 8; n += step) {
      const std::string dir = freshDir();
      const auto run = vask::store::faultloop::runOnce(dir, f.mode, n, f.err);
      std::filesystem::remove_all(dir);
      ++runs;
      hits += run.hit ? 1 : 0;
      if (!run.failure.empty()) {
        ++failures;
        std::printf("  FAIL at call %lld: %s\n", static_cast<long long>(n), run.failure.c_str());
      }
    }
    std::printf("   %d of the runs hit their fault\n", hits);
  }
  std::printf("%d runs, %d failed\n", runs, failures);
  return failures == 0 ? 0 : 1;
}
