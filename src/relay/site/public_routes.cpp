// The small public routes: canonical redirects, robots, sitemap, downloads
// and security.txt. None keeps state between requests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <filesystem>

#include "base/html.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "relay/core/version.hpp"
#include "relay/site/content.hpp"
#include "relay/site/site.hpp"

namespace vask::relay {
namespace {

// Files up to this size get ranges and validators; larger ones are streamed whole.
constexpr int64_t kFullServingLimit = 24LL << 20;
// 64 KiB, which bounds the buffer that copyFile holds for one download.
constexpr int64_t kChunk = 64 << 10;

// Callers append paths that begin with a slash, so the base must not end in one.
std::string trimmedBase(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Copies [offset, offset + length) of an open file to w in chunks, each sent
// as it is read, so a download never sits in memory whole.
bool copyFile(int fd, int64_t offset, int64_t length, base::http::ResponseWriter& w) {
  // A 150000-byte range goes out as 65536, 65536 and 18928 bytes when the reads come back full. A
  // short read is fine, since offset and length move by what was really read. A read error or an
  // early end of file returns false, with the earlier chunks already sent.
  std::string buf;
  while (length > 0) {
    buf.resize(static_cast<size_t>(std::min(length, kChunk)));
    const ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n <= 0) return false;
    buf.resize(static_cast<size_t>(n));
    w.write(buf);
    w.flush();
    offset += n;
    length -= n;
  }
  return true;
}

// Owns the descriptor until the end of the scope, so each early return closes it. A negative value
// means nothing was opened. It must not be copied, or the descriptor would be closed twice.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) close(fd);
  }
};

// The file of that name in the release folder, resolved, when it stays inside
// the folder: a symbolic link out of it names no release file. Empty otherwise.
std::string releasePath(const std::string& dir, std::string_view name) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return "";
  const auto file = std::filesystem::canonical(root / std::string(name), ec);
  if (ec) return "";
  // The comparison goes by path component, not by character, so /srv/release-old/x does not count
  // as inside /srv/release. The root must be used up completely and the file must have something
  // left, which also refuses the folder itself.
  const auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end() || fileAt == file.end()) return "";
  return file.string();
}

}  // namespace

// An error, such as a missing path, counts as no directory instead of throwing.
bool isDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Returns true once it has sent a redirect and false when the caller should go on to serve the
// path. A path that canonicalSitePath does not know, or a base URL without a host, is never
// redirected.
bool Site::redirectPublicPage(ResponseWriter& w, Request& r) {
  const std::string& path = r.path;
  const std::string_view canonical = canonicalSitePath(path);
  if (canonical.empty()) return false;
  auto base = boost::urls::parse_uri(ctx_.cfg.publicBaseURL);
  if (!base || !base->has_authority() || base->encoded_host().empty()) return false;
  const std::string host(base->encoded_host_and_port());
  // The host comparison ignores letter case and includes the port. In development mode any host is
  // accepted, but aliases are still redirected.
  const bool wrongHost = !ctx_.cfg.devMode && !base::equalFoldASCII(r.host, host);
  if (canonical == path && !wrongHost) return false;
  // The target is absolute only when the host must change. "/docs/" on the right host goes to
  // "/docs", while on another host it goes to the configured scheme and host plus "/docs".
  std::string target = wrongHost ? std::string(base->scheme()) + "://" + host : std::string();
  target += canonical;
  // The query string is carried over, and status 308 makes the client repeat the same method at
  // the new address.
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(308);
  return true;
}

void Site::serveRobots(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  // The sitemap's path is looked up in the path table, so changing its row there changes this line
  // as well.
  w.write("User-agent: *\nAllow: /\n\nSitemap: " + trimmedBase(ctx_.cfg.publicBaseURL) +
          std::string(sitePathServedBy(SiteServe::Sitemap)) + "\n");
}

// Entries follow the order of the path table. The base URL is escaped because it comes from the
// configuration and lands in XML; the paths are constants.
void Site::serveSitemap(ResponseWriter& w) {
  const std::string base = base::html::escape(trimmedBase(ctx_.cfg.publicBaseURL));
  const bool downloads = !releaseDir().empty();
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const SitePath& p : sitePaths()) {
    // The download index is listed only while a release folder exists.
    if (!p.sitemap || (p.serve == SiteServe::DownloadIndex && !downloads)) continue;
    body += "<url><loc>" + base + std::string(p.path) + "</loc></url>";
  }
  body += "</urlset>\n";
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

// A configured folder is final: if it is not a directory the result is empty, with no fallback.
// Otherwise a "release" folder beside the running executable comes first, then one in the working
// directory. The disk is checked on each call, so a folder added later is picked up without a
// restart.
std::string Site::releaseDir() const {
  if (!ctx_.cfg.releaseDir.empty()) return isDir(ctx_.cfg.releaseDir) ? ctx_.cfg.releaseDir : "";
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (exe.parent_path() / "release").string();
    if (isDir(beside)) return beside;
  }
  return isDir("release") ? "release" : "";
}

// Lists only names that pass the same name and location checks as serveDownloadFile.
std::vector<releaseFile> Site::releaseFiles() const {
  std::vector<releaseFile> out;
  const std::string dir = releaseDir();
  if (dir.empty()) return out;
  std::error_code ec;
  // The error code form keeps a failing directory read from throwing; it ends the loop, and the
  // entries gathered so far are returned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entryErr;
    if (it->is_directory(entryErr) || !releaseNameOK(name) || releasePath(dir, name).empty()) continue;
    // An entry whose size cannot be read, for example because it vanished during the walk, is
    // skipped.
    const auto size = it->file_size(entryErr);
    if (entryErr) continue;
    out.push_back({name, static_cast<int64_t>(size)});
  }
  // The checksum file comes first, then the server builds, then the rest, each group sorted by
  // name. So vask-server-linux stands ahead of vask-mcp-linux despite the alphabet.
  auto group = [](const std::string& n) { return n == "SHA256SUMS" ? 0 : n.starts_with("vask-server") ? 1 : 2; };
  std::sort(out.begin(), out.end(), [&](const releaseFile& a, const releaseFile& b) {
    return std::pair(group(a.name), a.name) < std::pair(group(b.name), b.name);
  });
  return out;
}

