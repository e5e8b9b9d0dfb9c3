// serve: the MCP server over standard input and output.

#include "commands.hpp"

namespace vask::bridge {

int runServe(const Args& args) {
  std::string profile, config;
  base::FlagSet flags("serve");
  flags.stringFlag(&profile, "profile", "default", "local endpoint profile");
  flags.stringFlag(&config, "config", "", "explicit config path");
  if (const int rc = parseFlags(flags, args); rc >= 0) return rc;
  return fatal("serve is not built yet");
}

}  // namespace vask::bridge
