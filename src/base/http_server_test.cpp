#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vask::base::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// How long a test waits for what should happen: generous, for a sanitized
// build on a busy machine, and over as soon as it happens.
constexpr milliseconds kSettle = 30s;

// A one-shot signal between a handler and the test.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(milliseconds timeout = kSettle) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Reply {
  bool ok = false;
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string body;
};

// A raw TCP client so that tests control and see every byte.
class Client {
 public:
  explicit Client(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    setTimeout(5s);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  std::string localAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }

  void setTimeout(milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything up to and including marker, or nothing when it never comes.
  std::optional<std::string> readUntil(std::string_view marker) {
    size_t at;
    while ((at = buf_.find(marker)) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, at + marker.size());
    buf_.erase(0, at + marker.size());
    return out;
  }

  std::optional<std::string> readExactly(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads until the server closes the connection.
  std::string readAll() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  Reply readReply(bool headRequest = false) {
    Reply r;
    const auto head = readUntil("\r\n\r\n");
    if (!head) return r;
    size_t lineEnd = head->find("\r\n");
    r.statusLine = head->substr(0, lineEnd);
    if (r.statusLine.size() < 12) return r;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    for (size_t pos = lineEnd + 2; pos < head->size() - 2;) {
      const size_t end = head->find("\r\n", pos);
      const std::string line = head->substr(pos, end - pos);
      const size_t colon = line.find(':');
      r.headers.add(line.substr(0, colon), line.substr(colon + 2));
      pos = end + 2;
    }
    const bool noBody = headRequest || r.status == 204 || r.status == 304 || r.status < 200;
    if (noBody) {
      r.ok = true;
    } else if (r.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        const auto sizeLine = readUntil("\r\n");
        if (!sizeLine) return r;
        const size_t size = std::stoul(*sizeLine, nullptr, 16);
        if (size == 0) {
          r.ok = readUntil("\r\n").has_value();
          break;
        }
        const auto chunk = readExactly(size + 2);
        if (!chunk) return r;
        r.body += chunk->substr(0, size);
      }
    } else if (r.headers.has("Content-Length")) {
      const auto body = readExactly(std::stoul(r.headers.get("Content-Length")));
      if (!body) return r;
      r.body = *body;
      r.ok = true;
    } else {
      r.body = readAll();
      r.ok = true;
    }
    return r;
  }

  // True when the server closes the connection before sending anything more.
  bool closedByServer(milliseconds within = kSettle) {
    if (!buf_.empty()) return false;
    setTimeout(within);
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    const int err = errno;
    setTimeout(5s);
    if (n > 0) buf_.push_back(c);
    return n == 0 || (n < 0 && err == ECONNRESET);
  }

 private:
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on 127.0.0.1 port 0 that serves on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) : server_(std::move(handler), std::move(options)) {
    const Error err = server_.listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    serving_ = std::thread([this] { server_.serve(); });
  }
  // A test that cares whether the stop was clean calls stop() itself and checks.
  ~TestServer() { (void)stop(); }

  Error stop(milliseconds timeout = 5s) {
    if (!serving_.joinable()) return {};
    Error err = server_.shutdown(timeout);
    serving_.join();
    return err;
  }

  std::string address() const { return server_.boundAddress(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::thread serving_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// "Wed, 16 Dec 2026 22:47:30 GMT", with digits where digits belong.
bool isIMFFixdate(std::string_view s) {
  const std::string_view shape = "Www, 00 Mmm 0000 00:00:00 GMT";
  if (s.size() != shape.size() || std::string_view("SunMonTueWedThuFriSat").find(s.substr(0, 3)) % 3 != 0 ||
      std::string_view("JanFebMarAprMayJunJulAugSepOctNovDec").find(s.substr(8, 3)) % 3 != 0) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '0' ? !digit : (std::string_view("WwMm").find(shape[i]) == std::string_view::npos && s[i] != shape[i])) {
      return false;
    }
  }
  return true;
}

void echoPath(ResponseWriter& w, Request& r) { w.write("path=" + r.path); }

TEST(HttpServer, KeepsConnectionAliveAcrossRequestsAndPipelining) {
  TestServer s(echoPath);
  Client c(s.address());
  c.send(get("/one"));
  Reply a = c.readReply();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "path=/one");
  EXPECT_EQ(a.headers.get("Content-Length"), "9");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.headers.has("Connection"));
  EXPECT_TRUE(isIMFFixdate(a.headers.get("Date"))) << "Date: " << a.headers.get("Date");

  // Two requests in one write come back in order on the same connection.
  c.send(get("/two") + get("/three"));
  Reply b = c.readReply();
  Reply d = c.readReply();
  EXPECT_EQ(b.body, "path=/two");
  EXPECT_EQ(d.body, "path=/three");
  EXPECT_FALSE(c.closedByServer(100ms));
}

