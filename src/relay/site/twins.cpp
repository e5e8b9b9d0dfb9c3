// Serving the Markdown twins: built from the pages at the first request and
// read without a lock afterwards.

#include "relay/site/markdown.hpp"
#include "relay/site/site.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {

void Site::buildTwins() {
  std::string base = ctx_.cfg.publicBaseURL;
  while (base.ends_with('/')) base.pop_back();
  for (const SitePath& page : publicPages()) {
    std::string html = assemblePage(page.file);
    if (html.empty()) continue;
    for (size_t at = html.find("{{PUBLIC_BASE_URL}}"); at != std::string::npos;
         at = html.find("{{PUBLIC_BASE_URL}}", at + base.size())) {
      html.replace(at, 19, base);
    }
    auto md = htmlToMarkdown(html, base, page.path);
    if (!md) {
      ctx_.logger.warn("markdown_page_failed", {{"page", std::string(page.path)}, {"error", md.error().message()}});
      continue;
    }
    twins_.emplace(std::string(page.path), std::move(*md));
  }
}

void Site::servePageMarkdown(ResponseWriter& w, Request&, std::string_view page) {
  std::call_once(twinsOnce_, [this] { buildTwins(); });
  auto it = twins_.find(page);
  if (it == twins_.end()) return base::http::plainError(w, "404 page not found", 404);
  std::string base = ctx_.cfg.publicBaseURL;
  while (base.ends_with('/')) base.pop_back();
  w.header().set("Content-Type", "text/markdown; charset=utf-8");
  w.header().set("Link", "<" + base + std::string(page) + ">; rel=\"canonical\"");
  addVary(w, "Accept, User-Agent");
  w.writeHeader(200);
  w.write(it->second);
}

}  // namespace vask::relay