void Site::serveDownloadIndex(ResponseWriter& w) {
  const std::vector<releaseFile> files = releaseFiles();
  const std::string base = base::html::escape(trimmedBase(ctx_.cfg.publicBaseURL));
  std::string html =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Download vask-server</title>\n"
      "<meta name=\"description\" content=\"Builds of vask-server, the Vaskel relay, and of the vask-mcp bridge, "
      "with their SHA-256 checksums.\">\n"
      "<link rel=\"canonical\" href=\"" +
      base +
      "/download/\">\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/site.css\">\n</head>\n<body>\n"
      "<header class=\"top\"><a class=\"brand\" href=\"/\">Vaskel</a><nav><a href=\"/docs\">Docs</a> "
      "<a href=\"/self-host\">Self-host</a> <a href=\"/security\">Security</a></nav></header>\n<main class=\"legal\">\n";
  if (files.empty()) {
    html +=
        "<h1>Builds are not published yet.</h1>\n<p>Build from source with <code>make release</code>, or come back "
        "after the next release.</p>\n";
  } else {
    html += "<h1>Download vask-server " + base::html::escape(kVersion) +
            "</h1>\n<p>Check every file against <a href=\"/download/SHA256SUMS\">SHA256SUMS</a> before you run "
            "anything.</p>\n<table>\n<thead><tr><th>File</th><th>Size</th></tr></thead>\n<tbody>\n";
    for (const auto& f : files) {
      const std::string name = base::html::escape(f.name);
      html += "<tr><td><a href=\"/download/" + name + "\"><code>" + name + "</code></a></td><td>" +
              humanSize(f.size) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n<p>To run your own relay, see <a href=\"/self-host\">Self-host</a>.</p>\n";
  }
  html +=
      "</main>\n<footer class=\"foot\"><a href=\"/privacy\">Privacy</a> <a href=\"/terms\">Terms</a> "
      "<a href=\"/security\">Security</a></footer>\n</body>\n</html>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // With no builds the visitor still gets a readable page, but under status 404.
  w.writeHeader(files.empty() ? 404 : 200);
  w.write(html);
}

void Site::serveDownloadFile(ResponseWriter& w, Request& r, std::string_view name) {
  w.header().set("X-Robots-Tag", "noindex");
  const std::string dir = releaseDir();
  // The name is checked before it is joined to the folder, so separators and ".." never reach the
  // file system.
  if (dir.empty() || !releaseNameOK(name)) return base::http::plainError(w, "404 page not found", 404);
  const std::string path = releasePath(dir, name);
  // The resolved path is opened without following a link, so a link swapped
  // in after the check is refused rather than followed.
  const FileCloser file{path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  struct stat st{};
  // The size and time come from the open descriptor, not from the path, so they describe the very
  // file that will be sent even if the name is replaced meanwhile.
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::http::plainError(w, "404 page not found", 404);
  }
  std::string type = "text/plain; charset=utf-8";
  if (name != "SHA256SUMS") {
    type = "application/octet-stream";
    // The name can stand between quotes unescaped because releaseNameOK admits only letters,
    // digits, dots, underscores and hyphens.
    w.header().set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  }
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "public, max-age=300");
  // Counted only after the file has opened, so made-up names create no counters. HEAD requests
  // count too.
  ctx_.counters.bump("download:" + std::string(name));

  Content c;
  c.contentType = type;
  c.size = static_cast<int64_t>(st.st_size);
  c.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  const int fd = file.fd;
  // The closure holds the bare descriptor, which file closes when this function returns, so it
  // must not be kept beyond this call.
  c.copy = [fd](int64_t offset, int64_t length, ResponseWriter& out) { return copyFile(fd, offset, length, out); };
  // A file of exactly 25165824 bytes still goes through serveContent; one byte more takes the
  // plain path below.
  if (c.size <= kFullServingLimit) return serveContent(w, r, c);
  w.header().set("Last-Modified", base::http::httpDate(*c.modified));
  w.header().set("Content-Length", std::to_string(c.size));
  w.writeHeader(200);
  // The result is ignored because the status and length are already written and no error answer
  // could follow.
  if (r.method != "HEAD") (void)c.copy(0, c.size, w);
}

void Site::serveSecurityTxt(ResponseWriter& w, Request&) {
  const std::string base = trimmedBase(ctx_.cfg.publicBaseURL);
  std::string contact = ctx_.cfg.securityContact;
  if (contact.empty()) {
    auto parsed = boost::urls::parse_uri(ctx_.cfg.publicBaseURL);
    // The default contact uses the host without its port, or localhost when the base URL cannot be
    // parsed.
    contact = "security@" + (parsed ? std::string(parsed->encoded_host()) : std::string("localhost"));
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "public, max-age=86400");
  w.writeHeader(200);
  // The expiry is computed per request, so it keeps moving ahead while the relay runs.
  w.write("Contact: mailto:" + contact + "\nExpires: " + securityExpiry(base::nowUTC().unix()) +
          "\nPreferred-Languages: en\nCanonical: " + base + "/.well-known/security.txt\nPolicy: " + base +
          "/security\n");
}

}  // namespace vask::relay
