#include "support/fake_gcs.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vask::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  if (q.empty()) return out;
  for (auto pair : split(q, '&')) {
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out[unescape(pair, true)] = "";
    } else {
      out[unescape(pair.substr(0, eq), true)] = unescape(pair.substr(eq + 1), true);
    }
  }
  return out;
}

struct Fault {
  int status;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string generation;  // x-goog-generation when set
};

std::string errorJson(int code, std::string_view message) {
  boost::json::object err{{"code", code}, {"message", message}};
  return boost::json::serialize(boost::json::object{{"error", err}});
}

}  // namespace

struct FakeGcs::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Object> objects;
  // Generations look like the real ones: large, increasing numbers.
  int64_t nextGeneration = 1'700'000'000'000'001;
  std::string token = "fake-token";
  int64_t expiresIn = 3600;
  std::map<Op, std::deque<Fault>> faults;
  std::map<Op, int> counts;
  std::string lastAuthorization;
  std::string lastContentType;

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* owner, tcp::socket s) : impl(owner), socket(std::move(s)) {}

    void read() {
      parser.emplace();
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      http::async_read(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->respond();
      });
    }

    void respond() {
      const auto& req = parser->get();
      Reply r = impl->handle(req);
      auto res = std::make_shared<http::response<http::string_body>>(http::status(r.status), req.version());
      res->set(http::field::content_type, r.contentType);
      if (!r.generation.empty()) res->set("x-goog-generation", r.generation);
      res->body() = std::move(r.body);
      res->keep_alive(req.keep_alive());
      res->prepare_payload();
      http::async_write(socket, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
        if (ec || !res->keep_alive()) return self->close();
        self->read();
      });
    }

    void close() {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    Impl* impl;
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
  };

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->read();
      accept();
    });
  }

  // Counts the request and hands out a queued fault for it, if any.
  std::optional<Reply> begin(Op op) {
    ++counts[op];
    auto& q = faults[op];
    if (q.empty()) return std::nullopt;
    Fault f = std::move(q.front());
    q.pop_front();
    return Reply{f.status, std::move(f.body), "application/json", {}};
  }

  Reply handle(const http::request<http::string_body>& req) {
    std::lock_guard lock(mu);
    const std::string_view target(req.target().data(), req.target().size());
    const size_t qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const auto query = parseQuery(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
    const auto parts = split(path, '/');

    if (path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (auto fault = begin(Op::Token)) return *fault;
      if (req["Metadata-Flavor"] != "Google") {
        return {403, "Missing Metadata-Flavor:Google header.", "text/plain", {}};
      }
      boost::json::object o{{"access_token", token}, {"expires_in", expiresIn}, {"token_type", "Bearer"}};
      return {200, boost::json::serialize(o), "application/json", {}};
    }

    lastAuthorization = std::string(req[http::field::authorization]);
    lastContentType = std::string(req[http::field::content_type]);

    // GET /storage/v1/b/BUCKET/o/OBJECT
    if (req.method() == http::verb::get && parts.size() == 7 && parts[1] == "storage" && parts[2] == "v1" &&
        parts[3] == "b" && parts[5] == "o") {
      const auto key = std::make_pair(unescape(parts[4], false), unescape(parts[6], false));
      const auto it = objects.find(key);
      if (query.count("alt") && query.at("alt") == "media") {
        if (auto fault = begin(Op::Download)) return *fault;
        if (it == objects.end()) return {404, "No such object: " + key.first + "/" + key.second, "text/plain", {}};
        return {200, it->second.bytes, "application/octet-stream", std::to_string(it->second.generation)};
      }
      if (auto fault = begin(Op::Metadata)) return *fault;
      if (it == objects.end()) return {404, errorJson(404, "No such object"), "application/json", {}};
      boost::json::object o{{"generation", std::to_string(it->second.generation)}};
      return {200, boost::json::serialize(o), "application/json", {}};
    }

    // POST /upload/storage/v1/b/BUCKET/o?uploadType=media&name=OBJECT[&ifGenerationMatch=N]
    if (req.method() == http::verb::post && parts.size() == 7 && parts[1] == "upload" && parts[2] == "storage" &&
        parts[3] == "v1" && parts[4] == "b" && parts[6] == "o") {
      if (auto fault = begin(Op::Upload)) return *fault;
      if (!query.count("uploadType") || query.at("uploadType") != "media" || !query.count("name")) {
        return {400, errorJson(400, "bad upload request"), "application/json", {}};
      }
      const auto key = std::make_pair(unescape(parts[5], false), query.at("name"));
      const auto it = objects.find(key);
      if (query.count("ifGenerationMatch")) {
        const int64_t want = std::stoll(query.at("ifGenerationMatch"));
        const bool ok = want == 0 ? it == objects.end() : (it != objects.end() && it->second.generation == want);
        if (!ok) return {412, errorJson(412, "At least one of the pre-conditions you specified did not hold."),
                         "application/json", {}};
      }
      Object& obj = objects[key];
      obj.bytes = req.body();
      obj.generation = nextGeneration++;
      boost::json::object o{{"kind", "storage#object"},
                            {"bucket", key.first},
                            {"name", key.second},
                            {"generation", std::to_string(obj.generation)},
                            {"size", std::to_string(obj.bytes.size())}};
      return {200, boost::json::serialize(o), "application/json", {}};
    }

    return {404, errorJson(404, "Not Found"), "application/json", {}};
  }
};

FakeGcs::FakeGcs() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeGcs::~FakeGcs() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t FakeGcs::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeGcs::storageHost() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeGcs::metadataHost() const { return "127.0.0.1:" + std::to_string(port()); }

std::optional<FakeGcs::Object> FakeGcs::get(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find({bucket, object});
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

int64_t FakeGcs::put(const std::string& bucket, const std::string& object, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  Object& obj = impl_->objects[{bucket, object}];
  obj.bytes = std::move(bytes);
  obj.generation = impl_->nextGeneration++;
  return obj.generation;
}

void FakeGcs::remove(const std::string& bucket, const std::string& object) {
  std::lock_guard lock(impl_->mu);
  impl_->objects.erase({bucket, object});
}

void FakeGcs::setToken(std::string token, int64_t expiresIn) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
  impl_->expiresIn = expiresIn;
}

void FakeGcs::failNext(Op op, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[op].push_back({status, std::move(body)});
}

int FakeGcs::count(Op op) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(op);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::string FakeGcs::lastAuthorization() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastAuthorization;
}

std::string FakeGcs::lastContentType() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastContentType;
}

}  // namespace vask::testing
