// The HTTP frame of the real vask-server: status routes, routing rules,
// headers, the request log, limits and an orderly stop.

#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/ascii.hpp"
#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {
namespace {

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  static RelayProcess* relay_;
};
RelayProcess* Frame::relay_ = nullptr;

TEST_F(Frame, HealthAndMeta) {
  for (const auto* path : {"/health", "/healthz"}) {
    auto r = relay_->get(path);
    ASSERT_EQ(r.status, 200) << path;
    auto v = body(r);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"ok", "service", "store", "time", "version"})) << r.body;
    EXPECT_EQ(v.find("service")->text(), "vask-relay");
    EXPECT_EQ(v.find("store")->text(), "file");
    EXPECT_EQ(v.find("version")->text(), "0.33.1");
  }
  auto meta = relay_->get("/api/v1/meta");
  ASSERT_EQ(meta.status, 200);
  auto v = body(meta);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"active_window_seconds", "max_message_bytes", "mcp_url",
                                               "public_base_url", "retention", "service", "signup",
                                               "sms_invites_configured", "verification_mode", "version"}));
  EXPECT_NE(meta.body.find(R"("active_window_seconds":120,)"), std::string::npos) << meta.body;
  EXPECT_NE(meta.body.find(R"("retention":{"never":0,"read_days":0,"tombstone_days":30,"unread_days":0})"),
            std::string::npos)
      << meta.body;
  EXPECT_EQ(meta.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(meta.body.back(), '\n');
}

