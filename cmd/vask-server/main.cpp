#include <malloc.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>

#include "base/flags.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "admin.hpp"
#include "commands.hpp"
#include "cryptox/cipher.hpp"
#include "relay/server.hpp"

namespace vask::cmd {
namespace {

constexpr const char* kUsage =
    "Vaskel relay\n"
    "\n"
    "Run the relay:\n"
    "  vask-server serve [--listen :8787] [--data ./vask-data.json | gs://bucket/state.json] [--public-url URL]\n"
    "  vask-server keygen\n"
    "  vask-server version\n"
    "\n"
    "Administer a running relay (needs VASK_ADMIN_KEY on the relay):\n"
    "  vask-server bootstrap --relay URL --admin-key KEY --name Tavo [--org \"Hollin\"] [--handle tavo] [--agent claude]\n"
    "                           (or VASK_RELAY_URL, VASK_ADMIN_KEY, VASK_OWNER_NAME, VASK_ORG_NAME)\n"
    "  vask-server stats     --relay URL --admin-key KEY [--days 30]\n"
    "  vask-server invite    --relay URL --admin-key KEY --from tavo [--hours 72]\n"
    "                           [--subject \"...\" --body \"...\"|@file --intent decision_request --importance high]\n"
    "  vask-server users     --relay URL --admin-key KEY [--delete HANDLE]\n"
    "                           [--session HANDLE --reason \"why\"]          # one hour; the person sees the reason\n"
    "                           [--session HANDLE --stats-only [--days N]] # operator numbers only, max 30 days\n"
    "  vask-server sessions  --relay URL --admin-key KEY --revoke-longer-than DAYS\n"
    "  vask-server rekey     --relay URL --admin-key KEY    # after a data-key rotation; see deploy/vask-dev.md\n"
    "  vask-server org create --slug hollin --name \"Hollin\" --owner tavo\n"
    "  vask-server org add    --slug hollin --handle dovik [--role admin]\n"
    "  vask-server org role   --slug hollin --handle dovik --role admin|member\n"
    "  vask-server org transfer --slug hollin --handle tavoquill   # hand it over; the old owner keeps admin\n"
    "  vask-server org delete   --slug hollin --yes                # irreversible\n"
    "  vask-server org list\n"
    "  vask-server invite --from tavo --org hollin ...   # invite into the company; links grant member\n"
    "\n"
    "Local demo data:\n"
    "  vask-server seed-demo [--data ./vask-data.json]\n";

// A command with no flags of its own still honours -h and refuses unknown flags.
int parseNoFlags(const std::string& name, const Args& args) {
  base::FlagSet fs(name);
  return parseFlags(fs, args).value_or(-1);
}

using Command = int (*)(const Args&);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"serve", runServe},
      {"keygen", runKeygen},
      {"version", runVersion},
      {"seed-demo", runSeedDemo},
      {"bootstrap", runBootstrap},
      {"invite", runInvite},
      {"org", runOrg},
      {"users", runUsers},
      {"stats", runStats},
      {"rekey", runRekey},
      {"sessions", runSessions},
  };
  return table;
}

}  // namespace

int runKeygen(const Args& args) {
  if (const int rc = parseNoFlags("keygen", args); rc >= 0) return rc;
  auto key = cryptox::GenerateKey();
  if (!key) return fatal(key.error().message());
  std::cout << *key << "\n";
  return 0;
}

int runVersion(const Args& args) {
  if (const int rc = parseNoFlags("version", args); rc >= 0) return rc;
  std::cout << relay::kVersion << "\n";
  return 0;
}

int dispatch(const Args& argv) {
  if (argv.empty()) return dispatch({"serve"});
  const std::string& first = argv[0];
  if (first == "-version" || first == "--version") return runVersion({});
  if (first.empty() || first[0] == '-') {
    Args all = {"serve"};
    all.insert(all.end(), argv.begin(), argv.end());
    return dispatch(all);
  }
  const Args rest(argv.begin() + 1, argv.end());
  if (auto it = commands().find(first); it != commands().end()) {
    try {
      return it->second(rest);
    } catch (const Fatal& f) {
      std::cout.flush();
      return fatal(f.what());
    }
  }
  std::cerr << "unknown command " << base::quote(first) << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace vask::cmd

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own, and the notes
  // request threads add pin freed memory in each; two keep the relay's peak
  // near the size of its document.
  mallopt(M_ARENA_MAX, 2);
  std::ios::sync_with_stdio(false);
  vask::cmd::Args args(argv + 1, argv + argc);
  const int rc = vask::cmd::dispatch(args);
  std::cout.flush();
  return rc;
}