TEST(HttpServer, FillsRequestFromTheWire) {
  std::mutex mu;
  Request seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    seen = r;
    w.writeHeader(204);
  });
  auto check = [&](const std::string& request, const Request& want) {
    Client c(s.address());
    c.send(request);
    ASSERT_EQ(c.readReply().status, 204) << request;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, want.method) << request;
    EXPECT_EQ(seen.target, want.target) << request;
    EXPECT_EQ(seen.rawPath, want.rawPath) << request;
    EXPECT_EQ(seen.path, want.path) << request;
    EXPECT_EQ(seen.rawQuery, want.rawQuery) << request;
    EXPECT_EQ(seen.host, want.host) << request;
    EXPECT_EQ(seen.remoteAddr, c.localAddress()) << request;
  };
  Request origin;
  origin.method = "DELETE";
  origin.target = "/a%20b/c%2Fd?x=1&y=a+b";
  origin.rawPath = "/a%20b/c%2Fd";
  origin.path = "/a b/c/d";
  origin.rawQuery = "x=1&y=a+b";
  origin.host = "example.test:8080";
  check("DELETE /a%20b/c%2Fd?x=1&y=a+b HTTP/1.1\r\nHost: example.test:8080\r\nX-One: 1\r\nx-one: 2\r\n\r\n", origin);
  {
    std::lock_guard lk(mu);
    const auto& fields = seen.headers.all();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].first, "X-One");
    EXPECT_EQ(fields[2].first, "x-one");
    EXPECT_EQ(seen.headers.values("X-ONE"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(seen.queryValue("y"), "a b");
  }

  Request absolute;
  absolute.method = "GET";
  absolute.target = "http://other.test/p?q=1";
  absolute.rawPath = "/p";
  absolute.path = "/p";
  absolute.rawQuery = "q=1";
  absolute.host = "other.test";
  check("GET http://other.test/p?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", absolute);
}

// Replies with what the server made of the body.
void reportBody(ResponseWriter& w, Request& r) {
  if (r.bodyOverCap) w.writeHeader(413);
  w.write(std::string("over=") + (r.bodyOverCap ? "1" : "0") + " body=" + r.body);
}

ServerOptions capOptions() {
  ServerOptions o;
  o.bodyCap = [](const Request& r) -> int64_t { return r.path == "/negative" ? -5 : 10; };
  return o;
}

