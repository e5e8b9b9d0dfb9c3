// OAuth token endpoint throughput with 1,000, 10,000 and 100,000 agents:
// code exchanges and refreshes per second, in process and over HTTP (callers
// spread by X-Forwarded-For behind one trusted proxy hop), and the agent
// guard's lookup of an OAuth-issued token. The baseline beside them walks
// every agent for the code hash, as a lookup without the index would.

#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <thread>

#include "base/http_client.hpp"
#include "cryptox/cipher.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/server.hpp"

namespace {

using namespace vask;

// Times the OAuth token endpoint and two lookups against a server whose store lives in memory. A
// World holds one server with n agents, the first 256 of them OAuth endpoints, and is built once
// per size and shared by all benchmarks of that size. The exchange and refresh loops send forms
// either straight into serveHTTP or through a real socket, and take the new tokens out of each
// reply. Since tokens rotate, every success must be written back to World::refresh, or the next
// refresh of that endpoint would send a spent token. This class swallows the server's log output.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The verifier goes out with each exchange while the challenge is stored with each pending code.
// PKCE checks one against the other, so change them only as a pair.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kRedirect = "https://app.example/cb";
// Every World needs at least this many agents, since refresh and installCodes index agents 0 to
// 255.
constexpr int kOAuthAgents = 256;  // the endpoints the runs cycle through

std::string between(const std::string& body, const std::string& key) {
  // Matches only compact JSON with a string value. In {"access_token":"abc"} the mark starts at 1
  // and is 16 long, so the value starts at 17 and the next quote, at 20, ends it. An absent key
  // gives an empty string.
  const std::string mark = "\"" + key + "\":\"";
  const size_t at = body.find(mark);
  if (at == std::string::npos) return {};
  const size_t start = at + mark.size();
  return body.substr(start, body.find('"', start) - start);
}

struct World {
  // Declaration order matters: log writes into buf and the server is given log, so both are
  // declared first and destroyed after it.
  NullBuf buf;
  std::ostream log{&buf};
  std::unique_ptr<relay::Server> server;
  std::string clientId;
  int agents = 0;
  uint64_t codes = 0;
  std::vector<std::string> refresh;  // the current refresh token of each OAuth endpoint
  std::string access;                // an OAuth access token in force
  // Served over HTTP on demand.
  std::unique_ptr<relay::Context> ctx;
  std::thread serving;
  std::string address;

