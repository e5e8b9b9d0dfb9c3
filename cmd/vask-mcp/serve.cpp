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
  ProfileClient p = profileClient("serve", args);
  if (p.exit >= 0) return p.exit;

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
  mcp::HttpBackend backend(*p.client);
  if (base::Error err = mcp::serveBridge(backend, stop, 0, 1, log)) return fatal(err.message());
  return 0;
}

}  // namespace vask::bridge
