// serve: the MCP server over standard input and output.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "client/client.hpp"
#include "commands.hpp"
#include "mcp/bridge.hpp"
#include "mcp/bridge_profile.hpp"

namespace vask::bridge {
namespace {

// SIGINT and SIGTERM cancel the serving context instead of ending the
// process: the heartbeat stops and relay calls fail at once, while the loop
// goes on answering until the agent closes standard input.
void watchSignals(mcp::StopSignal& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any other thread starts, so every thread inherits it and
  // only the watcher receives the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &stop] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) stop.cancel();
  }).detach();
}

}  // namespace

int runServe(const Args& args) {
  std::string profile, config;
  base::FlagSet flags("serve");
  flags.stringFlag(&profile, "profile", "default", "local endpoint profile");
  flags.stringFlag(&config, "config", "", "explicit config path");
  if (const int rc = parseFlags(flags, args); rc >= 0) return rc;

  auto loaded = mcp::LoadBridgeConfigForProfile(profile, config);
  if (!loaded) return fatal(loaded.error().message());
  warnLine(loaded->warning);
  auto relay = client::Client::New(loaded->config.relayURL, loaded->config.agentToken);
  if (!relay) return fatal(relay.error().message());

  // A closed standard output must come back as a write error, not kill us.
  signal(SIGPIPE, SIG_IGN);
  // The signal context outlives the detached watcher's last use of it.
  static mcp::StopSignal stop;
  watchSignals(stop);

  std::mutex logMu;
  const mcp::LineLogger log = [&logMu](const std::string& line) {
    std::lock_guard lock(logMu);
    std::cerr << "vask-mcp: " << base::logStamp() << " " << line << "\n" << std::flush;
  };
  mcp::HttpBackend backend(*relay);
  if (base::Error err = mcp::serveBridge(backend, stop, 0, 1, log)) return fatal(err.message());
  return 0;
}

}  // namespace vask::bridge
