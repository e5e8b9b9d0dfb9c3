#pragma once
// The public site's tables and the pages built once at start.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vask::relay {

struct PublicPage {
  std::string_view path;  // "/docs/feedback"
  std::string_view file;  // "docs-feedback.html"
};

// The ten public pages, home first.
std::span<const PublicPage> publicPages();
const PublicPage* publicPage(std::string_view path);

// "/index.md" for "/", otherwise the page path followed by ".md".
std::string markdownPath(std::string_view page);
// The page whose twin path is path, or "".
std::string pageForMarkdownPath(std::string_view path);

// Every HTML file with its placeholders filled, the public pages with their
// alternate link: nothing is substituted per request.
struct SitePages {
  std::map<std::string, std::string, std::less<>> html;  // by file name
  std::string index;                                    // the web app
  std::string verificationName;                         // "<key>.txt", or empty
  std::string verificationBody;
};
SitePages buildSitePages(std::string_view publicBaseURL, std::string_view feedbackKey,
                         std::string_view siteVerification);

// Replaces every "{{NAME}}" of values in one pass over text; a placeholder
// inside a filled value is never filled again.
std::string fillPlaceholders(std::string_view text, const std::map<std::string_view, std::string>& values);

// The release file name rule: a letter or digit, then letters, digits, ".", "_" and "-".
bool releaseNameOK(std::string_view name);
// "%d B", "%d KB" (whole), or "%.1f MB".
std::string humanSize(int64_t bytes);
// "Expires" of security.txt: six calendar months on, cut to midnight UTC.
std::string securityExpiry(int64_t nowUnix);

}  // namespace vask::relay