TEST(HttpServer, ReadsBodyUpToTheRouteCap) {
  TestServer s(reportBody, capOptions());
  struct Case {
    std::string name;
    std::string request;
    std::string wantBody;
    bool wantClosed;
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: test\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"length within cap", post + "Content-Length: 5\r\n\r\nhello", "over=0 body=hello", false},
      {"length at cap", post + "Content-Length: 10\r\n\r\n0123456789", "over=0 body=0123456789", false},
      // Only one byte past the cap is read of the gigabyte.
      {"length far over cap", post + "Content-Length: 1000000000\r\n\r\n0123456789abcdef", "over=1 body=0123456789",
       true},
      // With 100-continue the declared length alone decides; nothing is sent or read.
      {"length far over cap, 100-continue", post + "Expect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n",
       "over=1 body=", true},
      {"chunked within cap", post + chunked + "5\r\nhello\r\n0\r\n\r\n", "over=0 body=hello", false},
      {"chunked over cap", post + chunked + "8\r\n12345678\r\n8\r\nabcdefgh\r\n0\r\n\r\n", "over=1 body=12345678ab",
       true},
      {"negative cap reads nothing", "POST /negative HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\n\r\nx",
       "over=1 body=", true},
  };
  for (const auto& c : cases) {
    Client client(s.address());
    client.send(c.request);
    const Reply r = client.readReply();
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.body, c.wantBody) << c.name;
    EXPECT_EQ(r.status, c.wantClosed ? 413 : 200) << c.name;
    EXPECT_EQ(r.headers.get("Connection"), c.wantClosed ? "close" : "") << c.name;
    EXPECT_EQ(client.closedByServer(c.wantClosed ? kSettle : 100ms), c.wantClosed)
        << c.name << ": want the connection " << (c.wantClosed ? "closed" : "kept");
  }
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyComes) {
  TestServer s(reportBody, capOptions());
  Client c(s.address());
  c.send("PUT /x HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readUntil("\r\n\r\n").value_or("nothing"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  const Reply r = c.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "over=0 body=hello");

  // Over the cap there is nothing to continue: the refusal comes at once.
  Client over(s.address());
  over.send("PUT /x HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  const Reply refused = over.readReply();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "over=1 body=");
  EXPECT_TRUE(over.closedByServer());
}

TEST(HttpServer, RefusesHeaderOverTheCapWith431) {
  const std::string want =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  {
    TestServer s(echoPath);
    Client c(s.address());
    c.send("GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string((1 << 20) + 1, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.readAll(), want);
  }
  // The cap counts the whole header block, request line to blank line.
  ServerOptions o;
  o.maxHeaderBytes = 1024;
  TestServer s(echoPath, o);
  const std::string start = "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: ";
  auto request = [&](size_t total) { return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n"; };
  Client fits(s.address());
  fits.send(request(1024));
  EXPECT_EQ(fits.readReply().status, 200) << "a header block of exactly the cap is read";
  Client over(s.address());
  over.send(request(1025));
  EXPECT_EQ(over.readAll(), want);
}

TEST(HttpServer, RefusesOneHeaderLineTooLongToHoldWith431) {
  const std::string want =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  TestServer s(echoPath);
  // "X-Big: " and the value, without the line break.
  auto line = [](size_t bytes) { return "X-Big: " + std::string(bytes - 7, 'a'); };
  Client fits(s.address());
  fits.send(get("/long", line(65533) + "\r\n"));
  EXPECT_EQ(fits.readReply().status, 200) << "a line one byte shorter is read";
  for (const size_t bytes : {65534, 70000}) {
    Client c(s.address());
    c.send(get("/", line(bytes) + "\r\n"));
    EXPECT_EQ(c.readAll(), want) << bytes;
    EXPECT_TRUE(c.closedByServer()) << bytes;
    Client after(s.address());
    after.send(get("/health"));
    EXPECT_EQ(after.readReply().body, "path=/health") << "the server goes on after a line of " << bytes;
  }
}

TEST(HttpServer, QuickHandlersRunInPlaceAndBlockingOnesOnThePool) {
  ServerOptions o;
  o.ioThreads = 1;
  o.classify = [](const Request& r) { return RequestClass{1 << 20, r.path == "/slow" ? Lane::Pool : Lane::InPlace}; };
  Gate slowStarted;
  Gate release;
  std::atomic<bool> slowDone{false};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          slowStarted.open();
          release.wait();
          slowDone = true;
        }
        if (r.path == "/streamed") {
          w.write("one");
          w.flush();
          w.write("two");
          return;
        }
        w.write("ok " + r.path);
      },
      o);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Client>(s.address()));
    slow.back()->send(get("/slow"));
  }
  ASSERT_TRUE(slowStarted.wait());
  for (int i = 0; i < 10; ++i) {
    Client fast(s.address());
    fast.send(get("/fast"));
    EXPECT_EQ(fast.readReply().body, "ok /fast") << "request " << i;
  }
  // A handler in place that flushes still sends a whole, well-formed reply.
  Client streamed(s.address());
  streamed.send(get("/streamed"));
  const auto head = streamed.readUntil("\r\n\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(head->find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << *head;
  EXPECT_EQ(streamed.readUntil("0\r\n\r\n").value_or("nothing"), "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_FALSE(slowDone);
  release.open();
  for (auto& c : slow) EXPECT_EQ(c->readReply().body, "ok /slow");
}

TEST(HttpServer, OutboundHandlersHoldOnlyTheirOwnPoolsThreads) {
  ServerOptions o;
  o.ioThreads = 1;
  o.workerThreads = 2;
  o.outboundThreads = 2;
  o.classify = [](const Request& r) {
    const Lane lane = r.path == "/call" ? Lane::Outbound : r.path == "/store" ? Lane::Pool : Lane::InPlace;
    return RequestClass{1 << 20, lane};
  };
  std::atomic<int> callsStarted{0};
  Gate twoStarted;
  Gate release;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/call") {
          if (++callsStarted == 2) twoStarted.open();
          release.wait(10s);
        }
        w.write("ok " + r.path);
      },
      o);
  std::vector<std::unique_ptr<Client>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<Client>(s.address()));
    calls.back()->send(get("/call"));
  }
  ASSERT_TRUE(twoStarted.wait());
  for (const char* path : {"/store", "/store", "/store", "/quick"}) {
    Client c(s.address());
    c.send(get(path));
    EXPECT_EQ(c.readReply().body, std::string("ok ") + path) << "answered while the outbound pool is full";
  }
  EXPECT_EQ(callsStarted.load(), 2) << "the outbound pool grew past its bound";
  release.open();
  for (auto& c : calls) EXPECT_EQ(c->readReply().body, "ok /call");
}

