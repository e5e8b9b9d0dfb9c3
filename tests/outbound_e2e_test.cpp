// Outside services that stall, against the real relay: client documents that
// never answer and a Twilio that never answers. The calls waiting on them
// hold only their own slots, the API goes on answering meanwhile, calls beyond
// the slots fail at once with the route's usual error, and fetches of
// documents not cached stop at the cap for the minute.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/outbound.hpp"
#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"
#include "support/stalling_stand_in.hpp"

namespace vask::testing {
namespace {

using namespace std::chrono_literals;
using relay::kDocumentFetchesPerMinute;
using relay::kDocumentFetchSlots;
using relay::kTwilioCallSlots;

// Twice the relay's outbound threads: enough that describes waiting for a
// thread would show, few enough that all of them reach a sanitized relay on a
// busy two-core machine well inside a stalled fetch's 5-second limit.
constexpr int kDescribes = 2 * relay::kOutboundThreads;
constexpr const char* kNotRegistered =
    "400 invalid_client: This app is not registered with Vaskel. Try connecting again from the app.";

std::string authorizeBody(const std::string& clientId) {
  base::JsonValue v = base::JsonValue::object();
  v.set("client_id", clientId);
  v.set("redirect_uri", "http://127.0.0.1/cb");
  v.set("response_type", "code");
  v.set("code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  v.set("code_challenge_method", "S256");
  return base::encodeJson(v);
}

// Every caller comes from an address of its own, as one trusted proxy reports
// it, so no limit per address is what refuses it.
std::string callerAddress(int caller) {
  return "10.7." + std::to_string(caller / 250) + "." + std::to_string(caller % 250 + 1);
}

base::http::ClientResponse send(const RelayProcess& relay, const std::string& method, const std::string& path,
                                const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = relay.url(path);
  req.headers = std::move(headers);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  // Generous: what this proves is that an answer comes while the stalled calls are held.
  req.timeout = 30s;
  auto r = base::http::fetch(req);
  return r ? *r : base::http::ClientResponse{};
}

base::http::ClientResponse describe(const RelayProcess& relay, const std::string& clientId, int caller) {
  return send(relay, "POST", "/api/v1/oauth/describe", authorizeBody(clientId),
              {{"X-Forwarded-For", callerAddress(caller)}});
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Log lines with this msg and, when one is given, this reason.
int count(RelayProcess& relay, const std::string& msg, const std::string& reason) {
  int n = 0;
  for (const auto& line : relay.logLines()) {
    if (text(line, {"msg"}) == msg && (reason.empty() || text(line, {"reason"}) == reason)) ++n;
  }
  return n;
}

// A relay on the file store (seeded) or the memory store (signed into by
// development codes), with an agent token to ask whoami with.
class StoreRelay {
 public:
  StoreRelay(bool memory, const std::vector<std::string>& env) {
    if (!memory) {
      seeded_ = std::make_unique<SeededRelay>(env);
      agentToken_ = seeded_->tokens().tavoAgent;
      return;
    }
    RelayOptions options;
    options.dataPath = ":memory:";
    options.env = env;
    memory_ = std::make_unique<RelayProcess>(options);
    auto start = send(*memory_, "POST", "/api/v1/auth/start",
                      R"({"phone":"+13175551234","display_name":"Tavo Reyes","handle":"tavo"})", {});
    auto verified = send(*memory_, "POST", "/api/v1/auth/verify",
                         R"({"request_id":")" + text(body(start), {"request_id"}) + R"(","code":")" +
                             text(body(start), {"dev_code"}) + R"("})",
                         {});
    auto agent = send(*memory_, "POST", "/api/v1/agents", R"({"slug":"laptop","kind":"codex"})",
                      {{"Authorization", "Bearer " + text(body(verified), {"session_token"})}});
    agentToken_ = text(body(agent), {"agent_token"});
  }
  RelayProcess& process() { return memory_ ? *memory_ : seeded_->relay(); }
  const std::string& agentToken() const { return agentToken_; }

 private:
  std::unique_ptr<SeededRelay> seeded_;
  std::unique_ptr<RelayProcess> memory_;
  std::string agentToken_;
};

class StalledDocuments : public ::testing::TestWithParam<bool> {};

TEST_P(StalledDocuments, HoldOnlyTheirSlotsAndFetchesStopAtTheCap) {
  StallingStandIn stalled;
  StoreRelay relay(GetParam(), {"VASK_FETCH_ALLOW_LOOPBACK=true", "VASK_TRUSTED_PROXY_HOPS=1"});
  RelayProcess& process = relay.process();
  ASSERT_EQ(send(process, "GET", "/api/v1/agent/whoami", "", {{"Authorization", "Bearer " + relay.agentToken()}})
                .status,
            200);

  // Every caller on a thread of its own, all let go at once when all are
  // ready; the threads are joined however the test ends.
  const std::string document = stalled.url("https", "/oauth/client.json");
  std::atomic<int> answered{0};
  std::vector<base::http::ClientResponse> describes(kDescribes);
  std::latch ready(kDescribes);
  std::latch go(1);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kDescribes; ++i) {
    callers.emplace_back([&, i] {
      ready.count_down();
      go.wait();
      describes[i] = describe(process, document, i);
      ++answered;
    });
  }
  ready.wait();
  go.count_down();
  const int slots = static_cast<int>(kDocumentFetchSlots);
  const int beyond = kDescribes - slots;
  ASSERT_TRUE(stalled.waitForHeld(slots, 30s)) << stalled.held() << " fetches held";

