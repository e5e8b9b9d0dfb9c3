// What stalled outside services cost everyone else: GET /api/v1/agent/whoami
// and GET /health p50 and p99 over loopback HTTP while 300 describes of a
// client document that never answers are in flight (each from its own
// address behind one trusted proxy hop), each figure beside a baseline of the
// same run on the same relay. Run on the file store (seeded by seed-demo) and
// on the memory store (signed into with a development code).
//
// The document's server accepts every connection and answers nothing, so
// each fetch waits out the relay's 5-second limit. Each round:
// - idle: 100 pairs of whoami and health with nothing else going on;
// - plain burst: 300 describes of a client that resolves to nothing, let go
//   at once (each on a thread of its own), sampled until all are answered:
//   what the arrival of 300 requests costs by itself on this machine;
// - stalled burst: the same 300 for a document of the round's own (a cache
//   miss), sampled until every describe beyond the relay's fetch slots has
//   been answered (at most 2 s), reported against the plain burst;
// - stalled wait: 100 pairs more while the describes in the slots still wait
//   on the document, reported against idle.
// The round reports how many describes were waiting, and waits for them all
// to end before the next; three rounds keep the fetches under the relay's
// per-minute cap.
//
// Run: outbound_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick samples fewer requests per round)

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "relay/core/outbound.hpp"

#include "bench_relay.hpp"
#include "support/loopback_listener.hpp"

namespace {

using namespace vask::bench;

constexpr int kDescribes = 300;
constexpr int kRounds = 3;
// The longest a burst phase of a round samples for.
constexpr auto kBurstLimit = 2s;
// A stateless client ID that resolves to nothing: describe refuses it at once.
constexpr const char* kUnknownClient = "vaskc_e30.AAAAAAAAAAAAAAAAAAAAAA";

// Accepts nothing: the kernel completes each connection into the backlog and
// the TLS handshake never gets an answer, as with a server that stalls.
class SilentServer {
 public:
  SilentServer() : listener_(vask::testing::listenOnLoopback(4096, "silent server")) {}
  ~SilentServer() { close(listener_.fd); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(listener_.port) + path;
  }

 private:
  vask::testing::LoopbackListener listener_;
};

std::string authorizeBody(const std::string& clientId) {
  vask::base::JsonValue v = vask::base::JsonValue::object();
  v.set("client_id", clientId);
  v.set("redirect_uri", "http://127.0.0.1/cb");
  v.set("response_type", "code");
  v.set("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  v.set("code_challenge_method", "S256");
  return vask::base::encodeJson(v);
}

int describeStatus(const Relay& relay, const std::string& clientId, int caller) {
  vask::base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + relay.address() + "/api/v1/oauth/describe";
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Forwarded-For", "10.9." + std::to_string(caller / 250) + "." + std::to_string(caller % 250 + 1)}};
  req.body = authorizeBody(clientId);
  req.timeout = 60s;
  auto r = vask::base::http::fetch(req);
  return r ? r->status : 0;
}

struct Samples {
  std::vector<double> whoami, health;
};

// An agent token on a relay that starts empty: a development sign-in, then an agent.
std::string signedInAgent(const Relay& relay) {
  auto start = relay.call("POST", "/api/v1/auth/start", "",
                          R"({"phone":"+13175551234","display_name":"Bench Person","handle":"bench"})");
  auto started = must(vask::base::parseJson(start.body), "auth start");
  auto verify = relay.call("POST", "/api/v1/auth/verify", "",
                           R"({"request_id":")" + started.find("request_id")->text() + R"(","code":")" +
                               started.find("dev_code")->text() + R"("})");
  auto verified = must(vask::base::parseJson(verify.body), "auth verify");
  auto agent = relay.call("POST", "/api/v1/agents", verified.find("session_token")->text(),
                          R"({"slug":"laptop","kind":"codex"})");
  return must(vask::base::parseJson(agent.body), "create agent").find("agent_token")->text();
}

void sample(const Relay& relay, const std::string& token, int n, Samples& out) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (relay.call("GET", "/api/v1/agent/whoami", token).status != 200) die("whoami failed");
    out.whoami.push_back(msSince(t0));
    t0 = Clock::now();
    if (relay.call("GET", "/health", "").status != 200) die("health failed");
    out.health.push_back(msSince(t0));
  }
}

