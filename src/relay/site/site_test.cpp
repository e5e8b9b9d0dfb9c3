#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/text.hpp"
#include "cryptox/cipher.hpp"
#include "relay/site/content.hpp"
#include "relay/site/site.hpp"
#include "relay/site/web_hits.hpp"
#include "relay/site/static_files.hpp"
#include "relay/testing/golden.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using ::testing::HasSubstr;
using ::testing::Not;

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StaticFiles, NoInlineScriptStyleOrHandlers) {
  const RE2 inlineScript("(?i)<script(?:\\s[^>]*)?>\\s*[^<\\s]");
  const RE2 handler("(?i)<[a-z][^>]*\\son[a-z]+\\s*=");
  const RE2 styleAttr("(?i)<[a-z][^>]*\\sstyle\\s*=");
  for (const StaticFile& f : staticFiles()) {
    if (!f.name.ends_with(".html")) continue;
    SCOPED_TRACE(std::string(f.name));
    const std::string text(f.bytes);
    EXPECT_FALSE(RE2::PartialMatch(text, inlineScript));
    EXPECT_FALSE(RE2::PartialMatch(text, handler));
    EXPECT_FALSE(RE2::PartialMatch(text, styleAttr));
    EXPECT_THAT(text, Not(HasSubstr("<style")));
  }
}

TEST(StaticFiles, EveryPublicPageHasOneMainOneHeadingAndADescription) {
  // The exact form the twin reader takes the description from.
  const RE2 description("<meta name=\"description\" content=\"[^\"]+\">");
  for (const SitePath& p : publicPages()) {
    SCOPED_TRACE(std::string(p.file));
    const std::string page = assemblePage(p.file);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(count(page, "<main"), 1u);
    EXPECT_EQ(count(page, "</main>"), 1u);
    EXPECT_EQ(count(page, "<h1"), 1u);
    EXPECT_TRUE(RE2::PartialMatch(page, description));
    EXPECT_EQ(count(page, "</head>"), 1u);
  }
  for (auto name : {"index.html", "join.html", "llms.txt", "site.css", "app.js", "join.js", "mark.svg"}) {
    EXPECT_NE(staticFile(name), nullptr) << name;
  }
  EXPECT_TRUE(isStaticDir("brand"));
  EXPECT_TRUE(isStaticDir("hero"));
  EXPECT_FALSE(isStaticDir("bran"));
}

// Width and height from a PNG's header chunk, which always comes first.
std::pair<uint32_t, uint32_t> pngSize(std::string_view png) {
  if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(StaticFiles, RasterImagesAreWhatThePagesPromise) {
  const std::pair<const char*, std::pair<uint32_t, uint32_t>> pngs[] = {
      {"favicon-16.png", {16, 16}},         {"favicon-32.png", {32, 32}},   {"favicon.png", {48, 48}},
      {"apple-touch-icon.png", {180, 180}}, {"social-card.png", {1200, 630}},
  };
  for (const auto& [name, size] : pngs) {
    const StaticFile* f = staticFile(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->contentType, "image/png") << name;
    EXPECT_EQ(pngSize(f->bytes), size) << name;
  }
  // An icon file holding two PNG images, each entry pointing inside the file.
  const StaticFile* ico = staticFile("favicon.ico");
  ASSERT_NE(ico, nullptr);
  ASSERT_GE(ico->bytes.size(), 6u + 2 * 16);
  EXPECT_EQ(ico->bytes.substr(0, 6), std::string_view("\0\0\1\0\2\0", 6));
  for (size_t i = 0; i < 2; ++i) {
    const std::string_view entry = ico->bytes.substr(6 + 16 * i, 16);
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t k = 4; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(entry[at + k]);
      return v;
    };
    const uint32_t length = le32(8), offset = le32(12);
    ASSERT_LE(uint64_t{offset} + length, ico->bytes.size());
    EXPECT_EQ(pngSize(ico->bytes.substr(offset, length)).first, i == 0 ? 16u : 32u);
  }
  const StaticFile* poster = staticFile("hero/poster.jpg");
  ASSERT_NE(poster, nullptr);
  EXPECT_EQ(poster->bytes.substr(0, 3), "\xFF\xD8\xFF");
}

