// Token lookups of the session and agent guards with 100,000 sessions and
// 100,000 agents in the document: lookups per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <ostream>
#include <streambuf>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"

namespace {

using namespace vask;

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr int kRecords = 100000;

struct World {
  NullBuf buf;
  std::ostream log{&buf};
  std::unique_ptr<relay::Server> server;
  World() {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    server = std::move(*relay::Server::New(cfg, log));
    (void)server->store().Update([&](model::State& st) -> base::Error {
      const base::Time now = base::nowUTC();
      for (int i = 0; i < kRecords; ++i) {
        const std::string n = std::to_string(i);
        model::User u;
        u.id = "usr_" + n;
        u.handle = "h" + n;
        st.users[u.id] = u;
        model::Session s;
        s.id = "sess_" + n;
        s.userId = u.id;
        s.tokenHash = cryptox::HashToken("vask_sess_" + n);
        s.createdAt = now;
        s.expiresAt = now.add(std::chrono::hours(24));
        st.sessions[s.id] = s;
        model::Agent a;
        a.id = "agt_" + n;
        a.userId = u.id;
        a.enabled = true;
        a.tokenHash = cryptox::HashToken("vask_agent_" + n);
        a.lastSeenAt = now.add(std::chrono::hours(1));  // no last-seen write during the run
        st.agents[a.id] = a;
      }
      return {};
    });
    // The reset hook indexes whatever a reload brings; here the records came
    // through one Update, so index them the way a reload would.
    (void)server->store().View([&](const model::State& st) -> base::Error {
      for (const auto& [id, s] : st.sessions) server->accounts().noteSessionTokenLocked(s);
      for (const auto& [id, a] : st.agents) server->noteAgentTokenLocked(a);
      return {};
    });
  }
};

World& world() {
  static World w;
  return w;
}

void runGuard(benchmark::State& state, bool agents) {
  auto& w = world();
  std::atomic<int> hits{0};
  auto handler = agents ? w.server->withAgent([&](relay::ResponseWriter&, relay::Request&, const model::User&,
                                                  const model::Agent&) { ++hits; })
                        : w.server->withSession([&](relay::ResponseWriter&, relay::Request&, const model::User&,
                                                    const model::Session&) { ++hits; });
  std::vector<relay::Request> requests(1024);
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string n = std::to_string((i * 7919) % kRecords);
    requests[i].headers.set("Authorization", std::string("Bearer ") + (agents ? "vask_agent_" : "vask_sess_") + n);
    requests[i].remoteAddr = "127.0.0.1:1";
    requests[i].path = "/api/v1/me";
  }
  size_t i = 0;
  for (auto _ : state) {
    base::http::Recorder rec;
    handler(rec, requests[i++ % requests.size()]);
  }
  if (hits == 0) state.SkipWithError("no lookup succeeded");
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionLookup(benchmark::State& state) { runGuard(state, false); }
void BM_AgentLookup(benchmark::State& state) { runGuard(state, true); }

BENCHMARK(BM_SessionLookup)->Threads(1)->Threads(8);
BENCHMARK(BM_AgentLookup)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
