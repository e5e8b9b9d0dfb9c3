#include "client/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "support/stub_relay.hpp"

namespace vask::client {
namespace {

using namespace std::chrono_literals;
using testing::StubRelay;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::string newError(std::string_view url, std::string_view token = "vask_agent_x") {
  auto c = Client::New(url, token);
  return c ? "" : c.error().message();
}

TEST(ClientNew, ChecksInOrderWithExactMessages) {
  ScopedEnv insecure("VASK_ALLOW_INSECURE_HTTP", nullptr);
  struct Case {
    std::string url, token, error;
  };
  const std::string kAbsolute = "relay URL must be an absolute http(s) URL";
  const std::string kParts = "relay URL must not contain credentials, a query, or a fragment";
  const std::string kInsecure =
      "refusing to send an agent token over non-loopback HTTP; use HTTPS or set VASK_ALLOW_INSECURE_HTTP=true for "
      "an intentional private test";
  const std::vector<Case> cases = {
      {"  //  ", "", "relay URL is required"},
      {"", "vask_agent_x", "relay URL is required"},
      {"relay.example", "", kAbsolute},
      {"relay.example:8787", "vask_agent_x", kAbsolute},
      {"http://", "vask_agent_x", kAbsolute},
      {"ftp://relay.example", "", "relay URL scheme must be http or https"},
      {"https://me:pw@relay.example", "vask_agent_x", kParts},
      {"https://relay.example?x=1", "vask_agent_x", kParts},
      {"https://relay.example#top", "vask_agent_x", kParts},
      {"http://10.1.2.3", "", kInsecure},
      {"http://relay.example", "vask_agent_x", kInsecure},
      {"https://relay.example", "   ", "agent token is required"},
      {"https://relay.example//", "vask_agent_x", ""},
      {"HTTPS://relay.example", "vask_agent_x", ""},
      {"http://127.0.0.2:9/", "vask_agent_x", ""},
      {"http://LocalHost:1", "vask_agent_x", ""},
      {"http://[::1]:8787", "vask_agent_x", ""},
      {"http://[::ffff:127.0.0.1]", "vask_agent_x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(newError(c.url, c.token), c.error) << c.url;

  for (const char* allow : {"true", " TRUE ", "1"}) {
    ScopedEnv on("VASK_ALLOW_INSECURE_HTTP", allow);
    EXPECT_EQ(newError("http://10.1.2.3"), "") << allow;
  }
  ScopedEnv off("VASK_ALLOW_INSECURE_HTTP", "yes");
  EXPECT_EQ(newError("http://10.1.2.3"), kInsecure);
}

TEST(ClientNew, BaseURLLosesTrailingSlashes) {
  auto c = Client::New("  https://relay.example//  ", " vask_agent_x ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->baseURL(), "https://relay.example");
}

class ClientCalls : public ::testing::Test {
 protected:
  Client client() {
    auto c = Client::New(stub.url() + "//", "  vask_agent_tok  ");
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  StubRelay stub;
  CallContext ctx;
};

TEST_F(ClientCalls, EachOperationIsOneRequestOfItsShape) {
  const Client c = client();
  base::JsonValue send = base::JsonValue::object();
  send.set("to_handle", "tavo");
  send.set("body", "<hi>");
  ASSERT_TRUE(c.WhoAmI(ctx));
  ASSERT_FALSE(c.Heartbeat(ctx));
  ASSERT_TRUE(c.Contacts(ctx));
  ASSERT_TRUE(c.Inbox(ctx, 20, false));
  ASSERT_TRUE(c.Sent(ctx, 20, "a b", false));
  ASSERT_TRUE(c.Sent(ctx, -3, "", true));
  ASSERT_TRUE(c.Thread(ctx, "t 1", 0));
  ASSERT_TRUE(c.Close(ctx, "m/1", ""));
  ASSERT_TRUE(c.Unopened(ctx));
  ASSERT_TRUE(c.OpenMessage(ctx, "a/b"));
  ASSERT_TRUE(c.SendMessage(ctx, send));
  ASSERT_TRUE(c.CreateInvite(ctx, base::JsonValue::object()));
  ASSERT_TRUE(c.DashboardLink(ctx));

  struct Want {
    std::string method, target, body;
  };
  const std::vector<Want> want = {
      {"GET", "/api/v1/agent/whoami", ""},
      {"POST", "/api/v1/agent/heartbeat", "{}"},
      {"GET", "/api/v1/agent/contacts", ""},
      {"GET", "/api/v1/agent/inbox?limit=20&include_read=false", ""},
      {"GET", "/api/v1/agent/sent?limit=20&waiting_only=false&to=a+b", ""},
      {"GET", "/api/v1/agent/sent?limit=-3&waiting_only=true&to=", ""},
      {"GET", "/api/v1/agent/threads/t%201?limit=0", ""},
      {"POST", "/api/v1/agent/messages/m%2F1/close", R"({"reason":""})"},
      {"GET", "/api/v1/agent/unopened", ""},
      {"GET", "/api/v1/agent/messages/a%2Fb", ""},
      {"POST", "/api/v1/agent/messages", R"({"body":"\u003chi\u003e","to_handle":"tavo"})"},
      {"POST", "/api/v1/agent/invites", "{}"},
      {"POST", "/api/v1/agent/dashboard", "{}"},
  };
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& r = seen[i];
    EXPECT_EQ(r.method, want[i].method) << i;
    EXPECT_EQ(r.target, want[i].target) << i;
    EXPECT_EQ(r.body, want[i].body) << want[i].target;
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer vask_agent_tok");
    EXPECT_EQ(r.headers.get("Accept"), "application/json");
    EXPECT_EQ(r.headers.get("User-Agent"), "vask-mcp/0.5.0");
    EXPECT_EQ(r.headers.get("Content-Type"), want[i].method == "POST" ? "application/json" : "") << want[i].target;
  }
}

TEST_F(ClientCalls, RepliesAndRefusals) {
  const Client c = client();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string result;  // the reply as JSON, or the error text
    int apiStatus;       // 0: not a refusal
    std::string code;
  };
  const std::vector<Case> cases = {
      {"object", 200, R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})", 0, ""},
      {"empty 2xx", 200, "", "{}", 0, ""},
      {"array", 200, "[1,2]", "decode relay response: the reply is a JSON array, not an object", 0, ""},
      {"not JSON", 201, "<html>", "decode relay response: invalid JSON", 0, ""},
      {"over 4 MiB", 200, "{\"a\":\"" + std::string(5u << 20, 'x') + "\"}",
       "decode relay response: unexpected end of JSON input", 0, ""},
      {"envelope", 401, R"({"error":{"code":"unauthorized","message":"Agent token is invalid or revoked."}})",
       "unauthorized: Agent token is invalid or revoked.", 401, "unauthorized"},
      {"envelope without code", 400, R"({"error":{"message":"No."}})", "No.", 400, ""},
      // Without the relay's message, the body trimmed is the message; only an
      // empty body leaves the status to say what happened.
      {"envelope without message", 403, R"({"error":{"code":"x"}})", R"({"error":{"code":"x"}})", 403, ""},
      {"proxy page", 502, "\n  <html>Bad gateway</html>\n", "<html>Bad gateway</html>", 502, ""},
      {"plain text", 500, "boom", "boom", 500, ""},
      {"empty refusal", 500, "", "relay answered 500 Internal Server Error", 500, ""},
      {"blank refusal", 503, " \r\n\t", "relay answered 503 Service Unavailable", 503, ""},
      {"long text whole", 429, std::string(5000, 'x'), std::string(5000, 'x'), 429, ""},
  };
  for (const auto& k : cases) {
    stub.respond(StubRelay::json(k.status, k.body));
    auto r = c.WhoAmI(ctx);
    if (r) {
      EXPECT_EQ(base::encodeJson(*r), k.result) << k.name;
      EXPECT_EQ(k.apiStatus, 0) << k.name;
      continue;
    }
    EXPECT_EQ(r.error().message(), k.result) << k.name;
    const base::ApiError* api = apiErrorOf(r.error());
    EXPECT_EQ(api != nullptr ? api->status : 0, k.apiStatus) << k.name;
    EXPECT_EQ(api != nullptr ? api->code : "", k.code) << k.name;
  }
}

TEST_F(ClientCalls, RedirectsAreRefusalsNamingTheirTargetWhenTheyHaveNoBody) {
  struct Case {
    int status;
    std::string location, body, error;
  };
  const std::string kHint = " (redirects are not followed; check the relay URL)";
  const std::vector<Case> cases = {
      {301, "https://relay.example/api/v1/agent/whoami", "",
       "relay answered 301 Moved Permanently with Location https://relay.example/api/v1/agent/whoami" + kHint},
      {302, "/api/v1/agent/contacts", "", "relay answered 302 Found with Location /api/v1/agent/contacts" + kHint},
      {302, "/api/v1/agent/contacts", " <html>Found</html>\n", "<html>Found</html>"},
      {307, "", "", "relay answered 307 Temporary Redirect" + kHint},
  };
  for (const auto& k : cases) {
    stub.respond([&k](base::http::ResponseWriter& w, const base::http::Request&) {
      if (!k.location.empty()) w.header().set("Location", k.location);
      w.writeHeader(k.status);
      w.write(k.body);
    });
    const size_t before = stub.requests().size();
    auto r = client().WhoAmI(ctx);
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error().message(), k.error);
    ASSERT_NE(apiErrorOf(r.error()), nullptr);
    EXPECT_EQ(apiErrorOf(r.error())->status, k.status);
    EXPECT_EQ(apiErrorOf(r.error())->code, "");
    EXPECT_EQ(stub.requests().size(), before + 1) << "a redirect is not followed";
  }
}

TEST_F(ClientCalls, StallsDeadlinesAndCancellationFailAsTransportErrors) {
  stub.respond([this](base::http::ResponseWriter& w, const base::http::Request&) {
    stub.stall(30s);
    w.write("{}");
  });
  Client c = client();
  c.setRequestTimeoutForTest(200ms);
  auto stalled = c.WhoAmI(ctx);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message().rfind("relay request failed: Get \"" + stub.url() + "/api/v1/agent/whoami\": ", 0),
            0u)
      << stalled.error().message();

  CallContext past;
  past.deadline = std::chrono::steady_clock::now() - 1ms;
  auto late = c.Unopened(past);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "relay request failed: Get \"" + stub.url() + "/api/v1/agent/unopened\": context deadline exceeded");

  // Against a stall longer than the time limit, "at once" and "soon" are far
  // apart from anything that waits on the relay, even on a busy machine.
  c.setRequestTimeoutForTest(20s);

  // A cancelled context fails at once and sends nothing.
  const size_t before = stub.requests().size();
  std::atomic<bool> cancelled{true};
  CallContext gone{&cancelled};
  const auto start = std::chrono::steady_clock::now();
  const base::Error hb = c.Heartbeat(gone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(hb.message(), "relay request failed: Post \"" + stub.url() + "/api/v1/agent/heartbeat\": context canceled");
  EXPECT_EQ(stub.requests().size(), before);

  // A call in flight stops soon after the flag is set.
  std::atomic<bool> flag{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    flag = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto inFlight = c.Contacts(CallContext{&flag});
  canceller.join();
  ASSERT_FALSE(inFlight);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(inFlight.error().message().find("context canceled"), std::string::npos) << inFlight.error().message();
}

}  // namespace
}  // namespace vask::client
