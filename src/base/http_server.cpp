#include "base/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vask::base::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using std::chrono::milliseconds;

// Used when the owner gives no per-route cap; a body is always held in memory.
constexpr int64_t kDefaultBodyCap = 10 << 20;
constexpr size_t kBodyChunk = 64 << 10;
constexpr size_t kFirstRead = 4096;
// After refusing a request whose body is still arriving, the client gets this
// long to read the reply before the close turns into a reset that may destroy it.
constexpr milliseconds kLingerTime{500};
constexpr milliseconds kAcceptRetry{50};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// The reply to a request that never reached a handler, as Go's server writes
// it: the status text doubles as the body, no length, then the connection closes.
std::string refusal(std::string_view statusAndText) {
  std::string s = "HTTP/1.1 ";
  s.append(statusAndText).append(kErrorHeaders).append(statusAndText);
  return s;
}

std::string currentDate() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return httpDate(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

TimePoint after(TimePoint t0, milliseconds d) {
  return d.count() > 0 ? t0 + d : TimePoint::max();
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated header value holds token, compared without case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = trimOWS(value.substr(0, comma));
    if (equalFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// "content-type" -> "Content-Type", as Go writes header names.
std::string canonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    upper = c == '-';
  }
  return out;
}

// Line breaks in a value would let it start a header of its own.
std::string cleanValue(std::string_view v) {
  std::string out(trimOWS(v));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimOWS(out));
}

