#include "base/http_server.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/ascii.hpp"

namespace vask::base::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using std::chrono::milliseconds;

constexpr size_t kBodyChunk = 64 << 10;
constexpr size_t kFirstRead = 4096;
// After refusing a request whose body is still arriving, the client gets this
// long to read the reply before the close turns into a reset that may destroy it.
constexpr milliseconds kLingerTime{500};
constexpr milliseconds kAcceptRetry{50};
// How often a connection's timer looks at its deadline at the latest.
constexpr milliseconds kWatchTick{5000};
// A single header line this long or longer is refused with 431, like a
// header block over the cap. Beast's own field table could not hold it.
constexpr size_t kMaxFieldLine = 65534;
// Upper bounds of the two pools for handlers that may block.
constexpr size_t kMaxBlockingThreads = 256;
constexpr size_t kMaxOutboundThreads = 32;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// The reply to a request that never reached a handler, as Go's server writes
// it: the status text doubles as the body, no length, then the connection closes.
std::string refusal(std::string_view statusAndText, std::string_view body = {}) {
  std::string s = "HTTP/1.1 ";
  s.append(statusAndText).append(kErrorHeaders).append(body.empty() ? statusAndText : body);
  return s;
}

// The Date value changes once a second; each thread formats it once per second.
std::string_view currentDate() {
  struct Cached {
    int64_t second = -1;
    std::string text;
  };
  thread_local Cached cached;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (second != cached.second) {
    cached.text = httpDate(second);
    cached.second = second;
  }
  return cached.text;
}

void appendDecimal(std::string& out, uint64_t v) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

