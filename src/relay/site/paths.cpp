// The site path table and its lookups: the one place that says what answers
// a site path and which rules the path carries.

#include <algorithm>

#include "relay/site/site.hpp"

namespace vask::relay {
namespace {

using S = SiteServe;

// The ten public pages come first, in the sitemap's order, so that
// publicPages() is the head of the table and the sitemap is its order.
constexpr SitePath kSitePaths[] = {
    {.path = "/", .serve = S::Page, .file = "home.html", .counts = "page", .sitemap = true, .hostChecked = true,
     .aliases = {"/home.html"}},
    {.path = "/docs", .serve = S::Page, .file = "docs.html", .counts = "page", .sitemap = true, .hostChecked = true,
     .aliases = {"/docs/", "/docs.html"}},
    {.path = "/docs/feedback", .serve = S::Page, .file = "docs-feedback.html", .counts = "page", .sitemap = true,
     .hostChecked = true, .aliases = {"/docs/feedback/", "/docs-feedback.html"}},
    {.path = "/docs/auto-connect", .serve = S::Page, .file = "docs-auto-connect.html", .counts = "page",
     .sitemap = true, .hostChecked = true, .aliases = {"/docs/auto-connect/", "/docs-auto-connect.html"}},
    {.path = "/faq", .serve = S::Page, .file = "faq.html", .counts = "page", .sitemap = true, .hostChecked = true,
     .aliases = {"/faq/", "/faq.html"}},
    {.path = "/about", .serve = S::Page, .file = "about.html", .counts = "page", .sitemap = true,
     .hostChecked = true, .aliases = {"/about/", "/about.html"}},
    {.path = "/security", .serve = S::Page, .file = "security.html", .counts = "page", .sitemap = true,
     .hostChecked = true, .aliases = {"/security/", "/security.html"}},
    {.path = "/privacy", .serve = S::Page, .file = "privacy.html", .counts = "page", .sitemap = true},
    {.path = "/terms", .serve = S::Page, .file = "terms.html", .counts = "page", .sitemap = true},
    {.path = "/self-host", .serve = S::Page, .file = "self-host.html", .counts = "page", .sitemap = true,
     .hostChecked = true, .aliases = {"/self-host/", "/self-host.html"}},
    {.path = "/download/", .serve = S::DownloadIndex, .counts = "page", .sitemap = true, .hostChecked = true,
     .aliases = {"/download"}},
    {.path = "/download/*", .serve = S::DownloadFile, .counts = "download"},
    {.path = "/robots.txt", .serve = S::Robots, .hostChecked = true},
    {.path = "/sitemap.xml", .serve = S::Sitemap, .hostChecked = true},
    {.path = "/llms.txt", .serve = S::File, .counts = "page"},
    {.path = "/install.sh", .serve = S::InstallSh, .counts = "installer", .noStore = true},
    {.path = "/install.ps1", .serve = S::InstallPs1, .counts = "installer", .noStore = true},
    {.path = "/self-host.sh", .serve = S::SelfHostSh, .counts = "installer", .noStore = true},
    {.path = "/setup", .serve = S::Setup},
    {.path = "/setup.md", .serve = S::Setup},
    {.path = "/setup.txt", .serve = S::Setup},
    // An invitation's token is the rest of the path: never logged, stored or indexed.
    {.path = "/join/*.sh", .serve = S::JoinSh, .counts = "installer", .noIndex = true, .noStore = true,
     .logAs = "/join/[redacted]"},
    {.path = "/join/*.ps1", .serve = S::JoinPs1, .counts = "installer", .noIndex = true, .noStore = true,
     .logAs = "/join/[redacted]"},
    {.path = "/join/*", .serve = S::JoinPage, .counts = "page", .noIndex = true, .noStore = true,
     .logAs = "/join/[redacted]"},
    // The join page's template, filled only through the join route.
    {.path = "/join.html", .serve = S::NotFound, .noIndex = true},
    {.path = "/mac/Vaskel.dmg", .serve = S::DiskImage},
    {.path = "/hero/*", .serve = S::HeroAsset, .counts = "asset"},
    // The signed-in app and the operator page: private, never counted.
    {.path = "/app", .serve = S::App, .noIndex = true, .uncounted = true, .aliases = {"/index.html"}},
    {.path = "/app/*", .serve = S::App, .noIndex = true, .uncounted = true},
    {.path = "/admin", .serve = S::Operator, .noIndex = true, .noStore = true, .uncounted = true},
    {.path = "/admin/*", .serve = S::NotFound, .uncounted = true},
};

constexpr size_t countPages() {
  size_t n = 0;
  while (n < std::size(kSitePaths) && kSitePaths[n].serve == S::Page) ++n;
  return n;
}
constexpr size_t kPageCount = countPages();

constexpr bool pagesOnlyAtTheHead() {
  for (size_t i = kPageCount; i < std::size(kSitePaths); ++i) {
    if (kSitePaths[i].serve == S::Page) return false;
  }
  return true;
}
static_assert(pagesOnlyAtTheHead(), "a page row below the head would be left out of publicPages()");

// A path of the form prefix + "*" + suffix matches any path that starts with
// the prefix and whose rest ends with the suffix; rest is what lies between.
bool matchWildcard(std::string_view pattern, std::string_view path, std::string_view& rest) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return false;
  const std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return false;
  }
  rest = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return true;
}