std::optional<uint64_t> parseLength(std::string_view s) {
  s = trimOWS(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = lowerASCII(s[0]);
  return s;
}

struct Target {
  std::string rawPath;
  std::string rawQuery;
  std::string host;  // from an absolute-form target
};

void splitQuery(std::string_view s, Target& t) {
  const size_t q = s.find('?');
  t.rawPath = std::string(s.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(s.substr(q + 1));
}

bool parseTarget(std::string_view method, std::string_view target, Target& t) {
  if (target == "*") {
    t.rawPath = "*";
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    splitQuery(target, t);
    return true;
  }
  if (method == "CONNECT") {
    t.host = std::string(target);
    return true;
  }
  // Absolute form, as proxies send it: scheme "://" authority [path] ["?" query].
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = target.substr(0, colon);
  const bool schemeOK =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  std::string_view rest = target.substr(colon + 1);
  if (!schemeOK || rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.host = std::string(authority);
  if (end != std::string_view::npos) splitQuery(rest.substr(end), t);
  return true;
}

bool isParseError(const beast::error_code& ec) {
  static const auto& category = make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

class Conn;

// Everything the server shares with its connections. Server::Impl derives
// from it; connections see only this part.
class Core {
 public:
  Core(Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {}
  ~Core();

  Error listen(const std::string& address);
  std::string boundAddress() const {
    std::lock_guard lk(mu_);
    return bound_;
  }
  void serve();
  Error shutdown(milliseconds timeout);

  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  asio::thread_pool& workers() { return *workers_; }
  bool draining() const { return draining_.load(); }
  void unregister(Conn* c);

 private:
  void accept();
  std::vector<std::shared_ptr<Conn>> liveConns();

  Handler handler_;
  ServerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Connections unregister from their destructors, some of which run while
  // io_context below is destroyed; these members must outlive it.
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  bool serving_ = false;
  bool serveActive_ = false;
  bool shutdownStarted_ = false;
  bool stopped_ = false;
  std::atomic<bool> draining_{false};
  std::string bound_;

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  std::unique_ptr<asio::thread_pool> workers_;
  std::vector<std::thread> ioThreads_;
};

struct RequestInfo {
  bool head = false;
  unsigned version = 11;
  bool wantsClose = false;
  bool wants10KeepAlive = false;
  bool bodyLeftUnread = false;
};

// One TCP connection. Socket, timer and parser live on the connection's strand;
// the worker running the handler talks to it only through post() and the
// small hand-over state guarded by wmu_.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, tcp::socket sock)
      : core_(core), strand_(sock.get_executor()), stream_(std::move(sock)), accepted_(SteadyClock::now()) {
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().set_option(asio::socket_base::keep_alive(true), ec);
  }
  ~Conn() { core_.unregister(this); }

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->awaitRequest(true); });
  }

  // Shutdown: a connection between requests closes at once; one with a request
  // in progress closes after its reply.
  void drain() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->state_ == State::Idle) self->closeNow();
    });
  }

  void forceClose() {
    markFailed();
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

  // From the worker: writes bytes and waits until they are on the wire. False
  // once the connection has failed.
  bool sendAndWait(std::string bytes) {
    uint64_t seq = 0;
    {
      std::lock_guard lk(wmu_);
      if (failed_) return false;
      seq = ++posted_;
    }
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), seq]() mutable {
      self->writePiece(std::move(bytes), seq);
    });
    std::unique_lock lk(wmu_);
    wcv_.wait(lk, [&] { return failed_ || written_ >= seq; });
    return written_ >= seq;
  }

  // From the worker once the handler is done: the rest of the reply.
  void finishReply(std::string bytes, bool keepAlive) {
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
      self->writeLast(std::move(bytes), keepAlive);
    });
  }

 private:
  enum class State { Idle, Reading, Handling, Closing, Closed };

  void setDeadline(TimePoint t) {
    if (t == TimePoint::max()) {
      stream_.expires_never();
    } else {
      stream_.expires_at(t);
    }
  }

  TimePoint headerDeadline(TimePoint t0) const {
    const auto& o = core_.options();
    const milliseconds header = o.readHeaderTimeout.count() > 0 ? o.readHeaderTimeout : o.readTimeout;
    return std::min(after(t0, header), after(t0, o.readTimeout));
  }

  // Waits for the first byte of the next request: the idle limit between
  // requests, the header limit (from accept) before the first one.
  void awaitRequest(bool first) {
    if (state_ == State::Closed) return;
    if (core_.draining()) return closeNow();
    state_ = State::Idle;
    if (buf_.size() > 0) return readHeader(first ? accepted_ : SteadyClock::now());
    const auto& o = core_.options();
    if (first) {
      setDeadline(headerDeadline(accepted_));
    } else {
      const milliseconds idle = o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout;
      setDeadline(after(SteadyClock::now(), idle));
    }
    stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this(), first](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->readHeader(first ? self->accepted_ : SteadyClock::now());
    });
  }

  void readHeader(TimePoint t0) {
    state_ = State::Reading;
    reqStart_ = t0;
    setDeadline(headerDeadline(t0));
    const size_t limit = std::min<size_t>(core_.options().maxHeaderBytes, std::numeric_limits<uint32_t>::max());
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limit));
    parser_->body_limit(boost::none);  // the route's cap is applied while reading
    bhttp::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->state_ == State::Closed) return;
      // The parser bounds the request line and the fields each; the cap is on both together.
      if (!ec && n > self->core_.options().maxHeaderBytes) ec = bhttp::error::header_limit;
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(refusal("431 Request Header Fields Too Large"));
    if (ec == bhttp::error::bad_version && unsupportedVersion()) {
      return refuse(refusal("505 HTTP Version Not Supported: unsupported protocol version"));
    }
    if (ec) {
      if (isParseError(ec)) return refuse(refusal("400 Bad Request"));
      return closeNow();  // timed out, reset or closed: nobody to answer
    }
    auto& msg = parser_->get();
    const unsigned version = msg.version();

    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    int hosts = 0;
    for (const auto& field : msg) {
      req->headers.add(field.name_string(), std::string(field.value()));
      if (equalFoldASCII(field.name_string(), "Host")) ++hosts;
    }
    if (version >= 11 && hosts == 0 && req->method != "CONNECT") {
      return refuse(refusal("400 Bad Request: missing required Host header"));
    }
    if (hosts > 1) return refuse(refusal("400 Bad Request: too many Host headers"));
    Target target;
    if (!parseTarget(req->method, req->target, target) || !unescapePath(target.rawPath, req->path)) {
      return refuse(refusal("400 Bad Request"));
    }
    req->rawPath = std::move(target.rawPath);
    req->rawQuery = std::move(target.rawQuery);
    req->host = target.host.empty() ? req->headers.get("Host") : target.host;
    req->remoteAddr = remote_;

    info_ = RequestInfo{};
    info_.head = req->method == "HEAD";
    info_.version = version;
    const std::string connection = req->headers.get("Connection");
    info_.wantsClose = hasToken(connection, "close");
    info_.wants10KeepAlive = version == 10 && hasToken(connection, "keep-alive");

    const std::string expect = req->headers.get("Expect");
    const bool expectContinue = hasToken(expect, "100-continue") && version >= 11;
    if (!expect.empty() && !hasToken(expect, "100-continue")) {
      return refuse("HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + currentDate() +
                    "\r\nContent-Length: 0\r\n\r\n");
    }

    int64_t cap = kDefaultBodyCap;
    if (core_.options().bodyCap) {
      try {
        cap = core_.options().bodyCap(*req);
      } catch (...) {
        cap = 0;
      }
    }
    cap_ = static_cast<uint64_t>(std::max<int64_t>(cap, 0));
    overCap_ = false;
    declaredOver_ = false;
    body_.clear();
    req_ = std::move(req);

    if (parser_->is_done()) return dispatch();
    // A declared length beyond the cap is still read up to the cap, since a
    // handler tells one JSON value followed by padding from a cut-off value
    // only by what fits; the connection closes after the reply. A client that
    // asked for 100-continue is spared sending it at all.
    if (const auto length = parser_->content_length(); length && *length > cap_) {
      if (expectContinue || cap_ == 0) {
        overCap_ = true;
        return dispatch();
      }
      // The length already says it is over: the cap's worth is all we need.
      declaredOver_ = true;
    }
    setDeadline(after(reqStart_, core_.options().readTimeout));
    if (!expectContinue) return readBody();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->closeNow();
                        self->readBody();
                      });
  }

  // A well-formed request line of another HTTP version than 1.x.
  bool unsupportedVersion() const {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    const std::string_view line = data.substr(0, data.find("\r\n"));
    if (line.size() < 8) return false;
    const std::string_view v = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
  }

  // Reads at most one byte past the cap: enough to know the body is over it;
  // when the declared length already says so, the cap's worth. Reads only
  // what has come, since a full buffer would otherwise wait for more bytes.
  void readBody() {
    const size_t have = body_.size();
    const uint64_t limit = declaredOver_ ? cap_ : cap_ + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyChunk, limit - have));
    body_.resize(have + want);
    auto& b = parser_->get().body();
    b.data = body_.data() + have;
    b.size = want;
    b.more = true;
    bhttp::async_read_some(stream_, buf_, *parser_, [self = shared_from_this(), have, want](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      self->body_.resize(have + (want - self->parser_->get().body().size));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (isParseError(ec)) return self->refuse(refusal("400 Bad Request"));
        return self->closeNow();
      }
      if (self->body_.size() > self->cap_ || (self->declaredOver_ && self->body_.size() == self->cap_)) {
        self->body_.resize(self->cap_);
        self->overCap_ = true;
        return self->dispatch();
      }
      if (self->parser_->is_done()) return self->dispatch();
      self->readBody();
    });
  }

  void dispatch();

  void startReplyClock() {
    if (replyStarted_) return;
    replyStarted_ = true;
    setDeadline(after(SteadyClock::now(), core_.options().writeTimeout));
  }

  void writePiece(std::string bytes, uint64_t seq) {
    if (state_ == State::Closed) return markFailed();
    startReplyClock();
    out_ = std::move(bytes);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), seq](beast::error_code ec, size_t) {
      if (ec) {
        self->markFailed();
        return self->closeNow();
      }
      {
        std::lock_guard lk(self->wmu_);
        self->written_ = seq;
      }
      self->wcv_.notify_all();
    });
  }

  void writeLast(std::string bytes, bool keepAlive) {
    if (state_ == State::Closed || failed()) return closeNow();
    if (bytes.empty()) return afterReply(keepAlive);
    startReplyClock();
    out_ = std::move(bytes);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->afterReply(keepAlive);
    });
  }

  void afterReply(bool keepAlive) {
    replyStarted_ = false;
    out_.clear();
    stream_.expires_never();
    const bool unread = info_.bodyLeftUnread;
    parser_.reset();
    // One large header should not pin its buffer for the life of the connection.
    if (buf_.capacity() > kBodyChunk) buf_.shrink_to_fit();
    if (unread) return lingerClose();
    if (!keepAlive) return closeNow();
    awaitRequest(false);
  }

  void refuse(std::string reply) {
    state_ = State::Closing;
    out_ = std::move(reply);
    setDeadline(after(SteadyClock::now(), core_.options().writeTimeout));
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->lingerClose();
    });
  }

  // Half-closes and reads off what the client is still sending for a moment,
  // so that our reply is not lost to a reset.
  void lingerClose() {
    state_ = State::Closing;
    markFailed();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    setDeadline(SteadyClock::now() + kLingerTime);
    discardInput();
  }

  void discardInput() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->discardInput();
    });
  }

  void closeNow() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    markFailed();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void markFailed() {
    {
      std::lock_guard lk(wmu_);
      failed_ = true;
    }
    wcv_.notify_all();
  }

  bool failed() {
    std::lock_guard lk(wmu_);
    return failed_;
  }

  Core& core_;
  // A copy of the stream's strand that worker threads may use to post.
  const asio::any_io_executor strand_;
  beast::tcp_stream stream_;
  const TimePoint accepted_;
  std::string remote_;
  State state_ = State::Idle;
  TimePoint reqStart_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<Request> req_;
  RequestInfo info_;
  uint64_t cap_ = 0;
  bool overCap_ = false;
  bool declaredOver_ = false;  // the declared length is beyond the cap
  std::string body_;
  std::string out_;
  bool replyStarted_ = false;
  std::array<char, 4096> scratch_{};

  std::mutex wmu_;
  std::condition_variable wcv_;
  bool failed_ = false;
  uint64_t posted_ = 0;
  uint64_t written_ = 0;
};

