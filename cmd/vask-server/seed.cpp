#include <iostream>
#include <sstream>

#include "base/flags.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "relay/server.hpp"

namespace vask::cmd {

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

  const std::string& url = (*server)->cfg().publicBaseURL;
  base::JsonValue out = base::JsonValue::object();
  out.set("relay_url", url);
  out.set("credentials", base::toJsonValue(*creds));
  out.set("tavo_configure",
          "vask-mcp configure --profile claude --relay " + base::quote(url) + " --token " + base::quote(creds->tavoAgentToken));
  out.set("marlo_configure",
          "vask-mcp configure --profile codex --relay " + base::quote(url) + " --token " + base::quote(creds->marloAgentToken));
  std::cout << base::encodeJsonIndented(out) << "\n";
  return 0;
}

}  // namespace vask::cmd