TEST(HttpServer, RefusesMalformedRequestsAsGoDoes) {
  TestServer s(echoPath);
  auto refusal = [](const std::string& status, const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           (body.empty() ? status : body);
  };
  const std::string folded = refusal("400 Bad Request: obsolete line folding in a framing header");
  const std::string badCoding = refusal("400 Bad Request: invalid Transfer-Encoding");
  const std::string unsupported = refusal("501 Not Implemented", "Unsupported transfer encoding");
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", refusal("400 Bad Request")},
      {"GET / HTTP/1.1\r\n\r\n", refusal("400 Bad Request: missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refusal("400 Bad Request: too many Host headers")},
      {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", refusal("400 Bad Request")},
      {"GET nopath HTTP/1.1\r\nHost: a\r\n\r\n", refusal("400 Bad Request")},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", refusal("400 Bad Request")},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", refusal("505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET / HTTP/1.x\r\nHost: a\r\n\r\n", refusal("400 Bad Request")},
      // One framing only, never folded, chunked last and once (RFC 9112 section 6).
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", folded},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\t, gzip\r\n\r\n0\r\n\r\n", folded},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 2\r\n\r\nhi", folded},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi", badCoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nhi",
       refusal("400 Bad Request")},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nhi", badCoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", badCoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,\r\n\r\n", badCoding},
      {"POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", badCoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", unsupported},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
       unsupported},
  };
  for (const auto& c : cases) {
    Client client(s.address());
    client.send(c.request);
    EXPECT_EQ(client.readAll(), c.want) << c.request;
  }

  Client expect(s.address());
  expect.send(get("/", "Expect: something-else\r\n"));
  const Reply r = expect.readReply();
  EXPECT_EQ(r.status, 417);
  EXPECT_EQ(r.headers.get("Connection"), "close");
  EXPECT_TRUE(expect.closedByServer());
}

TEST(HttpServer, HeadSendsTheLengthButNoBody) {
  TestServer s([](ResponseWriter& w, Request&) { w.write("hello world"); });
  Client c(s.address());
  c.send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n");
  const Reply head = c.readReply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "11");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // Had body bytes followed the HEAD reply, this reply would not parse.
  c.send(get("/"));
  const Reply next = c.readReply();
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.body, "hello world");
}

