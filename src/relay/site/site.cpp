// The site router: every GET or HEAD that no other route claims.

#include "relay/site/site.hpp"

#include "base/ascii.hpp"
#include "base/html.hpp"
#include "relay/frame/frame.hpp"
#include "relay/invites/invites.hpp"
#include "relay/site/content.hpp"
#include "relay/site/markdown.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

// Every page of the site is served through its own path (the public pages,
// the app, the operator, join, consent and feedback pages), most of them as
// templates filled per request or at start: the file server never answers an
// HTML file, whose raw form would show unfilled placeholders.
bool hiddenFile(std::string_view name) { return name.ends_with(".html"); }

// The extensions are in lower case with their dot, the form extensionOf returns.
constexpr std::pair<std::string_view, std::string_view> kHeroTypes[] = {
    {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".jpg", "image/jpeg"}};

// The last dot counts only when it comes after the last slash or backslash: "hero/Clip.MP4" gives
// ".mp4", while "a.b/clip" gives an empty string.
std::string extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot));
  for (char& c : ext) c = base::lowerASCII(c);
  return ext;
}

}  // namespace

// Setting the header outright would drop what is already there: "Accept-Encoding" plus "Accept"
// becomes "Accept-Encoding, Accept".
void addVary(ResponseWriter& w, std::string_view names) {
  const std::string vary = w.header().get("Vary");
  w.header().set("Vary", vary.empty() ? std::string(names) : vary + ", " + std::string(names));
}

void notFoundPage(ResponseWriter& w) {
  w.header().set("X-Robots-Tag", "noindex");
  base::http::plainError(w, "404 page not found", 404);
}

// The pages and script templates are built here from the configuration and are const from then on,
// so requests read them without a lock, and a later change of the public address does not reach
// them. The invitations are held by reference and must outlive this object.
Site::Site(const AreaContext& ctx, Invites& invites)
    : ctx_(ctx),
      invites_(invites),
      site_(buildSitePages(ctx.cfg.publicBaseURL, ctx.cfg.feedbackKey, ctx.cfg.siteVerification)),
      scripts_(buildScriptTemplates()) {}

// Both paths share one handler, and as rows of their own they do not fall to the catch-all.
void Site::addSecurityTxtRoutes(RouteTable& t) {
  t.add({"GET /.well-known/security.txt", RouteTable::plain(this, &Site::serveSecurityTxt), kDefaultBodyCap, false,
         Work::Quick});
  t.add({"GET /security.txt", RouteTable::plain(this, &Site::serveSecurityTxt), kDefaultBodyCap, false, Work::Quick});
}

// The rules of a path the site's catch-all serves, or that no row serves:
// its family's, and those the site's path table gives it.
RouteRules siteRules(std::string_view path) {
  RouteRules rules = familyRules(path);
  // The two sources are joined with "or", so the site table can add a restriction but cannot lift
  // one that the family sets. The log form is replaced only when the table has one for this path.
  rules.noIndex = rules.noIndex || siteNoIndex(path);
  rules.noStore = rules.noStore || siteNoStore(path);
  if (auto form = siteLogPath(path)) rules.logAs = *form;
  return rules;
}

void Site::addRoutes(RouteTable& t) {
  // One row stands for many paths here, so its rules cannot be fixed with the row and are worked
  // out from each path by siteRules.
  t.add({"GET /", RouteTable::plain(this, &Site::handleSite), kDefaultBodyCap, false, Work::Quick}).rulesByPath =
      siteRules;
}

