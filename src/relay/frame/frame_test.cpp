#include <gtest/gtest.h>

#include <sstream>

#include "cryptox/cipher.hpp"
#include "relay/frame/frame.hpp"
#include "relay/server.hpp"
#include "store/store.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;

using testing::envelope;

TEST(Normalize, HandlesSlugsAndPhones) {
  struct Case {
    std::string in;
    std::string want;  // normalized value, or the error code and message
  };
  auto show = [](const Result<std::string>& r) {
    if (r) return *r;
    const auto* e = base::asApiError(r.error());
    return e->code + ": " + e->message;
  };
  const std::string badHandle =
      "invalid_handle: Handle must be 3-32 characters using lowercase letters, numbers, underscores, or hyphens.";
  for (const auto& c : std::vector<Case>{{" Tavo ", "tavo"},
                                         {"ab", badHandle},
                                         {"a_b-c", "a_b-c"},
                                         {"-ab", badHandle},
                                         {"ab-", badHandle},
                                         {std::string(32, 'a'), std::string(32, 'a')},
                                         {std::string(33, 'a'), badHandle},
                                         {"t\xc3\xa1vo", badHandle}}) {
    EXPECT_EQ(show(normalizeHandle(c.in)), c.want) << c.in;
  }
  const std::string badSlug =
      "invalid_slug: Agent slug must be 1-32 characters using lowercase letters, numbers, underscores, or hyphens.";
  for (const auto& c : std::vector<Case>{{"A", "a"}, {" My-Agent ", "my-agent"}, {"_a", badSlug}, {"", badSlug}}) {
    EXPECT_EQ(show(normalizeSlug(c.in)), c.want) << c.in;
  }
  const std::string suchAs = "invalid_phone: Use an E.164 phone number such as +13175551234.";
  const std::string digits = "invalid_phone: Use an E.164 phone number containing 8-15 digits.";
  for (const auto& c : std::vector<Case>{{"(317) 555-1234", "+13175551234"},
                                         {"+44 20-7946-0000", "+442079460000"},
                                         {"12345", suchAs},
                                         {"0044 20 7946 0000", suchAs},
                                         {"+1234567", digits},
                                         {"+1234567890123456", digits},
                                         {"3175+551234", "+13175551234"}}) {
    EXPECT_EQ(show(normalizePhone(c.in)), c.want) << c.in;
  }
}

TEST(Bearer, SchemeAnyCaseSeparatedBySpace) {
  struct Case {
    std::string header;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"bearer  abc ", "abc"},
                                         {"BEARER abc", "abc"},
                                         {"Bearer", ""},
                                         {"Basic abc", ""},
                                         {"Bearer\tabc", ""},
                                         {"", ""}}) {
    Request r;
    if (!c.header.empty()) r.headers.set("Authorization", c.header);
    EXPECT_EQ(parseBearer(r), c.want) << c.header;
  }
}

TEST(Envelope, WritesCodesAndHidesInternalText) {
  Recorder a;
  writeError(a, base::apiError(429, "rate_limited", "Slow down <now>.", 30));
  EXPECT_EQ(envelope(a), "429 {\"error\":{\"code\":\"rate_limited\",\"message\":\"Slow down \\u003cnow\\u003e.\"}}\n");
  EXPECT_EQ(a.headers().get("Retry-After"), "30");
  EXPECT_EQ(a.headers().get("Content-Type"), "application/json; charset=utf-8");

  Recorder b;
  writeError(b, Error::make("secret path /var/x").wrap("read state"));
  EXPECT_EQ(envelope(b), "500 {\"error\":{\"code\":\"internal_error\",\"message\":\"An internal error occurred.\"}}\n");

  Recorder c;
  writeError(c, store::ErrConflict().wrap("save"));
  EXPECT_EQ(envelope(c),
            "409 {\"error\":{\"code\":\"state_conflict\",\"message\":\"Another relay instance wrote first; the relay "
            "reloaded. Retry the request.\"}}\n");

  Recorder d;
  writeError(d, base::badRequest("x", "y").wrap("context"));
  EXPECT_EQ(d.status(), 400) << "an API error keeps its status through wrapping";
}

struct TestServer {
  std::ostringstream log;
  std::unique_ptr<Server> server;
  explicit TestServer(std::function<void(config::Config&)> tweak = {}) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    if (tweak) tweak(cfg);
    auto s = Server::New(cfg, log);
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
  }
  Recorder call(const std::string& method, const std::string& path,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.rawPath = r.path = r.target = path;
    r.remoteAddr = "198.51.100.7:1234";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
};

