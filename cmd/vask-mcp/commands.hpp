#pragma once
// The commands of vask-mcp. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 failure, 2 bad usage. Standard output
// belongs to the MCP protocol while serving, so every diagnostic goes to
// standard error, and no line ever holds an agent token.

#include <string>
#include <vector>

#include <optional>

#include "base/flags.hpp"
#include "client/client.hpp"

namespace vask::bridge {

using Args = std::vector<std::string>;

inline constexpr const char* kVersion = "0.8.0";

int runServe(const Args& args);
int runConfigure(const Args& args);
int runDoctor(const Args& args);
int runPrintInstall(const Args& args);
int runVersion(const Args& args);

// Writes "<local date and time> <message>" to standard error and returns 1.
int fatal(const std::string& message);

// Writes the loose-profile warning, when there is one, as a line of its own.
void warnLine(const std::string& warning);

// Parses the flags; returns -1 to go on, or the exit status (0 after -h, 2 on
// an error, with the flag list written to standard error).
int parseFlags(base::FlagSet& flags, const Args& args);

// serve and doctor: their two flags, the profile (its warning shown) and the
// client built from it. exit is -1 when the command goes on with client.
struct ProfileClient {
  int exit = -1;
  std::optional<client::Client> client;
};
ProfileClient profileClient(const std::string& command, const Args& args);

}  // namespace vask::bridge
