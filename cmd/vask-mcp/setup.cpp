// configure, doctor and print-install: the commands a person runs once.

#include <unistd.h>

#include <iostream>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "commands.hpp"
#include "mcp/bridge_profile.hpp"

namespace vask::bridge {
namespace {

// "--token -": the first line of standard input, so the token never sits on
// a command line or in shell history.
std::string tokenFromStdin() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

bool hasTokenPrefix(std::string_view token) {
  return token.rfind("vask_agent_", 0) == 0 || token.rfind("zep_agent_", 0) == 0;
}

std::string executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vask-mcp";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int runConfigure(const Args& args) {
  std::string relay, token, profile, path;
  base::FlagSet flags("configure");
  flags.stringFlag(&relay, "relay", "", "relay base URL");
  flags.stringFlag(&token, "token", "", "agent token");
  flags.stringFlag(&profile, "profile", "default", "local endpoint profile, usually the agent slug");
  flags.stringFlag(&path, "path", "", "config path override");
  if (const int rc = parseFlags(flags, args); rc >= 0) return rc;

  auto name = mcp::NormalizeProfile(profile);
  if (!name) return fatal(name.error().message());
  if (base::Error err = mcp::ValidateRelayURL(relay)) return fatal(err.message());
  if (token == "-") token = tokenFromStdin();
  const std::string cleanToken(base::trimSpace(token));
  if (!hasTokenPrefix(cleanToken)) return fatal("token must start with vask_agent_");

  std::string file(base::trimSpace(path));
  if (file.empty()) {
    auto p = mcp::ConfigPathForProfile(*name);
    if (!p) return fatal(p.error().message());
    file = *p;
  }
  std::string_view url = relay;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (base::Error err = mcp::SaveBridgeConfig(file, url, cleanToken)) return fatal(err.message());
  std::cout << "Saved profile " << base::quote(*name) << " to " << file << "\n"
            << "Run `vask-mcp doctor --profile " << *name << "`, then add `vask-mcp serve --profile " << *name
            << "` as an MCP stdio server.\n";
  return 0;
}

ProfileClient profileClient(const std::string& command, const Args& args) {
  std::string profile, config;
  base::FlagSet flags(command);
  flags.stringFlag(&profile, "profile", "default", "local endpoint profile");
  flags.stringFlag(&config, "config", "", "explicit config path");
  if (const int rc = parseFlags(flags, args); rc >= 0) return {rc, std::nullopt};
  auto loaded = mcp::LoadBridgeConfigForProfile(profile, config);
  if (!loaded) return {fatal(loaded.error().message()), std::nullopt};
  warnLine(loaded->warning);
  auto c = client::Client::New(loaded->config.relayURL, loaded->config.agentToken);
  if (!c) return {fatal(c.error().message()), std::nullopt};
  return {-1, std::move(*c)};
}

int runDoctor(const Args& args) {
  ProfileClient p = profileClient("doctor", args);
  if (p.exit >= 0) return p.exit;
  auto who = p.client->WhoAmI(client::CallContext{});
  if (!who) return fatal(who.error().message());
  std::cout << base::encodeJsonIndented(*who) << "\n";
  return 0;
}

int runPrintInstall(const Args& args) {
  std::string binary, profile, config;
  base::FlagSet flags("print-install");
  flags.stringFlag(&binary, "binary", "", "absolute path to vask-mcp");
  flags.stringFlag(&profile, "profile", "default", "local endpoint profile");
  flags.stringFlag(&config, "config", "", "explicit config path");
  if (const int rc = parseFlags(flags, args); rc >= 0) return rc;

  auto name = mcp::NormalizeProfile(profile);
  if (!name) return fatal(name.error().message());
  auto loaded = mcp::LoadBridgeConfigForProfile(*name, config);
  if (!loaded) return fatal(loaded.error().message());
  warnLine(loaded->warning);
  const std::string program = binary.empty() ? executablePath() : binary;
  std::string claudeName = "vask", codexName = "vask";
  if (*name != "default") {
    claudeName = "vask-" + *name;
    codexName = "vask_" + *name;
    for (char& ch : codexName) ch = ch == '-' ? '_' : ch;
  }
  std::cout << "Claude Code (user scope):\n"
            << "  claude mcp add --transport stdio --scope user " << claudeName << " -- " << base::quote(program)
            << " serve --profile " << base::quote(*name) << "\n"
            << "\n"
            << "Codex ~/.codex/config.toml:\n"
            << "[mcp_servers." << codexName << "]\n"
            << "command = " << base::quote(program) << "\n"
            << "args = [\"serve\", \"--profile\", " << base::quote(*name) << "]\n"
            << "\n"
            << "Profile: " << *name << "\n"
            << "Relay: " << loaded->config.relayURL << "\n";
  return 0;
}

}  // namespace vask::bridge
