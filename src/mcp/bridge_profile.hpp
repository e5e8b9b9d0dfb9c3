#pragma once
// The bridge's profiles: a named relay URL and agent token, one file per
// profile under ~/.vask, with the environment able to supply or override each
// value on its own. The token lies in the file in clear text; the file's mode
// (0600) and its folder's (0700) are its protection, so files are replaced
// atomically and never exist, even briefly, with a looser mode.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/record.hpp"

namespace vask::mcp {

struct BridgeConfig {
  std::string relayURL;
  std::string agentToken;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("relay_url", &BridgeConfig::relayURL),
                      base::field("agent_token", &BridgeConfig::agentToken)};
  }
};

// Trimmed and lower-cased; empty is "default"; at most 32 bytes of a-z, 0-9,
// "_" and "-", not starting with "_" or "-".
base::Result<std::string> NormalizeProfile(std::string_view name);

// ~/.vask/config.json.
base::Result<std::string> DefaultConfigPath();
// The default path for "default", else ~/.vask/profiles/<profile>.json.
base::Result<std::string> ConfigPathForProfile(std::string_view profile);

// The first of the variables whose value is not blank, trimmed; empty when none.
std::string firstEnv(const std::vector<const char*>& names);

struct LoadedProfile {
  std::string profile;  // normalised
  BridgeConfig config;
  std::string path;  // the file looked at
  // Non-empty when the file exists and group or others may read it: the one
  // line to show on standard error.
  std::string warning;
};

// serve, doctor and print-install: environment first, then the file (explicit
// path, VASK_CONFIG_PATH / ZEPHRIN_CONFIG_PATH, or the profile's file), each
// value taken on its own. Both values must end up non-empty.
base::Result<LoadedProfile> LoadBridgeConfigForProfile(std::string_view profile, std::string_view explicitPath);

// Writes {"relay_url", "agent_token"} to path (empty: the default profile's
// file) through a 0600 temporary file in the same folder that is synced and
// renamed over the old one; on failure the old file stays and the temporary
// goes. Missing folders are made 0700; ~/.vask and ~/.vask/profiles are set
// to 0700 even when they exist, other existing folders are left alone.
base::Error SaveBridgeConfig(std::string_view path, std::string_view relayURL, std::string_view agentToken);

// configure's check of --relay as typed.
base::Error ValidateRelayURL(std::string_view relayURL);

// Overwrites the value of configure's token flag in the process's own
// argument memory (argv as main received it), so that ps and /proc no longer
// show it once the arguments were copied for parsing. "-" (read the token from
// standard input) is left as it is.
void scrubTokenArgument(int argc, char** argv);

}  // namespace vask::mcp
