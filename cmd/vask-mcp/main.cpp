#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "base/text.hpp"
#include "base/time.hpp"
#include "commands.hpp"
#include "mcp/bridge_profile.hpp"

namespace vask::bridge {
namespace {

constexpr const char* kUsage =
    "Vaskel MCP bridge\n"
    "\n"
    "Usage:\n"
    "  vask-mcp configure --profile claude --relay URL --token vask_agent_...\n"
    "  vask-mcp doctor [--profile claude]\n"
    "  vask-mcp print-install [--profile claude] [--binary /absolute/path/vask-mcp]\n"
    "  vask-mcp serve [--profile claude]\n"
    "  vask-mcp version\n"
    "\n"
    "Use a separate profile for each connected local agent. The default profile remains\n"
    "stored at ~/.vask/config.json; named profiles are stored under\n"
    "~/.vask/profiles/<profile>.json.";

using Command = int (*)(const Args&);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"serve", runServe},
      {"configure", runConfigure},
      {"doctor", runDoctor},
      {"print-install", runPrintInstall},
      {"version", runVersion},
  };
  return table;
}

int dispatch(const Args& argv) {
  if (argv.empty()) return runServe({});
  const std::string& first = argv[0];
  if (first.empty() || first[0] == '-') {
    if (argv.size() == 1 && (first == "-version" || first == "--version")) return runVersion({});
    return runServe(argv);
  }
  const Args rest(argv.begin() + 1, argv.end());
  if (auto it = commands().find(first); it != commands().end()) return it->second(rest);
  std::cerr << "unknown command " << base::quote(first) << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

int fatal(const std::string& message) {
  std::cerr << base::logStamp() << " " << message << "\n" << std::flush;
  return 1;
}

void warnLine(const std::string& warning) {
  if (!warning.empty()) std::cerr << base::logStamp() << " " << warning << "\n" << std::flush;
}

int parseFlags(base::FlagSet& flags, const Args& args) {
  std::string err;
  switch (flags.parse(args, err)) {
    case base::FlagSet::Outcome::Ok: return -1;
    case base::FlagSet::Outcome::Help: std::cerr << err; return 0;
    case base::FlagSet::Outcome::Error: std::cerr << err; return 2;
  }
  return 2;
}

int runVersion(const Args& args) {
  base::FlagSet flags("version");
  if (const int rc = parseFlags(flags, args); rc >= 0) return rc;
  std::cout << kVersion << "\n";
  return 0;
}

}  // namespace vask::bridge

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const vask::bridge::Args args(argv + 1, argv + argc);
  // The copy above is what the commands read from now on.
  vask::mcp::scrubTokenArgument(argc, argv);
  const int rc = vask::bridge::dispatch(args);
  std::cout.flush();
  return rc;
}