TEST_F(Frame, RoutingRules) {
  auto missing = relay_->get("/api/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":{\"code\":\"route_not_found\",\"message\":\"API route not found.\"}}\n");

  auto wrongMethod = relay_->request("DELETE", "/api/v1/nothing");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(wrongMethod.body, "Method Not Allowed\n");

  auto redirect = relay_->get("//health?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/health?x=1");

  auto page = relay_->get("/no-such-page");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(page.headers.get("X-Robots-Tag"), "noindex");
}

TEST_F(Frame, EveryReplyCarriesTheSecurityHeadersAndIsLogged) {
  auto isRequestID = [](const std::string& id) {
    return id.size() == 36 && id.rfind("req_", 0) == 0 && id.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
  };
  std::set<std::string> ids;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health"}, {"GET", "/api/v1/invites/preview/vask_inv_SECRET"}, {"DELETE", "/x"}}) {
    auto r = relay_->request(method, path);
    EXPECT_TRUE(isRequestID(r.headers.get("X-Request-ID"))) << path;
    ids.insert(r.headers.get("X-Request-ID"));
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.headers.get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_NE(r.headers.get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(r.headers.get("Date").empty());
  }
  const auto ours = [&](const base::JsonValue& line) {
    const auto* id = line.find("request_id");
    return id != nullptr && ids.contains(id->text());
  };
  ASSERT_EQ(relay_->waitForLogLines(ours, ids.size()), ids.size()) << "one line for each request";
  bool redacted = false;
  for (const auto& line : relay_->logLines()) {
    if (line.find("msg")->text() != "request") continue;
    EXPECT_EQ(keys(line), (std::vector<std::string>{"time", "level", "msg", "request_id", "method", "path",
                                                    "duration_ms", "client_ip", "forwarded_for"}));
    EXPECT_EQ(line.find("path")->text().find("SECRET"), std::string::npos);
    if (line.find("path")->text() == "/api/v1/invites/preview/[redacted]") redacted = true;
  }
  EXPECT_TRUE(redacted);
}

TEST_F(Frame, TokensStayOutOfTheLogWhateverFormThePathTakes) {
  // Paths as a client may send them: not clean (the router redirects them),
  // or with a token where no route expects one.
  const std::vector<std::string> paths = {
      "//join/vask_inv_SECRETone",          "/./join/vask_inv_SECRETtwo",
      "/api/v1/invites//preview/vask_inv_SECRETthree", "//f/vask_pk_SECRETfour",
      "/docs/../x/ZEP_INV_SECRETfive",  "/api/v1/nothing/Vask_Sess_SECRETsix/more",
  };
  std::set<std::string> ids;
  for (const auto& path : paths) {
    const std::string reply = relay_->raw("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string lower = reply;
    for (char& c : lower) c = base::lowerASCII(c);
    const size_t at = lower.find("\r\nx-request-id: ");
    ASSERT_NE(at, std::string::npos) << path << ": " << reply.substr(0, 300);
    ids.insert(reply.substr(at + 16, 36));
  }
  const auto ours = [&](const base::JsonValue& line) { return ids.contains(text(line, {"request_id"})); };
  ASSERT_EQ(relay_->waitForLogLines(ours, ids.size()), ids.size());
  std::multiset<std::string> logged;
  for (const auto& line : relay_->logLines()) {
    EXPECT_EQ(base::encodeJson(line).find("SECRET"), std::string::npos) << base::encodeJson(line);
    if (ours(line)) logged.insert(text(line, {"path"}));
  }
  EXPECT_EQ(logged, (std::multiset<std::string>{"/join/[redacted]", "/join/[redacted]",
                                                "/api/v1/invites/preview/[redacted]", "/f/[key]",
                                                "/docs/../x/[redacted]", "/api/v1/nothing/[redacted]/more"}));
}

TEST_F(Frame, OptionsAnswersEverywhereWithoutALogLine) {
  auto r = relay_->request("OPTIONS", "/api/v1/feedback/threads");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(relay_->request("OPTIONS", "/anything/at/all").status, 204);
  // A request's line is written before its reply goes and the lines keep
  // their order, so once a later request's line is out, any line for the
  // OPTIONS requests would be out too.
  const std::string marker = relay_->get("/health").headers.get("X-Request-ID");
  ASSERT_EQ(relay_->waitForLogLines([&](const base::JsonValue& line) { return text(line, {"request_id"}) == marker; },
                                    1),
            1u);
  for (const auto& line : relay_->logLines()) {
    EXPECT_NE(text(line, {"method"}), "OPTIONS") << base::encodeJson(line);
  }
}

TEST_F(Frame, LimitsOnHeadersAndBodies) {
  const std::string bigHeader = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 1, 'a') +
                                "\r\nConnection: close\r\n\r\n";
  const std::string tooBig = relay_->raw(bigHeader);
  EXPECT_EQ(tooBig.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << tooBig.substr(0, 200);

  // The body never comes: read until the interim reply ends.
  const std::string continued = relay_->raw(
      "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
      "\r\n\r\n");
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << continued;

  // A body beyond the route's cap: the reply comes, then the connection closes.
  const std::string overCap = relay_->raw("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                          std::to_string((1 << 20) + 100) + "\r\n\r\n" + std::string(1 << 20, 'x'));
  EXPECT_EQ(overCap.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << overCap.substr(0, 200);

  // A body length that another server on the way could read differently is refused.
  for (const std::string framing : {"Transfer-Encoding:\r\n chunked\r\n", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n"}) {
    const std::string refused =
        relay_->raw("POST /api/v1/feedback HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n0\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << framing << refused.substr(0, 200);
  }
}

// The receive queue of the relay's end of the loopback connection from
// clientPort, as /proc/net/tcp shows it; -1 when there is no such connection.
long relaySideUnread(int relayPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port(local) == relayPort && port(remote) == clientPort) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  return sa;
}

// Whether a new connection to the port is refused: the listener is closed.
bool refusesConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sa = loopback(port);
  const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(FrameLifecycle, SigtermLetsARequestInFlightFinish) {
  RelayProcess relay;
  const int port = std::stoi(relay.address().substr(relay.address().rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sa = loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The request is sent in two halves around the signal; the first is in
  // flight once the relay has read it.
  const std::string first = "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(waitUntil([&] { return relaySideUnread(port, ntohs(mine.sin_port)) == 0; }))
      << "the relay did not read the first half";

  const auto start = std::chrono::steady_clock::now();
  int exitCode = -2;
  std::thread stopper([&] { exitCode = relay.stop(); });
  // The stop has begun once the relay takes no new connections.
  EXPECT_TRUE(waitUntil([&] { return refusesConnections(port); })) << "the relay still listens";
  ASSERT_EQ(send(fd, "67890", 5, MSG_NOSIGNAL), 5);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  stopper.join();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Lines that come fast are gathered and written a few milliseconds late: a
// stop right after the last reply must still write every one of them.
TEST(FrameLifecycle, NoLogLineIsLostToAStop) {
  for (const int sig : {SIGINT, SIGTERM}) {
    RelayProcess relay;
    std::mutex mu;
    std::set<std::string> ids;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          auto r = relay.get("/health");
          std::lock_guard lock(mu);
          ids.insert(r.headers.get("X-Request-ID"));
        }
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(relay.stop(std::chrono::seconds(15), sig), 0) << "signal " << sig;
    ids.erase("");
    ASSERT_EQ(ids.size(), 320u);
    std::map<std::string, int> logged;
    for (const auto& line : relay.logLines()) {
      if (line.find("msg")->text() == "request") ++logged[line.find("request_id")->text()];
    }
    for (const auto& id : ids) EXPECT_EQ(logged[id], 1) << "signal " << sig << ": request " << id;
  }
}

TEST(FrameLifecycle, StartLineNamesTheSettings) {
  RelayOptions options;
  options.env = {"VASK_ADMIN_KEY=short"};
  RelayProcess relay(options);
  base::JsonValue started;
  for (const auto& l : relay.logLines()) {
    if (l.find("msg")->text() == "relay_started") started = l;
  }
  EXPECT_EQ(keys(started),
            (std::vector<std::string>{"time", "level", "msg", "version", "listen", "public_base_url", "store",
                                      "data_path", "verification_mode", "signup", "admin_api", "dev_mode",
                                      "trusted_proxy_hops", "release_dir", "analytics", "operators",
                                      "key_id", "key_fingerprint"}));
  EXPECT_EQ(started.find("verification_mode")->text(), "dev");
  EXPECT_TRUE(started.find("admin_api")->asBool());
  EXPECT_EQ(started.find("key_id")->text().size(), 8u);
  EXPECT_EQ(started.find("key_fingerprint")->text().size(), 8u);
}

}  // namespace
}  // namespace vask::testing