  // The API answers while every fetch slot is held by a stalled fetch: had
  // these waited for a slot's thread, the fetches would have reached the
  // relay's own time limit first and hung up.
  EXPECT_EQ(send(process, "GET", "/health", "", {}).status, 200);
  auto whoami = send(process, "GET", "/api/v1/agent/whoami", "", {{"Authorization", "Bearer " + relay.agentToken()}});
  EXPECT_EQ(whoami.status, 200) << whoami.body;
  EXPECT_EQ(stalled.waiting(), slots) << "a stalled fetch ended before health and whoami were answered";
  // The describes beyond the slots are answered before any slot is free.
  EXPECT_TRUE(waitUntil([&] { return answered.load() >= beyond; }, 30s)) << answered.load() << " answered";

  stalled.release();
  callers.clear();
  int refused = 0;
  for (const auto& r : describes) refused += errorOf(r) == kNotRegistered;
  EXPECT_EQ(refused, kDescribes) << "every describe answers as for an unreachable document";
  // Log lines go out in batches a moment late.
  auto logged = [&](const std::string& msg, const std::string& reason, int want) {
    return waitUntil([&] { return count(process, msg, reason) == want; }, kSettleWait);
  };
  EXPECT_TRUE(logged("oauth_client_document_failed", "", slots)) << "one line for every stalled fetch";
  EXPECT_TRUE(logged("oauth_client_document_refused", "every fetch slot is taken", beyond))
      << "one line for every describe beyond the slots";
  EXPECT_EQ(stalled.accepted(), slots) << "describes beyond the slots fetched";

  // Documents not cached, each named once: the released stand-in hangs up at
  // once, so each is a quick failed fetch until the cap refuses the rest.
  const int over = 5;
  for (int i = 0; i < kDocumentFetchesPerMinute - slots + over; ++i) {
    auto r = describe(process, stalled.url("https", "/oauth/app-" + std::to_string(i) + ".json"), kDescribes + i);
    EXPECT_EQ(errorOf(r), kNotRegistered) << i;
  }
  EXPECT_EQ(stalled.accepted(), kDocumentFetchesPerMinute) << "fetches went on past the cap";
  EXPECT_TRUE(logged("oauth_client_document_refused", "too many documents fetched this minute", over))
      << "one line for every fetch past the cap";
}

INSTANTIATE_TEST_SUITE_P(Stores, StalledDocuments, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MemoryStore" : "FileStore"; });

TEST(StalledTwilio, SignInsBeyondTheSlotsFailAtOnceAndTheAPIAnswers) {
  StallingStandIn stalled;
  RelayOptions options;
  options.env = {"TWILIO_ACCOUNT_SID=ACtest0000000000000000000000000000", "TWILIO_AUTH_TOKEN=twilio-test-auth-token",
                 "TWILIO_VERIFY_SERVICE_SID=VAservice01", "VASK_TWILIO_VERIFY_URL=" + stalled.url("http", ""),
                 "VASK_TRUSTED_PROXY_HOPS=1"};
  RelayProcess relay(options);
  auto start = [&](int caller) {
    const std::string phone = "+1317555" + std::to_string(1000 + caller);
    return send(relay, "POST", "/api/v1/auth/start",
                R"({"phone":")" + phone + R"(","display_name":"Someone","handle":"someone)" + std::to_string(caller) +
                    R"("})",
                {{"X-Forwarded-For", callerAddress(caller)}});
  };
  const int slots = static_cast<int>(kTwilioCallSlots);
  std::vector<std::future<base::http::ClientResponse>> held;
  for (int i = 0; i < slots; ++i) held.push_back(std::async(std::launch::async, [&, i] { return start(i); }));
  ASSERT_TRUE(stalled.waitForHeld(slots, 30s)) << stalled.held() << " calls held";

  EXPECT_EQ(errorOf(start(slots)), "502 verification_unavailable: Could not send the verification code.");
  EXPECT_EQ(send(relay, "GET", "/health", "", {}).status, 200);
  EXPECT_EQ(stalled.waiting(), slots) << "a stalled call ended before the refusal and health were answered";
  EXPECT_EQ(stalled.accepted(), slots) << "a start beyond the slots called Twilio";

  stalled.release();
  for (auto& f : held) {
    EXPECT_EQ(errorOf(f.get()), "502 verification_unavailable: Could not send the verification code.");
  }
}

}  // namespace
}  // namespace vask::testing