// The handler's view of a reply. It lives on the worker: it buffers what the
// handler writes and hands finished bytes to the connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Core& core, std::shared_ptr<Conn> conn, RequestInfo info)
      : core_(core), conn_(std::move(conn)), info_(info) {}

  void run(Request& req) {
    bool crashed = false;
    try {
      core_.handler()(*this, req);
    } catch (...) {
      crashed = true;
    }
    try {
      finish(crashed);
    } catch (...) {
      conn_->finishReply({}, false);
    }
  }

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
    status_ = status;
  }

  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_) || data.empty()) return;
    written_ += data.size();
    if (info_.head || failed_) return;
    pending_.append(data);
  }

  void flush() override {
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!streamed_) {
      out = head(false);
      streamed_ = true;
    }
    appendBody(out);
    send(std::move(out));
  }

  bool started() const override { return status_ != 0; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  void closeAfterReply() override { handlerClose_ = true; }

 private:
  enum class Mode { None, Chunked, Raw };

  void finish(bool crashed) {
    if (crashed) {
      // Half a streamed reply cannot be taken back; the client sees it cut off.
      if (streamed_) return conn_->finishReply({}, false);
      headers_ = Headers();
      status_ = 0;
      pending_.clear();
      written_ = 0;
      plainError(*this, statusText(500), 500);
      handlerClose_ = true;
    }
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!streamed_) {
      out = head(true);
      if (!info_.head && bodyAllowed(status_)) out += pending_;
    } else {
      appendBody(out);
      if (mode_ == Mode::Chunked) out += "0\r\n\r\n";
    }
    bool keepAlive = !closeAfter_ && !handlerClose_ && !failed_;
    if (mode_ == Mode::Raw && rawLeft_ && *rawLeft_ > 0) keepAlive = false;  // shorter than announced
    conn_->finishReply(std::move(out), keepAlive);
  }

  // The status line and header block. final: the handler is done and nothing
  // was sent, so the length is known.
  std::string head(bool final) {
    const int code = status_;
    const bool bodyOK = bodyAllowed(code);
    std::optional<uint64_t> declared;
    if (headers_.has("Content-Length")) declared = parseLength(headers_.get("Content-Length"));

    std::optional<uint64_t> length;
    if (bodyOK) {
      if (final) {
        // For HEAD a handler that wrote nothing may simply have skipped the body.
        if (info_.head) {
          length = declared ? declared : (written_ > 0 ? std::optional<uint64_t>(written_) : std::nullopt);
        } else {
          length = written_;
        }
      } else if (info_.head) {
        length = declared;
      } else if (declared) {
        length = declared;
        mode_ = Mode::Raw;
        rawLeft_ = declared;
      } else if (info_.version >= 11) {
        mode_ = Mode::Chunked;
      } else {
        mode_ = Mode::Raw;  // HTTP/1.0 has no chunks: the close ends the body
        closeAfter_ = true;
      }
    }

    bool close = closeAfter_ || handlerClose_ || info_.bodyLeftUnread || core_.draining() ||
                 hasToken(headers_.get("Connection"), "close");
    std::string connection;
    if (info_.wants10KeepAlive && (info_.head || length || !bodyOK)) {
      if (!close) connection = "keep-alive";
    } else if (info_.version < 11 || info_.wantsClose) {
      close = true;
    }
    if (close && info_.version >= 11) connection = "close";
    closeAfter_ = close;

    std::string_view contentType;
    if (bodyOK && written_ > 0 && !headers_.has("Content-Type")) contentType = kDefaultContentType;

    std::vector<std::pair<std::string, std::string_view>> fields;
    for (const auto& [name, value] : headers_.all()) {
      if (!validFieldName(name)) continue;
      if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
          equalFoldASCII(name, "Connection")) {
        continue;
      }
      if (code == 304 && equalFoldASCII(name, "Content-Type")) continue;
      fields.emplace_back(canonicalKey(name), value);
    }
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string out = info_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(code);
    out += ' ';
    const std::string_view text = statusText(code);
    out += text.empty() ? "status code " + std::to_string(code) : std::string(text);
    out += "\r\n";
    for (const auto& [name, value] : fields) {
      out.append(name).append(": ").append(cleanValue(value)).append("\r\n");
    }
    if (!headers_.has("Date")) out.append("Date: ").append(currentDate()).append("\r\n");
    if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
    if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
    if (mode_ == Mode::Chunked) out.append("Transfer-Encoding: chunked\r\n");
    out += "\r\n";
    return out;
  }

  void appendBody(std::string& out) {
    if (pending_.empty()) return;
    if (mode_ == Mode::Chunked) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      out.append(size).append(pending_).append("\r\n");
    } else if (mode_ == Mode::Raw) {
      size_t n = pending_.size();
      if (rawLeft_) {
        n = static_cast<size_t>(std::min<uint64_t>(n, *rawLeft_));
        *rawLeft_ -= n;
      }
      out.append(pending_, 0, n);
    }
    pending_.clear();
  }

  void send(std::string out) {
    if (out.empty() || failed_) return;
    if (!conn_->sendAndWait(std::move(out))) failed_ = true;
  }

  Core& core_;
  std::shared_ptr<Conn> conn_;
  const RequestInfo info_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  uint64_t written_ = 0;
  bool streamed_ = false;
  Mode mode_ = Mode::None;
  std::optional<uint64_t> rawLeft_;
  bool closeAfter_ = false;
  bool handlerClose_ = false;
  bool failed_ = false;
};

