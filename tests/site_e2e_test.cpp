// The public site on the real vask-server: its router, the Markdown twins and
// the web counts, kept across a restart and across processes sharing storage.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/e2e_helpers.hpp"
#include "support/fake_gcs.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "e2e-operator-key-0123456789abcdef";
constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/133.0";

TEST(SiteRouter, PagesTwinsAndPlainAnswers) {
  RelayOptions o;
  o.env = {"VASK_PUBLIC_BASE_URL=https://relay.example"};
  RelayProcess relay(o);
  auto faq = relay.get("/faq");
  EXPECT_EQ(faq.status, 200);
  EXPECT_EQ(faq.headers.get("Vary"), "Accept, User-Agent");
  EXPECT_THAT(faq.body, HasSubstr("<link rel=\"alternate\" type=\"text/markdown\" href=\"/faq.md\">\n</head>"));

  auto nope = relay.get("/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "404 page not found\n");
  EXPECT_EQ(nope.headers.get("X-Robots-Tag"), "noindex");
  EXPECT_EQ(relay.get("/api/x").status, 404);
  EXPECT_THAT(relay.get("/api/x").body, HasSubstr("route_not_found"));
  EXPECT_EQ(relay.get("/app/a/b").status, 200);

  const std::string base = "https://relay.example";
  auto twin = relay.request("GET", "/docs", "", {{"Accept", "text/markdown;q=0.1, text/html"}});
  EXPECT_EQ(twin.status, 200);
  EXPECT_EQ(twin.headers.get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(twin.headers.get("Link"), "<" + base + "/docs>; rel=\"canonical\"");
  EXPECT_TRUE(twin.body.ends_with("\n\n---\n\nVaskel: [Home](" + base + "/) · [Docs](" + base + "/docs) · [Feedback](" +
                                  base + "/docs/feedback) · [Questions](" + base + "/faq) · [Self-host](" + base +
                                  "/self-host) · [Security](" + base + "/security) · [Set up](" + base + "/setup)\n"))
      << twin.body;
  auto html = relay.request("GET", "/docs", "", {{"Accept", "text/html, text/markdown"}});
  EXPECT_THAT(html.headers.get("Content-Type"), HasSubstr("text/html"));
  auto agent = relay.request("GET", "/docs", "", {{"User-Agent", "gptbot"}});
  EXPECT_THAT(agent.headers.get("Content-Type"), HasSubstr("text/markdown"));
  auto index = relay.get("/index.md");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, Not(HasSubstr("](/")));
}

TEST(SiteRouter, CanonicalAddressesInProductionMode) {
  RelayOptions o;
  o.devMode = false;
  o.env = {std::string("VASK_DATA_KEY=") + kTestDataKey, "VASK_PUBLIC_BASE_URL=https://relay.example"};
  RelayProcess relay(o);
  struct Case {
    std::string path, host, location;  // an empty location: answered in place
  };
  const Case cases[] = {
      {"/docs/?x=1", "relay.example", "/docs?x=1"},
      {"/docs", "other.example", "https://relay.example/docs"},
      {"/docs", "relay.example:8443", "https://relay.example/docs"},
      {"/docs", "relay.example", ""},
      {"/terms", "other.example", ""},
      {"/terms", "relay.example:8443", ""},
      {"/faq.html", "relay.example", "/faq"},
      {"/index.html", "relay.example", "/app"},
      {"/download", "relay.example", "/download/"},
  };
  for (const auto& c : cases) {
    auto r = relay.request("GET", c.path, "", {{"Host", c.host}});
    if (c.location.empty()) {
      EXPECT_EQ(r.status, 200) << c.path << " on " << c.host;
    } else {
      EXPECT_EQ(r.status, 308) << c.path << " on " << c.host;
      EXPECT_EQ(r.headers.get("Location"), c.location) << c.path << " on " << c.host;
    }
  }

  auto robots = relay.request("GET", "/robots.txt", "", {{"Host", "relay.example"}});
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n\nSitemap: https://relay.example/sitemap.xml\n");
  auto map = relay.request("GET", "/sitemap.xml", "", {{"Host", "relay.example"}});
  EXPECT_EQ(map.headers.get("Content-Type"), "application/xml; charset=utf-8");
  size_t locations = 0;
  for (size_t at = map.body.find("<loc>"); at != std::string::npos; at = map.body.find("<loc>", at + 1)) ++locations;
  EXPECT_EQ(locations, 10u) << "no release folder, so no download page";
  EXPECT_THAT(map.body, HasSubstr("<loc>https://relay.example/docs/feedback</loc>"));
  auto security = relay.request("GET", "/.well-known/security.txt", "", {{"Host", "relay.example"}});
  EXPECT_THAT(security.body, HasSubstr("Contact: mailto:security@relay.example\n"));
}

// A release folder as an operator publishes it, with what must never be served.
struct ReleaseFolder {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vask-e2e-dl-" + std::to_string(getpid()));
  ReleaseFolder() {
    std::filesystem::create_directories(dir / "sub");
    write("SHA256SUMS", "abc  vask-server_0.33.1_linux_amd64\n");
    write("vask-server_0.33.1_linux_amd64", pattern(10 << 20));
    write("vask-mcp_0.33.1_linux_amd64", pattern(30 << 20));
    write(".hidden", "x");
    write("sub/x", "x");
    std::ofstream(outside) << "outside the release folder";
    std::filesystem::create_symlink(outside, dir / "escape");
  }
  ~ReleaseFolder() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove(outside);
  }
  std::filesystem::path outside = dir.string() + "-outside";
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
};