TimePoint after(TimePoint t0, milliseconds d) {
  return d.count() > 0 ? t0 + d : TimePoint::max();
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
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

bool isCanonicalKey(std::string_view key) {
  bool upper = true;
  for (const char c : key) {
    if (c != (upper ? upperASCII(c) : lowerASCII(c))) return false;
    upper = c == '-';
  }
  return true;
}

// Line breaks in a value would let it start a header of its own: they become
// spaces, and white space (line breaks included) is trimmed from both ends.
void appendCleanValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  for (const char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

struct HeadField {
  std::string_view name;
  std::string_view value;
};

// Per-thread scratch space for building reply heads.
std::vector<HeadField>& scratchFields() {
  thread_local std::vector<HeadField> fields;
  return fields;
}
std::vector<std::string>& scratchNames() {
  thread_local std::vector<std::string> names;
  return names;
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

// The CPUs this process may run on, which under a container or taskset is
// fewer than the machine has.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Threads for handlers that may wait on the outside world. A thread is added
// only when every existing one is busy, so the pool stays as small as the
// blocking work needs; it never shrinks, which keeps it simple and bounded.
class BlockingPool {
 public:
  explicit BlockingPool(size_t maxThreads) : max_(std::max<size_t>(1, maxThreads)) {}
  ~BlockingPool() { join(); }

  void post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_.size() >= max_) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { loop(); });
  }

  // Runs what is queued, then ends every thread.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// A request as Beast's parser reads it, but with the fields and the body
// going straight into the Request: no intermediate field table (whose 16-bit
// offsets cannot hold a long line and throw from inside the read) and no
// second copy of each header.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  RequestReader(Request& req, std::string& body) : req_(req), body_(body) {}

  unsigned version() const { return version_; }
  int hosts() const { return hosts_; }

  // The refusal of a request whose body length other parties could read
  // differently (RFC 9112 section 6): a framing header folded onto a second
  // line, Transfer-Encoding beside Content-Length or in HTTP/1.0, or codings
  // that do not end in one "chunked" (400); codings besides it, none of which
  // this server decodes, are 501. Empty when the framing is sound.
  std::string framingRefusal() const {
    if (framingFolded_) return refusal("400 Bad Request: obsolete line folding in a framing header");
    if (!hasCodings_) return {};
    if (hasLength_ || version_ < 11) return refusal("400 Bad Request: invalid Transfer-Encoding");
    std::vector<std::string_view> codings;
    for (std::string_view rest = codings_;;) {
      const size_t comma = rest.find(',');
      std::string_view c = rest.substr(0, comma);
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
      if (!c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    const auto chunked = [](std::string_view c) { return equalFoldASCII(c, "chunked"); };
    if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1) {
      return refusal("400 Bad Request: invalid Transfer-Encoding");
    }
    if (codings.size() > 1) return refusal("501 Not Implemented", "Unsupported transfer encoding");
    return {};
  }
  // Bytes past this are not kept; the read stops with overCap() set.
  void setCap(uint64_t cap) {
    cap_ = cap;
    stopAtCap_ = false;
  }
  // The declared length is already past the cap, so the read ends as soon as
  // the cap's worth has come rather than waiting for a byte beyond it.
  void stopAtCap() { stopAtCap_ = true; }
  bool overCap() const { return over_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() + 2 + value.size() >= kMaxFieldLine) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::host) ++hosts_;
    if (name == bhttp::field::transfer_encoding || name == bhttp::field::content_length) {
      if (foldedLine(nameText)) framingFolded_ = true;
      if (name == bhttp::field::content_length) {
        hasLength_ = true;
      } else {
        hasCodings_ = true;
        if (!codings_.empty()) codings_ += ',';
        codings_.append(value.data(), value.size());
      }
    }
    req_.headers.add(std::string_view(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override { return keep(data, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view data, beast::error_code& ec) override {
    return keep(data, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t keep(beast::string_view data, beast::error_code& ec) {
    const uint64_t room = cap_ > body_.size() ? cap_ - body_.size() : 0;
    if (data.size() > room) {
      body_.append(data.data(), static_cast<size_t>(room));
      over_ = true;
      ec = bhttp::error::body_limit;
      return static_cast<size_t>(room);
    }
    body_.append(data.data(), data.size());
    if (stopAtCap_ && body_.size() >= cap_) {
      over_ = true;
      ec = bhttp::error::body_limit;
    }
    return data.size();
  }

  // Whether the field's line goes on in the next one (obsolete line folding).
  // The parser has looked one byte past the line's end before it hands the
  // field over, and the name lies in its input, so the scan stays inside it.
  static bool foldedLine(beast::string_view name) {
    const char* p = name.data() + name.size();
    while (!(p[0] == '\r' && p[1] == '\n')) ++p;
    return p[2] == ' ' || p[2] == '\t';
  }

  Request& req_;
  std::string& body_;
  unsigned version_ = 11;
  int hosts_ = 0;
  bool hasLength_ = false;
  bool hasCodings_ = false;
  bool framingFolded_ = false;
  std::string codings_;  // every Transfer-Encoding value, joined by ","
  uint64_t cap_ = 0;
  bool stopAtCap_ = false;
  bool over_ = false;
};

class Conn;

// Everything the server shares with its connections. Server::Impl derives
// from it; connections see only this part.
class Core {
 public:
  Core(Handler handler, ServerOptions options);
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
  BlockingPool& pool(Lane lane) { return lane == Lane::Outbound ? *outbound_ : *workers_; }
  bool draining() const { return draining_.load(); }
  void unregister(Conn* c);

 private:
  void accept();
  std::vector<std::shared_ptr<Conn>> liveConns();
  asio::io_context& nextContext() { return *iocs_[nextIoc_++ % iocs_.size()]; }

  Handler handler_;
  ServerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Connections unregister from their destructors, some of which run while
  // the io_contexts below are destroyed; these members must outlive them.
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  bool serving_ = false;
  bool serveActive_ = false;
  bool shutdownStarted_ = false;
  bool stopped_ = false;
  std::atomic<bool> draining_{false};
  std::string bound_;

  // One io_context per I/O thread: a connection lives on one thread for its
  // whole life, so its handlers need no strand and no lock.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  size_t nextIoc_ = 0;  // used only by the accepting thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  std::unique_ptr<BlockingPool> workers_;
  std::unique_ptr<BlockingPool> outbound_;
  std::vector<std::thread> ioThreads_;
};

struct RequestInfo {
  bool head = false;
  unsigned version = 11;
  bool wantsClose = false;
  bool wants10KeepAlive = false;
  bool bodyLeftUnread = false;
};

// One TCP connection. Socket, timer and parser belong to the I/O thread of
// the connection's io_context. A handler that may block runs on the pool and
// talks to the connection only through post() and the small hand-over state
// guarded by wmu_; any other handler runs right here, on the I/O thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, tcp::socket sock)
      : core_(core),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        timer_(exec_),
        accepted_(SteadyClock::now()) {
    beast::error_code ec;
    const auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::keep_alive(true), ec);
  }
  ~Conn() { core_.unregister(this); }

  void start() {
    asio::dispatch(exec_, [self = shared_from_this()] { self->guarded([&] { self->awaitRequest(true); }); });
  }

  // Shutdown: a connection between requests closes at once; one with a request
  // in progress closes after its reply. A waiting read is cancelled rather
  // than the socket closed: its bytes may already have left the kernel with
  // the completion not yet run, and then the request they begin is in flight
  // (the completion sees them and goes on; an empty one closes).
  void drain() {
    asio::post(exec_, [self = shared_from_this()] {
      if (self->state_ != State::Idle) return;
      beast::error_code ec;
      self->sock_.cancel(ec);
      if (ec) self->closeNow();
    });
  }

  void forceClose() {
    markFailed();
    asio::post(exec_, [self = shared_from_this()] { self->closeNow(); });
  }

  // From a pool thread: writes bytes and waits until they are on the wire.
  // False once the connection has failed.
  bool sendAndWait(std::string bytes) {
    uint64_t seq = 0;
    {
      std::lock_guard lk(wmu_);
      if (failed_) return false;
      seq = ++posted_;
    }
    asio::post(exec_, [self = shared_from_this(), bytes = std::move(bytes), seq]() mutable {
      self->guarded([&] { self->writePiece(std::move(bytes), seq); });
    });
    std::unique_lock lk(wmu_);
    wcv_.wait(lk, [&] { return failed_ || written_ >= seq; });
    return written_ >= seq;
  }

  // Once the handler is done: the rest of the reply. From a pool thread it
  // is posted; on the I/O thread it starts writing at once.
  void finishReply(std::string bytes, bool keepAlive, bool inPlace) {
    if (inPlace) return writeLast(std::move(bytes), keepAlive);
    asio::post(exec_, [self = shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
      self->guarded([&] { self->writeLast(std::move(bytes), keepAlive); });
    });
  }

 private:
  enum class State { Idle, Reading, Handling, Closing, Closed };

  // Every completion handler runs its work through this: whatever escapes
  // closes this connection and nothing else.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      closeNow();
    }
  }

  // One timer per connection watches a deadline that moves with the phase of
  // the request. Moving the deadline later costs nothing: the timer wakes at
  // most every kWatchTick and looks again. Only a deadline earlier than the
  // timer's next wake re-arms it.
  void setDeadline(TimePoint t) {
    deadline_ = t;
    if (t < armedAt_) arm();
  }

  void arm() {
    const TimePoint next = std::min(deadline_, SteadyClock::now() + kWatchTick);
    armedAt_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ == State::Closed) return;
      self->guarded([&] { self->onTimer(); });
    });
  }

  void onTimer() {
    armedAt_ = TimePoint::max();
    if (deadline_ == TimePoint::max()) return;
    if (SteadyClock::now() >= deadline_) return closeNow();
    arm();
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
    sock_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this(), first](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (self->state_ == State::Closed) return;
      if (ec && n == 0) return self->closeNow();
      self->guarded([&] { self->readHeader(first ? self->accepted_ : SteadyClock::now()); });
    });
  }

  void readHeader(TimePoint t0) {
    state_ = State::Reading;
    reqStart_ = t0;
    setDeadline(headerDeadline(t0));
    const size_t limit = std::min<size_t>(core_.options().maxHeaderBytes, std::numeric_limits<uint32_t>::max());
    req_ = std::make_shared<Request>();
    body_.clear();
    parser_.emplace(*req_, body_);
    parser_->header_limit(static_cast<uint32_t>(limit));
    parser_->body_limit(boost::none);  // the route's cap is applied while reading
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->state_ == State::Closed) return;
      // The parser bounds the request line and the fields each; the cap is on both together.
      if (!ec && n > self->core_.options().maxHeaderBytes) ec = bhttp::error::header_limit;
      self->guarded([&] { self->onHeader(ec); });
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
    if (std::string refused = parser_->framingRefusal(); !refused.empty()) return refuse(refused);
    const unsigned version = parser_->version();
    Request& req = *req_;
    if (version >= 11 && parser_->hosts() == 0 && req.method != "CONNECT") {
      return refuse(refusal("400 Bad Request: missing required Host header"));
    }
    if (parser_->hosts() > 1) return refuse(refusal("400 Bad Request: too many Host headers"));
    Target target;
    if (!parseTarget(req.method, req.target, target) || !unescapePath(target.rawPath, req.path)) {
      return refuse(refusal("400 Bad Request"));
    }
    req.rawPath = std::move(target.rawPath);
    req.rawQuery = std::move(target.rawQuery);
    req.host = target.host.empty() ? req.headers.get("Host") : target.host;
    req.remoteAddr = remote_;

    info_ = RequestInfo{};
    info_.head = req.method == "HEAD";
    info_.version = version;
    const std::string_view connection = req.headers.view("Connection");
    info_.wantsClose = hasToken(connection, "close");
    info_.wants10KeepAlive = version == 10 && hasToken(connection, "keep-alive");

    const std::string_view expect = req.headers.view("Expect");
    const bool expectContinue = hasToken(expect, "100-continue") && version >= 11;
    if (!expect.empty() && !hasToken(expect, "100-continue")) {
      return refuse("HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + std::string(currentDate()) +
                    "\r\nContent-Length: 0\r\n\r\n");
    }

    RequestClass plan;
    try {
      if (core_.options().classify) {
        plan = core_.options().classify(req);
      } else if (core_.options().bodyCap) {
        plan.bodyCap = core_.options().bodyCap(req);
      }
    } catch (...) {
      plan.bodyCap = 0;
    }
    lane_ = plan.lane;
    cap_ = static_cast<uint64_t>(std::max<int64_t>(plan.bodyCap, 0));
    overCap_ = false;
    parser_->setCap(cap_);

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
      parser_->stopAtCap();
    }
    setDeadline(after(reqStart_, core_.options().readTimeout));
    if (!expectContinue) return readBody();
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->closeNow();
                        self->guarded([&] { self->readBody(); });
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

  // The parser keeps at most the cap; a body beyond it stops the read there.
  void readBody() {
    bhttp::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      self->guarded([&] {
        if (self->parser_->overCap()) {
          self->overCap_ = true;
          return self->dispatch();
        }
        if (ec) {
          if (isParseError(ec)) return self->refuse(refusal("400 Bad Request"));
          return self->closeNow();
        }
        self->dispatch();
      });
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
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), seq](beast::error_code ec, size_t) {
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
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->guarded([&] { self->afterReply(keepAlive); });
    });
  }

  void afterReply(bool keepAlive) {
    replyStarted_ = false;
    out_.clear();
    const bool unread = info_.bodyLeftUnread;
    parser_.reset();
    req_.reset();
    // One large header or body should not pin its buffer for the life of the connection.
    if (buf_.capacity() > kBodyChunk) buf_.shrink_to_fit();
    if (body_.capacity() > kBodyChunk) body_ = std::string();
    if (unread) return lingerClose();
    if (!keepAlive) return closeNow();
    awaitRequest(false);
  }

  void refuse(std::string reply) {
    state_ = State::Closing;
    out_ = std::move(reply);
    setDeadline(after(SteadyClock::now(), core_.options().writeTimeout));
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->guarded([&] { self->lingerClose(); });
    });
  }

  // Half-closes and reads off what the client is still sending for a moment,
  // so that our reply is not lost to a reset.
  void lingerClose() {
    state_ = State::Closing;
    markFailed();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    setDeadline(SteadyClock::now() + kLingerTime);
    discardInput();
  }

  void discardInput() {
    sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->closeNow();
      self->discardInput();
    });
  }

  void closeNow() noexcept {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    markFailed();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
  }

  void markFailed() noexcept {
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
  // A copy of the socket's executor that pool threads may use to post.
  const asio::any_io_executor exec_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  TimePoint deadline_ = TimePoint::max();
  TimePoint armedAt_ = TimePoint::max();
  const TimePoint accepted_;
  std::string remote_;
  State state_ = State::Idle;
  TimePoint reqStart_;
  beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;
  std::shared_ptr<Request> req_;
  RequestInfo info_;
  uint64_t cap_ = 0;
  bool overCap_ = false;
  Lane lane_ = Lane::Pool;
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

// The handler's view of a reply: it buffers what the handler writes and hands
// finished bytes to the connection. In place it lives on the I/O thread and
// hands them over directly; on the pool it posts them.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Core& core, std::shared_ptr<Conn> conn, RequestInfo info, bool inPlace)
      : core_(core), conn_(std::move(conn)), info_(info), inPlace_(inPlace) {}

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
      deliver({}, false);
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

  void writeOwned(std::string data) override {
    if (!pending_.empty() || data.empty()) return write(data);
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_)) return;
    written_ += data.size();
    if (info_.head || failed_) return;
    pending_ = std::move(data);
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
      if (streamed_) return deliver({}, false);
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
      if (!info_.head && bodyAllowed(status_) && !pending_.empty()) {
        // The body is the larger part: the head goes in front of it, in the
        // room a body handed over with writeOwned usually has.
        pending_.insert(0, out);
        out = std::move(pending_);
      }
    } else {
      appendBody(out);
      if (mode_ == Mode::Chunked) out += "0\r\n\r\n";
    }
    bool keepAlive = !closeAfter_ && !handlerClose_ && !failed_;
    if (mode_ == Mode::Raw && rawLeft_ && *rawLeft_ > 0) keepAlive = false;  // shorter than announced
    deliver(std::move(out), keepAlive);
  }

  // The end of the reply. In place, what earlier flushes gathered goes first:
  // a handler on the I/O thread cannot wait for the wire, and does not need to.
  void deliver(std::string out, bool keepAlive) {
    if (inPlace_ && !early_.empty()) out.insert(0, early_);
    conn_->finishReply(std::move(out), keepAlive, inPlace_);
  }

  // The status line and header block. final: the handler is done and nothing
  // was sent, so the length is known.
  std::string head(bool final) {
    const int code = status_;
    const bool bodyOK = bodyAllowed(code);
    std::optional<uint64_t> declared;
    if (headers_.has("Content-Length")) declared = parseLength(headers_.view("Content-Length"));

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
                 hasToken(headers_.view("Connection"), "close");
    std::string_view connection;
    if (info_.wants10KeepAlive && (info_.head || length || !bodyOK)) {
      if (!close) connection = "keep-alive";
    } else if (info_.version < 11 || info_.wantsClose) {
      close = true;
    }
    if (close && info_.version >= 11) connection = "close";
    closeAfter_ = close;

    std::string_view contentType;
    if (bodyOK && written_ > 0 && !headers_.has("Content-Type")) contentType = kDefaultContentType;

    // Names as Go writes them, sorted; most arrive canonical already and are
    // used as they are. Insertion sort keeps equal names in the order added
    // and allocates nothing for the dozen or so fields of a reply.
    const auto& all = headers_.all();
    std::vector<HeadField>& fields = scratchFields();
    fields.clear();
    std::vector<std::string>& renamed = scratchNames();
    renamed.clear();
    renamed.reserve(all.size());
    for (const auto& [name, value] : all) {
      if (!validFieldName(name)) continue;
      if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
          equalFoldASCII(name, "Connection")) {
        continue;
      }
      if (code == 304 && equalFoldASCII(name, "Content-Type")) continue;
      std::string_view key = name;
      if (!isCanonicalKey(name)) key = renamed.emplace_back(canonicalKey(name));
      fields.push_back(HeadField{key, value});
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      const HeadField f = fields[i];
      size_t j = i;
      for (; j > 0 && f.name < fields[j - 1].name; --j) fields[j] = fields[j - 1];
      fields[j] = f;
    }

    std::string out;
    out.reserve(512);
    out += info_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendDecimal(out, static_cast<uint64_t>(code));
    out += ' ';
    const std::string_view text = statusText(code);
    if (text.empty()) {
      out += "status code ";
      appendDecimal(out, static_cast<uint64_t>(code));
    } else {
      out += text;
    }
    out += "\r\n";
    for (const auto& f : fields) {
      out.append(f.name).append(": ");
      appendCleanValue(out, f.value);
      out.append("\r\n");
    }
    if (!headers_.has("Date")) out.append("Date: ").append(currentDate()).append("\r\n");
    if (length) {
      out.append("Content-Length: ");
      appendDecimal(out, *length);
      out.append("\r\n");
    }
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
    if (inPlace_) {
      early_ += out;
      return;
    }
    if (!conn_->sendAndWait(std::move(out))) failed_ = true;
  }

  Core& core_;
  std::shared_ptr<Conn> conn_;
  const RequestInfo info_;
  const bool inPlace_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  std::string early_;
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
  info_.bodyLeftUnread = overCap_ || !parser_->is_done();
  std::shared_ptr<Request> req = std::move(req_);
  req->body = std::move(body_);
  body_ = std::string();
  req->bodyOverCap = overCap_;
  if (lane_ == Lane::InPlace) {
    ConnWriter writer(core_, shared_from_this(), info_, true);
    writer.run(*req);
    return;
  }
  // The handler's time is its own; the write limit starts with its reply.
  setDeadline(TimePoint::max());
  auto writer = std::make_shared<ConnWriter>(core_, shared_from_this(), info_, false);
  core_.pool(lane_).post([writer = std::move(writer), req = std::move(req)] { writer->run(*req); });
}

