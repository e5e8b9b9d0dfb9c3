// Finding an invite by its token hash (preview, accept, claim) among 100,000
// invites, listing one inviter's invites, and reaching one person's notes and
// agents in a 10,000-note document (what a member merge plan reads), each
// through the document's indexes ("_index") and, as the same run's baseline,
// by the walk the code did before them ("_scan": for the token hash, every
// invite compared in constant time, as the claim did). The ratios are printed
// at the end.
//
// Then, end to end:
// - previews per second: GET /api/v1/invites/preview/{token} over loopback
//   HTTP against the real vask-server holding 1,000 and 100,000 invites,
//   each beside GET /health on the same relay; the ratio between the two
//   documents shows what the preview costs per invite stored (nothing, with
//   the index). The relay trusts one proxy hop and each request names one of
//   4,096 addresses in X-Forwarded-For, so the 60-an-hour limit per address
//   is never reached: what is timed is the answer, not the refusal;
// - a member merge preview (`changeMember` "merge", not confirmed) in process
//   on a 1,000-note and a 10,000-note document, the same organization and
//   people in both.
//
// Run: invites_bench [--benchmark_filter=...] [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick times each figure for a shorter while)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/core/indexes.hpp"
#include "relay/orgs/member_changes.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"

#include "bench_relay.hpp"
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

// ---- End to end ----

using vask::base::Time;
using vask::bench::Clock;
using vask::bench::die;
using vask::bench::must;

// Random ids, as the relay makes them: ids sharing long prefixes would make
// every map lookup compare more bytes than in service.
std::string randomId(std::mt19937_64& rng, const char* prefix) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return prefix + std::string(buf);
}

vask::model::User person(const std::string& id, const std::string& handle, const std::string& name, Time at) {
  vask::model::User u;
  u.id = id;
  u.handle = handle;
  u.displayName = name;
  u.createdAt = u.updatedAt = u.verifiedAt = at;
  return u;
}

// n open invites (tokens token(0) ... token(n-1)) among kInviters people,
// each with a default agent: only the invites differ between sizes.
State inviteWorld(int n, Time now) {
  State st = vask::model::NewState();
  std::mt19937_64 rng(7);
  std::vector<std::string> inviters;
  for (int i = 0; i < kInviters; ++i) {
    auto u = person(randomId(rng, "usr_"), "inviter" + std::to_string(i), "Inviter Number" + std::to_string(i), now);
    auto a = vask::bench::benchAgent(randomId(rng, "agt_"), u.id, "codex", "vask_agent_bench_inviter_" + std::to_string(i),
                                     now);
    a.isDefault = true;
    st.agents[a.id] = a;
    st.users[u.id] = u;
    inviters.push_back(u.id);
  }
  for (int i = 0; i < n; ++i) {
    vask::model::Invite inv;
    inv.id = randomId(rng, "inv_");
    inv.inviterUserId = inviters[static_cast<size_t>(i) % inviters.size()];
    inv.tokenHash = vask::cryptox::HashToken(token(i));
    inv.status = "open";
    inv.createdAt = now;
    inv.expiresAt = now.add(std::chrono::hours(72));
    st.invites[inv.id] = inv;
  }
  return st;
}

// One keep-alive GET from a client the relay sees at forwardedFor.
vask::base::http::ClientResponse get(const std::string& address, const std::string& path,
                                     const std::string& forwardedFor) {
  vask::base::http::ClientRequest req;
  req.url = "http://" + address + path;
  req.headers = {{"X-Forwarded-For", forwardedFor}};
  req.timeout = std::chrono::seconds(30);
  req.keepAlive = true;
  return must(vask::base::http::fetch(req), "request");
}

// The i-th request's client: one of 4,096 addresses in turn.
std::string clientAddress(int64_t i) {
  const int64_t k = i % 4096;
  return "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
}

// Calls fn(i) for about budget; answers calls per second and how many calls.
template <class Fn>
std::pair<double, int64_t> perSecond(Fn fn, std::chrono::milliseconds budget) {
  int64_t calls = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < budget) fn(calls++);
  return {static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - start).count(), calls};
}