TEST(SiteText, SizesExpiriesAndNames) {
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1.0 MB"}, {31457280, "30.0 MB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanSize(n), want) << n;

  const std::pair<base::Time, std::string> expiries[] = {
      {base::Time::fromCivil(2026, 8, 31, 17, 5), "2027-03-03T00:00:00Z"},
      {base::Time::fromCivil(2027, 8, 31, 1, 0), "2028-03-02T00:00:00Z"},  // 2028 is a leap year
      {base::Time::fromCivil(2027, 1, 15, 23, 59), "2027-07-15T00:00:00Z"},
  };
  for (const auto& [t, want] : expiries) EXPECT_EQ(securityExpiry(t.unix()), want) << t.rfc3339();

  for (auto ok : {"SHA256SUMS", "vask-server_0.33.1_linux_amd64.tar.gz", "a", "9_x"}) EXPECT_TRUE(releaseNameOK(ok)) << ok;
  for (auto bad : {"", ".hidden", "sub/x", "..", "-x", "a b", "a%2Fb"}) EXPECT_FALSE(releaseNameOK(bad)) << bad;

  EXPECT_EQ(markdownPath("/"), "/index.md");
  EXPECT_EQ(markdownPath("/docs/feedback"), "/docs/feedback.md");
  EXPECT_EQ(pageForMarkdownPath("/index.md"), "/");
  EXPECT_EQ(pageForMarkdownPath("/docs.md"), "/docs");
  EXPECT_EQ(pageForMarkdownPath("/.md"), "");
  EXPECT_EQ(pageForMarkdownPath("/nope.md"), "");
  EXPECT_EQ(pageForMarkdownPath("/docs"), "");
}

TEST(SiteText, PlaceholdersFilledInOnePass) {
  const std::map<std::string_view, std::string> values = {{"A", "{{B}}"}, {"B", "b"}};
  EXPECT_EQ(fillPlaceholders("x{{A}}y{{B}}{{C}}{{", values), "x{{B}}yb{{C}}{{");
}

TEST(Ranges, ParsedAsGoDoes) {
  struct Case {
    std::string header;
    std::vector<ByteRange> want;
    RangeError err;
  };
  const int64_t size = 100;
  const std::vector<Case> cases = {
      {"", {}, RangeError::None},
      {"bytes=0-9", {{0, 10}}, RangeError::None},
      {"bytes=90-", {{90, 10}}, RangeError::None},
      {"bytes=-5", {{95, 5}}, RangeError::None},
      {"bytes=-500", {{0, 100}}, RangeError::None},
      {"bytes=95-500", {{95, 5}}, RangeError::None},
      {"bytes= 0-0 , 2-3", {{0, 1}, {2, 2}}, RangeError::None},
      {"bytes=100-", {}, RangeError::NoOverlap},
      {"bytes=100-,0-1", {{0, 2}}, RangeError::None},
      {"bytes=5-1", {}, RangeError::Invalid},
      {"bytes=x-1", {}, RangeError::Invalid},
      {"bytes=--1", {}, RangeError::Invalid},
      {"items=0-1", {}, RangeError::Invalid},
      {"bytes=1", {}, RangeError::Invalid},
  };
  for (const auto& c : cases) {
    RangeError err;
    EXPECT_EQ(parseRanges(c.header, size, err), c.want) << c.header;
    EXPECT_EQ(err, c.err) << c.header;
  }
}

struct Site : testing::RelayFixture {
  explicit Site(const std::function<void(config::Config&)>& tweak = {})
      : RelayFixture(base::Time::fromCivil(2026, 12, 1, 12), [&](config::Config& cfg) {
          cfg.devMode = true;
          cfg.publicBaseURL = "http://127.0.0.1:8787";
          cfg.releaseDir = "/nonexistent/release";
          if (tweak) tweak(cfg);
        }) {}

