#pragma once
// The commands of vask-server. Each takes the arguments after its name and
// returns the process exit status: 0 success, 1 fatal error, 2 bad usage.

#include <optional>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "config/config.hpp"

namespace vask::cmd {

using Args = std::vector<std::string>;

int runServe(const Args& args);
int runKeygen(const Args& args);
int runSeedDemo(const Args& args);
int runVersion(const Args& args);
// The administering commands (bootstrap.cpp, manage.cpp, org.cpp).
int runBootstrap(const Args& args);
int runInvite(const Args& args);
int runOrg(const Args& args);
int runUsers(const Args& args);
int runStats(const Args& args);
int runRekey(const Args& args);
int runSessions(const Args& args);

// Writes "<local date and time> <message>" to standard error and returns 1.
int fatal(const std::string& message);

// The loaded settings, or the built-in defaults when they did not load: the
// defaults a command's flags show, so -h answers whatever the environment
// holds. The command reports the load's error once its flags have parsed.
config::Config settingsOrDefaults(const base::Result<config::Config>& loaded);

// Parses a command's flags. Nothing when they parsed; otherwise the exit
// status, 0 after help and 2 after bad usage, with the text on standard error.
std::optional<int> parseFlags(base::FlagSet& fs, const Args& args);

}  // namespace vask::cmd
