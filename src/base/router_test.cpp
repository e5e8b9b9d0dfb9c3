#include "base/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/route_patterns.hpp"

namespace vask::base {
namespace {

using vask::testing::relayRouter;

// One line per outcome, so a failure shows expected and actual side by side.
std::string describe(const Router& r, const Router::Match& m) {
  using Kind = Router::Match::Kind;
  switch (m.kind) {
    case Kind::Found: {
      std::string s = "found " + r.pattern(m.route);
      for (const auto& [k, v] : m.params) s += " " + k + "=\"" + v + "\"";
      return s;
    }
    case Kind::Redirect:
      return "redirect " + m.location;
    case Kind::MethodNotAllowed:
      return "405 " + m.allow;
    case Kind::NotFound:
      return "404";
  }
  return "?";
}

struct Case {
  std::string method;
  std::string path;
  std::string query;
  std::string want;
};

void check(const Router& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = describe(r, r.match(c.method, c.path, c.query));
    EXPECT_EQ(got, c.want) << c.method << " " << c.path << (c.query.empty() ? "" : "?" + c.query)
                           << ": want [" << c.want << "], got [" << got << "]";
  }
}

Router routerOf(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) r.add(p);
  return r;
}

TEST(Router, RegistersTheRelayTableInOrder) {
  const Router& r = relayRouter();
  const auto& patterns = vask::testing::allRoutePatterns();
  ASSERT_EQ(r.size(), patterns.size());
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r.pattern(i), patterns[i]) << "route " << i;
}

TEST(Router, FindsExactAndWildcardRoutes) {
  check(relayRouter(), {
      {"GET", "/healthz", "", "found GET /healthz"},
      {"GET", "/health", "", "found GET /health"},
      {"POST", "/api/v1/auth/start", "", "found POST /api/v1/auth/start"},
      {"GET", "/api/v1/me", "", "found GET /api/v1/me"},
      {"GET", "/api/v1/me/stats", "", "found GET /api/v1/me/stats"},
      {"PATCH", "/api/v1/me", "", "found PATCH /api/v1/me"},
      {"DELETE", "/api/v1/me", "", "found DELETE /api/v1/me"},
      {"POST", "/mcp", "", "found POST /mcp"},
      {"GET", "/mcp", "", "found GET /mcp"},
      {"DELETE", "/mcp", "", "found DELETE /mcp"},
      {"GET", "/.well-known/oauth-protected-resource/mcp", "",
       "found GET /.well-known/oauth-protected-resource/mcp"},
      {"GET", "/api/v1/invites/preview/vask_inv_abc", "",
       "found GET /api/v1/invites/preview/{token} token=\"vask_inv_abc\""},
      {"PATCH", "/api/v1/agents/agt_1", "", "found PATCH /api/v1/agents/{agentID} agentID=\"agt_1\""},
      {"POST", "/api/v1/agents/agt_1/rotate-token", "",
       "found POST /api/v1/agents/{agentID}/rotate-token agentID=\"agt_1\""},
      {"PUT", "/api/v1/orgs/acme/members/bob/email", "",
       "found PUT /api/v1/orgs/{orgSlug}/members/{handle}/email handle=\"bob\" orgSlug=\"acme\""},
      {"POST", "/api/v1/orgs/acme/auto-connect/domains/example.com/verify", "",
       "found POST /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}/verify domain=\"example.com\" "
       "orgSlug=\"acme\""},
      {"POST", "/api/v1/agent/orgs/acme/members/bob/rename", "",
       "found POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/rename handle=\"bob\" orgSlug=\"acme\""},
      {"GET", "/f/pk_1", "", "found GET /f/{key} key=\"pk_1\""},
      {"POST", "/f/pk_1", "", "found POST /f/{key} key=\"pk_1\""},
      {"GET", "/oauth/authorize", "q=1", "found GET /oauth/authorize"},
  });
}

TEST(Router, DecodesSegmentsBeforeComparingAndCapturing) {
  check(relayRouter(), {
      {"PATCH", "/api/v1/agents/agt%5F1", "", "found PATCH /api/v1/agents/{agentID} agentID=\"agt_1\""},
      // An escaped slash stays inside its segment.
      {"DELETE", "/api/v1/agents/a%2Fb", "", "found DELETE /api/v1/agents/{agentID} agentID=\"a/b\""},
      {"GET", "/f/a%20b+c", "", "found GET /f/{key} key=\"a b+c\""},
      // Literals are compared decoded too.
      {"POST", "/api/v1/%61gents", "", "found POST /api/v1/agents"},
      // A malformed escape is kept as sent.
      {"GET", "/f/bad%zz", "", "found GET /f/{key} key=\"bad%zz\""},
      {"GET", "/f/bad%2", "", "found GET /f/{key} key=\"bad%2\""},
  });
}

