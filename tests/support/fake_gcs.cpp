#include "support/fake_gcs.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"

namespace vask::testing {
namespace {

using base::JsonValue;
using base::http::Request;
using base::http::ResponseWriter;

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

// A path segment percent-decoded; a malformed escape stays as sent.
std::string segment(std::string_view raw) {
  std::string out;
  return base::http::unescapePath(raw, out) ? out : std::string(raw);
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

std::string json(JsonValue v) { return base::encodeJson(v); }

std::string errorJson(int code, std::string_view message) {
  JsonValue err = JsonValue::object();
  err.set("code", code);
  err.set("message", message);
  JsonValue o = JsonValue::object();
  o.set("error", std::move(err));
  return json(std::move(o));
}

}  // namespace

struct FakeGcs::Impl {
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

  std::unique_ptr<base::http::Server> server;
  std::thread serving;

  void serve(ResponseWriter& w, Request& req) {
    Reply r = handle(req);
    w.header().set("Content-Type", r.contentType);
    if (!r.generation.empty()) w.header().set("x-goog-generation", r.generation);
    w.writeHeader(r.status);
    w.write(r.body);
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

  Reply handle(const Request& req) {
    std::lock_guard lock(mu);
    const std::string_view path = req.rawPath;
    const auto parts = split(path, '/');

    if (path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (auto fault = begin(Op::Token)) return *fault;
      if (req.headers.get("Metadata-Flavor") != "Google") {
        return {403, "Missing Metadata-Flavor:Google header.", "text/plain", {}};
      }
      JsonValue o = JsonValue::object();
      o.set("access_token", token);
      o.set("expires_in", expiresIn);
      o.set("token_type", "Bearer");
      return {200, json(std::move(o)), "application/json", {}};
    }

    lastAuthorization = req.headers.get("Authorization");
    lastContentType = req.headers.get("Content-Type");

    // GET /storage/v1/b/BUCKET/o/OBJECT
    if (req.method == "GET" && parts.size() == 7 && parts[1] == "storage" && parts[2] == "v1" && parts[3] == "b" &&
        parts[5] == "o") {
      const auto key = std::make_pair(segment(parts[4]), segment(parts[6]));
      const auto it = objects.find(key);
      if (req.queryValue("alt") == "media") {
        if (auto fault = begin(Op::Download)) return *fault;
        if (it == objects.end()) return {404, "No such object: " + key.first + "/" + key.second, "text/plain", {}};
        return {200, it->second.bytes, "application/octet-stream", std::to_string(it->second.generation)};
      }
      if (auto fault = begin(Op::Metadata)) return *fault;
      if (it == objects.end()) return {404, errorJson(404, "No such object"), "application/json", {}};
      JsonValue o = JsonValue::object();
      o.set("generation", std::to_string(it->second.generation));
      return {200, json(std::move(o)), "application/json", {}};
    }

    // POST /upload/storage/v1/b/BUCKET/o?uploadType=media&name=OBJECT[&ifGenerationMatch=N]
    if (req.method == "POST" && parts.size() == 7 && parts[1] == "upload" && parts[2] == "storage" &&
        parts[3] == "v1" && parts[4] == "b" && parts[6] == "o") {
      if (auto fault = begin(Op::Upload)) return *fault;
      if (req.queryValue("uploadType") != "media" || !req.hasQuery("name")) {
        return {400, errorJson(400, "bad upload request"), "application/json", {}};
      }
      const auto key = std::make_pair(segment(parts[5]), req.queryValue("name"));
      const auto it = objects.find(key);
      if (req.hasQuery("ifGenerationMatch")) {
        const int64_t want = std::stoll(req.queryValue("ifGenerationMatch"));
        const bool ok = want == 0 ? it == objects.end() : (it != objects.end() && it->second.generation == want);
        if (!ok) {
          return {412, errorJson(412, "At least one of the pre-conditions you specified did not hold."),
                  "application/json", {}};
        }
      }
      Object& obj = objects[key];
      obj.bytes = req.body;
      obj.generation = nextGeneration++;
      JsonValue o = JsonValue::record();
      o.set("kind", "storage#object");
      o.set("bucket", key.first);
      o.set("name", key.second);
      o.set("generation", std::to_string(obj.generation));
      o.set("size", std::to_string(obj.bytes.size()));
      return {200, json(std::move(o)), "application/json", {}};
    }

    return {404, errorJson(404, "Not Found"), "application/json", {}};
  }
};

FakeGcs::FakeGcs() : impl_(std::make_unique<Impl>()) {
  base::http::ServerOptions opt;
  opt.ioThreads = 1;
  opt.workerThreads = 2;
  // Uploads are whole documents; the stand-in takes any size.
  opt.bodyCap = [](const Request&) { return int64_t{1} << 40; };
  impl_->server = std::make_unique<base::http::Server>(
      [impl = impl_.get()](ResponseWriter& w, Request& r) { impl->serve(w, r); }, std::move(opt));
  if (auto err = impl_->server->listen("127.0.0.1:0")) throw std::runtime_error("fake gcs: " + err.message());
  impl_->serving = std::thread([impl = impl_.get()] { impl->server->serve(); });
}

FakeGcs::~FakeGcs() {
  // Requests in flight finish; a stuck one is cut off rather than hang the test.
  (void)impl_->server->shutdown(std::chrono::seconds(5));
  impl_->serving.join();
}

uint16_t FakeGcs::port() const {
  const std::string addr = impl_->server->boundAddress();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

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
