#include "relay/server.hpp"

namespace vask::relay {

void Server::handleOAuthAuthorizePage(ResponseWriter& w, Request&) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Robots-Tag", "noindex, nofollow");
  serveStatic(w, "oauth.html");
}

}  // namespace vask::relay
