#pragma once
// Markdown twins of the public pages: content negotiation, the lenient page
// reader and the renderer.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"

namespace vask::relay {

// The display name of the known AI agent a user agent names, or "".
std::string aiAgentName(std::string_view userAgent);
// Markdown when Accept names text/markdown before (or without) text/html, or
// when a known AI agent asks.
bool wantsMarkdown(const base::http::Request& r);

struct MdNode {
  std::string tag;  // lower case; empty for text
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<MdNode> children;

  std::string attr(std::string_view name) const;
};

std::optional<char32_t> htmlEntity(std::string_view name);
// The tree of a page part read as Go's lenient XML reader reads HTML.
base::Result<MdNode> parseHTML(std::string_view html);
// Character references decoded; at the first error, what was gathered.
std::string htmlUnescape(std::string_view text);
// The twin of one page: its main part as Markdown and the site footer.
base::Result<std::string> htmlToMarkdown(std::string_view html, std::string_view baseURL, std::string_view page);

}  // namespace vask::relay