void Conn::dispatch() {
  state_ = State::Handling;
  stream_.expires_never();
  info_.bodyLeftUnread = overCap_ || !parser_->is_done();
  std::shared_ptr<Request> req = std::move(req_);
  req->body = std::move(body_);
  body_ = std::string();
  req->bodyOverCap = overCap_;
  auto writer = std::make_shared<ConnWriter>(core_, shared_from_this(), info_);
  asio::post(core_.workers(), [writer = std::move(writer), req = std::move(req)] { writer->run(*req); });
}

Core::~Core() {
  (void)shutdown(milliseconds(0));
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !serveActive_; });
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : ioThreads_) t.join();
  // Handlers still running find their connections failed and return; their
  // final replies stay queued on the stopped io_context and die with it.
  for (const auto& c : liveConns()) c->forceClose();
  if (workers_) workers_->join();
}

void Core::unregister(Conn* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
  if (conns_.empty()) cv_.notify_all();
}

std::vector<std::shared_ptr<Conn>> Core::liveConns() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(mu_);
  for (const auto& entry : conns_) {
    if (auto c = entry.second.lock()) out.push_back(std::move(c));
  }
  return out;
}

Error Core::listen(const std::string& address) {
  std::lock_guard lk(mu_);
  if (acceptor_) return Error::make("listen tcp " + address + ": already listening");
  auto badAddress = [&](std::string_view why) {
    return Error::make("listen tcp: address " + address + ": " + std::string(why));
  };
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return badAddress("missing ']' in address");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return badAddress("missing port in address");
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return badAddress("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return badAddress("too many colons in address");
    port = address.substr(colon + 1);
  }
  const std::optional<uint64_t> portNumber = parseLength(port);
  if (!portNumber || *portNumber > 65535 || port.find_first_not_of("0123456789") != std::string::npos) {
    return badAddress("invalid port");
  }
  const auto portValue = static_cast<unsigned short>(*portNumber);
  auto failure = [&](std::string_view step, const beast::error_code& ec) {
    return Error::make("listen tcp " + address + ": " + std::string(step) + lowerFirst(ec.message()));
  };

  beast::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the system has IPv6.
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), portValue);
    dualStack = true;
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(ip, portValue);
  } else {
    tcp::resolver resolver(ioc_);
    const auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return failure("lookup " + host + ": ", ec ? ec : asio::error::host_not_found);
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  tcp::acceptor acceptor(asio::make_strand(ioc_));
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), portValue);
    dualStack = false;
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket: ", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failure("bind: ", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen: ", ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return failure("", ec);
  bound_ = endpointText(local);
  acceptor_.emplace(std::move(acceptor));
  return {};
}

