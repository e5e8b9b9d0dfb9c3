#pragma once
// The service object: the configuration and every long-lived component of
// vask-server. Every HTTP handler is a method of it.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/router.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "relay/context.hpp"
#include "relay/frame.hpp"
#include "relay/log.hpp"
#include "store/store.hpp"

namespace vask::relay {

// The program's version: health, meta, the start log, the version check and
// the version command report it.
inline constexpr const char* kVersion = "0.33.1";

// The largest body a route reads when it names no cap of its own.
inline constexpr int64_t kDefaultBodyCap = 1 << 20;

class Server {
 public:
  // Builds the server; log lines go to logOut (standard output in the service).
  static Result<std::unique_ptr<Server>> New(const config::Config& cfg, std::ostream& logOut);
  ~Server();

  // Serves until ctx is cancelled or serving fails, then shuts down within 10 s.
  // onListening, when given, receives the bound address once listening.
  Error Run(const Context& ctx, std::function<void(const std::string&)> onListening = {});

  // The handler of every route: the middleware around the router.
  void serveHTTP(ResponseWriter& w, Request& r);
  // The body cap of the route a request will reach.
  int64_t bodyCapFor(const Request& r) const;

  const config::Config& cfg() const { return cfg_; }
  store::Store& store() { return *store_; }
  const cryptox::Cipher& cipher() const { return cipher_; }
  Logger& logger() { return logger_; }
  rateLimiter& limiter() { return limiter_; }

  std::string clientIP(const Request& r) const;
  std::string clientKey(const Request& r) const;

  // Adds a route after start-up; only tests do this, before serving.
  void routeForTesting(std::string pattern, std::function<void(ResponseWriter&, Request&)> handler,
                       bool changesOnGet = false) {
    route(std::move(pattern), std::move(handler), kDefaultBodyCap, changesOnGet);
  }

  // Guards.
  using PlainHandler = std::function<void(ResponseWriter&, Request&)>;
  PlainHandler withAdmin(PlainHandler next);

  // Handlers.
  void handleHealth(ResponseWriter& w, Request& r);
  void handleMeta(ResponseWriter& w, Request& r);
  void handleSite(ResponseWriter& w, Request& r);

  // Version check.
  Result<std::string> checkVersion();
  void logVersionCheck();

 private:
  Server(config::Config cfg, std::unique_ptr<store::Store> store, cryptox::Cipher cipher, std::ostream& logOut);

  struct Route {
    std::string pattern;
    PlainHandler handler;
    int64_t bodyCap = kDefaultBodyCap;
    // A GET that marks, opens or purges: HEAD must not run it.
    bool changesOnGet = false;
  };
  void registerRoutes();
  void route(std::string pattern, PlainHandler handler, int64_t bodyCap = kDefaultBodyCap,
             bool changesOnGet = false);
  void dispatch(ResponseWriter& w, Request& r);
  void versionCheckLoop(const Context& ctx);

  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  cryptox::Cipher cipher_;
  Logger logger_;
  rateLimiter limiter_;
  base::Router router_;
  std::vector<Route> routes_;
};

// Settings that are zero or negative replaced by their defaults.
config::Config withDefaults(config::Config cfg);

}  // namespace vask::relay