// Previews and /health per second on a relay holding n invites; the two are
// timed in alternating rounds so drift hits both alike.
struct PreviewRates {
  double previews = 0, health = 0;
};
PreviewRates previewRates(const vask::bench::BenchArgs& args, int n) {
  vask::bench::BenchDir dir = vask::bench::benchDir("vask-invites-bench");
  dir.env["VASK_TRUSTED_PROXY_HOPS"] = "1";
  vask::bench::writeState(dir.path, inviteWorld(n, vask::base::nowUTC()));
  vask::bench::Relay relay(args.bin, dir.dir, dir.env);
  const std::string& addr = relay.address();

  // What is timed must be the open preview, not an "invalid" or a refusal.
  const auto first = get(addr, "/api/v1/invites/preview/" + token(n / 2), clientAddress(0));
  if (first.status != 200 || first.body.find("\"status\":\"open\"") == std::string::npos) {
    die("preview answered " + std::to_string(first.status) + ": " + first.body);
  }
  const auto budget = std::chrono::milliseconds(args.quick ? 300 : 1000);
  const int rounds = 3;
  std::mt19937_64 rng(11);
  int64_t client = 1;  // both routes draw from one sequence of addresses
  double previewCalls = 0, previewSeconds = 0, healthCalls = 0, healthSeconds = 0;
  for (int round = 0; round < rounds; ++round) {
    auto [p, pc] = perSecond(
        [&](int64_t) {
          const int i = static_cast<int>(rng() % static_cast<uint64_t>(n));
          const auto r = get(addr, "/api/v1/invites/preview/" + token(i), clientAddress(client++));
          if (r.status != 200) die("preview answered " + std::to_string(r.status) + ": " + r.body);
        },
        budget);
    previewCalls += static_cast<double>(pc);
    previewSeconds += static_cast<double>(pc) / p;
    auto [h, hc] = perSecond(
        [&](int64_t) {
          const auto r = get(addr, "/health", clientAddress(client++));
          if (r.status != 200) die("/health answered " + std::to_string(r.status) + ": " + r.body);
        },
        budget);
    healthCalls += static_cast<double>(hc);
    healthSeconds += static_cast<double>(hc) / h;
  }
  // 60 an hour per address: past that the limiter would be what is timed.
  if (client > int64_t(4096) * 59) die("too many requests for the client addresses; shorten the rounds");
  relay.stop();
  return {previewCalls / previewSeconds, healthCalls / healthSeconds};
}

void previewsOverHTTP(const vask::bench::BenchArgs& args) {
  std::printf("\nInvite previews over loopback HTTP (one client, keep-alive; ratios within this run)\n");
  const PreviewRates small = previewRates(args, 1000);
  const PreviewRates large = previewRates(args, kInvites);
  for (const auto& [n, r] : {std::pair{1000, small}, std::pair{kInvites, large}}) {
    std::printf("%7d invites: previews %8.0f/s, GET /health %8.0f/s, preview/health %.2f\n", n, r.previews, r.health,
                r.previews / r.health);
  }
  std::printf("previews/s with %d invites over with 1,000: %.2f (GET /health: %.2f)\n", kInvites,
              large.previews / small.previews, large.health / small.health);
}

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr int kMembers = 200;

