#pragma once
// Console reporters that print a summary after the run from each benchmark's
// time per iteration; RatioReporter gives each "<name>_index" benchmark's time
// as a ratio to its "<name>_scan" baseline of the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vask::bench {

// A console reporter that keeps each benchmark's time per iteration (real
// or CPU) for a summary printed once the run ends.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit TimesReporter(bool cpuTime = false) : cpu_(cpuTime) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) perIter_[r.benchmark_name()] = cpu_ ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    }
  }

 protected:
  std::map<std::string, double> perIter_;

 private:
  bool cpu_;
};

class RatioReporter : public TimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %14s %14s %10s\n", "benchmark (same run)", "scan ns", "index ns", "speed-up");
    for (const auto& [name, index] : perIter_) {
      const size_t at = name.find("_index");
      if (at == std::string::npos) continue;
      std::string base = name;
      base.replace(at, 6, "_scan");
      auto scan = perIter_.find(base);
      if (scan == perIter_.end() || index <= 0) continue;
      std::printf("%-44s %14.1f %14.1f %9.2fx\n", name.c_str(), scan->second, index, scan->second / index);
    }
  }
};

// Each named benchmark's time per iteration beside the baseline named with
// it, both from the same run, and their ratio (above 1: slower than the baseline).
class PairReporter : public TimesReporter {
 public:
  explicit PairReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %-34s %12s %12s %8s\n", "benchmark", "baseline (same run)", "ns", "baseline ns", "ratio");
    for (const auto& [name, base] : pairs_) {
      auto it = perIter_.find(name), b = perIter_.find(base);
      if (it == perIter_.end() || b == perIter_.end() || b->second <= 0) continue;
      std::printf("%-34s %-34s %12.1f %12.1f %8.2f\n", name.c_str(), base.c_str(), it->second, b->second,
                  it->second / b->second);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace vask::bench

// main() for a benchmark program that reports ratios.
#define VASK_RATIO_BENCHMARK_MAIN()                             \
  int main(int argc, char** argv) {                             \
    benchmark::Initialize(&argc, argv);                         \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    vask::bench::RatioReporter reporter;                        \
    benchmark::RunSpecifiedBenchmarks(&reporter);               \
    benchmark::Shutdown();                                      \
    return 0;                                                   \
  }
