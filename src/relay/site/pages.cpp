/*
 * Turns the compiled-in site files into the finished HTML and scripts that the site sends.
 * buildSitePages walks the top-level files, has assemblePage expand their include lines, and only
 * then fills the site-wide placeholders, so placeholders inside included parts are filled too. The
 * lookups share the table from staticFiles() and search it by bisection, so it must stay sorted by
 * name. Small helpers for release names, sizes and the security.txt expiry sit at the end and
 * touch none of that.
 */
#include <cstdio>
#include <stdexcept>

#include "base/html.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "relay/site/site.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the token is not expanded again. The token must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr std::string_view kPageInclude = "<!--@ include ";
constexpr std::string_view kPageIncludeEnd = " -->";
constexpr std::string_view kScriptInclude = "//@ include ";

// The script templates and the pages' shared parts are compiled in beside the
// site's files but are only ever served assembled or filled in.
bool templateName(std::string_view name) {
  for (std::string_view folder : {"scripts", "partials"}) {
    // The slash test keeps the match to whole folder names: "scripts" and "scripts/join.sh" match,
    // "scripts.js" does not.
    if (name == folder || (name.starts_with(folder) && name.substr(folder.size()).starts_with('/'))) return true;
  }
  return false;
}

const StaticFile* anyStaticFile(std::string_view name) {
  const auto files = staticFiles();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

// A part that a page names and the build lacks is a broken build, not a page
// to serve without its head.
std::string_view partial(std::string_view name) {
  const StaticFile* f = anyStaticFile("partials/" + std::string(name));
  if (f == nullptr) throw std::logic_error("static/partials has no " + std::string(name));
  return f->bytes;
}

// "head.html TITLE=\"Docs · Vaskel\" PATH=\"/docs\"": the partial's name and
// the values of its placeholders. A value runs to the next double quote, so it
// holds none; the page writes it already escaped.
std::string includedPage(std::string_view directive) {
  const size_t space = directive.find(' ');
  const std::string_view name = directive.substr(0, space);
  std::map<std::string_view, std::string> values;
  std::string_view rest = space == std::string_view::npos ? std::string_view() : directive.substr(space + 1);
  while (!rest.empty()) {
    // For TITLE="Docs" PATH="/docs", open is 5 and close is 11, so the value is the 4 characters
    // from 7. The rest then starts with a space, which trimSpace takes off the next key. A pair
    // without its closing quote ends the loop, and emplace keeps the first value of a repeated
    // key.
    const size_t open = rest.find("=\"");
    const size_t close = open == std::string_view::npos ? open : rest.find('"', open + 2);
    if (close == std::string_view::npos) break;
    values.emplace(base::trimSpace(rest.substr(0, open)), std::string(rest.substr(open + 2, close - open - 2)));
    rest = rest.substr(close + 1);
  }
  // Placeholders that the directive gives no value for stay in the text, which lets a partial
  // carry {{PUBLIC_BASE_URL}} for buildSitePages to fill later.
  return fillPlaceholders(partial(name), values);
}

}  // namespace

const StaticFile* staticFile(std::string_view name) { return templateName(name) ? nullptr : anyStaticFile(name); }

// Works line by line and returns an empty string for an unknown name or a template name. Included
// text is not scanned for further includes, so a partial cannot include another.
std::string assemblePage(std::string_view name) {
  const StaticFile* f = staticFile(name);
  if (f == nullptr) return "";
  const std::string_view text = f->bytes;
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    const std::string_view code = base::trimSpace(bare);
    if (code.starts_with(kPageInclude) && code.ends_with(kPageIncludeEnd)) {
      // The include line is dropped together with its line break, so the partial has to bring its
      // own. Ordinary lines are copied with their original ending.
      out += includedPage(code.substr(kPageInclude.size(), code.size() - kPageInclude.size() - kPageIncludeEnd.size()));
    } else if (code.starts_with(kScriptInclude)) {
      out += partial(base::trimSpace(code.substr(kScriptInclude.size())));
    } else {
      out.append(line);
    }
    at = end;
  }
  return out;
}

