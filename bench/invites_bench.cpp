// Finding an invite by its token hash (preview, accept, claim) among 100,000
// invites, listing one inviter's invites, and reaching one person's notes and
// agents in a 10,000-note document (what a member merge plan reads), each
// through the document's indexes ("_index") and, as the same run's baseline,
// by the walk the code did before them ("_scan": for the token hash, every
// invite compared in constant time, as the claim did). The ratios are printed
// at the end.
//
// Previews per second over HTTP belong in load_bench.sh once the preview
// route is served; the lookup measured here is the part that grew with the
// number of invites.
//
// Run: invites_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/core/indexes.hpp"

#include "ratio_reporter.hpp"

namespace {

using vask::model::State;

constexpr int kInvites = 100000;
constexpr int kInviters = 1000;
constexpr int kNotes = 10000;
constexpr int kPeople = 100;

std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%032d", prefix, i);
  return buf;
}

std::string token(int i) { return numbered("vask_inv_", i); }

const State& invites() {
  static const State st = [] {
    State s = vask::model::NewState();
    for (int i = 0; i < kInvites; ++i) {
      vask::model::Invite inv;
      inv.id = numbered("inv_", i);
      inv.inviterUserId = numbered("usr_", i % kInviters);
      inv.tokenHash = vask::cryptox::HashToken(token(i));
      inv.status = "open";
      s.invites[inv.id] = inv;
    }
    s.indexes.rebuild(s);
    return s;
  }();
  return st;
}

// kNotes notes among kPeople people, each with two agents.
const State& notes() {
  static const State st = [] {
    State s = vask::model::NewState();
    for (int p = 0; p < kPeople; ++p) {
      for (int a = 0; a < 2; ++a) {
        vask::model::Agent agent;
        agent.id = numbered("agt_", p * 2 + a);
        agent.userId = numbered("usr_", p);
        s.agents[agent.id] = agent;
      }
    }
    for (int i = 0; i < kNotes; ++i) {
      vask::model::Message m;
      m.id = numbered("msg_", i);
      m.senderUserId = numbered("usr_", i % kPeople);
      m.recipientUserId = numbered("usr_", (i * 7 + 1) % kPeople);
      s.messages[m.id] = m;
    }
    s.indexes.rebuild(s);
    return s;
  }();
  return st;
}

// The invite that sorts in the middle, so the walk reads half the map.
const int kWanted = kInvites / 2;

void invite_by_token_index(benchmark::State& state) {
  const State& st = invites();
  const std::string hash = vask::cryptox::HashToken(token(kWanted));
  for (auto _ : state) {
    const vask::model::Invite* inv = vask::relay::inviteByTokenHashLocked(st, hash);
    if (inv == nullptr || !vask::cryptox::ConstantTimeHexEqual(inv->tokenHash, hash)) state.SkipWithError("not found");
    benchmark::DoNotOptimize(inv);
  }
}

void invite_by_token_scan(benchmark::State& state) {
  const State& st = invites();
  const std::string hash = vask::cryptox::HashToken(token(kWanted));
  for (auto _ : state) {
    const vask::model::Invite* found = nullptr;
    for (const auto& [id, inv] : st.invites) {
      if (vask::cryptox::ConstantTimeHexEqual(inv.tokenHash, hash)) {
        found = &inv;
        break;
      }
    }
    if (found == nullptr) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
}

// Hashing the presented token is the same either way and not measured.
void invites_by_inviter_index(benchmark::State& state) {
  const State& st = invites();
  const std::string inviter = numbered("usr_", 7);
  for (auto _ : state) {
    auto list = vask::relay::invitesByInviterLocked(st, inviter);
    if (list.size() != kInvites / kInviters) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
}

void invites_by_inviter_scan(benchmark::State& state) {
  const State& st = invites();
  const std::string inviter = numbered("usr_", 7);
  for (auto _ : state) {
    std::vector<const vask::model::Invite*> list;
    for (const auto& [id, inv] : st.invites) {
      if (inv.inviterUserId == inviter) list.push_back(&inv);
    }
    if (list.size() != kInvites / kInviters) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
}

// One person's agents and the notes they sent and received.
void person_ties_index(benchmark::State& state) {
  const State& st = notes();
  const std::string person = numbered("usr_", 42);
  for (auto _ : state) {
    auto agents = vask::relay::agentsOfLocked(st, person);
    auto sent = vask::relay::notesSentByLocked(st, person);
    auto received = vask::relay::notesReceivedByLocked(st, person);
    benchmark::DoNotOptimize(agents);
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
  }
}

void person_ties_scan(benchmark::State& state) {
  const State& st = notes();
  const std::string person = numbered("usr_", 42);
  for (auto _ : state) {
    std::vector<const vask::model::Agent*> agents;
    for (const auto& [id, a] : st.agents) {
      if (a.userId == person) agents.push_back(&a);
    }
    std::vector<const vask::model::Message*> sent, received;
    for (const auto& [id, m] : st.messages) {
      if (m.senderUserId == person) sent.push_back(&m);
      if (m.recipientUserId == person) received.push_back(&m);
    }
    benchmark::DoNotOptimize(agents);
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
  }
}

BENCHMARK(invite_by_token_index);
BENCHMARK(invite_by_token_scan);
BENCHMARK(invites_by_inviter_index);
BENCHMARK(invites_by_inviter_scan);
BENCHMARK(person_ties_index);
BENCHMARK(person_ties_scan);

}  // namespace

VASK_RATIO_BENCHMARK_MAIN();