  explicit World(int n) : agents(n), refresh(kOAuthAgents) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    // Port 0 lets the system pick a free port, which is why startHTTP has to learn the address
    // from Run.
    cfg.listenAddress = "127.0.0.1:0";
    cfg.trustedProxyHops = 1;
    // This is 200 MiB; the largest World puts 100,000 users and 100,000 agents into the one
    // document.
    cfg.maxStateBytes = 209715200;
    server = std::move(*relay::Server::New(cfg, log));
    relay::oauthClient c;
    c.name = "Bench App";
    c.redirectURIs = {kRedirect};
    c.issuedAt = 1797480000;
    // Made from the record by the server's own keys, so it needs the server to exist, and it must
    // be ready before the seeding below copies it into the agents.
    clientId = server->oauth().clientKeys().encodeClientID(c);
    (void)server->store().Update([&](model::State& st) -> base::Error {
      const base::Time now = base::nowUTC();
      for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        model::User u;
        u.id = "usr_" + k;
        u.handle = "h" + k;
        st.users[u.id] = u;
        model::Agent a;
        a.id = "agt_" + k;
        a.userId = u.id;
        a.slug = "claude";
        a.kind = "claude";
        a.enabled = true;
        a.visibility = "friends";
        a.tokenHash = cryptox::HashToken("vask_agent_" + k);
        a.createdAt = now;
        a.updatedAt = now;
        a.lastSeenAt = now.add(std::chrono::hours(1));  // no last-seen write during the run
        if (i < kOAuthAgents) {
          a.oauthClient = c.name;
          a.oauthClientId = clientId;
          // The plain token stays here for the forms; the state gets only its hash.
          refresh[i] = "vaskr_bench_" + k;
          a.refreshHash = cryptox::HashToken(refresh[i]);
        }
        st.agents[a.id] = a;
      }
      return {};
    });
    (void)server->store().View([&](const model::State& st) -> base::Error {
      // The seeding wrote agents straight into the state, so each is reported to the server
      // afterwards, from inside a store callback as in installCodes.
      for (const auto& [id, a] : st.agents) server->noteAgentTokenLocked(a);
      return {};
    });
  }

  ~World() {
    // A thread that is still joinable when destroyed ends the program, so the server is cancelled
    // and joined before any member goes away.
    if (ctx) {
      ctx->cancel();
      serving.join();
    }
  }

  // Gives each of the first count OAuth endpoints a pending code.
  std::vector<std::string> installCodes(int count) {
    std::vector<std::string> out;
    (void)server->store().Update([&](model::State& st) -> base::Error {
      const base::Time now = base::nowUTC();
      for (int i = 0; i < count; ++i) {
        model::Agent& a = st.agents["agt_" + std::to_string(i)];
        // The counter runs on across batches, so no code is issued twice in one World. out[i]
        // belongs to agent i, which runExchange relies on.
        out.push_back("vaska_bench_" + std::to_string(++codes));
        a.oauthCode = model::OAuthCode{cryptox::HashToken(out.back()), clientId, kRedirect, kChallenge,
                                       now.add(std::chrono::minutes(5))};
        server->noteAgentTokenLocked(a);
      }
      return {};
    });
    return out;
  }

  std::string exchangeForm(const std::string& code) const {
    return "grant_type=authorization_code&client_id=" + clientId + "&code=" + code + "&code_verifier=" + kVerifier;
  }
  std::string refreshForm(const std::string& token) const {
    return "grant_type=refresh_token&client_id=" + clientId + "&refresh_token=" + token;
  }

  std::string inProcess(const std::string& form, uint64_t caller) {
    relay::Request r;
    r.method = "POST";
    r.rawPath = r.path = r.target = "/oauth/token";
    r.remoteAddr = "127.0.0.1:1";
    r.headers.set("X-Forwarded-For", "10." + std::to_string((caller >> 16) & 255) + "." +
                                         std::to_string((caller >> 8) & 255) + "." + std::to_string(caller & 255));
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = form;
    base::http::Recorder w;
    server->serveHTTP(w, r);
    // An empty string stands for any failure, here and in overHTTP; the loops count it instead of
    // parsing it.
    return w.status() == 200 ? w.body() : std::string();
  }

  void startHTTP() {
    if (ctx) return;
    ctx = std::make_unique<relay::Context>();
    std::promise<std::string> bound;
    auto boundAddr = bound.get_future();
    serving = std::thread([&] {
      (void)server->Run(*ctx, [&](const std::string& a) { bound.set_value(a); });
    });
    // Blocks until Run reports its bound address, so no request goes out before the server can be
    // reached.
    address = boundAddr.get();
  }

  std::string overHTTP(const std::string& form, uint64_t caller) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + address + "/oauth/token";
    req.body = form;
    req.keepAlive = true;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"X-Forwarded-For", "10." + std::to_string((caller >> 16) & 255) + "." +
                                           std::to_string((caller >> 8) & 255) + "." + std::to_string(caller & 255)}};
    auto reply = base::http::fetch(req);
    return reply && reply->status == 200 ? reply->body : std::string();
  }
};

World& world(int n) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[n];
  if (!w) w = std::make_unique<World>(n);
  return *w;
}

// Shared by all the benchmarks, so a later one does not start again with addresses already used.
uint64_t callers = 0;

void runExchange(benchmark::State& state, bool http) {
  World& w = world(static_cast<int>(state.range(0)));
  if (http) w.startHTTP();
  std::vector<std::string> codes;
  size_t next = 0;
  int failed = 0;
  for (auto _ : state) {
    // True on the first pass too, since both are 0. With 300 iterations codes are installed at 0
    // and 256; the install is a store write of its own, so it is kept out of the timing.
    if (next == codes.size()) {
      state.PauseTiming();
      codes = w.installCodes(kOAuthAgents);
      next = 0;
      state.ResumeTiming();
    }
    // Taken before next++ moves on, so that the reply's refresh token goes back to the endpoint
    // that owned the code.
    const size_t agent = next;
    const std::string form = w.exchangeForm(codes[next++]);
    const std::string body = http ? w.overHTTP(form, ++callers) : w.inProcess(form, ++callers);
    if (body.empty()) {
      ++failed;
      continue;
    }
    // The exchange rotated the endpoint's refresh token too.
    w.refresh[agent] = between(body, "refresh_token");
  }
  if (failed > 0) state.SkipWithError("an exchange failed");
  state.SetItemsProcessed(state.iterations());
}