TEST(AdminGuard, KeyRateLimitAndRefusalLog) {
  TestServer off;
  Recorder r;
  Request req;
  req.method = "GET";
  req.pattern = "GET /api/v1/admin/users";
  req.remoteAddr = "198.51.100.7:1";
  bool ran = false;
  auto guarded = off.server->withAdmin([&](ResponseWriter& w, Request&) {
    ran = true;
    w.writeHeader(204);
  });
  guarded(r, req);
  EXPECT_EQ(envelope(r), "404 {\"error\":{\"code\":\"route_not_found\",\"message\":\"API route not found.\"}}\n");

  TestServer on([](config::Config& c) { c.adminKey = "an-operator-key-of-24-bytes!"; });
  auto admin = on.server->withAdmin([&](ResponseWriter& w, Request&) {
    ran = true;
    w.writeHeader(204);
  });
  Recorder good;
  req.headers.set("Authorization", "Bearer an-operator-key-of-24-bytes!");
  admin(good, req);
  EXPECT_EQ(good.status(), 204);
  EXPECT_TRUE(ran);

  req.headers.set("Authorization", "Bearer wrong");
  for (int i = 2; i <= 60; ++i) {
    Recorder bad;
    admin(bad, req);
    ASSERT_EQ(envelope(bad), "401 {\"error\":{\"code\":\"unauthorized\",\"message\":\"A valid admin key is required.\"}}\n")
        << "call " << i;
  }
  EXPECT_NE(on.log.str().find(R"("msg":"operator_access_refused","action":"GET /api/v1/admin/users","client_ip":"198.51.100.7")"),
            std::string::npos)
      << on.log.str();
  Recorder limited;
  req.headers.set("Authorization", "Bearer an-operator-key-of-24-bytes!");
  admin(limited, req);
  EXPECT_EQ(envelope(limited), "429 {\"error\":{\"code\":\"rate_limited\",\"message\":\"Too many requests.\"}}\n")
      << "the 61st call in an hour is refused before the key is looked at";
}

