#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/flags.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "relay/server.hpp"

namespace vask::cmd {
namespace {

// The bridge built beside this program, so the printed lines work before
// anything is installed; otherwise whatever vask-mcp the PATH finds.
std::string bridgePath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vask-mcp";
  const auto beside = self.parent_path() / "vask-mcp";
  return std::filesystem::exists(beside, ec) ? beside.string() : "vask-mcp";
}

// What a person needs to point MCP clients at the seeded relay, as lines to
// paste. The tokens exist nowhere else once this is gone: the store keeps
// their hashes only.
std::string connectLines(const std::string& url, const relay::DemoCredentials& c) {
  const std::string bridge = base::quote(bridgePath());
  std::ostringstream o;
  o << "\nDemo people for this machine only: Tavo and Marlo, connected, each with one agent.\n"
    << "Their tokens are shown this once. In a second terminal:\n\n"
    << "  export TAVO_TOKEN=" << c.tavoAgentToken << "    # Tavo's Claude\n"
    << "  export MARLO_TOKEN=" << c.marloAgentToken << "   # Marlo's Codex\n\n"
    << "MCP over HTTP. Claude Code as Tavo:\n"
    << "  claude mcp add --transport http vask " << url << "/mcp --header \"Authorization: Bearer "
    << c.tavoAgentToken << "\"\n"
    << "Codex as Marlo, in ~/.codex/config.toml (Codex started where MARLO_TOKEN is exported):\n"
    << "  [mcp_servers.vask]\n"
    << "  url = " << base::quote(url + "/mcp") << "\n"
    << "  bearer_token_env_var = \"MARLO_TOKEN\"\n\n"
    << "Or through the bridge, " << bridge << ", with the token on standard input:\n"
    << "  printf '%s\\n' \"$TAVO_TOKEN\" | " << bridge << " configure --profile claude --relay " << url
    << " --token -\n"
    << "  claude mcp add --transport stdio --scope user vask-claude -- " << bridge << " serve --profile \"claude\"\n"
    << "  printf '%s\\n' \"$MARLO_TOKEN\" | " << bridge << " configure --profile codex --relay " << url
    << " --token -\n"
    << "  and in ~/.codex/config.toml:\n"
    << "  [mcp_servers.vask_codex]\n"
    << "  command = " << bridge << "\n"
    << "  args = [\"serve\", \"--profile\", \"codex\"]\n\n"
    << "The web app as Tavo: " << url << "/app#session=" << c.tavoSessionToken << "\n"
    << "The web app as Marlo: " << url << "/app#session=" << c.marloSessionToken << "\n\n";
  return o.str();
}

}  // namespace

int runSeedDemo(const Args& args) {
  auto loaded = config::Load();
  config::Config cfg = settingsOrDefaults(loaded);
  base::FlagSet fs("seed-demo");
  std::string data;
  fs.stringFlag(&data, "data", cfg.dataPath, "state file path");
  if (auto status = parseFlags(fs, args)) return *status;
  if (!loaded) return fatal(loaded.error().message());
  cfg.dataPath = data;
  // The server is built for its store and key ring only; its log goes nowhere.
  std::ostringstream quiet;
  auto server = relay::Server::New(cfg, quiet);
  if (!server) return fatal(server.error().message());
  auto creds = (*server)->SeedDemo();
  if (!creds) return fatal(creds.error().message());
  // The seed is durable in the journal once SeedDemo answers, so its tokens,
  // which exist nowhere else, are printed even when the whole save fails;
  // the command still fails, naming the files to keep beside the state file.
  const base::Error saved = (*server)->SaveAtStop();

  const std::string& url = (*server)->cfg().publicBaseURL;
  base::JsonValue out = base::JsonValue::object();
  out.set("relay_url", url);
  out.set("credentials", base::toJsonValue(*creds));
  out.set("tavo_configure",
          "vask-mcp configure --profile claude --relay " + base::quote(url) + " --token " + base::quote(creds->tavoAgentToken));
  out.set("marlo_configure",
          "vask-mcp configure --profile codex --relay " + base::quote(url) + " --token " + base::quote(creds->marloAgentToken));
  std::cout << base::encodeJsonIndented(out) << "\n";
  std::cerr << connectLines(url, *creds);
  if (saved) return fatal(saved.message());
  return 0;
}

}  // namespace vask::cmd