Core::Core(Handler handler, ServerOptions options) : handler_(std::move(handler)), options_(std::move(options)) {
  // Handlers that do not block run on the I/O threads, so one per usable CPU.
  const int ioCount = options_.ioThreads > 0 ? options_.ioThreads : usableCPUs();
  for (int i = 0; i < ioCount; ++i) iocs_.push_back(std::make_unique<asio::io_context>(1));
}

Core::~Core() {
  (void)shutdown(milliseconds(0));
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !serveActive_; });
  }
  work_.clear();
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : ioThreads_) t.join();
  // Handlers still running find their connections failed and return; their
  // final replies stay queued on the stopped io_contexts and die with them.
  for (const auto& c : liveConns()) c->forceClose();
  if (workers_) workers_->join();
  if (outbound_) outbound_->join();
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
    tcp::resolver resolver(*iocs_.front());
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

  tcp::acceptor acceptor(iocs_.front()->get_executor());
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
  auto threads = [](int wanted, size_t otherwise) { return wanted > 0 ? static_cast<size_t>(wanted) : otherwise; };
  workers_ = std::make_unique<BlockingPool>(threads(options_.workerThreads, kMaxBlockingThreads));
  outbound_ = std::make_unique<BlockingPool>(threads(options_.outboundThreads, kMaxOutboundThreads));
  for (auto& ioc : iocs_) {
    work_.push_back(asio::make_work_guard(*ioc));
    ioThreads_.emplace_back([&ioc = *ioc] {
      // Completion handlers catch what they throw; this is the last line.
      for (;;) {
        try {
          ioc.run();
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
  acceptor_->async_accept(nextContext(), [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off rather than spin.
      retry_->expires_after(kAcceptRetry);
      retry_->async_wait([this](beast::error_code waitEc) {
        if (!waitEc && acceptor_->is_open()) accept();
      });
      return;
    }
    try {
      auto conn = std::make_shared<Conn>(*this, std::move(sock));
      {
        std::lock_guard lk(mu_);
        conns_.emplace(conn.get(), conn);
      }
      conn->start();
    } catch (...) {
      // Out of memory for one connection: it is dropped, the next is accepted.
    }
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
