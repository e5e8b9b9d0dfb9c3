// reachableLocked, asked on every send, against a document with 10,000
// memberships spread over few large or many small organizations. The sender
// and recipient share only the organization that sorts last, or none at all,
// so every call does the whole search for a shared organization.
//
// Run: reach_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "model/state.hpp"
#include "relay/server.hpp"

namespace {

using vask::model::State;

constexpr int kMemberships = 10000;

std::string orgId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "org_%08d", i);
  return buf;
}

std::string userId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "usr_%08d", i);
  return buf;
}

void join(State& st, const std::string& org, const std::string& user) {
  vask::model::Membership m;
  m.orgId = org;
  m.userId = user;
  m.role = "member";
  st.memberships[vask::model::MembershipKey(org, user)] = m;
}

// kMemberships memberships spread evenly over orgs organizations; "sender"
// and "recipient" are both in the organization that sorts last only,
// "stranger" in the first only.
State document(int orgs) {
  State st = vask::model::NewState();
  for (int o = 0; o < orgs; ++o) {
    vask::model::Org org;
    org.id = orgId(o);
    org.slug = "team" + std::to_string(o);
    st.orgs[org.id] = org;
  }
  for (int u = 0; u < kMemberships - 3; ++u) join(st, orgId(u % orgs), userId(u));
  join(st, orgId(orgs - 1), "usr_sender");
  join(st, orgId(orgs - 1), "usr_recipient");
  join(st, orgId(0), "usr_stranger");
  return st;
}

vask::relay::Server& server() {
  static std::ostringstream log;
  static std::unique_ptr<vask::relay::Server> s = [] {
    vask::config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    auto made = vask::relay::Server::New(cfg, log);
    if (!made) {
      std::fprintf(stderr, "server: %s\n", made.error().message().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return *s;
}

void BM_ReachableColleagues(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  auto& s = server();
  for (auto _ : state) {
    auto r = s.reachableLocked("usr_sender", "usr_recipient", st);
    if (!r.reachable) state.SkipWithError("colleagues must be reachable");
    benchmark::DoNotOptimize(r);
  }
  state.counters["memberships"] = static_cast<double>(st.memberships.size());
}

void BM_UnreachableStrangers(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  auto& s = server();
  for (auto _ : state) {
    auto r = s.reachableLocked("usr_sender", "usr_stranger", st);
    if (r.reachable) state.SkipWithError("strangers must not be reachable");
    benchmark::DoNotOptimize(r);
  }
  state.counters["memberships"] = static_cast<double>(st.memberships.size());
}

// Organizations of 500, 100, 16 and 2 members.
BENCHMARK(BM_ReachableColleagues)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);
BENCHMARK(BM_UnreachableStrangers)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
