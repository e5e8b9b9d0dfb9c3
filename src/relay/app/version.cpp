// The check for a newer release, and the loop that repeats it.

#include "base/http_client.hpp"
#include "relay/server.hpp"

namespace vask::relay {

namespace {

struct VersionReply {
  std::string version;
  static constexpr auto jsonFields() { return std::tuple{base::field("version", &VersionReply::version)}; }
};

// The download page beside the meta route the check asked.
std::string downloadURL(std::string url) {
  constexpr std::string_view kMeta = "/api/v1/meta";
  if (url.size() >= kMeta.size() && url.compare(url.size() - kMeta.size(), kMeta.size(), kMeta) == 0) {
    url.resize(url.size() - kMeta.size());
  }
  return url + "/download/";
}

}  // namespace

Result<std::string> Server::checkVersion() {
  base::http::ClientRequest req;
  req.url = cfg_.versionCheckURL;
  req.timeout = std::chrono::seconds(10);
  req.followRedirects = true;
  // 64 << 10 is 65536 bytes, ample for a small JSON object.
  req.maxBody = 64 << 10;
  req.headers = {{"User-Agent", std::string("vask-server/") + kVersion + " (version check)"},
                 {"Accept", "application/json"}};
  auto reply = base::http::fetch(req);
  if (!reply) return reply.error();
  if (reply->status != 200) return Error::make("version check returned " + base::http::statusLine(*reply));
  VersionReply v;
  auto parsed = base::parseFirstJson(reply->body);
  // A reply that parses but carries no version, or an empty one, is refused like one that does not
  // parse, so the caller does not take an empty string for a newer release.
  if (parsed.status != base::ParseStatus::Ok || base::readJsonTolerant(parsed.value, v) || v.version.empty()) {
    return Error::make("version check returned no version");
  }
  return v.version;
}

void Server::logVersionCheck() {
  auto latest = checkVersion();
  // A failure costs one warning and ends this round; the loop asks again after its next wait.
  if (!latest) {
    logger_.warn("version_check_failed", {{"error", latest.error().message()}});
    return;
  }
  if (*latest == kVersion) {
    logger_.info("version_check", {{"current", kVersion}, {"latest", *latest}});
    return;
  }
  logger_.info("newer_release_available",
               {{"current", kVersion}, {"latest", *latest}, {"download", downloadURL(cfg_.versionCheckURL)}});
}

void Server::versionCheckLoop(const std::stop_token& stop) {
  // The check runs before the first wait, so a result is logged at start and not a day later.
  do {
    logVersionCheck();
  } while (!stopRequestedWithin(stop, std::chrono::hours(24)));
}

}  // namespace vask::relay
