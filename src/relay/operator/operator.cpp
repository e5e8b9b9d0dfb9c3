// The operator guard: the admin key, its rate limit and the log of refusals.

#include "cryptox/cipher.hpp"
#include "relay/server.hpp"

namespace vask::relay {

bool Server::carriesAdminKey(const Request& r) const {
  if (cfg_.adminKey.empty()) return false;
  const std::string token = parseBearer(r);
  // Compare digests so the comparison takes the same time for any key length.
  return !token.empty() && cryptox::ConstantTimeHexEqual(cryptox::HashToken(token), cryptox::HashToken(cfg_.adminKey));
}

Server::PlainHandler Server::withAdmin(PlainHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (cfg_.adminKey.empty()) {
      writeError(w, base::notFound("route_not_found", "API route not found."));
      return;
    }
    if (!limiter_.Allow("admin-ip:" + clientKey(r), 60, std::chrono::hours(1))) {
      writeError(w, base::apiError(429, "rate_limited", "Too many requests."));
      return;
    }
    if (!carriesAdminKey(r)) {
      logger_.warn("operator_access_refused", {{"action", r.method + " " + r.pattern.substr(r.pattern.find(' ') + 1)},
                                               {"client_ip", clientKey(r)}});
      writeError(w, base::unauthorized("A valid admin key is required."));
      return;
    }
    auditAdmin(w, r, next);
  };
}

}  // namespace vask::relay