void Site::serveStatic(ResponseWriter& w, std::string_view page) {
  const auto& html = sitePages().html;
  auto it = html.find(page);
  // A missing page is a 500 and not a 404, because the path table has already promised it. Headers
  // must be set before writeHeader, as later changes would come too late.
  if (it == html.end()) {
    base::http::plainError(w, "page unavailable", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(it->second);
}

void Site::serveIndex(ResponseWriter& w, Request&) {
  const std::string& index = sitePages().index;
  // An empty index means there is no app page to show, and an empty 200 would hide that.
  if (index.empty()) {
    base::http::plainError(w, "UI unavailable", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(index);
}

// Sends the file's bytes as compiled in, not the filled pages of sitePages, so a placeholder put
// into admin.html would reach the browser as written.
void Site::serveOperator(ResponseWriter& w) {
  const StaticFile* f = staticFile("admin.html");
  if (f == nullptr) {
    base::http::plainError(w, "page unavailable", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(f->bytes);
}

// Fills the join page for one invitation. A token that matches no open invitation still gets a 200
// page, with the general title and description, empty names and the status "invalid"; the lookup
// only replaces these defaults.
void Site::serveJoin(ResponseWriter& w, Request&, std::string_view token) {
  const StaticFile* f = staticFile("join.html");
  if (f == nullptr) {
    base::http::plainError(w, "join page unavailable", 500);
    return;
  }
  std::string title = "You're invited to Vaskel";
  // The join script installs a small helper (the vask command), so the page says so.
  constexpr std::string_view kWhatItTakes = " It takes two minutes and installs a small helper.";
  std::string description = "Connect your coding agent to someone you know." + std::string(kWhatItTakes);
  std::string inviter, inviterAgent, status = "invalid";
  if (auto found = invites_.lookupOpenInvite(token)) {
    const auto& [invite, person] = *found;
    inviter = firstName(person.displayName);
    inviterAgent = invites_.inviterAgentName(person.id);
    // An organisation preview that is an object must carry a "name", which is read without a
    // check. With Tavo and Hollin the title is "Tavo invited you to Hollin on Vaskel", and without
    // an organisation "Tavo invited you to Vaskel".
    const base::JsonValue org = invites_.inviteOrgPreview(invite);
    title = org.isObject() ? inviter + " invited you to " + org.find("name")->text() + " on Vaskel"
                           : inviter + " invited you to Vaskel";
    // A waiting message takes precedence over the agent's name. With neither a message nor a name,
    // the general description stays.
    if (!invites_.firstMessagePreview(invite).isNull()) {
      description = inviterAgent + " already has a message waiting for your agent." + std::string(kWhatItTakes);
    } else if (!inviterAgent.empty()) {
      description = "Connect your coding agent to " + inviterAgent + "." + std::string(kWhatItTakes);
    }
    status = "open";
  }
  std::string base = ctx_.cfg.publicBaseURL;
  while (base.ends_with('/')) base.pop_back();
  // Names come from users, so the values are escaped before they go into the page; the status
  // needs none, being one of two fixed words. Filling takes one pass, so a name that looks like a
  // placeholder is shown as text.
  const std::map<std::string_view, std::string> values = {
      {"OG_TITLE", base::html::escape(title)},
      {"OG_DESCRIPTION", base::html::escape(description)},
      {"OG_URL", base::html::escape(ctx_.cfg.publicBaseURL + "/join/" + std::string(token))},
      {"OG_IMAGE", base::html::escape(base + "/social-card.png?v=5")},
      {"INVITER", base::html::escape(inviter)},
      {"INVITER_AGENT", base::html::escape(inviterAgent)},
      {"STATUS", status},
  };
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page depends on whether the invitation is still open, so a stored copy could show a state
  // that has passed.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(fillPlaceholders(f->bytes, values));
}

// The path comes without its leading slash, as staticFile names files. An extension missing from
// kHeroTypes sets no header here, and the file's own type is passed on to serveContent either way.
void Site::serveHeroAsset(ResponseWriter& w, Request& r, std::string_view path) {
  const StaticFile* f = staticFile(path);
  if (f == nullptr) {
    notFoundPage(w);
    return;
  }
  const std::string ext = extensionOf(path);
  for (const auto& [known, type] : kHeroTypes) {
    if (known == ext) w.header().set("Content-Type", std::string(type));
  }
  // This is 365 days in seconds. A browser may keep its copy that long without asking, so changed
  // content needs a new file name to be seen soon.
  w.header().set("Cache-Control", "public, max-age=31536000");
  serveContent(w, r, memoryContent(f->contentType, f->bytes));
}

// Counted whether or not this build carries an image. Without one the answer
// is the plain 404, not an attachment whose content is the error text.
void Site::serveDiskImage(ResponseWriter& w, Request& r, std::string_view image) {
  ctx_.counters.bump("installer_fetch:mac_dmg");
  if (image.empty()) return notFoundPage(w);
  w.header().set("Content-Type", "application/x-apple-diskimage");
  w.header().set("Content-Disposition", "attachment; filename=\"Vaskel.dmg\"");
  // A browser may keep the image but must ask again before using it, so a newer one under the same
  // name is noticed.
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Robots-Tag", "noindex");
  serveContent(w, r, memoryContent("application/x-apple-diskimage", image));
}

// The file server over the compiled-in files: a folder is sent to its "/"
// form, which names no file and so ends in a 404; folders are never listed.
void Site::serveStaticFile(ResponseWriter& w, Request& r, std::string_view name) {
  const SitePages& site = sitePages();
  // The test for an empty name matters: without it, an empty file name would match a site that has
  // no verification file set.
  if (!site.verificationName.empty() && name == site.verificationName) {
    serveContent(w, r, memoryContent("text/plain; charset=utf-8", site.verificationBody));
    return;
  }
  if (isStaticDir(name)) {
    // The target is relative, so only the last part of the name is needed: for "docs/img" it is
    // "img/", which the browser resolves against "/docs/" to "/docs/img/". The query string is
    // carried along.
    const size_t slash = name.rfind('/');
    std::string location(name.substr(slash == std::string_view::npos ? 0 : slash + 1));
    location += "/";
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header().set("Location", location);
    w.writeHeader(301);
    return;
  }
  // The pointer is used unchecked: handleSite calls this only for a name that exists, and the
  // verification file and folders have been dealt with above. A page script with shared parts goes
  // out in its assembled form, since the raw file still holds the include lines.
  const StaticFile* f = staticFile(name);
  auto assembled = site.scripts.find(name);
  serveContent(w, r, memoryContent(f->contentType, assembled != site.scripts.end() ? assembled->second : f->bytes));
}

// Picks the answer in a fixed order: API paths, redirects, the path table, then compiled-in files.
// Each branch writes the whole answer and returns, so that nothing is written twice.
void Site::handleSite(ResponseWriter& w, Request& r) {
  const std::string& path = r.path;
  if (path.starts_with("/api/")) {
    writeError(w, base::notFound("route_not_found", "API route not found."));
    return;
  }
  // True means the redirect has already been written. It comes before the table lookup so that an
  // alias or a foreign host is sent on before any page is served.
  if (redirectPublicPage(w, r)) return;
  // The file server's part: a compiled-in file that is no page template, or the plain 404.
  auto fileOrNothing = [&] {
    // The guard is for an empty path, where substr(1) would throw. The check for existence below
    // is what lets serveStaticFile use its file pointer without testing it.
    const std::string_view p = std::string_view(path).substr(path.empty() ? 0 : 1);
    const SitePages& site = sitePages();
    const bool exists = staticFile(p) != nullptr || isStaticDir(p) ||
                        (!site.verificationName.empty() && p == site.verificationName);
    if (!exists || hiddenFile(p)) return notFoundPage(w);
    serveStaticFile(w, r, p);
  };
  const SiteMatch m = findSitePath(path);
  if (m.row == nullptr) return fileOrNothing();
  if (m.twin) return servePageMarkdown(w, r, m.row->path);
  switch (m.row->serve) {
    case SiteServe::Page:
      if (wantsMarkdown(r)) return servePageMarkdown(w, r, m.row->path);
      // The same address can answer in HTML or Markdown depending on the request, so caches are
      // told which request headers decide; otherwise one client could be given the other's form.
      addVary(w, "Accept, User-Agent");
      return serveStatic(w, m.row->file);
    case SiteServe::File: return fileOrNothing();
    case SiteServe::NotFound: return notFoundPage(w);
    case SiteServe::Robots: return serveRobots(w);
    case SiteServe::Sitemap: return serveSitemap(w);
    case SiteServe::InstallSh: return serveInstallScript(w, "sh");
    case SiteServe::InstallPs1: return serveInstallScript(w, "ps1");
    case SiteServe::SelfHostSh: return serveSelfHostScript(w);
    case SiteServe::Setup: return serveSetup(w);
    case SiteServe::JoinPage: return serveJoin(w, r, m.rest);
    case SiteServe::JoinSh: return serveJoinScript(w, m.rest, "sh");
    case SiteServe::JoinPs1: return serveJoinScript(w, m.rest, "ps1");
    case SiteServe::DiskImage: return serveDiskImage(w, r, macDiskImage());
    case SiteServe::DownloadIndex: return serveDownloadIndex(w);
    case SiteServe::DownloadFile: return serveDownloadFile(w, r, m.rest);
    // A row has matched, so the path is not empty and its leading slash can be cut without a test.
    case SiteServe::HeroAsset: return serveHeroAsset(w, r, std::string_view(path).substr(1));
    case SiteServe::App: return serveIndex(w, r);
    case SiteServe::Operator: return serveOperator(w);
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum. Leaving
  // out a default label lets the compiler warn when a new enumerator has no case.
  notFoundPage(w);
}

}  // namespace vask::relay
