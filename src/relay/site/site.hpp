#pragma once
// The public site: its path table, the pages built once at start, and the
// area that serves every GET no other route claims.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"
#include "relay/site/scripts.hpp"

namespace vask::relay {

// What answers a site path.
enum class SiteServe : uint8_t {
  Page,           // a public page, in HTML or as its Markdown twin
  File,           // the compiled-in file of that name
  NotFound,       // the plain 404
  Robots,
  Sitemap,
  InstallSh,
  InstallPs1,
  SelfHostSh,
  Setup,          // the setup text for agents
  JoinPage,       // the rest of the path is the invitation token
  JoinSh,
  JoinPs1,
  DiskImage,
  DownloadIndex,
  DownloadFile,   // the rest of the path is the release file's name
  HeroAsset,
  App,            // the signed-in web app, which routes its own paths
  Operator,
};

// One site path and every rule it carries. A "*" in the path stands for any
// rest ("/join/*.sh"). Its aliases share its no-index, no-store and uncounted
// rules; they are not counted as views, since each is only a redirect.
struct SitePath {
  std::string_view path;
  SiteServe serve = SiteServe::NotFound;
  std::string_view file = {};    // a page's file: "docs-feedback.html"
  std::string_view counts = {};  // a view's kind in web hits ("page", "installer", "asset", "download"); empty: none
  bool sitemap = false;          // listed in sitemap.xml, in table order
  bool hostChecked = false;      // a foreign host is redirected to the public one
  bool noIndex = false;          // the middleware's "X-Robots-Tag: noindex, nofollow"
  bool noStore = false;          // the middleware's "Cache-Control: no-store"
  bool uncounted = false;        // private: left out of web hits altogether
  std::array<std::string_view, 2> aliases = {};  // redirected (308) to path
  std::string_view logAs = {};   // the request log's form of a path that carries a secret
};

// Every site path; the ten public pages first, home first.
std::span<const SitePath> sitePaths();
std::span<const SitePath> publicPages();
const SitePath* publicPage(std::string_view path);

struct SiteMatch {
  const SitePath* row = nullptr;  // null: no row, a static file or nothing
  std::string_view rest;          // what the row's "*" stands for
  bool twin = false;              // the Markdown twin of the page row
};
SiteMatch findSitePath(std::string_view path);

// The first path that serve answers.
std::string_view sitePathServedBy(SiteServe serve);

// The canonical form of an alias, path itself when it is host-checked, else empty.
std::string_view canonicalSitePath(std::string_view path);

// The rules of the row of path or of the row it is an alias of.
bool siteNoIndex(std::string_view path);
bool siteNoStore(std::string_view path);
bool siteUncounted(std::string_view path);
std::optional<std::string_view> siteLogPath(std::string_view path);
// The rules of a path the catch-all serves or no row serves: its family's and the site table's.
RouteRules siteRules(std::string_view path);

// "/index.md" for "/", otherwise the page path followed by ".md".
std::string markdownPath(std::string_view page);
// The page whose twin path is path, or "".
std::string pageForMarkdownPath(std::string_view path);

// Every HTML file with its placeholders filled, the public pages with their
// alternate link: nothing is substituted per request.
struct SitePages {
  std::map<std::string, std::string, std::less<>> html;  // by file name
  std::map<std::string, std::string, std::less<>> scripts;  // the page scripts that include shared parts
  std::string index;                                    // the web app
  std::string verificationName;                         // "<key>.txt", or empty
  std::string verificationBody;
};
SitePages buildSitePages(std::string_view publicBaseURL, std::string_view feedbackKey,
                         std::string_view siteVerification);

// The file of static/ with each include line replaced by the part of
// static/partials it names: in a page "<!--@ include head.html TITLE=\"...\" -->"
// with that part's placeholders filled from the line, in a page script
// "//@ include dom.js" as it stands. "" when the file is missing; a part that
// is missing throws, as the build is broken.
std::string assemblePage(std::string_view name);

// Replaces every "{{NAME}}" of values in one pass over text; a placeholder
// inside a filled value is never filled again.
std::string fillPlaceholders(std::string_view text, const std::map<std::string_view, std::string>& values);

// The release file name rule: a letter or digit, then letters, digits, ".", "_" and "-".
bool releaseNameOK(std::string_view name);
// "%d B", "%d KB" (whole), or "%.1f MB".
std::string humanSize(int64_t bytes);
// "Expires" of security.txt: six calendar months on, cut to midnight UTC.
std::string securityExpiry(int64_t nowUnix);

// One downloadable file of the release directory.
struct releaseFile {
  std::string name;
  int64_t size = 0;
};
bool isDir(const std::string& path);
// The plain 404 of the site, kept out of search indexes.
void notFoundPage(ResponseWriter& w);
// Adds names to the Vary header, keeping what the middleware put there.
void addVary(ResponseWriter& w, std::string_view names);

class Invites;

// The site's routes: the pages, files, scripts and downloads behind "GET /",
// and security.txt.
class Site {
 public:
  // invites is asked only what the join page and join scripts show of an invitation.
  Site(const AreaContext& ctx, Invites& invites);
  // The two security.txt rows, then (apart, as the table reads) the catch-all "GET /".
  void addSecurityTxtRoutes(RouteTable& t);
  void addRoutes(RouteTable& t);

  // Dispatch through the site path table; a path without a row is a static file or nothing.
  void handleSite(ResponseWriter& w, Request& r);
  // The compiled-in page with its placeholders filled, 200 text/html.
  void serveStatic(ResponseWriter& w, std::string_view page);
  void serveIndex(ResponseWriter& w, Request& r);
  void serveOperator(ResponseWriter& w);
  void serveJoin(ResponseWriter& w, Request& r, std::string_view token);
  void serveHeroAsset(ResponseWriter& w, Request& r, std::string_view path);
  // /mac/Vaskel.dmg: counted, then image with ranges, or the plain 404 when empty.
  void serveDiskImage(ResponseWriter& w, Request& r, std::string_view image);
  void serveStaticFile(ResponseWriter& w, Request& r, std::string_view name);
  // A 308 to the canonical page address, when the path is an alias or the host a stranger's.
  bool redirectPublicPage(ResponseWriter& w, Request& r);
  void serveRobots(ResponseWriter& w);
  void serveSitemap(ResponseWriter& w);
  // Found afresh on each use, so a release published while running shows at once.
  std::string releaseDir() const;
  std::vector<releaseFile> releaseFiles() const;
  void serveDownloadIndex(ResponseWriter& w);
  void serveDownloadFile(ResponseWriter& w, Request& r, std::string_view name);
  void serveSecurityTxt(ResponseWriter& w, Request& r);
  // The scripts and the setup text: always 200, "noindex", one usage count each.
  void serveInstallScript(ResponseWriter& w, std::string_view kind);
  void serveJoinScript(ResponseWriter& w, std::string_view token, std::string_view kind);
  void serveSetup(ResponseWriter& w);
  void serveSelfHostScript(ResponseWriter& w);
  // The twin of a public page, built with the others at the first call.
  void servePageMarkdown(ResponseWriter& w, Request& r, std::string_view page);
  const SitePages& sitePages() const { return site_; }

 private:
  void buildTwins();

  AreaContext ctx_;
  Invites& invites_;
  const SitePages site_;
  const ScriptTemplates scripts_;
  std::once_flag twinsOnce_;
  std::map<std::string, std::string, std::less<>> twins_;  // page path to Markdown, written once
};

}  // namespace vask::relay
