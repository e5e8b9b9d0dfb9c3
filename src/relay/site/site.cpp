// The site's front page.

#include "relay/server.hpp"

namespace vask::relay {

// Every GET or HEAD that no other route claims. Unknown API paths never fall
// through to pages.
void Server::handleSite(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p.rfind("/api/", 0) == 0) {
    writeError(w, base::notFound("route_not_found", "API route not found."));
    return;
  }
  w.header().set("X-Robots-Tag", "noindex");
  base::http::plainError(w, "404 page not found", 404);
}

}  // namespace vask::relay
