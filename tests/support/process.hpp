#pragma once
// Helpers for tests that run programs of this tree as child processes.

#include <string>
#include <vector>

namespace vask::testing {

// The path of the vask-server binary under test (from VASK_SERVER_BIN).
std::string serverBinary();

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments and extra environment ("NAME=value"), waits
// for it, and captures both streams.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace vask::testing
