// Every request is routed before anything else happens, so matching against
// the relay's full table has to stay cheap: the common cases below should
// allocate nothing beyond the wildcard map.

#include <benchmark/benchmark.h>

#include <string_view>

#include "support/route_patterns.hpp"
#include "base/router.hpp"

namespace {

using vask::base::Router;
using vask::testing::relayRouter;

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
