// One Cloud Storage object shared by every server process of a deployment,
// over the JSON API. Writes are conditional on the object's generation, so of
// two processes that read the same version only the first commits.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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

struct Reply {
  long status = 0;
  std::string body;
  std::string generation;  // the x-goog-generation header
};

struct Sink {
  std::string* out;
  size_t cap;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = sink->cap - sink->out->size();
  if (len > room) {
    // Past the cap the rest is not wanted; stopping here ends the transfer.
    sink->out->append(data, room);
    sink->cut = true;
    return 0;
  }
  sink->out->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (after a 100 Continue, say) starts a new set of headers.
  if (line.rfind("HTTP/", 0) == 0) {
    reply->generation.clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  if (base::equalFold(line.substr(0, colon), "x-goog-generation")) {
    reply->generation = std::string(base::trimSpace(line.substr(colon + 1)));
  }
  return len;
}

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

std::string formatStatus(std::string_view what, std::string_view object, long status) {
  std::string out;
  out.append(what).append(" ").append(object).append(": ").append(std::to_string(status));
  return out;
}

class Http {
 public:
  Http() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~Http() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  struct Request {
    bool post = false;
    std::string url;
    std::vector<std::string> headers;
    std::string_view body{};
    milliseconds limit{0};
    size_t cap = kReadCap;
  };

  // A transport failure is an error; any HTTP status is a reply.
  base::Result<Reply> perform(const Request& req) {
    // One handle reused, so the connection to the API stays open between saves.
    std::lock_guard lock(mu_);
    if (handle_ == nullptr) handle_ = curl_easy_init();
    if (handle_ == nullptr) return base::Error::make("gcs: could not start an HTTP client");
    CURL* h = handle_;
    curl_easy_reset(h);

    Reply reply;
    Sink sink{&reply.body, req.cap};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
    // Send the body at once instead of waiting for a 100 Continue.
    if (req.post) headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.limit.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    if (req.post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    }

    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
      std::string msg = req.post ? "Post \"" : "Get \"";
      msg.append(req.url).append("\": ");
      msg.append(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      return base::Error::make(std::move(msg));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  std::mutex mu_;
  CURL* handle_ = nullptr;
};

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
    auto reply = http_.perform({.url = objectURL() + "?alt=media",
                                .headers = {"Authorization: Bearer " + *token},
                                .limit = kTransferLimit});
    if (!reply) return reply.error();
    if (reply->status == 404) return Loaded{};
    if (reply->status != 200) {
      return base::Error::make(formatStatus("gcs read", object_, reply->status) + " " +
                               errorBody(reply->body));
    }
    return Loaded{std::move(reply->body), parseGeneration(reply->generation)};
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
    auto reply = http_.perform({.post = true,
                                .url = url,
                                .headers = {"Authorization: Bearer " + *token,
                                            "Content-Type: application/json"},
                                .body = bytes,
                                .limit = kTransferLimit,
                                .cap = kSaveReplyCap});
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
    auto reply = http_.perform({.url = objectURL() + "?fields=generation",
                                .headers = {"Authorization: Bearer " + *token},
                                .limit = kMetadataLimit});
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
    auto reply = metadataHttp_.perform(
        {.url = metadata_ + "/computeMetadata/v1/instance/service-accounts/default/token",
         .headers = {"Metadata-Flavor: Google"},
         .limit = limit});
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
  Http http_;
  Http metadataHttp_;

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