bool hasAlias(const SitePath& row, std::string_view path) {
  return !path.empty() && std::find(row.aliases.begin(), row.aliases.end(), path) != row.aliases.end();
}

// The row of path, its alias rows included: the rules a path carries hold for
// the aliases that are redirected to it as well.
const SitePath* ruleRow(std::string_view path) {
  if (SiteMatch m = findSitePath(path); m.row != nullptr && !m.twin) return m.row;
  for (const SitePath& row : kSitePaths) {
    if (hasAlias(row, path)) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const SitePath> sitePaths() { return kSitePaths; }

std::span<const SitePath> publicPages() { return std::span<const SitePath>(kSitePaths).first(kPageCount); }

const SitePath* publicPage(std::string_view path) {
  for (const SitePath& page : publicPages()) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

std::string markdownPath(std::string_view page) {
  if (page == "/") return "/index.md";
  return std::string(page) + ".md";
}

std::string pageForMarkdownPath(std::string_view path) {
  if (path == "/index.md") return "/";
  if (!path.ends_with(".md")) return "";
  path.remove_suffix(3);
  if (path == "/" || publicPage(path) == nullptr) return "";
  return std::string(path);
}

// An exact row wins over a twin, and a twin over a wildcard; among wildcards
// the longest fixed part wins ("/join/*.sh" over "/join/*").
SiteMatch findSitePath(std::string_view path) {
  for (const SitePath& row : kSitePaths) {
    if (row.path == path) return {&row, {}, false};
  }
  if (const std::string page = pageForMarkdownPath(path); !page.empty()) return {publicPage(page), {}, true};
  SiteMatch best;
  for (const SitePath& row : kSitePaths) {
    std::string_view rest;
    if (!matchWildcard(row.path, path, rest)) continue;
    if (best.row == nullptr || row.path.size() > best.row->path.size()) best = {&row, rest, false};
  }
  return best;
}

std::string_view sitePathServedBy(SiteServe serve) {
  for (const SitePath& row : kSitePaths) {
    if (row.serve == serve) return row.path;
  }
  return {};
}

std::string_view canonicalSitePath(std::string_view path) {
  for (const SitePath& row : kSitePaths) {
    if (row.hostChecked && row.path == path) return row.path;
    if (hasAlias(row, path)) return row.path;
  }
  return {};
}

bool siteNoIndex(std::string_view path) {
  const SitePath* row = ruleRow(path);
  return row != nullptr && row->noIndex;
}

bool siteNoStore(std::string_view path) {
  const SitePath* row = ruleRow(path);
  return row != nullptr && row->noStore;
}

bool siteUncounted(std::string_view path) {
  const SitePath* row = ruleRow(path);
  return row != nullptr && row->uncounted;
}

std::optional<std::string_view> siteLogPath(std::string_view path) {
  const SiteMatch m = findSitePath(path);
  if (m.row == nullptr || m.twin || m.row->logAs.empty()) return std::nullopt;
  return m.row->logAs;
}

}  // namespace vask::relay
