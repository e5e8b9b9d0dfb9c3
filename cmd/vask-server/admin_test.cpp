#include "admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/stub_relay.hpp"

namespace vask::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Slugify, NamesBecomeSlugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Blue Fox Labs.", "blue-fox-labs"},
      {"  Hollin  ", "hollin"},
      {"Ünïcødé", "n-c-d"},
      {"東京", "team"},
      {"", "team"},
      {"Q", "q-team"},
      {"ab", "ab-team"},
      {"-", "team"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + " b", std::string(31, 'a')},
      {"a--b!!c", "a-b-c"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(slugify(name), want) << name;
}

TEST(KeyTransport, HttpsOrThisMachineOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://relay.example.com", true},
      {"https://relay.example.com:8443/base", true},
      {"http://localhost", true},
      {"http://localhost:8787", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]:8787", false},
      {"http://localhost.evil.example", false},
      {"http://localhost.evil.example:8787", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://evil.example@localhost", false},
      {"http://localhost:8787@evil.example", false},
      {"http://localhost:80x", false},
      {"http://localhost/path?q#f", true},
      {"http://localhost@evil.example", false},
      {"http://127.0.0.2", false},
      {"http://relay.example.com", false},
      {"ftp://localhost", false},
      {"relay.example.com", false},
  };
  for (const auto& [url, ok] : cases) {
    const base::Error err = checkKeyTransport(url);
    EXPECT_EQ(!err, ok) << url;
    if (err) {
      EXPECT_EQ(err.message(), "refusing to send the admin key over plaintext HTTP to a non-loopback relay");
    }
  }
}

TEST(PathValue, EveryValueStaysOneSegment) {
  EXPECT_EQ(pathValue("tavo/session"), "tavo%2Fsession");
  EXPECT_EQ(pathValue(" @MARLO "), "%20%40MARLO%20");
  EXPECT_EQ(pathValue("../admin"), "..%2Fadmin");
  EXPECT_EQ(pathValue("a+b?c#d"), "a%2Bb%3Fc%23d");
  EXPECT_EQ(dropAt("@@tavo"), "@tavo");
}

TEST(SecretsFile, HandlesThatMayNameAFile) {
  for (const char* good : {"tavo", "t-q", "a_b9", "abc", "x23456789012345678901234567890yz"}) {
    EXPECT_TRUE(handleNamesFile(good)) << good;
  }
  for (const char* bad : {"", "ab", "-tavo", "tavo-", "Tavo", "../x", "ta/vo", "ta vo", "t.avo",
                          "x234567890123456789012345678901yz"}) {
    EXPECT_FALSE(handleNamesFile(bad)) << bad;
  }
}

struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value == nullptr) {
      unsetenv("VASK_DATA_PATH");
    } else {
      setenv("VASK_DATA_PATH", value, 1);
    }
  }
  ~EnvGuard() { unsetenv("VASK_DATA_PATH"); }
};

TEST(SecretsFile, PathBesideALocalStateFileOnly) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "vask-bootstrap-tavo.txt"},
      {"  ", "vask-bootstrap-tavo.txt"},
      {"state.json", "vask-bootstrap-tavo.txt"},
      {" /srv/vask/data/state.json ", "/srv/vask/data/vask-bootstrap-tavo.txt"},
      {"W/data/state.json", "W/data/vask-bootstrap-tavo.txt"},
      {"gs://bucket/state.json", "vask-bootstrap-tavo.txt"},
      {":memory:", "vask-bootstrap-tavo.txt"},
  };
  for (const auto& [data, want] : cases) {
    EnvGuard env(data);
    EXPECT_EQ(bootstrapSecretsPath("tavo"), want) << (data ? data : "(unset)");
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vask-cmd-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SecretsFile, OwnerOnlyAndAPlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path target = dir.path / "vask-bootstrap-tavo.txt";
  const fs::path victim = dir.path / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, target);
  const mode_t old = umask(0);
  const base::Error err = writeSecretsFile(target.string(), "token\n");
  umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readAll(target), "token\n");
  EXPECT_EQ(readAll(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

  const base::Error missing = writeSecretsFile((dir.path / "nowhere" / "f.txt").string(), "x");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos) << missing.message();
}