TEST(Downloads, ServedFromTheReleaseFolderAndCounted) {
  awayFromMidnightUTC();
  ReleaseFolder release;
  RelayOptions o;
  o.env = {std::string("VASK_ADMIN_KEY=") + kKey, "VASK_RELEASE_DIR=" + release.dir.string()};
  auto relay = std::make_unique<RelayProcess>(o);

  auto index = relay->get("/download/");
  EXPECT_EQ(index.status, 200);
  const size_t sums = index.body.find(">SHA256SUMS<"), server = index.body.find(">vask-server_"),
               mcp = index.body.find(">vask-mcp_");
  ASSERT_NE(mcp, std::string::npos) << index.body;
  EXPECT_LT(sums, server);
  EXPECT_LT(server, mcp);
  EXPECT_THAT(index.body, Not(HasSubstr("hidden")));

  const std::string small = "/download/vask-server_0.33.1_linux_amd64";
  auto ranged = relay->request("GET", small, "", {{"Range", "bytes=26-28"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "abc");
  auto whole = relay->request("GET", "/download/vask-mcp_0.33.1_linux_amd64", "", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(whole.status, 200) << "past the size up to which ranges are honoured";
  EXPECT_EQ(whole.body.size(), size_t{30} << 20);
  auto two = relay->request("GET", small, "", {{"Range", "bytes=0-1,26-27"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_THAT(two.headers.get("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  auto unchanged = relay->request("GET", small, "", {{"If-Modified-Since", ranged.headers.get("Last-Modified")}});
  EXPECT_EQ(unchanged.status, 304);
  // 16,000 one-byte ranges (all a header line holds): the whole file once, not a reply many times the request.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 16000; ++i) many += ",0-0";
  auto bounded = relay->request("GET", small, "", {{"Range", many}});
  EXPECT_EQ(bounded.status, 200);
  EXPECT_EQ(bounded.body.size(), size_t{10} << 20);
  for (auto bad : {"/download/.hidden", "/download/sub/x", "/download/sub%2Fx", "/download/escape",
                   "/feedback_page.html"}) {
    auto r = relay->get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
  auto head = relay->request("HEAD", "/download/SHA256SUMS");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The counts reach the store at shutdown, and the operator reads them after a restart.
  ASSERT_EQ(relay->stop(), 0);
  RelayOptions again = o;
  again.dataPath = relay->dataPath();
  RelayProcess restarted(again);
  auto stats = restarted.request("GET", "/api/v1/admin/stats?days=1", "", {{"Authorization", std::string("Bearer ") + kKey}});
  ASSERT_EQ(stats.status, 200) << stats.body;
  const base::JsonValue doc = body(stats);
  const base::JsonValue* downloads = doc.find("downloads");
  ASSERT_NE(downloads, nullptr) << stats.body;
  auto counted = [&](const char* name) -> int64_t {
    const base::JsonValue* v = downloads->find(name);
    return v == nullptr ? 0 : v->asInt64().value_or(-1);
  };
  EXPECT_EQ(counted("SHA256SUMS"), 1) << "HEAD is counted: " << stats.body;
  EXPECT_EQ(counted("vask-server_0.33.1_linux_amd64"), 4) << stats.body;
  EXPECT_EQ(counted("vask-mcp_0.33.1_linux_amd64"), 1) << stats.body;
  EXPECT_EQ(downloads->find(".hidden"), nullptr);
  EXPECT_EQ(downloads->find("escape"), nullptr);
}

TEST(DiskImage, CountedAndServedWithRanges) {
  awayFromMidnightUTC();
  RelayOptions o;
  o.env = {std::string("VASK_ADMIN_KEY=") + kKey};
  RelayProcess relay(o);
  auto fetches = [&] {
    auto stats =
        relay.request("GET", "/api/v1/admin/stats?days=1", "", {{"Authorization", std::string("Bearer ") + kKey}});
    EXPECT_EQ(stats.status, 200) << stats.body;
    const base::JsonValue doc = body(stats);
    const base::JsonValue* n = doc.find("installer_fetches")->find("mac_dmg");
    return n == nullptr ? 0 : n->asInt64().value_or(-1);
  };
  const std::string image = fileText(std::string(VASK_SOURCE_DIR) + "/tests/fixtures/stand-in.dmg");
  EXPECT_EQ(fetches(), 0);
  auto whole = relay.get("/mac/Vaskel.dmg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, image);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/x-apple-diskimage");
  EXPECT_EQ(whole.headers.get("Content-Disposition"), "attachment; filename=\"Vaskel.dmg\"");
  EXPECT_EQ(whole.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(whole.headers.get("X-Robots-Tag"), "noindex");
  EXPECT_EQ(fetches(), 1);
  auto part = relay.request("GET", "/mac/Vaskel.dmg", "", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, image.substr(0, 6));
  EXPECT_EQ(part.headers.get("Content-Type"), "application/x-apple-diskimage");
  EXPECT_EQ(fetches(), 2);
  auto head = relay.request("HEAD", "/mac/Vaskel.dmg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Disposition"), "attachment; filename=\"Vaskel.dmg\"");
  EXPECT_EQ(head.body, "");
}

TEST(WebCounts, CountedWithoutCookiesAndKeptAtShutdown) {
  awayFromMidnightUTC();
  RelayOptions o;
  o.env = {std::string("VASK_ADMIN_KEY=") + kKey, "VASK_ANALYTICS=true"};
  RelayProcess relay(o);
  auto as = [&](const std::string& method, const std::string& path, const std::string& ua,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("User-Agent", ua);
    auto r = relay.request(method, path, "", headers);
    EXPECT_FALSE(r.headers.has("Set-Cookie")) << path;
  };
  as("GET", "/", kBrowser);
  as("GET", "/", kBrowser);
  as("GET", "/docs", kBrowser);
  as("GET", "/docs.md", "Mozilla/5.0 AppleWebKit/537.36 (compatible; GPTBot/1.2; +https://openai.com/gptbot)");
  as("GET", "/install.sh", "curl/8.5.0");
  as("GET", "/docs", "curl/8.5.0");
  as("HEAD", "/", kBrowser);
  as("GET", "/api/v1/meta", kBrowser);
  as("GET", "/", kBrowser, {{"Authorization", std::string("Bearer ") + kKey}});

  auto stats = relay.request("GET", "/api/v1/admin/stats?days=1", "", {{"Authorization", std::string("Bearer ") + kKey}});
  ASSERT_EQ(stats.status, 200) << stats.body;
  const base::JsonValue web = *body(stats).find("web");
  EXPECT_TRUE(web.find("enabled")->asBool());
  EXPECT_EQ(web.find("page_views")->asInt64(), 3);
  EXPECT_EQ(web.find("unique_visitors")->asInt64(), 2);
  EXPECT_EQ(web.find("installer_fetches")->asInt64(), 1);
  EXPECT_EQ(web.find("bot_views")->asInt64(), 2);
  EXPECT_EQ(web.find("ai_views")->asInt64(), 1);
  EXPECT_THAT(stats.body, HasSubstr("\"top_pages\":[{\"name\":\"/\",\"views\":2,\"uniques\":1},"
                                    "{\"name\":\"/docs\",\"views\":1,\"uniques\":1}]"));

  ASSERT_EQ(relay.stop(), 0);
  const std::string stored = fileText(relay.dataDir() + "/analytics.json");
  auto doc = base::parseJson(stored);
  ASSERT_TRUE(doc) << stored;
  const base::JsonValue* days = doc->find("days");
  ASSERT_TRUE(days && days->size() == 1) << stored;
  const base::JsonValue& day = days->members().front().value;
  EXPECT_EQ(day.find("views")->find("/")->asInt64(), 2);
  EXPECT_EQ(day.find("views")->find("/install.sh")->asInt64(), 1);
  EXPECT_EQ(day.find("bot_views")->find("/docs")->asInt64(), 2);
  EXPECT_EQ(day.find("ai_views")->find("GPTBot /docs")->asInt64(), 1);
  EXPECT_EQ(day.find("visitors")->size(), 5u);
  EXPECT_THAT(stored, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(stored, Not(HasSubstr("Firefox")));
  EXPECT_THAT(stored, Not(HasSubstr("curl")));
}

TEST(WebCounts, ProcessesSharingStorageLoseNoCounts) {
  awayFromMidnightUTC();
  FakeGcs gcs;
  gcs.setToken("test-token");
  auto options = [&] {
    RelayOptions o;
    o.dataPath = "gs://bkt/site/state.json";
    o.env = {"STORAGE_EMULATOR_HOST=" + gcs.storageHost(), "GCE_METADATA_HOST=" + gcs.metadataHost(),
             std::string("VASK_DATA_KEY=") + kTestDataKey, "VASK_ANALYTICS=true"};
    return o;
  };
  RelayProcess a(options()), b(options());
  for (int i = 0; i < 3; ++i) {
    a.request("GET", "/", "", {{"User-Agent", kBrowser}});
    b.request("GET", "/docs", "", {{"User-Agent", kBrowser}});
  }
  ASSERT_EQ(a.stop(), 0);
  ASSERT_EQ(b.stop(), 0);
  auto object = gcs.get("bkt", "site/analytics.json");
  ASSERT_TRUE(object);
  auto doc = base::parseJson(object->bytes);
  ASSERT_TRUE(doc) << object->bytes;
  const base::JsonValue& views = *doc->find("days")->members().front().value.find("views");
  EXPECT_EQ(*views.find("/")->asInt64() + *views.find("/docs")->asInt64(), 6) << object->bytes;
  for (RelayProcess* p : {&a, &b}) {
    for (const auto& line : p->logLines()) EXPECT_NE(text(line, {"msg"}), "analytics_flush_failed");
  }
}

}  // namespace
}  // namespace vask::testing
