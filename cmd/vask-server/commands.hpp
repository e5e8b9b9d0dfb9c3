#pragma once
// The commands of vask-server. Each takes the arguments after its name and
// returns the process exit status: 0 success, 1 fatal error, 2 bad usage.

#include <optional>
#include <string>
#include <vector>

#include "base/flags.hpp"

namespace vask::cmd {

using Args = std::vector<std::string>;

int runServe(const Args& args);
int runKeygen(const Args& args);
int runSeedDemo(const Args& args);
int runVersion(const Args& args);

// Writes "<local date and time> <message>" to standard error and returns 1.
int fatal(const std::string& message);

// Parses a command's flags. Nothing when they parsed; otherwise the exit
// status, 0 after help and 2 after bad usage, with the text on standard error.
std::optional<int> parseFlags(base::FlagSet& fs, const Args& args);

}  // namespace vask::cmd