TEST(WebSummary, OffOnAndAbsent) {
  auto summary = [](const std::string& json) {
    std::ostringstream out;
    printWebSummary(out, base::parseJson(json).value());
    return out.str();
  };
  EXPECT_EQ(summary(R"({"users":1})"), "");
  EXPECT_EQ(summary(R"({"web":{"enabled":false}})"), "\nWeb: counting is off (VASK_ANALYTICS=false).\n");
  EXPECT_EQ(summary(R"({"web":{"enabled":true,"days":7,"from":"2027-01-14","to":"2027-01-20","unique_visitors":12,
      "page_views":40.0,"installer_fetches":"3","top_pages":[{"name":"/","views":30},{"name":"/docs/feedback","views":123456}],
      "top_referrers":[]}})"),
            "\nWeb, 7 days (2027-01-14 to 2027-01-20):\n"
            "  12 unique visitors, 40 page views, 0 installer fetches, 0 bot views\n"
            "  top pages:\n"
            "    /                                30\n"
            "    /docs/feedback               123456\n");
  // Widths count characters, not bytes.
  EXPECT_EQ(summary(R"({"web":{"enabled":true,"top_referrers":[{"name":"café.example","views":2}]}})")
                .substr(summary(R"({"web":{"enabled":true}})").size()),
            "  top referrers:\n    café.example                      2\n");
}

// The operator call against loopback stand-ins.
struct Calls : ::testing::Test {
  testing::StubRelay relay;
  adminFlags af;
  void SetUp() override {
    af.relay = " " + relay.url() + "// ";
    af.key = "operator-key";
  }
  std::string errorOf(base::Result<Reply> r) { return r ? "ok" : r.error().message(); }
};

TEST_F(Calls, HeadersBodiesAndReplies) {
  relay.respond(testing::StubRelay::json(200, R"({"b":1,"a":"<x>"})"));
  const base::JsonValue body = base::JsonValue::object();
  auto posted = request(af, "POST", "/api/v1/admin/rekey", &body);
  ASSERT_TRUE(posted) << posted.error().message();
  std::ostringstream out;
  printJSON(out, *posted);
  EXPECT_EQ(out.str(), "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n");
  ASSERT_TRUE(request(af, "DELETE", "/api/v1/admin/users/x", nullptr));
  const auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/admin/rekey");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer operator-key");
  EXPECT_EQ(reqs[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].headers.has("Content-Type"));

  relay.respond(testing::StubRelay::json(200, "[1,2]"));
  auto list = request(af, "GET", "/x", nullptr);
  ASSERT_TRUE(list);
  EXPECT_FALSE(*list);
  std::ostringstream shown;
  printJSON(shown, *list);
  EXPECT_EQ(shown.str(), "null\n");

  relay.respond(testing::StubRelay::json(404, "  {\"error\":{\"code\":\"user_not_found\"}}\n"));
  EXPECT_EQ(errorOf(request(af, "GET", "/x", nullptr)), R"(relay returned 404: {"error":{"code":"user_not_found"}})");
}

TEST_F(Calls, RedirectsAreReportedNeverFollowed) {
  testing::StubRelay other;
  const std::string target = other.url() + "/api/v1/admin/users";
  relay.respond([&](base::http::ResponseWriter& w, const base::http::Request&) {
    w.header().set("Location", target);
    w.writeHeader(307);
  });
  EXPECT_EQ(errorOf(request(af, "GET", "/api/v1/admin/users", nullptr)),
            "relay answered 307 with a redirect to " + target +
                "; redirects are not followed while carrying the admin key, so give the relay's final address with "
                "--relay");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Calls, RefusedBeforeConnecting) {
  for (const std::string& url : {std::string("http://localhost.evil.example"), std::string("http://[::1]:1")}) {
    af.relay = url;
    EXPECT_EQ(errorOf(request(af, "GET", "/x", nullptr)),
              "refusing to send the admin key over plaintext HTTP to a non-loopback relay");
  }
  af.relay = relay.url();
  af.key = "";
  EXPECT_EQ(errorOf(request(af, "GET", "/x", nullptr)),
            "--relay and --admin-key are required (or VASK_RELAY_URL / VASK_ADMIN_KEY)");
  af.relay = " / ";
  af.key = "k";
  EXPECT_EQ(errorOf(request(af, "GET", "/x", nullptr)),
            "--relay and --admin-key are required (or VASK_RELAY_URL / VASK_ADMIN_KEY)");
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace vask::cmd
