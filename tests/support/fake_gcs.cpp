#include "support/fake_gcs.hpp"

#include <openssl/evp.h>

#include <condition_variable>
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

// What the handler does once the answer is decided, outside the lock.
enum class Then { Answer, Hold, Break };

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string generation;  // x-goog-generation when set
  Then then = Then::Answer;
};

std::string base64(const unsigned char* bytes, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The checksums an object resource names, as Cloud Storage computes them.
std::string md5Hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return base64(digest, len);
}

std::string crc32cHash(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  c = ~c;
  const unsigned char be[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                               static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  return base64(be, 4);
}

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
  std::map<Op, std::deque<Injected>> faults;
  std::function<std::optional<Injected>()> uploadFaults;
  // Held answers wait for the release count to move.
  std::condition_variable released;
  uint64_t releases = 0;
  int holding = 0;
  bool stopping = false;
  std::map<Op, int> counts;
  std::string lastAuthorization;
  std::string lastContentType;

  std::unique_ptr<base::http::Server> server;
  std::thread serving;

  void serve(ResponseWriter& w, Request& req) {
    Reply r = handle(req);
    if (r.then == Then::Hold) {
      std::unique_lock lock(mu);
      const uint64_t at = releases;
      ++holding;
      // Bounded, so a test that forgets to release still ends.
      released.wait_for(lock, std::chrono::minutes(2), [&] { return stopping || releases != at; });
      --holding;
      released.notify_all();
    }
    w.header().set("Content-Type", r.contentType);
    if (!r.generation.empty()) w.header().set("x-goog-generation", r.generation);
    if (r.then == Then::Break) {
      // Announces the whole reply, sends its start and closes.
      w.header().set("Content-Length", std::to_string(r.body.size()));
      w.writeHeader(r.status);
      w.write(r.body.substr(0, r.body.size() / 2));
      w.flush();
      return;
    }
    w.writeHeader(r.status);
    w.write(r.body);
  }

  // Counts the request and hands out a queued fault for it, if any.
  std::optional<Injected> begin(Op op) {
    ++counts[op];
    auto& q = faults[op];
    if (!q.empty()) {
      Injected f = std::move(q.front());
      q.pop_front();
      return f;
    }
    if (op == Op::Upload && uploadFaults) return uploadFaults();
    return std::nullopt;
  }

  static bool afterWrite(const Injected& f) {
    return f.fault == Fault::StatusAfterWrite || f.fault == Fault::HoldAfterWrite ||
           f.fault == Fault::BreakAfterWrite;
  }

  // The answer of a fault met before anything was done.
  static Reply refusal(const Injected& f) {
    return {f.status, f.body, "application/json", {}, f.fault == Fault::Hold ? Then::Hold : Then::Answer};
  }

  Object& store(const std::pair<std::string, std::string>& key, std::string bytes) {
    Object& obj = objects[key];
    obj.bytes = std::move(bytes);
    obj.generation = nextGeneration++;
    return obj;
  }

  // The object resource, or only the members that ?fields= names.
  static std::string resource(const std::pair<std::string, std::string>& key, const Object& obj,
                              const std::string& fields) {
    JsonValue o = JsonValue::record();
    const auto want = [&](std::string_view name) {
      if (fields.empty()) return true;
      for (std::string_view f : split(fields, ',')) {
        if (f == name) return true;
      }
      return false;
    };
    const auto add = [&](std::string_view name, JsonValue v) {
      if (want(name)) o.set(std::string(name), std::move(v));
    };
    const std::string gen = std::to_string(obj.generation);
    add("kind", "storage#object");
    add("id", key.first + "/" + key.second + "/" + gen);
    add("name", key.second);
    add("bucket", key.first);
    add("generation", gen);
    add("metageneration", "1");
    add("contentType", "application/json");
    add("size", std::to_string(obj.bytes.size()));
    add("md5Hash", md5Hash(obj.bytes));
    add("crc32c", crc32cHash(obj.bytes));
    return json(std::move(o));
  }

  Reply handle(const Request& req) {
    std::lock_guard lock(mu);
    const std::string_view path = req.rawPath;
    const auto parts = split(path, '/');

    if (path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (auto fault = begin(Op::Token)) return refusal(*fault);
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
        if (auto fault = begin(Op::Download)) return refusal(*fault);
        if (it == objects.end()) return {404, "No such object: " + key.first + "/" + key.second, "text/plain", {}};
        return {200, it->second.bytes, "application/octet-stream", std::to_string(it->second.generation)};
      }
      if (auto fault = begin(Op::Metadata)) return refusal(*fault);
      if (it == objects.end()) return {404, errorJson(404, "No such object"), "application/json", {}};
      return {200, resource(key, it->second, req.queryValue("fields")), "application/json", {}};
    }

    // POST /upload/storage/v1/b/BUCKET/o?uploadType=media&name=OBJECT[&ifGenerationMatch=N]
    if (req.method == "POST" && parts.size() == 7 && parts[1] == "upload" && parts[2] == "storage" &&
        parts[3] == "v1" && parts[4] == "b" && parts[6] == "o") {
      const std::optional<Injected> fault = begin(Op::Upload);
      if (fault && !afterWrite(*fault)) return refusal(*fault);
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
      const Object& obj = store(key, req.body);
      std::string written = resource(key, obj, "");
      if (!fault) return {200, std::move(written), "application/json", {}};
      if (fault->thenOtherWrites) store(key, *fault->thenOtherWrites);
      switch (fault->fault) {
        case Fault::HoldAfterWrite:
          return {200, std::move(written), "application/json", {}, Then::Hold};
        case Fault::BreakAfterWrite:
          return {200, std::move(written), "application/json", {}, Then::Break};
        default:
          return {fault->status, fault->body, "application/json", {}};
      }
    }

    return {404, errorJson(404, "Not Found"), "application/json", {}};
  }
};

FakeGcs::FakeGcs() : impl_(std::make_unique<Impl>()) {
  base::http::ServerOptions opt;
  opt.ioThreads = 1;
  // Held answers each keep a thread.
  opt.workerThreads = 16;
  // Uploads are whole documents; the stand-in takes any size.
  opt.bodyCap = [](const Request&) { return int64_t{1} << 40; };
  impl_->server = std::make_unique<base::http::Server>(
      [impl = impl_.get()](ResponseWriter& w, Request& r) { impl->serve(w, r); }, std::move(opt));
  if (auto err = impl_->server->listen("127.0.0.1:0")) throw std::runtime_error("fake gcs: " + err.message());
  impl_->serving = std::thread([impl = impl_.get()] { impl->server->serve(); });
}

FakeGcs::~FakeGcs() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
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
  return impl_->store({bucket, object}, std::move(bytes)).generation;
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

void FakeGcs::failNext(Op op, int status, std::string body) { inject(op, {Fault::Status, status, std::move(body), {}}); }

void FakeGcs::inject(Op op, Injected fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[op].push_back(std::move(fault));
}

void FakeGcs::setUploadFaults(std::function<std::optional<Injected>()> pick) {
  std::lock_guard lock(impl_->mu);
  impl_->uploadFaults = std::move(pick);
}

int FakeGcs::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

void FakeGcs::releaseHeld() {
  std::unique_lock lock(impl_->mu);
  ++impl_->releases;
  impl_->released.notify_all();
  // Back once they have left, so held() counts only holds made later.
  impl_->released.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->holding == 0; });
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
