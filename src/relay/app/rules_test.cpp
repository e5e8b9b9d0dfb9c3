#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "relay/server.hpp"
#include "relay/testing/golden.hpp"
#include "store/store.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;

// A relay in this process whose requests go through the whole middleware.
struct RulesServer {
  std::ostringstream log;
  std::unique_ptr<Server> server;
  explicit RulesServer(std::function<void(config::Config&)> tweak) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    tweak(cfg);
    auto s = Server::New(cfg, log);
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
  }

  // The status, every header but the request's own id, and the path as the
  // request log wrote it ("-" when the middleware logged nothing).
  std::string line(const std::string& method, const std::string& path, const std::string& origin) {
    Request r;
    r.method = method;
    r.rawPath = r.path = r.target = path;
    r.remoteAddr = "198.51.100.7:1234";
    r.headers.add("Origin", origin);
    Recorder w;
    const size_t logged = log.str().size();
    server->serveHTTP(w, r);
    std::string out = method + " " + path + " from " + origin + " " + std::to_string(w.status()) + "\n";
    for (const auto& [name, value] : w.headers().all()) {
      if (name != "X-Request-ID") out += "  " + name + ": " + value + "\n";
    }
    const std::string written = log.str().substr(logged);
    const size_t at = written.find("\"msg\":\"request\"");
    std::string logPathSeen = "-";
    if (at != std::string::npos) {
      const size_t start = written.find("\"path\":\"", at) + 8;
      logPathSeen = written.substr(start, written.find('"', start) - start);
    }
    return out + "  log: " + logPathSeen + "\n";
  }
};

// The headers and the logged path of each kind of route, found, redirected,
// refused and unknown, under every method a client sends, with and without a
// configured origin: any change to which rules a request carries shows up as
// a changed line.
TEST(RouteRules, HeadersAndLogPathByPathAndMethodAsGolden) {
  const std::vector<std::string> paths = {
      "/", "/health", "/healthz", "/api/v1/meta", "/api/v1/feedback", "/api/v1/feedback/threads",
      "/api/v1/feedback/threads/t1/reply", "/api/v1/feedback/reply-key", "/api/v1/feedbackx", "/embed.js",
      "/api/v1/browser/threads", "/api/v1/browser/claim", "/api/v1/browser/nope", "/api/v1/nope", "/api/",
      "/api", "/mcp", "/mcp/x", "/.well-known/oauth-authorization-server", "/.well-known/security.txt",
      "/.well-known/nope", "/security.txt", "/oauth/register", "/oauth/token", "/oauth/authorize", "/oauth/nope",
      "/oauth/auto-connect/issuer", "/api/v1/invites/preview/vask_inv_x", "/api/v1/invites/accept", "/f/vask_pk_x",
      "/f/", "/f/a/b", "/feedback", "/join/vask_inv_x", "/join/x.sh", "/join/x.ps1", "/install.sh", "/x.sh",
      "/x.ps1", "/app", "/app/x", "/admin", "/docs", "/docs/", "/index.md", "/favicon.svg", "/brand/x.png", "/nope",
      "//api/v1/meta", "/api//v1/meta", "//join/vask_inv_x", "/./f/vask_pk_x", "/api/v1/feedback/", "//embed.js",
      "/api/v1/agents/vask_sess_abc", "/x/VASK_SESS_abc/y", "/api/v1/projects", "/api/v1/agent/inbox",
      "/api/v1/admin/users", "/docs/../install.sh"};
  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "DELETE", "OPTIONS"};
  std::string got;
  RulesServer dev([](config::Config&) {});
  RulesServer live([](config::Config& c) {
    c.devMode = false;
    c.publicBaseURL = "https://relay.test";
    c.allowedOrigin = "https://app.test";
  });
  // A project that lists a site, whose pages may then read the browser routes.
  ASSERT_FALSE(live.server->store().Update([](model::State& st) {
    model::Project& p = st.projects["prj_linked"];
    p.id = "prj_linked";
    p.allowedOrigins = {"https://linked.test"};
    return base::Error();
  }));
  for (RulesServer* s : {&dev, &live}) {
    got += s == &dev ? "== development\n" : "== live, with a configured origin\n";
    for (const auto& p : paths) {
      for (const auto& m : methods) {
        for (const std::string origin : {"https://elsewhere.test", "https://linked.test"}) got += s->line(m, p, origin);
      }
    }
  }

  // Compared by request, so a failure names the request whose rules changed.
  auto requests = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("  ") && !out.empty()) {
        out.back() += "\n" + l;
      } else {
        out.push_back(l);
      }
    }
    return out;
  };
  testutil::expectGolden("route-rules.txt", got, requests, "request");
}

}  // namespace
}  // namespace vask::relay