  Recorder get(const std::string& rawPath, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET", const std::string& host = "127.0.0.1:8787") {
    base::http::Request r;
    r.method = method;
    r.target = rawPath;
    const size_t q = rawPath.find('?');
    r.rawPath = rawPath.substr(0, q);
    if (q != std::string::npos) r.rawQuery = rawPath.substr(q + 1);
    EXPECT_TRUE(base::http::unescapePath(r.rawPath, r.path));
    r.host = host;
    r.remoteAddr = "198.51.100.7:1234";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
};

TEST(SiteRouter, AnswersByPathInOrder) {
  Site t([](config::Config& cfg) { cfg.feedbackKey = "vask_pk_<\"&'>"; });
  auto api = t.get("/api/x");
  EXPECT_EQ(api.status(), 404);
  EXPECT_THAT(api.body(), HasSubstr("\"route_not_found\""));

  // Pages and templates are served only through their own routes, never as files.
  for (auto missing : {"/nope", "/join.html", "/oauth.html", "/feedback_page.html", "/privacy.html", "/admin.html",
                       "/faq.html.md", "/.md", "/brand/", "/scripts", "/scripts/install.sh", "/mac/stand-in.dmg",
                       "/hero/nope.mp4"}) {
    auto w = t.get(missing);
    EXPECT_EQ(w.status(), 404) << missing;
    EXPECT_EQ(w.body(), "404 page not found\n") << missing;
    EXPECT_EQ(w.headers().get("X-Robots-Tag"), "noindex") << missing;
  }

  auto faq = t.get("/faq");
  EXPECT_EQ(faq.status(), 200);
  EXPECT_EQ(faq.headers().get("Vary"), "Accept, User-Agent");
  EXPECT_THAT(faq.body(), HasSubstr("<link rel=\"alternate\" type=\"text/markdown\" href=\"/faq.md\">\n</head>"));
  EXPECT_THAT(t.get("/").body(), HasSubstr("href=\"/index.md\""));

  EXPECT_EQ(t.get("/faq.html").status(), 308);
  EXPECT_EQ(t.get("/faq.html").headers().get("Location"), "/faq");

  auto feedback = t.get("/docs/feedback");
  EXPECT_THAT(feedback.body(), HasSubstr("vask_pk_&lt;&#34;&amp;&#39;&gt;"));
  EXPECT_THAT(feedback.body(), Not(HasSubstr("{{")));

  for (auto app : {"/app", "/app/a/b"}) {
    auto w = t.get(app);
    EXPECT_EQ(w.status(), 200) << app;
    EXPECT_THAT(w.body(), HasSubstr("src=\"/app.js\"")) << app;
    EXPECT_THAT(w.body(), HasSubstr("data-feedback-key=\"vask_pk_&lt;")) << app;
  }

  auto brand = t.get("/brand?x=1");
  EXPECT_EQ(brand.status(), 301);
  EXPECT_EQ(brand.headers().get("Location"), "brand/?x=1");

  auto css = t.get("/site.css", {}, "HEAD");
  EXPECT_EQ(css.status(), 200);
  EXPECT_EQ(css.headers().get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body(), "");

  auto poster = t.get("/hero/poster.jpg", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(poster.status(), 206);
  EXPECT_EQ(poster.body(), "\xFF\xD8\xFF");
  EXPECT_EQ(poster.headers().get("Cache-Control"), "public, max-age=31536000");
  EXPECT_EQ(poster.headers().get("Content-Type"), "image/jpeg");
}

TEST(SiteRouter, DiskImageCountedThenServedWithRanges) {
  Site t;
  const std::string image(macDiskImage());
  ASSERT_GT(image.size(), 10u) << "the test build compiles in a stand-in image";
  auto whole = t.get("/mac/Vaskel.dmg");
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body(), image);
  EXPECT_EQ(whole.headers().get("Content-Type"), "application/x-apple-diskimage");
  EXPECT_EQ(whole.headers().get("Content-Disposition"), "attachment; filename=\"Vaskel.dmg\"");
  EXPECT_EQ(whole.headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(whole.headers().get("X-Robots-Tag"), "noindex");
  auto part = t.get("/mac/Vaskel.dmg", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), image.substr(2, 4));
  EXPECT_EQ(part.headers().get("Content-Type"), "application/x-apple-diskimage");
  auto head = t.get("/mac/Vaskel.dmg", {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.headers().get("Content-Length"), std::to_string(image.size()));
  EXPECT_EQ(head.body(), "");

  // A build without an image counts the fetch and answers the plain 404, not an attachment.
  base::http::Request r;
  r.method = "GET";
  Recorder none;
  t.server->site().serveDiskImage(none, r, {});
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "404 page not found\n");
  EXPECT_FALSE(none.headers().has("Content-Disposition"));
  EXPECT_EQ(t.server->counters().drain()["installer_fetch:mac_dmg"], 4);
}

TEST(SiteRouter, SiteVerificationFileOnlyWhenConfigured) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Site().get("/" + key + ".txt").status(), 404);
  Site t([&](config::Config& cfg) { cfg.siteVerification = key; });
  auto w = t.get("/" + key + ".txt");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), key);
}