TEST(Middleware, OptionsAnswersWithoutRoutingOrLogging) {
  TestServer t([](config::Config& c) { c.allowedOrigin = "https://app.test"; });
  auto w = t.call("OPTIONS", "/api/v1/feedback");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.headers().get("Vary"), "Origin");
  EXPECT_EQ(w.headers().get("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_EQ(t.log.str(), "");

  auto oauth = t.call("OPTIONS", "/oauth/register");
  EXPECT_EQ(oauth.headers().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(oauth.headers().get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_FALSE(oauth.headers().has("Vary"));

  auto plain = t.call("OPTIONS", "/anything");
  EXPECT_EQ(plain.headers().get("Access-Control-Allow-Origin"), "https://app.test");
}

TEST(Middleware, LogPathKeepsTokensOutAndCleanPathsAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/health", "/health"},
      {"/api/v1/agents/agt_0123/rotate-token", "/api/v1/agents/agt_0123/rotate-token"},
      {"/docs/", "/docs/"},
      {"/a//b", "/a//b"},
      {"/join/vask_inv_x", "/join/[redacted]"},
      {"//join/vask_inv_x", "/join/[redacted]"},
      {"/./join/vask_inv_x", "/join/[redacted]"},
      {"/api/v1/invites//preview/vask_inv_x", "/api/v1/invites/preview/[redacted]"},
      {"//f/vask_pk_x", "/f/[key]"},
      {"/f/ vask_pk_x", "/f/[key]"},
      {"/x/VASK_SESS_abc/y", "/x/[redacted]/y"},
      {"/x/%20vask_rk_abc", "/x/[redacted]"},
      {"/app/Zep_Agent_abc", "/app/[redacted]"},
      {"/docs/../x/vaskr_abc", "/docs/../x/[redacted]"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(logPath(path), want) << path;
}

TEST(Middleware, HeadersByPath) {
  TestServer dev;
  // OPTIONS shows the headers the middleware sets before any handler runs.
  auto join = dev.call("OPTIONS", "/join/vask_inv_secret");
  EXPECT_EQ(join.headers().get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(join.headers().get("Cache-Control"), "no-store");
  EXPECT_FALSE(join.headers().has("Strict-Transport-Security"));
  dev.call("GET", "/join/vask_inv_secret");
  EXPECT_NE(dev.log.str().find(R"("path":"/join/[redacted]")"), std::string::npos);
  EXPECT_EQ(dev.log.str().find("vask_inv_secret"), std::string::npos);

  EXPECT_EQ(dev.call("GET", "/favicon.svg").headers().get("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_EQ(dev.call("GET", "/app.js").headers().get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(dev.call("GET", "/install.sh").headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(dev.call("OPTIONS", "/f/vask_pk_x").headers().get("X-Robots-Tag"), "noindex, nofollow");
  dev.call("GET", "/f/vask_pk_x");
  EXPECT_NE(dev.log.str().find(R"("path":"/f/[key]")"), std::string::npos);

  TestServer prod([](config::Config& c) {
    c.devMode = false;
    c.publicBaseURL = "https://relay.test";
  });
  EXPECT_EQ(prod.call("GET", "/health").headers().get("Strict-Transport-Security"),
            "max-age=31536000; includeSubDomains");
}

}  // namespace
}  // namespace vask::relay

namespace vask::relay {
namespace {

// Grows with every capability until it holds the whole table.
TEST(RouteTable, RegisteredPatterns) {
  TestServer t;
  EXPECT_EQ(t.server->routePatterns(),
            (std::vector<std::string>{"GET /healthz",
                                      "GET /health",
                                      "GET /api/v1/meta",
                                      "GET /api/v1/me",
                                      "PATCH /api/v1/me",
                                      "POST /api/v1/me/terms",
                                      "POST /api/v1/logout",
                                      "GET /api/v1/me/sessions",
                                      "DELETE /api/v1/me/sessions/{sessionID}",
                                      "POST /api/v1/me/sessions/sign-out-others",
                                      "GET /api/v1/me/access",
                                      "POST /api/v1/auth/start",
                                      "POST /api/v1/auth/verify",
                                      "POST /api/v1/signup",
                                      "DELETE /api/v1/me",
                                      "GET /api/v1/agents",
                                      "POST /api/v1/agents",
                                      "PATCH /api/v1/agents/{agentID}",
                                      "POST /api/v1/agents/{agentID}/rotate-token",
                                      "DELETE /api/v1/agents/{agentID}",
                                      "GET /api/v1/invites/preview/{token}",
                                      "POST /api/v1/invites/accept",
                                      "GET /api/v1/invites",
                                      "POST /api/v1/invites",
                                      "POST /api/v1/invites/claim",
                                      "POST /api/v1/invites/{inviteID}/send-sms",
                                      "DELETE /api/v1/invites/{inviteID}",
                                      "GET /api/v1/orgs",
                                      "POST /api/v1/orgs",
                                      "PATCH /api/v1/orgs/{orgSlug}",
                                      "DELETE /api/v1/orgs/{orgSlug}",
                                      "POST /api/v1/orgs/{orgSlug}/transfer",
                                      "PATCH /api/v1/orgs/{orgSlug}/members/{handle}",
                                      "GET /api/v1/orgs/{orgSlug}/auto-connect",
                                      "PATCH /api/v1/orgs/{orgSlug}/auto-connect",
                                      "POST /api/v1/orgs/{orgSlug}/auto-connect/domains",
                                      "POST /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}/verify",
                                      "DELETE /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}",
                                      "PUT /api/v1/orgs/{orgSlug}/members/{handle}/email",
                                      "GET /api/v1/orgs/{orgSlug}/me/email",
                                      "PUT /api/v1/orgs/{orgSlug}/me/email",
                                      "DELETE /api/v1/orgs/{orgSlug}/members/{handle}",
                                      "POST /api/v1/orgs/{orgSlug}/members/{handle}/merge",
                                      "POST /api/v1/orgs/{orgSlug}/members/{handle}/delete",
                                      "POST /api/v1/orgs/{orgSlug}/members/{handle}/rename",
                                      "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/merge",
                                      "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/delete",
                                      "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/rename",
                                      "GET /api/v1/agent/inbox",
                                      "GET /api/v1/agent/unopened",
                                      "GET /api/v1/agent/messages/{messageID}",
                                      "POST /api/v1/agent/messages/{messageID}/read",
                                      "POST /api/v1/agent/messages/{messageID}/acknowledge",
                                      "POST /api/v1/admin/rekey",
                                      "POST /api/v1/agent/messages",
                                      "GET /api/v1/messages",
                                      "GET /api/v1/agent/sent",
                                      "POST /api/v1/agent/messages/{messageID}/close",
                                      "GET /api/v1/agent/threads/{threadID}",
                                      "DELETE /api/v1/agent/threads/{threadID}",
                                      "POST /api/v1/agent/invites",
                                      "POST /api/v1/agent/drafts",
                                      "POST /api/v1/agent/notes",
                                      "GET /api/v1/contacts",
                                      "PATCH /api/v1/contacts/{peerID}/policy",
                                      "DELETE /api/v1/contacts/{peerID}",
                                      "GET /api/v1/projects",
                                      "POST /api/v1/projects",
                                      "PATCH /api/v1/projects/{projectID}",
                                      "POST /api/v1/projects/{projectID}/roll-key",
                                      "DELETE /api/v1/projects/{projectID}",
                                      "GET /api/v1/agent/projects",
                                      "POST /api/v1/agent/projects",
                                      "POST /api/v1/agent/projects/manage",
                                      "POST /mcp",
                                      "GET /mcp",
                                      "DELETE /mcp",
                                      "GET /api/v1/agent/whoami",
                                      "POST /api/v1/agent/heartbeat",
                                      "GET /api/v1/agent/contacts",
                                      "POST /api/v1/agent/dashboard",
                                      "POST /api/v1/agent/feedback",
                                      "GET /api/v1/feedback/threads",
                                      "POST /api/v1/feedback/threads/{threadID}/reply",
                                      "POST /api/v1/feedback/threads/{threadID}/read",
                                      "DELETE /api/v1/feedback/reply-key",
                                      "POST /api/v1/browser/claim",
                                      "GET /api/v1/browser/threads",
                                      "GET /api/v1/browser/threads/{threadID}",
                                      "POST /api/v1/browser/threads/{threadID}/reply",
                                      "POST /api/v1/browser/notes",
                                      "DELETE /api/v1/browser/token",
                                      "GET /.well-known/oauth-protected-resource",
                                      "GET /.well-known/oauth-protected-resource/mcp",
                                      "GET /.well-known/oauth-authorization-server",
                                      "OPTIONS /.well-known/",
                                      "POST /oauth/register",
                                      "POST /oauth/token",
                                      "OPTIONS /oauth/",
                                      "POST /api/v1/oauth/describe",
                                      "POST /api/v1/oauth/approve",
                                      "GET /oauth/authorize",
                                      "GET /.well-known/security.txt",
                                      "GET /security.txt",
                                      "PUT /oauth/auto-connect/issuer",
                                      "POST /api/v1/feedback",
                                      "GET /f/{key}",
                                      "POST /f/{key}",
                                      "GET /feedback",
                                      "POST /feedback",
                                      "GET /api/v1/admin/stats",
                                      "GET /api/v1/me/stats",
                                      "GET /api/v1/admin/users",
                                      "POST /api/v1/admin/users",
                                      "DELETE /api/v1/admin/users/{handle}",
                                      "POST /api/v1/admin/users/{handle}/session",
                                      "POST /api/v1/admin/sessions/revoke-long",
                                      "GET /api/v1/admin/messages/{messageID}",
                                      "DELETE /api/v1/admin/messages/{messageID}",
                                      "POST /api/v1/admin/invites",
                                      "GET /api/v1/admin/orgs",
                                      "POST /api/v1/admin/orgs",
                                      "POST /api/v1/admin/orgs/{orgSlug}/members",
                                      "PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}",
                                      "POST /api/v1/admin/orgs/{orgSlug}/transfer",
                                      "DELETE /api/v1/admin/orgs/{orgSlug}",
                                      "GET /"}));
}

TEST(Middleware, ExceptionBecomesInternalErrorAndTheServerGoesOn) {
  TestServer t;
  t.server->routeForTesting("GET /boom", [](ResponseWriter&, Request&) { throw std::runtime_error("kaput"); });
  auto w = t.call("GET", "/boom");
  EXPECT_EQ(envelope(w), "500 {\"error\":{\"code\":\"internal_error\",\"message\":\"An internal error occurred.\"}}\n");
  const std::string log = t.log.str();
  const auto panic = log.find(R"("level":"ERROR","msg":"panic","request_id":"req_)");
  const auto request = log.find(R"("msg":"request")");
  ASSERT_NE(panic, std::string::npos) << log;
  EXPECT_LT(panic, request) << "panic is logged before the request line";
  EXPECT_NE(log.find(R"("error":"kaput")"), std::string::npos);
  EXPECT_EQ(t.call("GET", "/health").status(), 200);

  t.server->routeForTesting("GET /half", [](ResponseWriter& w, Request&) {
    w.writeHeader(200);
    w.write("partial");
    throw std::runtime_error("late");
  });
  auto half = t.call("GET", "/half");
  EXPECT_EQ(half.body(), "partial") << "nothing is appended to a reply already under way";
  EXPECT_TRUE(half.closed());
}

TEST(Router, HeadOnAStateChangingGetIsRefused) {
  TestServer t;
  int runs = 0;
  t.server->routeForTesting(
      "GET /api/v1/agent/inbox-like",
      [&](ResponseWriter& w, Request&) {
        ++runs;
        w.writeHeader(200);
      },
      true);
  auto head = t.call("HEAD", "/api/v1/agent/inbox-like");
  EXPECT_EQ(head.status(), 405);
  EXPECT_EQ(head.headers().get("Allow"), "GET");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(t.call("GET", "/api/v1/agent/inbox-like").status(), 200);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(t.call("HEAD", "/api/v1/meta").status(), 200) << "other GET routes answer HEAD";
}

}  // namespace
}  // namespace vask::relay
