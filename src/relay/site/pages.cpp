#include <cstdio>

#include "base/html.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "relay/site/site.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The script templates are compiled in beside the site's files but are only
// ever served filled in.
bool scriptTemplateName(std::string_view name) { return name == "scripts" || name.starts_with("scripts/"); }

const StaticFile* staticFile(std::string_view name) {
  if (scriptTemplateName(name)) return nullptr;
  const auto files = staticFiles();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

bool isStaticDir(std::string_view name) {
  if (name.empty() || scriptTemplateName(name)) return false;
  const std::string prefix = std::string(name) + "/";
  const auto files = staticFiles();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name.starts_with(prefix);
}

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
  std::string base(publicBaseURL);
  while (base.ends_with('/')) base.pop_back();
  const std::string baseEscaped = base::html::escape(base);
  const std::string keyEscaped = base::html::escape(feedbackKey);
  SitePages out;
  for (const StaticFile& f : staticFiles()) {
    if (!f.name.ends_with(".html") || f.name.find('/') != std::string_view::npos) continue;
    std::string html(f.bytes);
    replaceAll(html, "{{PUBLIC_BASE_URL}}", baseEscaped);
    replaceAll(html, "{{FEEDBACK_KEY}}", keyEscaped);
    for (const SitePath& p : publicPages()) {
      if (p.file != f.name) continue;
      const size_t head = html.find("</head>");
      if (head != std::string::npos) {
        html.insert(head, "<link rel=\"alternate\" type=\"text/markdown\" href=\"" + markdownPath(p.path) + "\">\n");
      }
    }
    out.html.emplace(std::string(f.name), std::move(html));
  }
  if (const StaticFile* index = staticFile("index.html")) {
    out.index = std::string(index->bytes);
    replaceAll(out.index, "{{FEEDBACK_KEY}}", keyEscaped);
  }
  if (!siteVerification.empty()) {
    out.verificationName = std::string(siteVerification) + ".txt";
    out.verificationBody = std::string(siteVerification);
  }
  return out;
}

bool releaseNameOK(std::string_view name) {
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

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

std::string securityExpiry(int64_t nowUnix) {
  const base::Time later = base::Time::fromUnix(nowUnix).addDate(0, 6, 0);
  return base::Time::fromUnix(later.unixDay() * 86400).rfc3339();
}

}  // namespace vask::relay