// A body handed over whole goes out as written ones do, after or before other
// writes, and not at all for HEAD or a status without a body.
TEST(HttpServer, HandedOverBodiesGoOutAsWrittenOnes) {
  TestServer s([](ResponseWriter& w, Request& r) {
    std::string big(70000, 'x');
    big.reserve(100000);
    if (r.path == "/first") w.write("a");
    if (r.path == "/204") w.writeHeader(204);
    w.writeOwned(std::move(big));
    if (r.path == "/last") w.write("z");
  });
  const std::string big(70000, 'x');
  for (std::string_view path : {"/", "/first", "/last", "/204"}) {
    Client c(s.address());
    c.send(get(path));
    const Reply r = c.readReply();
    const std::string want = path == "/204" ? "" : path == "/first" ? "a" + big : path == "/last" ? big + "z" : big;
    EXPECT_EQ(r.body, want) << path;
    EXPECT_EQ(r.headers.get("Content-Length"), path == "/204" ? "" : std::to_string(want.size())) << path;
  }
  Client c(s.address());
  c.send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_EQ(c.readReply(true).headers.get("Content-Length"), "70000");
  c.send(get("/"));
  EXPECT_EQ(c.readReply().body.size(), 70000u);
}

TEST(HttpServer, NoBodyStatusesCarryNoLengthOrBody) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/html");
    w.writeHeader(std::stoi(r.path.substr(1)));
    w.write("ignored");
  });
  for (int code : {204, 304}) {
    Client c(s.address());
    c.send(get("/" + std::to_string(code)));
    const Reply r = c.readReply();
    EXPECT_EQ(r.status, code);
    EXPECT_FALSE(r.headers.has("Content-Length")) << code;
    EXPECT_FALSE(r.headers.has("Transfer-Encoding")) << code;
    EXPECT_EQ(r.headers.has("Content-Type"), code == 204) << code << ": 304 drops the type";
    c.send(get("/200"));
    EXPECT_EQ(c.readReply().statusLine, "HTTP/1.1 200 OK") << "after " << code;
  }
}

TEST(HttpServer, StreamsEachFlushAtOnce) {
  Gate firstRead;
  std::atomic<bool> handlerDone{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: one\n\n");
    w.flush();
    firstRead.wait();
    w.write("data: two\n\n");
    handlerDone = true;
  });
  Client c(s.address());
  c.send(get("/events"));
  const auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(head->find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << *head;
  EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
  EXPECT_NE(head->find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << *head;
  EXPECT_EQ(c.readExactly(16).value_or("nothing"), "b\r\ndata: one\n\n\r\n");
  EXPECT_FALSE(handlerDone) << "the first piece must arrive while the handler is still running";
  firstRead.open();
  EXPECT_EQ(c.readUntil("0\r\n\r\n").value_or("nothing"), "b\r\ndata: two\n\n\r\n0\r\n\r\n");
  EXPECT_FALSE(c.closedByServer(100ms));
}

TEST(HttpServer, SlowHandlerDoesNotStallOtherConnections) {
  ServerOptions o;
  o.ioThreads = 1;
  Gate slowStarted, slowMayEnd;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          slowStarted.open();
          slowMayEnd.wait();
        }
        w.write("ok");
      },
      o);
  Client slow(s.address());
  slow.send(get("/slow"));
  ASSERT_TRUE(slowStarted.wait());
  // The slow handler runs until the fast requests are all answered.
  for (int i = 0; i < 20; ++i) {
    Client fast(s.address());
    fast.send(get("/fast"));
    EXPECT_EQ(fast.readReply().body, "ok") << "request " << i << " waited for the slow handler";
  }
  slowMayEnd.open();
  EXPECT_EQ(slow.readReply().body, "ok");
}

TEST(HttpServer, ClosesConnectionsPastTheirTimeouts) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  o.idleTimeout = 200ms;
  TestServer s(echoPath, o);

  Client idle(s.address());
  idle.send(get("/"));
  EXPECT_EQ(idle.readReply().status, 200);
  EXPECT_TRUE(idle.closedByServer()) << "an idle kept-alive connection closes after the idle limit";

  Client partial(s.address());
  partial.send("GET / HTTP/1.1\r\nHost: te");
  EXPECT_TRUE(partial.closedByServer()) << "an unfinished header closes without a reply";

  Client silent(s.address());
  EXPECT_TRUE(silent.closedByServer()) << "a connection that never sends closes too";
}

