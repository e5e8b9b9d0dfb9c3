#include "relay/site/web_hits.hpp"

#include <boost/url/parse.hpp>

#include "analytics/aggregator.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "relay/core/context.hpp"
#include "relay/site/markdown.hpp"
#include "relay/site/site.hpp"
#include "store/store.hpp"

namespace vask::relay {
namespace {

constexpr std::string_view kBotMarkers[] = {"bot",     "crawler",        "spider",         "slurp",
                                            "facebookexternalhit", "headless", "phantomjs", "monitoring",
                                            "uptime",  "preview",        "scrapy",         "python-requests",
                                            "go-http-client", "java/",   "libwww-perl",    "okhttp",
                                            "httpclient", "wget",        "curl"};

constexpr std::string_view kInstallerFetchers[] = {"curl", "wget", "powershell", "windowspowershell"};

bool containsAny(std::string_view s, std::span<const std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The aggregator's blob over the store's document beside the state.
class StoreBlob : public analytics::Blob {
 public:
  explicit StoreBlob(store::Blob blob) : blob_(std::move(blob)) {}
  base::Result<std::string> Load() override { return blob_.Load(); }
  base::Error Save(std::string_view bytes) override { return blob_.Save(bytes); }
  bool isConflict(const base::Error& err) const override { return err.is(store::ErrConflict()); }

 private:
  store::Blob blob_;
};

}  // namespace

// A twin counts as its page and a wildcard row as its pattern ("/join/*").
std::pair<std::string, std::string> classifyWebPath(std::string_view path) {
  const SiteMatch m = findSitePath(path);
  if (m.row == nullptr || m.row->counts.empty()) return {};
  return {std::string(m.row->path), std::string(m.row->counts)};
}

bool isBotAgent(std::string_view userAgent, std::string_view kind) {
  const std::string s = base::toLower(base::trimSpace(userAgent));
  if (s.empty()) return kind != "installer";
  if (kind == "installer" && containsAny(s, kInstallerFetchers)) return false;
  return containsAny(s, kBotMarkers);
}

std::string hostOnly(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || host.find(']', colon) != std::string_view::npos) {
    return std::string(host);
  }
  return std::string(host.substr(0, colon));
}

bool sameSite(std::string_view host, std::string_view site) {
  const std::string h = base::toLower(host), s = base::toLower(site);
  return h == s || (h.size() > s.size() && h.ends_with("." + s));
}

bool analyticsExcluded(std::string_view p) {
  return p == "/mcp" || p == "/health" || p == "/healthz" || p.starts_with("/api/") || siteUncounted(p);
}

std::string WebHits::referrerHost(const Request& r) const {
  const std::string_view referer = base::trimSpace(r.headers.view("Referer"));
  if (referer.empty() || referer.size() > 2048) return "";
  auto url = boost::urls::parse_uri_reference(referer);
  if (!url) return "";
  const auto type = url->host_type();
  const bool literal = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6 ||
                       type == boost::urls::host_type::ipvfuture;
  std::string host = base::toLower(url->encoded_host());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > 120) return "";
  if (base::equalFoldASCII(host, hostOnly(r.host))) return "";
  if (auto site = boost::urls::parse_uri(ctx_.cfg.publicBaseURL); site && sameSite(host, site->encoded_host())) return "";
  if (literal) return "";
  return host;
}

void WebHits::recordWebHit(const Request& r) {
  if (!analytics_ || r.method != "GET" || analyticsExcluded(r.path) || carriesAdminKey_(r)) return;
  auto [path, kind] = classifyWebPath(r.path);
  if (path.empty()) return;
  analytics::Hit hit;
  hit.at = base::nowUTC();
  const std::string_view ua = r.headers.view("User-Agent");
  hit.ai = aiAgentName(ua);
  hit.bot = !hit.ai.empty() || isBotAgent(ua, kind);
  if (!hit.bot) {
    hit.referrer = referrerHost(r);
    hit.visitor = analytics_->VisitorKey(ctx_.clientIP(r), ua, hit.at);
  }
  hit.path = std::move(path);
  hit.kind = std::move(kind);
  analytics_->Record(hit);
}

WebHits::WebHits(const AreaContext& ctx, std::function<bool(const Request&)> carriesAdminKey)
    : ctx_(ctx), carriesAdminKey_(std::move(carriesAdminKey)) {
  startAnalytics();
}

WebHits::~WebHits() = default;

void WebHits::startAnalytics() {
  if (!ctx_.cfg.analytics) return;
  auto blob = store::Sibling(ctx_.cfg.dataPath, "analytics.json");
  if (!blob) {
    ctx_.logger.warn("analytics_disabled", {{"error", blob.error().message()}});
    return;
  }
  const auto masters = ctx_.cfg.SigningMasters();
  analytics_ = std::make_unique<analytics::Aggregator>(analytics::DeriveSecret(masters.empty() ? "" : masters.front()),
                                                       std::make_unique<StoreBlob>(std::move(*blob)));
}

void WebHits::flushAnalytics(bool always) {
  if (!analytics_) return;
  const base::Time now = base::nowUTC();
  if (!always && !analytics_->FlushDue(now)) return;
  if (Error err = analytics_->Flush(now)) ctx_.logger.warn("analytics_flush_failed", {{"error", err.message()}});
}

void WebHits::analyticsFlushLoop(const std::stop_token& stop) {
  if (!analytics_) return;
  while (!stopRequestedWithin(stop, std::chrono::seconds(20))) flushAnalytics(false);
}

std::function<void(std::stop_token)> WebHits::loop() {
  return [this](std::stop_token stop) { analyticsFlushLoop(stop); };
}

std::optional<analytics::Report> WebHits::webWindow(base::Time now, int64_t days) {
  if (!analytics_) return std::nullopt;
  return analytics_->Window(now, days);
}

}  // namespace vask::relay
