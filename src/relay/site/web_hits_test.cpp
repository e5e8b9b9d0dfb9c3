/*
 * Sends whole requests through a relay server on a fake clock and reads the counts back as a
 * report, then checks the rules for paths, agents, hosts and referrers by calling them directly.
 * Requests enter through serveHTTP, so the way the server hands them to the counting is tested
 * along with the rules. The clock stays at one noon, so a one-day window covers what a test has
 * sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/server.hpp"
#include "relay/site/web_hits.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;

constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0";
constexpr const char* kAdminKey = "operator-key-operator-key-0001";

struct Counting : testing::RelayFixture {
  // The tweak runs after the defaults here, so a test can override them, as the one that turns
  // analytics off does.
  explicit Counting(const std::function<void(config::Config&)>& tweak = {})
      : RelayFixture(base::Time::fromCivil(2026, 12, 15, 12), [&](config::Config& cfg) {
          cfg.devMode = true;
          cfg.analytics = true;
          cfg.adminKey = kAdminKey;
          cfg.publicBaseURL = "https://relay.example";
          if (tweak) tweak(cfg);
        }) {}

  // The path is stored as target, raw path and path alike, with no query split off. An empty ua
  // leaves the User-Agent header out, and the reply is dropped, since the tests look only at the
  // counts.
  void send(const std::string& path, const std::string& ua, const std::string& method = "GET",
            std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& remote = "198.51.100.7:1") {
    base::http::Request r;
    r.method = method;
    r.target = r.rawPath = r.path = path;
    r.host = "relay.example";
    r.remoteAddr = remote;
    if (!ua.empty()) r.headers.set("User-Agent", ua);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    Recorder w;
    server->serveHTTP(w, r);
  }
  // Dereferences the optional report, so it needs a server with analytics on.
  analytics::Report window() { return *server->webHits().webWindow(clock.now(), 1); }
};

TEST(WebHits, CountsPeopleBotsAgentsAndInstallers) {
  Counting t;
  t.send("/", kBrowser);
  t.send("/", kBrowser);
  t.send("/docs", kBrowser);
  t.send("/docs.md", "Mozilla/5.0 (compatible; GPTBot/1.2)");
  t.send("/install.sh", "curl/8.5.0");
  t.send("/docs", "curl/8.5.0");
  t.send("/", kBrowser, "HEAD");
  t.send("/api/v1/meta", kBrowser);
  t.send("/", kBrowser, "GET", {{"Authorization", std::string("Bearer ") + kAdminKey}});
  t.send("/", kBrowser, "OPTIONS");

  const auto r = t.window();
  // Two browser views of "/" and one of "/docs"; the HEAD, OPTIONS, API and admin-key requests add
  // nothing.
  EXPECT_EQ(r.pageViews, 3);
  EXPECT_EQ(r.uniqueVisitors, 2);
  EXPECT_EQ(r.installerFetches, 1);
  // GPTBot on /docs.md and curl on /docs. The same curl agent on /install.sh is an installer fetch
  // and no bot.
  EXPECT_EQ(r.botViews, 2);
  EXPECT_EQ(r.aiViews, 1);
  EXPECT_EQ(base::toJson(r.topPages), "[{\"name\":\"/\",\"views\":2,\"uniques\":1},{\"name\":\"/docs\",\"views\":1,\"uniques\":1}]");
  EXPECT_EQ(r.topAI.at(0).name, "GPTBot");
  EXPECT_EQ(r.topAIPages.at(0).name, "/docs");
}

TEST(WebHits, PathsKindsAndExclusions) {
  struct Case {
    std::string path, counted, kind;
  };
  // Join paths are folded to a star, so an invite token in the address never becomes a counted
  // name. Markdown twins fold into their page, but only for known pages: /nope.md counts as
  // nothing.
  const std::vector<Case> cases = {
      {"/docs.md", "/docs", "page"},       {"/index.md", "/", "page"},
      {"/.md", "", ""},                    {"/nope.md", "", ""},
      {"/join/vask_inv_x", "/join/*", "page"}, {"/join/x.sh", "/join/*.sh", "installer"},
      {"/join/x.ps1", "/join/*.ps1", "installer"}, {"/download/", "/download/", "page"},
      {"/download/any", "/download/*", "download"}, {"/hero/x.mp4", "/hero/*", "asset"},
      {"/llms.txt", "/llms.txt", "page"},  {"/privacy", "/privacy", "page"},
      {"/site.css", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyWebPath(c.path), std::make_pair(c.counted, c.kind)) << c.path;
  }
  for (auto p : {"/app", "/app/x", "/admin", "/admin/x", "/mcp", "/health", "/healthz", "/index.html", "/api/v1/x"}) {
    EXPECT_TRUE(analyticsExcluded(p)) << p;
  }
  // Only a whole path segment excludes; sharing the letters of /app is not enough.
  EXPECT_FALSE(analyticsExcluded("/apps"));

  EXPECT_TRUE(isBotAgent("", "page"));
  EXPECT_FALSE(isBotAgent("", "installer"));
  EXPECT_FALSE(isBotAgent(" curl/8 ", "installer"));
  EXPECT_TRUE(isBotAgent("curl/8", "page"));
  EXPECT_FALSE(isBotAgent(kBrowser, "page"));
  EXPECT_TRUE(isBotAgent("Mozilla/5.0 HeadlessChrome", "page"));

  EXPECT_EQ(hostOnly("relay.example:8443"), "relay.example");
  EXPECT_EQ(hostOnly("[::1]"), "[::1]");
  EXPECT_EQ(hostOnly("[::1]:80"), "[::1]");
  // With nothing before the colon there is no host to cut out, so the text comes back whole.
  EXPECT_EQ(hostOnly(":80"), ":80");
  EXPECT_TRUE(sameSite("docs.Relay.example", "relay.example"));
  EXPECT_FALSE(sameSite("notrelay.example", "relay.example"));
}

TEST(WebHits, ReferrersOfOtherSitesOnly) {
  Counting t;
  // The last two cases are about length: a host of 129 characters, and a Referer of 2066 whose
  // host would be fine.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://News.Example/item?id=1", "news.example"},
      {"https://relay.example/docs", ""},
      {"http://relay.example:8443/", ""},
      {"https://docs.relay.example/", ""},
      {"http://203.0.113.9/x", ""},
      {"http://[2001:db8::1]/x", ""},
      {"/relative", ""},
      {"https://" + std::string(121, 'a') + ".example/", ""},
      {"https://x.example/" + std::string(2048, 'a'), ""},
  };
  for (const auto& [referer, want] : cases) {
    base::http::Request r;
    // The port here differs from those in the cases, which shows that ports play no part in
    // telling the sites apart.
    r.host = "relay.example:443";
    r.headers.set("Referer", referer);
    EXPECT_EQ(t.server->webHits().referrerHost(r), want) << referer;
  }
}

TEST(WebHits, OffMeansNoAggregator) {
  Counting t([](config::Config& cfg) { cfg.analytics = false; });
  t.send("/", kBrowser);
  EXPECT_FALSE(t.server->webHits().webWindow(t.clock.now(), 1).has_value());
}

}  // namespace
}  // namespace vask::relay