void Core::serve() {
  std::unique_lock lk(mu_);
  if (serving_ || shutdownStarted_ || !acceptor_) return;
  serving_ = true;
  serveActive_ = true;
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Measured on loopback under wrk: half the cores for I/O and a pool of about
  // twice the cores for handlers keeps p99 lowest; a much larger pool spends
  // its time waking threads. The pool still outnumbers the cores so a few
  // handlers waiting on slow outside calls do not stall the rest.
  const int ioCount = options_.ioThreads > 0 ? options_.ioThreads : std::max(1, cores / 2);
  const int workerCount = options_.workerThreads > 0 ? options_.workerThreads : std::max(8, 2 * cores);
  workers_ = std::make_unique<asio::thread_pool>(static_cast<size_t>(workerCount));
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < ioCount; ++i) {
    ioThreads_.emplace_back([this] {
      // A throwing completion handler must not take the process down.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  retry_.emplace(acceptor_->get_executor());
  asio::post(acceptor_->get_executor(), [this] { accept(); });
  cv_.wait(lk, [&] { return stopped_; });
  serveActive_ = false;
  cv_.notify_all();
}

void Core::accept() {
  acceptor_->async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off rather than spin.
      retry_->expires_after(kAcceptRetry);
      retry_->async_wait([this](beast::error_code waitEc) {
        if (!waitEc && acceptor_->is_open()) accept();
      });
      return;
    }
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard lk(mu_);
      conns_.emplace(conn.get(), conn);
    }
    conn->start();
    accept();
  });
}

