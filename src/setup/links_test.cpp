/*
 * Checks the base setting, the accepted link forms and the preview request, the last against a
 * local stub server. Each test installs its setting through a BaseSetting object, which swaps the
 * process-wide reader and restores the default one when it goes out of scope. Tables list input
 * and expected result side by side, and the case's name or input is printed on a mismatch.
 */
#include "setup/links.hpp"

#include <gtest/gtest.h>

#include "support/stub_relay.hpp"

namespace vask::setup {
namespace {

// Points the "base" setting at a fixed text for one test.
class BaseSetting {
 public:
  // The reader is shared by the whole process, so keep one of these alive at a time: a second
  // would replace the first, and whichever ends first resets both.
  explicit BaseSetting(std::string text) {
    setBaseSettingReader([text = std::move(text)] { return text; });
  }
  // An empty function brings back the reader of the settings file.
  ~BaseSetting() { setBaseSettingReader({}); }
};

TEST(BaseURL, SettingIsTrimmedOrReplaced) {
  struct Case {
    std::string setting, want;
  };
  // Asked of the code rather than written out, because a build can define another default.
  const std::string def(defaultBaseURL());
  // The first case loses its blanks and both slashes, while the path "/sub" survives. Capitals in
  // scheme and host are accepted and come back as typed.
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080"},
      {"https://relay.example/sub/", "https://relay.example/sub"},
      {"HTTPS://Relay.Example", "HTTPS://Relay.Example"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://relay.example", def},  // plain http only to loopback
      {"ftp://relay.example", def},
      {"https://", def},
      {"", def},
      {"not a url", def},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the reader is reset before the next case installs its
    // own.
    BaseSetting setting(c.setting);
    EXPECT_EQ(baseURL(), c.want) << c.setting;
  }
}

TEST(InviteToken, LinkForms) {
  // The path "/base" is there to show that a link is matched by host alone: "/join/TOKEN" passes,
  // while "/base/join/TOKEN" has three parts and fails.
  BaseSetting setting("https://relay.example/base");
  // The shortest and longest accepted tokens, 8 and 200 characters after the prefix; the cases
  // below go one past each end.
  const std::string t8 = "vask_inv_abcdefgh", t200 = "vask_inv_" + std::string(200, 'a');
  struct Case {
    std::string link;
    std::optional<std::string> token;
  };
  // JOIN passes as the host of a vaskdev link, but "/Join/" fails as a path part. Another port,
  // plain http, a query and a fragment make no difference to a web link.
  const std::vector<Case> cases = {
      {"  vaskdev://JOIN/vask_inv_abcdefgh12 \n", "vask_inv_abcdefgh12"},
      {"VASKDEV://join/zep_inv_AbC-_1234", "zep_inv_AbC-_1234"},
      {"https://RELAY.example:444/join/" + t8 + "?x=1#y", t8},
      {"http://relay.example/join/" + t200, t200},
      {"https://relay.example/join/" + t200 + "a", std::nullopt},
      {"https://relay.example/join/vask_inv_abcdefg", std::nullopt},  // 7
      {"https://relay.example/base/join/" + t8, std::nullopt},
      {"https://relay.example/Join/" + t8, std::nullopt},
      {"https://relay.example/join/" + t8 + "/more", std::nullopt},
      {"https://other.example/join/" + t8, std::nullopt},
      {"vaskdev://open/" + t8, std::nullopt},
      {"vaskdev://join/x/" + t8, std::nullopt},
      {"ftp://relay.example/join/" + t8, std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inviteToken(c.link), c.token) << c.link;
}

TEST(FetchInvitePreview, AnswersBecomeInvitesOrSentences) {
  testing::StubRelay stub;
  // If the stub's address were not usable as a base, baseURL() would fall back to the built-in
  // server and the requests would go there.
  BaseSetting setting(stub.url());
  const std::string host = "127.0.0.1";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> message;  // nothing: an invite
    // Defaults match what a bare "open" reply produces, so a case spells out just what differs.
    std::string inviter = "Someone";
    std::optional<std::string> org = std::nullopt, intended = std::nullopt;
    bool first = false;
  };
  const std::string expired = "This invite link has expired or was already used. Ask the person who sent it for a new one.";
  // "empty names" shows three treatments: the inviter becomes "Someone", the organization stays
  // "", and the blank intended name is dropped. "array" is valid JSON of the wrong kind, while
  // "html" fails to parse and so reads as unreachable.
  const std::vector<Case> cases = {
      {"full", 200,
       R"({"status":"open","inviter":{"display_name":"Tavo"},"organization":{"name":"Hollin"},"intended_name":"  Marlo  ","first_message":{}})",
       std::nullopt, "Tavo", "Hollin", "  Marlo  ", true},
      {"empty names", 200,
       R"({"status":"open","inviter":{"display_name":""},"organization":{"name":""},"intended_name":" \t","first_message":null})",
       std::nullopt, "Someone", ""},
      {"bare", 200, R"({"status":"open","organization":null})", std::nullopt},
      {"invalid", 200, R"({"status":"invalid"})", expired},
      {"envelope without status", 200, R"({"error":{"code":"x"}})", expired},
      {"array", 200, "[]", host + " sent an answer this app does not understand."},
      {"html", 200, "<html>oops</html>", "Could not reach " + host + ". Check your internet connection and try again."},
      {"busy", 429, R"({"error":"rate_limited"})",
       host + " is busy right now. Wait a minute, then use the invite link again."},
      {"refused", 503, "down", "Could not reach " + host + ". Check your internet connection and try again."},
  };
  for (const auto& c : cases) {
    stub.respond(testing::StubRelay::json(c.status, c.body));
    PreviewOutcome got = fetchInvitePreview("vask_inv_abcdefgh12");
    if (c.message) {
      ASSERT_TRUE(std::holds_alternative<InstallFailure>(got)) << c.name;
      EXPECT_EQ(std::get<InstallFailure>(got).message, *c.message) << c.name;
      // A failure holds no Invite, so the checks below do not apply.
      continue;
    }
    // ASSERT leaves the test on a mismatch, which keeps the std::get below from throwing.
    ASSERT_TRUE(std::holds_alternative<Invite>(got)) << c.name;
    const Invite& inv = std::get<Invite>(got);
    EXPECT_EQ(inv.token, "vask_inv_abcdefgh12");
    EXPECT_EQ(inv.inviter, c.inviter) << c.name;
    EXPECT_EQ(inv.organization, c.org) << c.name;
    EXPECT_EQ(inv.intendedName, c.intended) << c.name;
    EXPECT_EQ(inv.hasFirstMessage, c.first) << c.name;
  }
  auto last = stub.requests().back();
  EXPECT_EQ(last.path, "/api/v1/invites/preview/vask_inv_abcdefgh12");
  EXPECT_EQ(last.headers.get("Accept"), "application/json");
  stub.respond(testing::StubRelay::json(503, "down"));
  auto refused = fetchInvitePreview("vask_inv_abcdefgh12");
  // The status and body belong in output, apart from the sentence shown to the user.
  EXPECT_EQ(std::get<InstallFailure>(refused).output, "HTTP 503: down");
}

TEST(FetchInvitePreview, FollowsFiveRedirectsAtMost) {
  testing::StubRelay stub;
  BaseSetting setting(stub.url());
  // The stub keeps no count of its own: the query carries the hop number, and a request without
  // "n" is hop 0.
  stub.respond([&](base::http::ResponseWriter& w, const base::http::Request& r) {
    const int hop = r.hasQuery("n") ? std::stoi(r.queryValue("n")) : 0;
    // The token's last "h" is followed by the number of redirects wanted, so "hopsxxxxh5" asks for
    // 5.
    const int wanted = std::stoi(r.path.substr(r.path.rfind('h') + 1));  // .../vask_inv_hopsXXXXh<N>
    // With 5 wanted, hops 0 to 4 redirect and the sixth request, n=5, gets the invite.
    if (hop < wanted) {
      w.header().set("Location", r.path + "?n=" + std::to_string(hop + 1));
      w.writeHeader(302);
      return;
    }
    w.header().set("Content-Type", "application/json");
    w.write(R"({"status":"open"})");
  });
  EXPECT_TRUE(std::holds_alternative<Invite>(fetchInvitePreview("vask_inv_hopsxxxxh5")));
  // One redirect more than the request's limit of five, so the fetch itself fails and the invite
  // is never read.
  auto six = fetchInvitePreview("vask_inv_hopsxxxxh6");
  ASSERT_TRUE(std::holds_alternative<InstallFailure>(six));
  EXPECT_EQ(std::get<InstallFailure>(six).message,
            "Could not reach 127.0.0.1. Check your internet connection and try again.");
}

}  // namespace
}  // namespace vask::setup
