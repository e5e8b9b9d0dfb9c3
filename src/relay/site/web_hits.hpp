#pragma once
// Web analytics on the request side: which requests count, as what, and the
// flushes of the counts. Nothing is counted while counting is off.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/report.hpp"
#include "base/time.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::analytics {
class Aggregator;
}

namespace vask::relay {

// The counted path and its kind ("page", "installer", "asset", "download"), or empty.
std::pair<std::string, std::string> classifyWebPath(std::string_view path);
bool isBotAgent(std::string_view userAgent, std::string_view kind);
std::string hostOnly(std::string_view host);
bool sameSite(std::string_view host, std::string_view site);
bool analyticsExcluded(std::string_view path);

class WebHits {
 public:
  // The operator's own requests (those carriesAdminKey accepts) are never counted.
  WebHits(const AreaContext& ctx, std::function<bool(const Request&)> carriesAdminKey);
  ~WebHits();

  bool on() const { return analytics_ != nullptr; }
  void recordWebHit(const Request& r);
  // The host of a Referer naming another site; "" for this one, literals and junk.
  std::string referrerHost(const Request& r) const;
  // Writes the counts when a flush is due, or always (at shutdown).
  void flushAnalytics(bool always);
  // The background flush, for the service's loops.
  std::function<void(std::stop_token)> loop();
  // The counts over the window; nothing while counting is off.
  std::optional<analytics::Report> webWindow(base::Time now, int64_t days);
  analytics::Aggregator* analyticsForTesting() { return analytics_.get(); }

 private:
  void startAnalytics();
  void analyticsFlushLoop(const std::stop_token& stop);

  AreaContext ctx_;
  std::function<bool(const Request&)> carriesAdminKey_;
  std::unique_ptr<analytics::Aggregator> analytics_;
};

}  // namespace vask::relay