TEST(Router, GetRootCatchesEveryOtherGetAndHead) {
  check(relayRouter(), {
      {"GET", "/", "", "found GET /"},
      {"GET", "/docs", "", "found GET /"},
      {"GET", "/app/settings/anything", "", "found GET /"},
      {"GET", "/api/v1/unknown", "", "found GET /"},
      {"GET", "/api/v1/agent/nothing/here", "", "found GET /"},
      // No GET pattern of its own: the site router answers.
      {"GET", "/api/v1/agents/agt_1", "", "found GET /"},
      {"GET", "/api/v1/auth/start", "", "found GET /"},
      // A wildcard needs a non-empty segment, and only its own depth.
      {"GET", "/api/v1/invites/preview/", "", "found GET /"},
      {"GET", "/api/v1/invites/preview/a/b", "", "found GET /"},
      {"GET", "/health/", "", "found GET /"},
      {"HEAD", "/health", "", "found GET /health"},
      {"HEAD", "/api/v1/me", "", "found GET /api/v1/me"},
      {"HEAD", "/app/settings", "", "found GET /"},
      {"HEAD", "/f/pk_1", "", "found GET /f/{key} key=\"pk_1\""},
  });
}

TEST(Router, MostSpecificPatternWins) {
  check(relayRouter(), {
      {"POST", "/api/v1/invites/claim", "", "found POST /api/v1/invites/claim"},
      {"DELETE", "/api/v1/invites/claim", "", "found DELETE /api/v1/invites/{inviteID} inviteID=\"claim\""},
      {"POST", "/api/v1/invites/inv_1/send-sms", "",
       "found POST /api/v1/invites/{inviteID}/send-sms inviteID=\"inv_1\""},
      {"POST", "/api/v1/agent/projects/manage", "", "found POST /api/v1/agent/projects/manage"},
      {"OPTIONS", "/oauth/", "", "found OPTIONS /oauth/"},
      {"OPTIONS", "/oauth/anything", "", "found OPTIONS /oauth/"},
      {"OPTIONS", "/oauth/register/deeper", "", "found OPTIONS /oauth/"},
      {"OPTIONS", "/.well-known/oauth-authorization-server", "", "found OPTIONS /.well-known/"},
  });

  // Shapes the relay table does not exercise: backtracking past a literal,
  // and exact, wildcard and nested subtree patterns over the same prefix.
  const Router r = routerOf({"GET /a/b/z", "GET /a/{x}/c", "GET /t/", "GET /t/u/", "GET /t/{w}", "GET /t/v"});
  check(r, {
      {"GET", "/a/b/z", "", "found GET /a/b/z"},
      {"GET", "/a/b/c", "", "found GET /a/{x}/c x=\"b\""},
      {"GET", "/t/v", "", "found GET /t/v"},
      {"GET", "/t/q", "", "found GET /t/{w} w=\"q\""},
      {"GET", "/t/q/r", "", "found GET /t/"},
      {"GET", "/t/", "", "found GET /t/"},
      {"GET", "/t/u/x/y", "", "found GET /t/u/"},
      {"GET", "/t/u/", "", "found GET /t/u/"},
      // An exact pattern for the slashless form keeps the request.
      {"GET", "/t/u", "", "found GET /t/{w} w=\"u\""},
      // A subtree root asked for without its slash is moved there.
      {"GET", "/t", "k=v", "redirect /t/?k=v"},
      {"HEAD", "/t", "", "redirect /t/"},
      {"POST", "/t", "", "405 GET, HEAD"},
  });
}

TEST(Router, HeadPatternOutranksGetForHead) {
  const Router r = routerOf({"GET /x", "HEAD /x"});
  check(r, {
      {"GET", "/x", "", "found GET /x"},
      {"HEAD", "/x", "", "found HEAD /x"},
      {"POST", "/x", "", "405 GET, HEAD"},
  });
}

TEST(Router, RedirectsToTheCleanPath) {
  check(relayRouter(), {
      {"GET", "//health", "", "redirect /health"},
      {"GET", "/a/./b", "", "redirect /a/b"},
      {"GET", "/a/../b", "x=1", "redirect /b?x=1"},
      {"GET", "/x//", "", "redirect /x/"},
      {"GET", "/x/./", "", "redirect /x/"},
      {"GET", "/x/.", "", "redirect /x"},
      {"GET", "/..", "", "redirect /"},
      {"GET", "/../../etc/passwd", "", "redirect /etc/passwd"},
      {"GET", "", "", "redirect /"},
      {"GET", "health", "", "redirect /health"},
      // Any method; the redirect comes before the 405 check.
      {"POST", "/api/v1//agents", "", "redirect /api/v1/agents"},
      {"DELETE", "/api/v1/nothing/../x", "", "redirect /api/v1/x"},
      // Escapes stay as sent rather than being escaped again.
      {"GET", "/a%20b//c", "", "redirect /a%20b/c"},
      // A byte a path may not carry is escaped, so "/\host" cannot become a
      // scheme-relative target in a browser.
      {"GET", "/./\\evil.example", "", "redirect /%5Cevil.example"},
      {"GET", "//x/%zz", "", "redirect /x/%25zz"},
      {"GET", "/a/../b", "q=\xc3\xa9", "redirect /b?q=%C3%A9"},
      // Trailing-slash subtrees: OPTIONS /oauth is moved to OPTIONS /oauth/.
      {"OPTIONS", "/oauth", "", "redirect /oauth/"},
      {"OPTIONS", "/.well-known", "a=b", "redirect /.well-known/?a=b"},
      {"OPTIONS", "//oauth", "", "redirect /oauth/"},
  });
}