Error Core::shutdown(milliseconds timeout) {
  timeout = std::clamp(timeout, milliseconds(0), milliseconds(std::chrono::hours(24 * 365)));
  const TimePoint deadline = SteadyClock::now() + timeout;
  {
    std::unique_lock lk(mu_);
    if (shutdownStarted_) {
      cv_.wait(lk, [&] { return stopped_; });
      return {};
    }
    shutdownStarted_ = true;
    draining_ = true;
    if (!serving_) {
      beast::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      stopped_ = true;
      cv_.notify_all();
      return {};
    }
  }
  asio::post(acceptor_->get_executor(), [this] {
    beast::error_code ec;
    acceptor_->close(ec);
    retry_->cancel();
  });
  for (const auto& c : liveConns()) c->drain();

  Error err;
  bool finished = false;
  {
    std::unique_lock lk(mu_);
    finished = cv_.wait_until(lk, deadline, [&] { return conns_.empty(); });
  }
  if (!finished) {
    err = Error::make("context deadline exceeded");
    for (const auto& c : liveConns()) c->forceClose();
  }
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
  return err;
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Error Server::listen(const std::string& address) { return impl_->listen(address); }

std::string Server::boundAddress() const { return impl_->boundAddress(); }

void Server::serve() { impl_->serve(); }

Error Server::shutdown(std::chrono::milliseconds timeout) { return impl_->shutdown(timeout); }

}  // namespace vask::base::http
