#pragma once
// What every area of the relay shares: the configuration and the long-lived
// services the service builds once. An area keeps a copy (the members are
// references) and reaches nothing else of the service through it; what it
// needs of another area it is given that area's object for.

#include <string>

#include "base/http.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/limits.hpp"
#include "relay/core/log.hpp"
#include "relay/core/tokens.hpp"
#include "store/store.hpp"

namespace vask::relay {

struct AreaContext {
  const config::Config& cfg;
  store::Store& store;
  const cryptox::Cipher& cipher;
  rateLimiter& limiter;
  TokenIndex& tokens;
  Logger& logger;
  Counters& counters;
  presenceMap& presence;

  // The client as the configured proxies in front of the relay report it.
  std::string clientIP(const base::http::Request& r) const {
    return relay::clientIP(r, static_cast<int>(cfg.trustedProxyHops));
  }
  // The rate limiter's key for that client.
  std::string clientKey(const base::http::Request& r) const { return rateLimitKey(clientIP(r)); }
  // The address of the public feedback documentation page, named in decoding errors.
  std::string feedbackDocURL() const { return cfg.publicBaseURL + "/docs/feedback"; }
};

}  // namespace vask::relay
