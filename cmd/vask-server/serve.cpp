#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/flags.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "relay/server.hpp"

namespace vask::cmd {
namespace {

bool isLoopbackListen(std::string_view addr) {
  return addr.rfind("127.", 0) == 0 || addr.rfind("localhost:", 0) == 0 || addr.rfind("[::1]:", 0) == 0;
}

bool listenSetInEnvironment() {
  for (const char* name : {"VASK_LISTEN", "ZEPHRIN_LISTEN", "PORT"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !base::trimSpace(v).empty()) return true;
  }
  return false;
}

}  // namespace

int runServe(const Args& args) {
  auto loaded = config::Load();
  config::Config cfg = settingsOrDefaults(loaded);

  base::FlagSet fs("serve");
  std::string listen, data, publicURL;
  fs.stringFlag(&listen, "listen", cfg.listenAddress, "listen address");
  fs.stringFlag(&data, "data", cfg.dataPath, "state file path, or gs://bucket/object");
  fs.stringFlag(&publicURL, "public-url", cfg.publicBaseURL, "public base URL used in invites");
  if (auto status = parseFlags(fs, args)) return *status;
  if (!loaded) return fatal(loaded.error().message());
  cfg.listenAddress = listen;
  cfg.dataPath = data;
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
  if (fs.given("public-url")) {
    if (base::Error err = config::checkPublicBaseURL(publicURL, cfg.devMode, "--public-url")) {
      return fatal(err.message());
    }
  }
  cfg.publicBaseURL = publicURL;
  // Development mode hands out sign-in codes to any caller: unless told
  // otherwise, only this machine may connect.
  if (cfg.devMode && !fs.given("listen") && !listenSetInEnvironment()) cfg.listenAddress = "127.0.0.1:8787";

  // Signals are taken by one thread with sigwait, so block them everywhere first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = relay::Server::New(cfg, std::cout);
  if (!server) return fatal(server.error().message());
  if (cfg.devMode && !isLoopbackListen(cfg.listenAddress)) {
    (*server)->logger().warn("dev_mode_exposed", {{"listen", cfg.listenAddress}});
  }

  relay::Context ctx;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.cancel();
  });
  const base::Error runErr = (*server)->Run(ctx);
  if (!ctx.done()) {
    // Serving ended on its own: wake the signal thread so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  if (runErr.is(relay::ErrNotSaved())) return 1;
  if (runErr) return fatal(runErr.message());
  return 0;
}

}  // namespace vask::cmd