void runRefresh(benchmark::State& state, bool http) {
  World& w = world(static_cast<int>(state.range(0)));
  if (http) w.startHTTP();
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    // A reference, so the rotated token replaces the old one in place. In 300 iterations the first
    // 44 endpoints come round again and must send their new token.
    std::string& token = w.refresh[i++ % kOAuthAgents];
    const std::string form = w.refreshForm(token);
    const std::string body = http ? w.overHTTP(form, ++callers) : w.inProcess(form, ++callers);
    if (body.empty()) {
      ++failed;
      continue;
    }
    token = between(body, "refresh_token");
    w.access = between(body, "access_token");
  }
  if (failed > 0) state.SkipWithError("a refresh failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_ExchangeInProcess(benchmark::State& s) { runExchange(s, false); }
void BM_ExchangeHTTP(benchmark::State& s) { runExchange(s, true); }
void BM_RefreshInProcess(benchmark::State& s) { runRefresh(s, false); }
void BM_RefreshHTTP(benchmark::State& s) { runRefresh(s, true); }

// The guard's lookup of a token the token endpoint issued.
void BM_AgentLookupOfOAuthToken(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  // Normally a refresh benchmark has left a token here. When this one runs alone, for example
  // under a filter, it obtains one itself.
  if (w.access.empty()) {
    w.access = between(w.inProcess(w.refreshForm(w.refresh[0]), ++callers), "access_token");
    // That refresh spent the token in this slot and its replacement was not kept, so the slot is
    // emptied.
    w.refresh[0].clear();
  }
  int hits = 0;
  auto handler = w.server->withAgent(
      [&](relay::ResponseWriter&, relay::Request&, const model::User&, const model::Agent&) { ++hits; });
  relay::Request r;
  r.headers.set("Authorization", "Bearer " + w.access);
  r.remoteAddr = "127.0.0.1:1";
  r.path = "/mcp";
  for (auto _ : state) {
    base::http::Recorder rec;
    handler(rec, r);
  }
  // A refused token would also produce timings, so at least one request must have reached the
  // handler for the figure to count.
  if (hits == 0) state.SkipWithError("the OAuth token was not found");
  state.SetItemsProcessed(state.iterations());
}

// Baseline: finding the endpoint of a code hash by walking every agent.
void BM_BaselineWalkForCode(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  // installCodes only makes codes beginning with vaska_bench_, so this hash matches none of them.
  const std::string hash = cryptox::HashToken("vaska_not_pending");
  for (auto _ : state) {
    bool found = false;
    (void)w.server->store().View([&](const model::State& st) -> base::Error {
      for (const auto& [id, a] : st.agents) {
        // There is no early exit, so every pass visits all agents, but only those with a pending
        // code, at most 256, reach the hash comparison.
        if (a.oauthCode && cryptox::ConstantTimeHexEqual(a.oauthCode->hash, hash)) found = true;
      }
      return {};
    });
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// Every Update writes the whole document, which dominates the token endpoint
// at large sizes, so the iteration counts shrink with the size.
void registerSized(const char* name, void (*fn)(benchmark::State&), bool http) {
  for (auto [agents, iterations] : {std::pair{1000, 300}, std::pair{10000, 60}, std::pair{100000, 12}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->Arg(agents)->Iterations(iterations);
    b->Unit(benchmark::kMicrosecond);
    // Over HTTP the work happens on the server's threads: count wall time.
    if (http) b->UseRealTime();
  }
}

// Exists for its side effect: the lambda runs during static initialisation, before main. Standing
// above the BENCHMARK lines, it registers the refresh runs ahead of the lookup that reuses their
// access token.
const int registered = [] {
  registerSized("BM_ExchangeInProcess", BM_ExchangeInProcess, false);
  registerSized("BM_RefreshInProcess", BM_RefreshInProcess, false);
  registerSized("BM_ExchangeHTTP", BM_ExchangeHTTP, true);
  registerSized("BM_RefreshHTTP", BM_RefreshHTTP, true);
  return 0;
}();

BENCHMARK(BM_AgentLookupOfOAuthToken)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineWalkForCode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