TEST(Router, RedirectTargetsAreClean) {
  // Every short path over "/", "." and "a": a redirect must land on a path
  // that is served without a further redirect.
  const Router r = routerOf({"GET /"});
  std::vector<std::string> paths = {""};
  for (size_t len = 1, from = 0; len <= 7; ++len) {
    const size_t to = paths.size();
    for (size_t i = from; i < to; ++i) {
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  for (const auto& p : paths) {
    const Router::Match m = r.match("GET", p, "");
    if (m.kind != Router::Match::Kind::Redirect) {
      EXPECT_EQ(describe(r, m), "found GET /") << "path \"" << p << "\"";
      continue;
    }
    const std::string again = describe(r, r.match("GET", m.location, ""));
    EXPECT_EQ(again, "found GET /") << "path \"" << p << "\" went to \"" << m.location << "\"";
  }
}

TEST(Router, OtherMethodsOnlyGive405WithAllow) {
  check(relayRouter(), {
      {"DELETE", "/api/v1/nothing", "", "405 GET, HEAD"},
      {"POST", "/docs", "", "405 GET, HEAD"},
      {"POST", "/api/v1/agents/x", "", "405 DELETE, GET, HEAD, PATCH"},
      {"PUT", "/api/v1/me", "", "405 DELETE, GET, HEAD, PATCH"},
      {"PATCH", "/api/v1/invites/claim", "", "405 DELETE, GET, HEAD, POST"},
      {"OPTIONS", "/api/v1/agents", "", "405 GET, HEAD, POST"},
      // The slash form counts: OPTIONS would be moved to /oauth/.
      {"POST", "/oauth", "", "405 GET, HEAD, OPTIONS"},
      {"get", "/health", "", "405 GET, HEAD"},
  });
}

TEST(Router, NothingMatchingIs404) {
  const Router r = routerOf({"POST /a", "DELETE /b/{id}"});
  check(r, {
      {"GET", "/c", "", "404"},
      {"HEAD", "/b/1/2", "", "404"},
      {"GET", "/a", "", "405 POST"},
      {"GET", "/b/1", "", "405 DELETE"},
      {"DELETE", "/b/1", "", "found DELETE /b/{id} id=\"1\""},
  });
  EXPECT_EQ(describe(Router(), Router().match("GET", "/", "")), "404");
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  const std::vector<std::string> malformed = {
      "",
      "GET",
      "GET ",
      "/a",
      " /a",
      "GET  /a",
      "GET a",
      "G@T /a",
      "GET /a//b",
      "GET /a/./b",
      "GET /a/..",
      "GET /{x",
      "GET /a{x}",
      "GET /{x}b",
      "GET /{}",
      "GET /{1x}",
      "GET /{x-y}",
      "GET /{x}/{x}",
      "GET /{x...}",
      "GET /{$}",
      "GET /a%zz",
      "GET " + [] {
        std::string p;
        for (size_t i = 0; i <= Router::kMaxSegments; ++i) p += "/a";
        return p;
      }(),
  };
  for (const auto& p : malformed) {
    Router r;
    EXPECT_THROW(r.add(p), std::invalid_argument) << "pattern \"" << p << "\" was accepted";
  }

  // Pairs that Go's mux would refuse too: identical, identical up to
  // wildcard names, or overlapping with neither more specific.
  const std::vector<std::pair<std::string, std::string>> conflicting = {
      {"GET /health", "GET /health"},
      {"GET /a/{x}", "GET /a/{y}"},
      {"GET /a/%62", "GET /a/b"},
      {"GET /a/{x}", "GET /{y}/b"},
      {"GET /a/", "GET /{x}/b/"},
      {"HEAD /a/{x}", "GET /a/b"},
  };
  for (const auto& [first, second] : conflicting) {
    Router r;
    r.add(first);
    EXPECT_THROW(r.add(second), std::invalid_argument) << "\"" << second << "\" accepted after \"" << first << "\"";
    EXPECT_EQ(r.size(), 1u);
  }

  const std::vector<std::pair<std::string, std::string>> compatible = {
      {"GET /a/{x}", "GET /a/b"},
      {"GET /a/", "GET /a/b/c"},
      {"GET /a/", "GET /a"},
      {"POST /a/{x}", "GET /{y}/b"},
      {"GET /a/{x}", "HEAD /a/{y}"},
      {"get /a", "GET /a"},
  };
  for (const auto& [first, second] : compatible) {
    Router r;
    r.add(first);
    EXPECT_NO_THROW(r.add(second)) << "\"" << second << "\" refused after \"" << first << "\"";
  }
}

TEST(Router, AddReturnsRegistrationIndex) {
  Router r;
  EXPECT_EQ(r.add("GET /a"), 0u);
  EXPECT_EQ(r.add("POST /a/{id}"), 1u);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.pattern(1), "POST /a/{id}");
  EXPECT_EQ(r.match("POST", "/a/7", "").route, 1u);
}

}  // namespace
}  // namespace vask::base