struct Figures {
  double p50, p99;
};
Figures figures(const std::vector<double>& ms) { return {percentile(ms, 0.50), percentile(ms, 0.99)}; }

void report(const char* store, const char* route, const char* phase, const std::vector<double>& ms,
            const char* baseName, const std::vector<double>& baseline) {
  const Figures f = figures(ms), b = figures(baseline);
  std::printf("%-6s %-6s %-13s p50 %6.2f ms p99 %7.2f ms | %-11s p50 %6.2f ms p99 %7.2f ms | "
              "ratio p50 %5.1f p99 %5.1f\n",
              store, route, phase, f.p50, f.p99, baseName, b.p50, b.p99, f.p50 / b.p50, f.p99 / b.p99);
}

// 300 describes let go at once, each from a thread and an address of its own.
class Burst {
 public:
  Burst(const Relay& relay, const std::string& clientId, int& caller) {
    std::latch ready(kDescribes);
    for (int i = 0; i < kDescribes; ++i) {
      threads_.emplace_back([&, c = caller++] {
        ready.count_down();
        go_.wait();
        if (describeStatus(relay, clientId, c) != 400) die("a describe did not answer 400");
        ++answered_;
      });
    }
    ready.wait();
    go_.count_down();
    started_ = Clock::now();
  }
  ~Burst() {
    for (auto& t : threads_) t.join();
  }
  int waiting() const { return kDescribes - answered_.load(); }
  // Samples until at most `left` describes are waiting, or kBurstLimit has passed.
  double sampleUntil(int left, const Relay& relay, const std::string& token, Samples& out) {
    while (waiting() > left && Clock::now() - started_ < kBurstLimit) sample(relay, token, 1, out);
    return msSince(started_);
  }

 private:
  std::latch go_{1};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
  Clock::time_point started_;
};

void run(const BenchArgs& args, bool memory) {
  const char* store = memory ? "memory" : "file";
  BenchDir dir = benchDir("vask-outbound-bench");
  dir.env["VASK_FETCH_ALLOW_LOOPBACK"] = "true";
  dir.env["VASK_TRUSTED_PROXY_HOPS"] = "1";
  std::string token;
  if (memory) {
    dir.env["VASK_DATA_PATH"] = ":memory:";
  } else {
    token = seedDemoStore(dir.path, dir.env).marloToken;
  }
  Relay relay(args.bin, dir.dir, dir.env);
  if (memory) token = signedInAgent(relay);
  SilentServer silent;
  const int perRound = args.quick ? 50 : 100;
  const int slots = static_cast<int>(vask::relay::kDocumentFetchSlots);

  Samples idle, plainBurst, stalledBurst, stalled;
  int caller = 0;
  for (int round = 0; round < kRounds; ++round) {
    sample(relay, token, perRound, idle);
    double plainMs = 0;
    {
      Burst plain(relay, kUnknownClient, caller);
      plainMs = plain.sampleUntil(0, relay, token, plainBurst);
    }
    Burst burst(relay, silent.url("/oauth/round-" + std::to_string(round) + ".json"), caller);
    const double burstMs = burst.sampleUntil(slots, relay, token, stalledBurst);
    const int waitingBefore = burst.waiting();
    sample(relay, token, perRound, stalled);
    std::printf("%-6s round %d: plain burst %.0f ms; stalled burst %.0f ms, then %d, at the end %d, of %d describes "
                "waiting on the document\n",
                store, round + 1, plainMs, burstMs, waitingBefore, burst.waiting(), kDescribes);
  }
  for (const bool whoami : {true, false}) {
    const char* route = whoami ? "whoami" : "health";
    auto of = [&](const Samples& s) -> const std::vector<double>& { return whoami ? s.whoami : s.health; };
    report(store, route, "plain burst", of(plainBurst), "idle", of(idle));
    report(store, route, "stalled burst", of(stalledBurst), "plain burst", of(plainBurst));
    report(store, route, "stalled wait", of(stalled), "idle", of(idle));
  }
  relay.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = benchArgs(argc, argv);
  std::printf("outbound_bench: %d describes per burst, %d rounds; every ratio is to the baseline beside it, "
              "measured in this run\n",
              kDescribes, kRounds);
  run(args, false);
  run(args, true);
  return 0;
}