TEST(JoinPage, AnUnknownTokenIsTheInvalidPageNeverA404) {
  Site t;
  auto w = t.get("/join/vask_inv_unknown");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_THAT(w.body(), HasSubstr("data-status=\"invalid\""));
  EXPECT_THAT(w.body(), HasSubstr("<title>You&#39;re invited to Vaskel</title>"));
  EXPECT_THAT(w.body(), HasSubstr("content=\"http://127.0.0.1:8787/social-card.png?v=5\""));
}

TEST(CanonicalRedirects, OneHostAndOneFormOfEachPage) {
  Site t([](config::Config& cfg) {
    cfg.devMode = false;
    cfg.publicBaseURL = "https://relay.example";
  });
  struct Case {
    std::string path, host, location;  // an empty location: not redirected
  };
  const std::vector<Case> cases = {
      {"/docs/?x=1", "relay.example", "/docs?x=1"},
      {"/docs", "relay.example", ""},
      {"/docs", "other.example", "https://relay.example/docs"},
      {"/docs", "relay.example:8443", "https://relay.example/docs"},
      {"/docs", "RELAY.example", ""},
      {"/faq.html?a=b", "other.example", "https://relay.example/faq?a=b"},
      {"/index.html", "relay.example", "/app"},
      {"/download", "relay.example", "/download/"},
      {"/terms", "other.example", ""},
      {"/privacy", "other.example", ""},
      {"/robots.txt", "other.example", "https://relay.example/robots.txt"},
  };
  for (const auto& c : cases) {
    auto w = t.get(c.path, {}, "GET", c.host);
    if (c.location.empty()) {
      EXPECT_NE(w.status(), 308) << c.path << " on " << c.host;
    } else {
      EXPECT_EQ(w.status(), 308) << c.path << " on " << c.host;
      EXPECT_EQ(w.headers().get("Location"), c.location) << c.path << " on " << c.host;
    }
  }
  // Development mode redirects aliases only, to a bare path.
  Site dev([](config::Config& cfg) { cfg.publicBaseURL = "https://relay.example"; });
  EXPECT_EQ(dev.get("/docs", {}, "GET", "other.example").status(), 200);
  EXPECT_EQ(dev.get("/docs/", {}, "GET", "other.example").headers().get("Location"), "/docs");
}