// Organization hollin: owner tavo; members marlo, marlo2 and kMembers others,
// each with a default agent. marlo2 received three notes from tavo (one
// waiting, one closed, one it deleted); the other notes pass between the
// other members, so only the document grows between sizes.
State orgWorld(int notes, Time now) {
  State st = vask::model::NewState();
  std::mt19937_64 rng(5);
  vask::model::Org& org = st.orgs["org_hollin"];
  org.id = "org_hollin";
  org.slug = "hollin";
  org.name = "Hollin";
  org.createdByUserId = "usr_tavo";
  org.createdAt = org.updatedAt = now;
  auto join = [&](const std::string& id, const std::string& handle, const std::string& role) {
    st.users[id] = person(id, handle, handle, now);
    st.memberships[vask::model::MembershipKey(org.id, id)] = {org.id, id, role, "", now, "", "", std::nullopt};
    auto a = vask::bench::benchAgent("agt_" + id.substr(4), id, "codex", "vask_agent_bench_" + handle, now);
    a.isDefault = true;
    st.agents[a.id] = a;
  };
  join("usr_tavo", "tavo", "owner");
  join("usr_marlo", "marlo", "member");
  join("usr_marlo2", "marlo2", "member");
  std::vector<std::string> others;
  for (int i = 0; i < kMembers; ++i) {
    others.push_back(randomId(rng, "usr_"));
    join(others.back(), "member" + std::to_string(i), "member");
  }
  auto note = [&](const std::string& from, const std::string& to) -> vask::model::Message& {
    const std::string id = randomId(rng, "msg_");
    vask::model::Message& m = st.messages[id];
    m.id = id;
    m.threadId = randomId(rng, "thr_");
    m.route = "direct";
    m.senderUserId = from;
    m.senderAgentId = "agt_" + from.substr(4);
    m.recipientUserId = to;
    m.recipientAgentId = "agt_" + to.substr(4);
    m.status = "queued";
    m.createdAt = now;
    return m;
  };
  note("usr_tavo", "usr_marlo2");
  note("usr_tavo", "usr_marlo2").closedAt = now;
  note("usr_tavo", "usr_marlo2").deletedByRecipient = true;
  for (int i = 3; i < notes; ++i) {
    vask::model::Message& m = note(others[rng() % others.size()], others[rng() % others.size()]);
    m.status = "delivered";
    m.deliveredAt = now;
  }
  return st;
}

// Merge previews per second, in process, on a document of the given notes
// loaded from its file as the relay loads it.
double mergePreviewRate(int notes, bool quick) {
  vask::bench::BenchDir dir = vask::bench::benchDir("vask-invites-merge-bench");
  vask::bench::writeState(dir.path, orgWorld(notes, vask::base::nowUTC()));
  NullBuf buf;
  std::ostream log(&buf);
  vask::config::Config cfg;
  cfg.dataPath = dir.path;
  cfg.dataKey = std::string(32, 'k');
  double rate = 0;
  {
    auto server = must(vask::relay::Server::New(cfg, log), "server");
    vask::model::User tavo;
    (void)server->store().View([&](const State& st) -> vask::base::Error {
      tavo = st.users.at("usr_tavo");
      return {};
    });
    vask::relay::memberChangeRequest req;
    req.into = "marlo";
    req.takeHandle = true;
    auto preview = [&] {
      auto r = server->orgs().changeMember("", "hollin", "marlo2", "merge", tavo, req);
      if (!r) die("merge preview: " + r.error().message());
      return *r;
    };
    const auto first = preview();
    const auto* text = first.find("preview");
    if (text == nullptr || text->text().find("1 unopened note(s) move") == std::string::npos) {
      die("unexpected merge preview: " + (text == nullptr ? std::string("none") : text->text()));
    }
    size_t sink = 0;
    rate = perSecond([&](int64_t) { sink += preview().isObject(); }, std::chrono::milliseconds(quick ? 500 : 2000))
               .first;
    benchmark::DoNotOptimize(sink);
  }
  return rate;
}

void mergePreviews(bool quick) {
  std::printf("\nMember merge preview (changeMember \"merge\", not confirmed), in process\n");
  const double small = mergePreviewRate(1000, quick);
  const double large = mergePreviewRate(kNotes, quick);
  std::printf("%7d notes: %9.0f previews/s\n%7d notes: %9.0f previews/s\n", 1000, small, kNotes, large);
  std::printf("previews/s with %d notes over with 1,000: %.2f\n", kNotes, large / small);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const vask::bench::BenchArgs args = vask::bench::benchArgs(argc, argv);
  vask::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  previewsOverHTTP(args);
  mergePreviews(args.quick);
  return 0;
}
