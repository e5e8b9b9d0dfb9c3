// What stalled outside services cost everyone else: GET /api/v1/agent/whoami
// and GET /health p50 and p99 over loopback HTTP while 300 describes of a
// client document that never answers are in flight (each from its own
// address behind one trusted proxy hop), as a ratio to the same requests on
// the same relay with nothing in flight. Run on the file store (seeded by
// seed-demo) and on the memory store (signed into with a development code).
//
// The document's server accepts every connection and answers nothing, so
// each fetch waits out the relay's 5-second limit. Each round sends its 300
// describes for a document URL of its own (a cache miss), waits until they
// have reached the relay, samples whoami and health, notes how many
// describes are still waiting, and waits for them all to end before the
// next round. Three rounds keep the fetches under the relay's per-minute cap.
//
// Run: outbound_bench [--quick] [path/to/vask-server]
// (the default binary is ../vask-server beside this program's folder;
// --quick samples fewer requests per round)

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"

#include "bench_relay.hpp"
#include "support/loopback_listener.hpp"

namespace {

using namespace vask::bench;

constexpr int kDescribes = 300;
constexpr int kRounds = 3;
// Time for the describes to reach the relay before sampling starts.
constexpr auto kSettle = 300ms;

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

struct Samples {
  std::vector<double> whoami, health;
};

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

void report(const char* store, const char* route, const std::vector<double>& idle, const std::vector<double>& loaded) {
  const double i50 = percentile(idle, 0.50), i99 = percentile(idle, 0.99);
  const double l50 = percentile(loaded, 0.50), l99 = percentile(loaded, 0.99);
  std::printf("%-7s %-7s idle p50 %7.2f ms p99 %7.2f ms | stalled p50 %7.2f ms p99 %7.2f ms | "
              "ratio p50 %5.2f p99 %5.2f\n",
              store, route, i50, i99, l50, l99, l50 / i50, l99 / i99);
}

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

  Samples idle, loaded;
  int caller = 0;
  for (int round = 0; round < kRounds; ++round) {
    sample(relay, token, perRound, idle);
    const std::string document = silent.url("/oauth/round-" + std::to_string(round) + ".json");
    std::atomic<int> answered{0};
    std::vector<std::future<int>> describes;
    for (int i = 0; i < kDescribes; ++i) {
      describes.push_back(std::async(std::launch::async, [&, c = caller++] {
        const int status = describeStatus(relay, document, c);
        ++answered;
        return status;
      }));
    }
    std::this_thread::sleep_for(kSettle);
    const auto t0 = Clock::now();
    sample(relay, token, perRound, loaded);
    const double sampledMs = msSince(t0);
    const int waiting = kDescribes - answered.load();
    for (auto& f : describes) f.get();
    std::printf("%-7s round %d: %d of %d describes still waiting on the document after %.0f ms of sampling\n", store,
                round + 1, waiting, kDescribes, sampledMs);
  }
  report(store, "whoami", idle.whoami, loaded.whoami);
  report(store, "health", idle.health, loaded.health);
  relay.stop();
  std::filesystem::remove_all(dir.dir);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = benchArgs(argc, argv);
  std::printf("outbound_bench: %d describes of a stalled client document per round, %d rounds; "
              "ratios are to the same requests with nothing in flight, in this run\n",
              kDescribes, kRounds);
  run(args, false);
  run(args, true);
  return 0;
}