TEST(TextRoutes, RobotsSitemapAndSecurityTxt) {
  Site t([](config::Config& cfg) { cfg.publicBaseURL = "https://relay.example/"; });
  EXPECT_EQ(t.get("/robots.txt").body(), "User-agent: *\nAllow: /\n\nSitemap: https://relay.example/sitemap.xml\n");
  auto map = t.get("/sitemap.xml");
  EXPECT_EQ(map.headers().get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(count(map.body(), "<loc>"), 10u);
  EXPECT_THAT(map.body(), HasSubstr("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "
                                    "xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"><url><loc>https://"
                                    "relay.example/</loc></url><url><loc>https://relay.example/docs</loc></url>"));
  EXPECT_TRUE(map.body().ends_with("</urlset>\n"));

  const auto dir = std::filesystem::temp_directory_path() / ("site27-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Site withRelease([&](config::Config& cfg) { cfg.releaseDir = dir.string(); });
  EXPECT_EQ(count(withRelease.get("/sitemap.xml").body(), "<loc>"), 11u);
  std::filesystem::remove_all(dir);

  auto sec = t.get("/.well-known/security.txt");
  EXPECT_EQ(sec.headers().get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(sec.body(),
            "Contact: mailto:security@relay.example\nExpires: 2027-06-01T00:00:00Z\nPreferred-Languages: en\n"
            "Canonical: https://relay.example/.well-known/security.txt\nPolicy: https://relay.example/security\n");
  Site named([](config::Config& cfg) { cfg.securityContact = "psirt@example.org"; });
  EXPECT_THAT(named.get("/security.txt").body(), HasSubstr("Contact: mailto:psirt@example.org\n"));
}

struct Downloads : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("site27-dl-" + std::to_string(getpid()));
  std::unique_ptr<Site> site;

  void SetUp() override {
    std::filesystem::create_directories(dir / "sub");
    write("SHA256SUMS", std::string("abc  vask-server\n"));
    write("vask-server_0.33.1_linux_amd64", pattern(10 << 20));
    write("vask-mcp_0.33.1_linux_amd64", pattern(30 << 20));
    write(".hidden", "x");
    write("sub/x", "x");
    // A link that stays in the folder is a release file; one that leaves it is not.
    std::ofstream(outside) << "outside";
    std::filesystem::create_symlink(outside, dir / "escape");
    std::filesystem::create_symlink("vask-server_0.33.1_linux_amd64", dir / "vask-server_latest");
    site = std::make_unique<Site>([&](config::Config& cfg) { cfg.releaseDir = dir.string(); });
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    std::filesystem::remove(outside);
  }
  std::filesystem::path outside = dir.string() + "-outside";

  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
};

TEST_F(Downloads, IndexListsReleaseFilesInOrder) {
  auto w = site->get("/download/");
  EXPECT_EQ(w.status(), 200);
  const size_t sums = w.body().find(">SHA256SUMS<"), server = w.body().find(">vask-server_"),
               mcp = w.body().find(">vask-mcp_");
  ASSERT_NE(mcp, std::string::npos);
  EXPECT_LT(sums, server);
  EXPECT_LT(server, mcp);
  EXPECT_THAT(w.body(), HasSubstr("10.0 MB"));
  EXPECT_THAT(w.body(), Not(HasSubstr("hidden")));
  EXPECT_THAT(w.body(), Not(HasSubstr("sub")));
  EXPECT_THAT(w.body(), Not(HasSubstr("escape")));
  EXPECT_THAT(w.body(), HasSubstr(">vask-server_latest<"));

  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto empty = site->get("/download/");
  EXPECT_EQ(empty.status(), 404);
  EXPECT_THAT(empty.body(), HasSubstr("Builds are not published yet."));
}

TEST_F(Downloads, RangesValidatorsAndCounts) {
  auto sums = site->get("/download/SHA256SUMS");
  EXPECT_EQ(sums.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(sums.headers().has("Content-Disposition"));

  auto small = site->get("/download/vask-server_0.33.1_linux_amd64", {{"Range", "bytes=26-28"}});
  EXPECT_EQ(small.status(), 206);
  EXPECT_EQ(small.body(), "abc");
  EXPECT_EQ(small.headers().get("Content-Disposition"), "attachment; filename=\"vask-server_0.33.1_linux_amd64\"");
  EXPECT_EQ(small.headers().get("Cache-Control"), "public, max-age=300");

  auto large = site->get("/download/vask-mcp_0.33.1_linux_amd64", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(large.status(), 200);
  EXPECT_EQ(large.body().size(), size_t{30} << 20);
  EXPECT_TRUE(large.headers().has("Last-Modified"));

  auto two = site->get("/download/vask-server_0.33.1_linux_amd64", {{"Range", "bytes=0-1,26-27"}});
  EXPECT_EQ(two.status(), 206);
  EXPECT_THAT(two.headers().get("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(two.body(), HasSubstr("Content-Range: bytes 26-27/10485760\r\nContent-Type: application/octet-stream\r\n\r\nab"));
  EXPECT_EQ(std::to_string(two.body().size()), two.headers().get("Content-Length"));

  // Past 32 ranges the whole file comes, however small each range is.
  auto ranges = [](int n) {
    std::string h = "bytes=0-0";
    for (int i = 1; i < n; ++i) h += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return h;
  };
  const std::string server = "/download/vask-server_0.33.1_linux_amd64";
  EXPECT_EQ(site->get(server, {{"Range", ranges(static_cast<int>(kMaxRanges))}}).status(), 206);
  auto many = site->get(server, {{"Range", ranges(static_cast<int>(kMaxRanges) + 1)}});
  EXPECT_EQ(many.status(), 200);
  EXPECT_EQ(many.body().size(), size_t{10} << 20);

  const std::string modified = small.headers().get("Last-Modified");
  EXPECT_EQ(site->get("/download/vask-server_0.33.1_linux_amd64", {{"If-Modified-Since", modified}}).status(), 304);
  auto stale = site->get("/download/vask-server_0.33.1_linux_amd64",
                         {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status(), 200);

  EXPECT_EQ(site->get("/download/vask-server_latest", {{"Range", "bytes=26-28"}}).body(), "abc");
  for (auto bad : {"/download/.hidden", "/download/sub/x", "/download/sub%2Fx", "/download/sub", "/download/escape"}) {
    auto w = site->get(bad);
    EXPECT_EQ(w.status(), 404) << bad;
    EXPECT_EQ(w.headers().get("X-Robots-Tag"), "noindex") << bad;
  }

  auto head = site->get("/download/SHA256SUMS", {}, "HEAD");
  EXPECT_EQ(head.body(), "");
  auto counts = site->server->counters().drain();
  EXPECT_EQ(counts["download:SHA256SUMS"], 2);
  EXPECT_EQ(counts["download:vask-server_0.33.1_linux_amd64"], 6);
  EXPECT_EQ(counts["download:vask-mcp_0.33.1_linux_amd64"], 1);
  EXPECT_EQ(counts.count("download:.hidden"), 0u);
  EXPECT_EQ(counts.count("download:escape"), 0u);
}


// Every site path, alias and rule as one line of what a client sees, so a
// change to how the site finds its answers shows up as a changed line.
std::string answerLine(Site& t, const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& host = "127.0.0.1:8787") {
  auto w = t.get(path, std::move(headers), method, host);
  const std::string type = w.headers().get("Content-Type");
  // The page scripts are assembled from shared parts, so only their type is fixed.
  const std::string body = type.starts_with("text/javascript") ? "script"
                                                                : cryptox::hexEncode(cryptox::sha256(w.body())).substr(0, 16);
  const auto [counted, kind] = classifyWebPath(path);
  return method + " " + path + " " + std::to_string(w.status()) + " type=" + type +
         " robots=" + w.headers().get("X-Robots-Tag") + " cache=" + w.headers().get("Cache-Control") +
         " vary=" + w.headers().get("Vary") + " location=" + w.headers().get("Location") + " counted=" + counted +
         ":" + kind + " excluded=" + (analyticsExcluded(path) ? "1" : "0") + " body=" + body + "\n";
}

TEST(SiteRouter, EveryPathAnswersAsItsGoldenLine) {
  const std::vector<std::string> paths = {
      "/", "/home.html", "/docs", "/docs/", "/docs.html", "/docs/feedback", "/docs/feedback/",
      "/docs-feedback.html", "/docs/auto-connect", "/docs/auto-connect/", "/docs-auto-connect.html", "/faq", "/faq/",
      "/faq.html", "/about", "/about/", "/about.html", "/security", "/security/", "/security.html", "/self-host",
      "/self-host/", "/self-host.html", "/privacy", "/privacy/", "/privacy.html", "/terms", "/terms.html",
      "/index.md", "/docs.md", "/privacy.md", "/docs/feedback.md", "/faq.html.md", "/setup.md.md", "/robots.txt",
      "/sitemap.xml", "/llms.txt", "/install.sh", "/install.ps1", "/self-host.sh", "/setup", "/setup.md",
      "/setup.txt", "/setup/", "/join/vask_inv_x", "/join/", "/join", "/join/x.sh", "/join/x.ps1", "/join/.sh",
      "/join.html", "/mac/Vaskel.dmg", "/mac/", "/download", "/download/", "/download/SHA256SUMS", "/app", "/app/",
      "/app/x/y", "/apps", "/app.md", "/admin", "/admin/", "/admin/x", "/admin.html", "/index.html", "/hero/poster.jpg",
      "/hero/nope.mp4", "/hero", "/hero/", "/site.css", "/app.js", "/admin.js", "/join.js", "/oauth.js", "/copy.js",
      "/embed.js", "/dom.js", "/brand", "/partials", "/partials/head.html", "/scripts", "/nope", "/x.sh", "/api/x",
      "/favicon.ico", "/mark.svg", "/oauth.html", "/feedback_page.html"};
  std::string got;
  Site dev;
  for (const auto& p : paths) got += answerLine(dev, "GET", p);
  for (const auto& p : {"/faq", "/install.sh", "/join/x"}) got += answerLine(dev, "HEAD", p);
  for (const auto& p : {"/join.html", "/admin.html", "/install.sh", "/join/x", "/app", "/docs"}) {
    got += answerLine(dev, "POST", p);
  }
  for (const auto& p : {"/index.html", "/join/x", "/admin", "/app/x", "/docs"}) got += answerLine(dev, "OPTIONS", p);
  got += answerLine(dev, "GET", "/docs", {{"Accept", "text/markdown"}});
  got += answerLine(dev, "GET", "/", {{"User-Agent", "Claude-User"}});
  // Off development mode a foreign host is sent to the public one for the host-checked paths only.
  Site live([](config::Config& cfg) {
    cfg.devMode = false;
    cfg.publicBaseURL = "https://relay.example";
  });
  for (const auto& p : paths) got += answerLine(live, "GET", p, {}, "other.example");

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  testutil::expectGolden("site-paths.txt", got, lines, "line");
}

TEST(SiteRouter, PageScriptsAreServedWithTheSharedHelpersIncludedOnce) {
  Site t;
  for (auto name : {"/app.js", "/admin.js", "/oauth.js", "/join.js"}) {
    auto w = t.get(name);
    EXPECT_EQ(w.status(), 200) << name;
    EXPECT_EQ(count(w.body(), "function requestJSON("), 1u) << name;
    EXPECT_EQ(count(w.body(), "const $ = "), 1u) << name;
    EXPECT_THAT(w.body(), Not(HasSubstr("@ include"))) << name;
  }
  // The Feedback button runs on other people's sites and carries its own helpers.
  EXPECT_THAT(t.get("/embed.js").body(), Not(HasSubstr("requestJSON")));
}

// The bytes of every page as the relay serves them, captured before the
// pages were assembled from shared parts.
TEST(SitePages, AssembledPagesServeTheSameBytes) {
  const std::pair<std::string, std::string> pages[] = {
      {"about.html", "05113ae3e65d9a468c38b7d1197aec429935a118e470d12e5d55bd6572b3a0a3"},
      {"admin.html", "dddf9b9b62a69f67cc7f47b17b46362e163af226e2ca856377d9dbe26b0a2510"},
      {"docs-auto-connect.html", "fb73dfaa3a514f0db8c0e0a1386d75f1dec6f3d178a06db1b3ea2e5515a150e0"},
      {"docs-feedback.html", "fff99a232fe458d2bf3a50de0f04217a46581645dbd59ee18887b1ebb0026a8b"},
      {"docs.html", "c461cf35941ba4e260ad9439107887eb21cdfec0deb12671007ed1481c57c94f"},
      {"faq.html", "101e00c1e66a4c00f950421d6615a554ab4caa4606b75028cede90f08304e9ea"},
      {"feedback_page.html", "4cc45ce493063e6805bce9e8edb2cfb91d836a88710857a154e10617cdcb0c2c"},
      {"home.html", "744c0e7784aa895f48da6bcdd4c25837e56bbeb46d1e5f814b48a51f78a8d6a6"},
      {"index.html", "a3d434fd056afe3aedad2a38218903bd238932cdc0b4d684de63d3c268f8ced1"},
      {"join.html", "e7d65b7ad9e3b797da4bdbb754ac2556c50907d24f65e96b62aa2e50eea070de"},
      {"oauth.html", "a8b5798e2ece469fff0daae7ad59231d280b7a08ad153dc6641c54f4e9d7b8bf"},
      {"privacy.html", "e9ee144f4175cc60d42f64a76fa17fd62984e355c51994284e8cc4b9cfe86678"},
      {"security.html", "a038de5021c7eee607ffcd32247bc692da97472b0d2dbec5d79bae80e5e5563a"},
      {"self-host.html", "2d1e104ac9ae3a2e843e43c5846d12fd087c5b1203c9b2ee3b8d8dbb02b4f463"},
      {"terms.html", "0dd9b20e9f11dda40032c5b1fff0bef581920b3a0907b473ee1bd161e8b8d074"},
  };
  const SitePages site = buildSitePages("https://relay.example/", "vask_pk_<\"&'>", "");
  for (const auto& [file, digest] : pages) {
    auto it = site.html.find(file);
    ASSERT_NE(it, site.html.end()) << file;
    EXPECT_EQ(cryptox::hexEncode(cryptox::sha256(it->second)), digest) << file;
  }
  EXPECT_EQ(cryptox::hexEncode(cryptox::sha256(site.index)), "a3d434fd056afe3aedad2a38218903bd238932cdc0b4d684de63d3c268f8ced1") << "index.html";
}

}  // namespace
}  // namespace vask::relay
