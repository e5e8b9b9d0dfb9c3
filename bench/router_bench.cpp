// Every request is routed before anything else happens, so matching against
// the relay's full table has to stay cheap: the common cases below should
// allocate nothing beyond the wildcard map.

#include <benchmark/benchmark.h>

#include <string_view>

#include "base/router.hpp"

namespace {

using vask::base::Router;

constexpr std::string_view kRelayRoutes[] = {
    "GET /healthz",
    "GET /health",
    "GET /api/v1/meta",
    "POST /api/v1/auth/start",
    "POST /api/v1/auth/verify",
    "GET /api/v1/invites/preview/{token}",
    "POST /api/v1/invites/accept",
    "POST /api/v1/signup",
    "GET /api/v1/me",
    "GET /api/v1/me/stats",
    "PATCH /api/v1/me",
    "POST /api/v1/me/terms",
    "DELETE /api/v1/me",
    "POST /api/v1/logout",
    "GET /api/v1/me/sessions",
    "DELETE /api/v1/me/sessions/{sessionID}",
    "POST /api/v1/me/sessions/sign-out-others",
    "GET /api/v1/me/access",
    "GET /api/v1/agents",
    "POST /api/v1/agents",
    "PATCH /api/v1/agents/{agentID}",
    "POST /api/v1/agents/{agentID}/rotate-token",
    "DELETE /api/v1/agents/{agentID}",
    "GET /api/v1/invites",
    "POST /api/v1/invites",
    "POST /api/v1/invites/claim",
    "POST /api/v1/invites/{inviteID}/send-sms",
    "DELETE /api/v1/invites/{inviteID}",
    "GET /api/v1/contacts",
    "PATCH /api/v1/contacts/{peerID}/policy",
    "DELETE /api/v1/contacts/{peerID}",
    "GET /api/v1/messages",
    "GET /api/v1/orgs",
    "POST /api/v1/orgs",
    "PATCH /api/v1/orgs/{orgSlug}",
    "DELETE /api/v1/orgs/{orgSlug}",
    "POST /api/v1/orgs/{orgSlug}/transfer",
    "PATCH /api/v1/orgs/{orgSlug}/members/{handle}",
    "PUT /api/v1/orgs/{orgSlug}/members/{handle}/email",
    "GET /api/v1/orgs/{orgSlug}/auto-connect",
    "PATCH /api/v1/orgs/{orgSlug}/auto-connect",
    "POST /api/v1/orgs/{orgSlug}/auto-connect/domains",
    "POST /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}/verify",
    "DELETE /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}",
    "DELETE /api/v1/orgs/{orgSlug}/members/{handle}",
    "POST /api/v1/orgs/{orgSlug}/members/{handle}/merge",
    "POST /api/v1/orgs/{orgSlug}/members/{handle}/delete",
    "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/merge",
    "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/delete",
    "POST /api/v1/orgs/{orgSlug}/members/{handle}/rename",
    "POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/rename",
    "GET /api/v1/agent/whoami",
    "POST /api/v1/agent/heartbeat",
    "GET /api/v1/agent/contacts",
    "POST /api/v1/agent/messages",
    "GET /api/v1/agent/inbox",
    "GET /api/v1/agent/unopened",
    "GET /api/v1/agent/sent",
    "GET /api/v1/agent/messages/{messageID}",
    "POST /api/v1/agent/messages/{messageID}/read",
    "POST /api/v1/agent/messages/{messageID}/acknowledge",
    "POST /api/v1/agent/messages/{messageID}/close",
    "GET /api/v1/agent/threads/{threadID}",
    "POST /api/v1/agent/notes",
    "POST /api/v1/agent/drafts",
    "DELETE /api/v1/agent/threads/{threadID}",
    "POST /api/v1/agent/invites",
    "POST /api/v1/agent/dashboard",
    "POST /mcp",
    "GET /mcp",
    "GET /.well-known/oauth-protected-resource",
    "GET /.well-known/oauth-protected-resource/mcp",
    "GET /.well-known/oauth-authorization-server",
    "GET /.well-known/security.txt",
    "GET /security.txt",
    "OPTIONS /.well-known/",
    "POST /oauth/register",
    "POST /oauth/token",
    "PUT /oauth/auto-connect/issuer",
    "OPTIONS /oauth/",
    "POST /api/v1/oauth/describe",
    "POST /api/v1/oauth/approve",
    "DELETE /mcp",
    "POST /api/v1/feedback",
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
    "GET /api/v1/projects",
    "POST /api/v1/projects",
    "PATCH /api/v1/projects/{projectID}",
    "POST /api/v1/projects/{projectID}/roll-key",
    "DELETE /api/v1/projects/{projectID}",
    "GET /api/v1/agent/projects",
    "POST /api/v1/agent/projects",
    "POST /api/v1/agent/projects/manage",
    "POST /api/v1/agent/feedback",
    "GET /f/{key}",
    "GET /feedback",
    "POST /feedback",
    "POST /f/{key}",
    "GET /api/v1/admin/stats",
    "GET /api/v1/admin/users",
    "POST /api/v1/admin/users",
    "DELETE /api/v1/admin/users/{handle}",
    "POST /api/v1/admin/users/{handle}/session",
    "POST /api/v1/admin/sessions/revoke-long",
    "GET /api/v1/admin/messages/{messageID}",
    "DELETE /api/v1/admin/messages/{messageID}",
    "POST /api/v1/admin/rekey",
    "POST /api/v1/admin/invites",
    "GET /api/v1/admin/orgs",
    "POST /api/v1/admin/orgs",
    "POST /api/v1/admin/orgs/{orgSlug}/members",
    "PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}",
    "POST /api/v1/admin/orgs/{orgSlug}/transfer",
    "DELETE /api/v1/admin/orgs/{orgSlug}",
    "GET /oauth/authorize",
    "GET /",
};

const Router& relayRouter() {
  static const Router r = [] {
    Router router;
    for (const std::string_view p : kRelayRoutes) router.add(p);
    return router;
  }();
  return r;
}

void matchOne(benchmark::State& state, std::string_view method, std::string_view path) {
  const Router& r = relayRouter();
  for (auto _ : state) {
    Router::Match m = r.match(method, path, "");
    benchmark::DoNotOptimize(m);
  }
}

void BM_RouteExact(benchmark::State& state) { matchOne(state, "GET", "/api/v1/agent/inbox"); }
BENCHMARK(BM_RouteExact);

void BM_RouteHealth(benchmark::State& state) { matchOne(state, "GET", "/healthz"); }
BENCHMARK(BM_RouteHealth);

void BM_RouteOneWildcard(benchmark::State& state) {
  matchOne(state, "POST", "/api/v1/agent/messages/msg_01HZY3/read");
}
BENCHMARK(BM_RouteOneWildcard);

void BM_RouteTwoWildcards(benchmark::State& state) {
  matchOne(state, "PATCH", "/api/v1/orgs/acme/members/alice");
}
BENCHMARK(BM_RouteTwoWildcards);

void BM_RouteEscapedWildcard(benchmark::State& state) { matchOne(state, "PATCH", "/api/v1/agents/agt%5F1"); }
BENCHMARK(BM_RouteEscapedWildcard);

// Site pages fall through the API tree to "GET /".
void BM_RouteSitePage(benchmark::State& state) { matchOne(state, "GET", "/docs/auto-connect"); }
BENCHMARK(BM_RouteSitePage);

void BM_RouteMethodNotAllowed(benchmark::State& state) { matchOne(state, "POST", "/api/v1/agents/x"); }
BENCHMARK(BM_RouteMethodNotAllowed);

void BM_RouteRedirect(benchmark::State& state) { matchOne(state, "GET", "/api/v1//agent/./inbox"); }
BENCHMARK(BM_RouteRedirect);

}  // namespace

BENCHMARK_MAIN();
