/*
 * Serves the static consent page, asking browsers not to store it and search engines not to index
 * it.
 */
#include "relay/oauth/oauth.hpp"
#include "relay/site/site.hpp"

namespace vask::relay {

void OAuth::handleOAuthAuthorizePage(ResponseWriter& w, Request&) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Robots-Tag", "noindex, nofollow");
  site_->serveStatic(w, "oauth.html");
}

}  // namespace vask::relay
