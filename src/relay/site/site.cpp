// The site's front page.

#include "base/html.hpp"
#include "relay/server.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Assets the pages load; a page itself is only served through its route.
// The Feedback button script is one of them: product pages load it from here.
constexpr std::string_view kAssets[] = {"/oauth.js", "/oauth.css", "/feedback.css", "/embed.js"};

}  // namespace

void Server::serveStatic(ResponseWriter& w, std::string_view page) {
  const StaticFile* f = staticFile(page);
  if (f == nullptr) {
    base::http::plainError(w, "page unavailable", 500);
    return;
  }
  std::string html(f->bytes);
  replaceAll(html, "{{PUBLIC_BASE_URL}}", base::html::escape(cfg_.publicBaseURL));
  replaceAll(html, "{{FEEDBACK_KEY}}", base::html::escape(cfg_.feedbackKey));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(html);
}

// Every GET or HEAD that no other route claims. Unknown API paths never fall
// through to pages.
void Server::handleSite(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p.rfind("/api/", 0) == 0) {
    writeError(w, base::notFound("route_not_found", "API route not found."));
    return;
  }
  for (auto asset : kAssets) {
    if (p != asset) continue;
    if (const StaticFile* f = staticFile(p.substr(1))) {
      w.header().set("Content-Type", std::string(f->contentType));
      w.header().set("Cache-Control", "no-cache");
      w.writeHeader(200);
      if (r.method != "HEAD") w.write(f->bytes);
      return;
    }
  }
  w.header().set("X-Robots-Tag", "noindex");
  base::http::plainError(w, "404 page not found", 404);
}

}  // namespace vask::relay