TEST(HttpServer, ShutdownLetsInFlightRequestsFinish) {
  Gate started, mayEnd;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.open();
      mayEnd.wait();
    }
    w.write("done " + r.path);
  });
  Client idle(s.address());
  idle.send(get("/quick"));
  EXPECT_EQ(idle.readReply().body, "done /quick");

  Client busy(s.address());
  busy.send(get("/slow"));
  ASSERT_TRUE(started.wait());
  auto stopped = std::async(std::launch::async, [&] { return s.stop(5s); });

  EXPECT_TRUE(idle.closedByServer()) << "idle connections close at once";
  // The stop has begun: now the request in flight may end.
  mayEnd.open();
  const Reply r = busy.readReply();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.headers.get("Connection"), "close");
  EXPECT_TRUE(busy.closedByServer());
  const Error err = stopped.get();
  EXPECT_FALSE(err) << err.message();

  Client late(s.address());
  EXPECT_FALSE(late.connected()) << "no connections are accepted after shutdown";
}

TEST(HttpServer, ShutdownPastTheDeadlineReportsIt) {
  Gate release;
  Gate started;
  TestServer s([&](ResponseWriter& w, Request&) {
    started.open();
    release.wait();
    w.write("late");
  });
  Client c(s.address());
  c.send(get("/"));
  ASSERT_TRUE(started.wait());
  const Error err = s.stop(100ms);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(c.readAll(), "") << "the connection is cut without a reply";
  release.open();
}

TEST(HttpServer, HandlerExceptionBecomes500AndCloses) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.header().set("X-Partial", "1");
    w.write("partial");
    if (r.path == "/streamed") w.flush();
    throw std::runtime_error("boom");
  });
  Client c(s.address());
  c.send(get("/"));
  const Reply r = c.readReply();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_FALSE(r.headers.has("X-Partial")) << "the failed reply's headers are dropped";
  EXPECT_EQ(r.headers.get("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());

  // Once bytes are out, the client sees the stream cut short instead.
  Client streamed(s.address());
  streamed.send(get("/streamed"));
  const std::string all = streamed.readAll();
  EXPECT_NE(all.find("7\r\npartial\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << all;
}

TEST(HttpServer, FollowsConnectionHeaderAndHttp10Rules) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/close") w.closeAfterReply();
    w.write("x");
  });
  struct Case {
    std::string name;
    std::string request;
    std::string wantStatusLine;
    std::string wantConnection;
    bool wantClosed;
  };
  const std::vector<Case> cases = {
      {"client asks to close", get("/", "Connection: close\r\n"), "HTTP/1.1 200 OK", "close", true},
      {"handler asks to close", get("/close"), "HTTP/1.1 200 OK", "close", true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
       false},
  };
  for (const auto& c : cases) {
    Client client(s.address());
    client.send(c.request);
    const Reply r = client.readReply();
    EXPECT_EQ(r.statusLine, c.wantStatusLine) << c.name;
    EXPECT_EQ(r.body, "x") << c.name;
    EXPECT_EQ(r.headers.get("Connection"), c.wantConnection) << c.name;
    EXPECT_EQ(client.closedByServer(c.wantClosed ? kSettle : 100ms), c.wantClosed) << c.name;
  }
}

TEST(HttpServerListen, AcceptsAddressFormsAndReportsFailures) {
  TestServer first(echoPath);
  const std::string taken = first.address();
  Server second(echoPath, {});
  EXPECT_EQ(second.listen(taken).message(), "listen tcp " + taken + ": bind: address already in use");

  struct Case {
    std::string address;
    std::string wantPrefix;  // of boundAddress, or of the error
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {"localhost:0", "127.0.0.1:"},
      {":0", ""},
      {"8787", "listen tcp: address 8787: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    Server server(echoPath, {});
    const Error err = server.listen(c.address);
    const std::string got = err ? err.message() : server.boundAddress();
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.address << ": got " << got;
    if (!err) {
      EXPECT_NE(got.substr(got.rfind(':')), ":0") << c.address << " bound no real port";
    }
  }

  // Served over IPv6 loopback where the machine has it.
  Server v6(echoPath, {});
  if (!v6.listen("[::1]:0")) {
    EXPECT_EQ(v6.boundAddress().substr(0, 6), "[::1]:");
  }
}

}  // namespace
}  // namespace vask::base::http