bool isStaticDir(std::string_view name) {
  if (name.empty() || templateName(name)) return false;
  // With the slash added, the first name not below "css/" is a file in that folder if there is
  // one, so a single probe settles it.
  const std::string prefix = std::string(name) + "/";
  const auto files = staticFiles();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name.starts_with(prefix);
}

// Makes one pass and never rescans inserted values, so a value holding "{{" stays literal text.
std::string fillPlaceholders(std::string_view text, const std::map<std::string_view, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    auto it = values.find(text.substr(open + 2, close - open - 2));
    if (it == values.end()) {
      // Only the two braces are copied before the search goes on, so in "{{A {{TITLE}}" the failed
      // name "A {{TITLE" does not hide the real placeholder behind it.
      out.append(text.substr(at, open + 2 - at));
      at = open + 2;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(it->second);
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

SitePages buildSitePages(std::string_view publicBaseURL, std::string_view feedbackKey,
                         std::string_view siteVerification) {
  // Trailing slashes go so that a page can write the placeholder directly before a path without
  // doubling the slash.
  std::string base(publicBaseURL);
  while (base.ends_with('/')) base.pop_back();
  const std::string baseEscaped = base::html::escape(base);
  const std::string keyEscaped = base::html::escape(feedbackKey);
  SitePages out;
  for (const StaticFile& f : staticFiles()) {
    if (f.name.find('/') != std::string_view::npos) continue;
    if (f.name.ends_with(".js")) {
      // Scripts without an include are left out of the map; only those that need assembly get an
      // entry.
      if (f.bytes.find(kScriptInclude) != std::string_view::npos) out.scripts.emplace(std::string(f.name), assemblePage(f.name));
      continue;
    }
    if (!f.name.ends_with(".html")) continue;
    std::string html = assemblePage(f.name);
    replaceAll(html, "{{PUBLIC_BASE_URL}}", baseEscaped);
    replaceAll(html, "{{FEEDBACK_KEY}}", keyEscaped);
    for (const SitePath& p : publicPages()) {
      if (p.file != f.name) continue;
      // The link goes in before the first closing head tag, and a page without one is left as it
      // is. Files that are not in publicPages() get no Markdown link.
      const size_t head = html.find("</head>");
      if (head != std::string::npos) {
        html.insert(head, "<link rel=\"alternate\" type=\"text/markdown\" href=\"" + markdownPath(p.path) + "\">\n");
      }
    }
    out.html.emplace(std::string(f.name), std::move(html));
  }
  if (const StaticFile* index = staticFile("index.html")) {
    // The index is assembled again for its own field, where only the feedback key is filled. The
    // copy in out.html has the base URL filled as well.
    out.index = assemblePage(index->name);
    replaceAll(out.index, "{{FEEDBACK_KEY}}", keyEscaped);
  }
  if (!siteVerification.empty()) {
    out.verificationName = std::string(siteVerification) + ".txt";
    out.verificationBody = std::string(siteVerification);
  }
  return out;
}

// The first character must be a letter or digit, which rules out "..", hidden files and names like
// option flags; no slash can pass. The casts matter because isalnum is undefined for negative char
// values.
bool releaseNameOK(std::string_view name) {
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Kilobytes are cut, not rounded: 1536 bytes gives "1 KB" and 1048575 gives "1023 KB". From
// 1048576 up there is one decimal, so 1572864 gives "1.5 MB".
std::string humanSize(int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>(bytes / 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buf;
}

// Six calendar months ahead, cut back to the start of that UTC day, so requests on the same day
// get the same value.
std::string securityExpiry(int64_t nowUnix) {
  const base::Time later = base::Time::fromUnix(nowUnix).addDate(0, 6, 0);
  return base::Time::fromUnix(later.unixDay() * 86400).rfc3339();
}

}  // namespace vask::relay
