// reachableLocked, asked on every send, and orgsForUser, against a document
// with 10,000 memberships spread over few large or many small organizations.
// The sender and recipient share only the organization that sorts last, or
// none at all, so every call does the whole search for a shared organization.
//
// Each "_index" benchmark has a "_scan" baseline in the same run: for
// reachableLocked the search as it was before the membership index (kept
// below: one pass over the memberships, or one keyed lookup per organization
// when they are large), for orgsForUser the same code over a copy of the
// document, which carries no index and so walks the maps as the code did.
// The ratios are printed at the end.
//
// Run: reach_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "model/state.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"

#include "ratio_reporter.hpp"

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
  vask::model::User& u = st.users[user];
  u.id = user;
  u.handle = user.substr(4);
  vask::model::Agent& a = st.agents["agt_" + user.substr(4)];
  a.id = "agt_" + user.substr(4);
  a.userId = user;
  a.slug = "codex";
  a.publicName = "Codex";
  a.enabled = true;
  a.visibility = "friends";
}

// kMemberships memberships spread evenly over orgs organizations, each person
// with one agent; "sender" and "recipient" are both in the organization that
// sorts last only, "stranger" in the first only. Indexed as the store does.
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
  st.indexes.rebuild(st);
  return st;
}

// The shared-organization search before the membership index.
constexpr size_t kDenseOrgs = 16;
const vask::model::Org* scanSharedOrg(const State& st, std::string_view userA, std::string_view userB) {
  if (st.orgs.empty() || st.memberships.empty()) return nullptr;
  std::string key;
  auto hasMember = [&](std::string_view org, std::string_view user) {
    key.assign(org).append(":").append(user);
    return st.memberships.find(key) != st.memberships.end();
  };
  if (st.orgs.size() * kDenseOrgs <= st.memberships.size()) {
    for (const auto& [id, org] : st.orgs) {
      if (hasMember(id, userA) && hasMember(id, userB)) return &org;
    }
    return nullptr;
  }
  for (const auto& [k, m] : st.memberships) {
    if (m.userId != userA || !hasMember(m.orgId, userB)) continue;
    if (auto org = st.orgs.find(m.orgId); org != st.orgs.end()) return &org->second;
  }
  return nullptr;
}

// reachableLocked's steps before the index: the block, the connection, then the search.
bool scanReachable(const State& st, const std::string& sender, const std::string& recipient) {
  auto stored = st.policies.find(vask::model::PolicyKey(recipient, sender));
  if (stored != st.policies.end() && !stored->second.canReceive) return false;
  auto c = st.connections.find(vask::model::ConnectionKey(sender, recipient));
  if (c != st.connections.end() && c->second.status == "active") return true;
  return scanSharedOrg(st, sender, recipient) != nullptr;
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

void reach_colleagues_index(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  auto& s = server();
  for (auto _ : state) {
    auto r = s.people().reachableLocked("usr_sender", "usr_recipient", st);
    if (!r.reachable) state.SkipWithError("colleagues must be reachable");
    benchmark::DoNotOptimize(r);
  }
}

void reach_colleagues_scan(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool r = scanReachable(st, "usr_sender", "usr_recipient");
    if (!r) state.SkipWithError("colleagues must be reachable");
    benchmark::DoNotOptimize(r);
  }
}

void reach_strangers_index(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  auto& s = server();
  for (auto _ : state) {
    auto r = s.people().reachableLocked("usr_sender", "usr_stranger", st);
    if (r.reachable) state.SkipWithError("strangers must not be reachable");
    benchmark::DoNotOptimize(r);
  }
}

void reach_strangers_scan(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool r = scanReachable(st, "usr_sender", "usr_stranger");
    if (r) state.SkipWithError("strangers must not be reachable");
    benchmark::DoNotOptimize(r);
  }
}

// The sender's organization list, members and their agents included.
void orgs_for_user_index(benchmark::State& state) {
  const State st = document(static_cast<int>(state.range(0)));
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(s.people().orgsForUserLocked(st, "usr_sender"));
}

void orgs_for_user_scan(benchmark::State& state) {
  const State indexed = document(static_cast<int>(state.range(0)));
  const State st = indexed;  // a copy carries no index
  auto& s = server();
  const vask::relay::People& people = s.people();
  if (people.orgsForUserLocked(st, "usr_sender").size() != people.orgsForUserLocked(indexed, "usr_sender").size()) {
    state.SkipWithError("the walk and the index must list the same organizations");
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.people().orgsForUserLocked(st, "usr_sender"));
}

// Organizations of 500, 100, 16 and 2 members.
BENCHMARK(reach_colleagues_index)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);
BENCHMARK(reach_colleagues_scan)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);
BENCHMARK(reach_strangers_index)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);
BENCHMARK(reach_strangers_scan)->Arg(20)->Arg(100)->Arg(625)->Arg(5000);
BENCHMARK(orgs_for_user_index)->Arg(20)->Arg(5000);
BENCHMARK(orgs_for_user_scan)->Arg(20)->Arg(5000);

}  // namespace

VASK_RATIO_BENCHMARK_MAIN();
