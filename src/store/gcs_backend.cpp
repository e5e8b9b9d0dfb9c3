// One Cloud Storage object shared by every server process of a deployment,
// over the JSON API. Writes are conditional on the object's generation, so of
// two processes that read the same version only the first commits.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/backend.hpp"
#include "store/store.hpp"

namespace vask::store {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTransferLimit{30'000};
constexpr milliseconds kMetadataLimit{10'000};
constexpr size_t kReadCap = 268'435'456;  // above the largest document the quotas allow
constexpr size_t kSaveReplyCap = 64 * 1024;
constexpr size_t kErrorBodyCap = 4096;
constexpr std::string_view kDefaultStorageBase = "https://storage.googleapis.com";
constexpr std::string_view kDefaultMetadataHost = "metadata.google.internal";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One path segment: "/" is escaped so an object name with folders stays one segment.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += char(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// The emulator setting of Google's client libraries: a URL or a bare host:port.
std::string storageBase() {
  std::string base = envOr("STORAGE_EMULATOR_HOST", kDefaultStorageBase);
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) base = "http://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string metadataBase() { return "http://" + envOr("GCE_METADATA_HOST", kDefaultMetadataHost); }

int64_t parseGeneration(std::string_view text) {
  auto v = base::parseWholeNumber(text);
  return v ? *v : 0;
}

struct GenerationReply {
  std::string generation;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("generation", &GenerationReply::generation)};
  }
};

// The generation member of an object resource; 0 when missing or not a number.
int64_t generationOf(std::string_view json) {
  GenerationReply r;
  if (base::decodeJsonTolerant(json, r)) return 0;
  return parseGeneration(r.generation);
}

struct MetadataToken {
  std::string accessToken;
  int64_t expiresIn = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("access_token", &MetadataToken::accessToken),
                      base::field("expires_in", &MetadataToken::expiresIn)};
  }
};

std::string errorBody(std::string_view body) {
  return std::string(base::trimSpace(body.substr(0, kErrorBodyCap)));
}

std::string formatStatus(std::string_view what, std::string_view object, int status) {
  std::string out;
  out.append(what).append(" ").append(object).append(": ").append(std::to_string(status));
  return out;
}

// Every call goes to one of two hosts and the freshness check runs often, so
// the connection is kept open between calls.
base::Result<base::http::ClientResponse> perform(std::string method, std::string url,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 milliseconds limit, size_t cap, std::string_view body = {}) {
  base::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.bodyView = body;
  req.timeout = limit;
  req.maxBody = cap;
  req.keepAlive = true;
  return base::http::fetch(req);
}

class GcsBackend final : public Backend {
 public:
  GcsBackend(std::string bucket, std::string object)
      : bucket_(std::move(bucket)),
        object_(std::move(object)),
        storage_(storageBase()),
        metadata_(metadataBase()) {}

  std::string_view kind() const override { return "gcs"; }
  bool shared() const override { return true; }

  base::Result<Loaded> load() override {
    auto token = accessToken(kTransferLimit);
    if (!token) return token.error();
    auto reply = perform("GET", objectURL() + "?alt=media", {{"Authorization", "Bearer " + *token}},
                         kTransferLimit, kReadCap);
    if (!reply) return reply.error();
    if (reply->status == 404) return Loaded{};
    if (reply->status != 200) {
      return base::Error::make(formatStatus("gcs read", object_, reply->status) + " " +
                               errorBody(reply->body));
    }
    return Loaded{std::move(reply->body), parseGeneration(reply->headers.get("x-goog-generation"))};
  }

  void accept(const Loaded& loaded) override {
    std::lock_guard lock(mu_);
    generation_ = loaded.generation;
  }

  base::Error save(std::string_view bytes) override {
    auto token = accessToken(kTransferLimit);
    if (!token) return token.error();
    int64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
    }
    // Generation 0 asks that the object not exist yet.
    const std::string url = storage_ + "/upload/storage/v1/b/" + pathEscape(bucket_) +
                            "/o?uploadType=media&name=" + queryEscape(object_) +
                            "&ifGenerationMatch=" + std::to_string(generation);
    auto reply = perform("POST", url, {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
                         kTransferLimit, kSaveReplyCap, bytes);
    if (!reply) return reply.error();
    if (reply->status == 412) return ErrConflict();
    if (reply->status != 200) {
      return base::Error::make(formatStatus("gcs write", object_, reply->status) + " " +
                               errorBody(reply->body));
    }
    const int64_t saved = generationOf(reply->body);
    std::lock_guard lock(mu_);
    generation_ = saved;
    return {};
  }

  base::Result<bool> changedSinceLoad() override {
    auto token = accessToken(kMetadataLimit);
    if (!token) return token.error();
    auto reply = perform("GET", objectURL() + "?fields=generation", {{"Authorization", "Bearer " + *token}},
                         kMetadataLimit, kReadCap);
    if (!reply) return reply.error();
    std::lock_guard lock(mu_);
    if (reply->status == 404) return generation_ != 0;
    if (reply->status != 200) return base::Error::make(formatStatus("gcs metadata", object_, reply->status));
    return generationOf(reply->body) != generation_;
  }

 private:
  std::string objectURL() const {
    return storage_ + "/storage/v1/b/" + pathEscape(bucket_) + "/o/" + pathEscape(object_);
  }

  base::Result<std::string> accessToken(milliseconds limit) {
    if (const char* env = std::getenv("VASK_GCS_ACCESS_TOKEN")) {
      const std::string_view t = base::trimSpace(env);
      if (!t.empty()) return std::string(t);
    }
    // Held across the request so concurrent callers wait for one fetch.
    std::lock_guard lock(mu_);
    if (!token_.empty() && tokenExpiry_.sub(base::nowUTC()) > std::chrono::seconds(60)) return token_;
    auto reply = perform("GET", metadata_ + "/computeMetadata/v1/instance/service-accounts/default/token",
                         {{"Metadata-Flavor", "Google"}}, limit, kReadCap);
    if (!reply) {
      return reply.error().wrap(
          "gcs credentials: metadata server unavailable (set VASK_GCS_ACCESS_TOKEN when running "
          "outside Google Cloud)");
    }
    if (reply->status != 200) {
      return base::Error::make("gcs credentials: metadata server returned " +
                               std::to_string(reply->status));
    }
    MetadataToken decoded;
    if (base::decodeJsonTolerant(reply->body, decoded) || decoded.accessToken.empty()) {
      return base::Error::make("gcs credentials: could not decode metadata token");
    }
    token_ = decoded.accessToken;
    tokenExpiry_ = base::nowUTC().add(std::chrono::seconds(decoded.expiresIn));
    return token_;
  }

  const std::string bucket_;
  const std::string object_;
  const std::string storage_;
  const std::string metadata_;

  // Guards the generation and the cached token; taken after the store's lock.
  std::mutex mu_;
  int64_t generation_ = 0;
  std::string token_;
  base::Time tokenExpiry_;
};

}  // namespace

base::Result<GCSPath> parseGCSPath(std::string_view path) {
  std::string_view rest = path;
  if (rest.rfind("gs://", 0) == 0) rest.remove_prefix(5);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return base::Error::make(std::string(kBadGCSPath));
  }
  return GCSPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

base::Result<std::unique_ptr<Backend>> newGCSBackend(std::string_view path) {
  auto parsed = parseGCSPath(path);
  if (!parsed) return parsed.error();
  std::unique_ptr<Backend> b = std::make_unique<GcsBackend>(std::move(parsed->bucket), std::move(parsed->object));
  return b;
}

}  // namespace vask::store
