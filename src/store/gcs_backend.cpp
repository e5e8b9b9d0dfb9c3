// One Cloud Storage object shared by every server process of a deployment,
// over the JSON API. Writes are conditional on the object's generation, so of
// two processes that read the same version only the first commits.
//
// An upload whose answer is lost (a time-out, a cut connection) or is a
// server error may still have been stored. Its outcome is settled from the
// object's metadata before the save answers: the generation it was
// conditioned on means it was not stored; a newer one whose checksums are
// those of the bytes sent means it was; any other newer one means another
// writer got there. When even the metadata cannot be read the save fails,
// and nothing more is written until a later look settles it, so a write
// that landed unnoticed neither stays in force nor turns the next one into a
// conflict.

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cryptox/cipher.hpp"
#include "store/backend.hpp"
#include "store/store.hpp"

namespace vask::store {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTransferLimit{30'000};
constexpr milliseconds kMetadataLimit{10'000};
std::atomic<int64_t> gUploadLimitMs{kTransferLimit.count()};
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

// The members of an object resource that tell which bytes it holds.
struct ObjectMetadata {
  std::string generation;
  std::string md5Hash;  // base64 of the MD5 digest
  std::string crc32c;   // base64 of the big-endian CRC32C
  static constexpr auto jsonFields() {
    return std::tuple{base::field("generation", &ObjectMetadata::generation),
                      base::field("md5Hash", &ObjectMetadata::md5Hash),
                      base::field("crc32c", &ObjectMetadata::crc32c)};
  }
};

// CRC-32C (Castagnoli), as Cloud Storage checksums objects.
uint32_t crc32c(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The checksums of bytes in the form of the object resource.
struct Checksums {
  std::string md5, crc32c;
};

Checksums checksumsOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Checksums out;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) == 1) {
    out.md5 = cryptox::base64StdEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }
  const uint32_t c = crc32c(bytes);
  const char be[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
  out.crc32c = cryptox::base64StdEncode(std::string_view(be, 4));
  return out;
}

// Whether the object holds the bytes these checksums were taken of: every
// checksum the object names must agree, and it must name at least one.
bool holds(const ObjectMetadata& m, const Checksums& sent) {
  if (m.md5Hash.empty() && m.crc32c.empty()) return false;
  if (!m.md5Hash.empty() && (sent.md5.empty() || m.md5Hash != sent.md5)) return false;
  if (!m.crc32c.empty() && m.crc32c != sent.crc32c) return false;
  return true;
}

// Answers after which an upload may or may not have been stored.
bool outcomeUnknown(int status) { return status == 408 || status >= 500; }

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
    // Building on what is stored now: an earlier write's fate no longer
    // decides what the next one may overwrite.
    unsettled_.reset();
  }

  base::Error save(std::string_view bytes) override {
    auto earlier = settleEarlierWrite();
    if (!earlier) return earlier.error();
    // Settled as another writer's version: it is theirs to keep and ours to load.
    if (*earlier == Freshness::Changed) return ErrConflict();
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
                         milliseconds(gUploadLimitMs.load()), kSaveReplyCap, bytes);
    if (reply && reply->status == 412) return ErrConflict();
    if (reply && reply->status == 200) {
      int64_t saved = generationOf(reply->body);
      // Stored, but the reply does not say as what (cut short, say): the
      // metadata tells, or else the next write finds out through a conflict.
      if (saved == 0) {
        auto found = lookUp({generation, checksumsOf(bytes)});
        if (found && found->outcome == Outcome::Stored) saved = found->generation;
      }
      if (saved != 0) {
        std::lock_guard lock(mu_);
        generation_ = saved;
      }
      return {};
    }
    base::Error failed = reply ? base::Error::make(formatStatus("gcs write", object_, reply->status) + " " +
                                                   errorBody(reply->body))
                               : reply.error();
    if (reply && !outcomeUnknown(reply->status)) return failed;
    const Unsettled sent{generation, checksumsOf(bytes)};
    auto found = lookUp(sent);
    if (!found) {
      std::lock_guard lock(mu_);
      unsettled_ = sent;
      return failed.wrapSuffix("; whether it was stored is unknown (" + found.error().message() + ")");
    }
    switch (found->outcome) {
      case Outcome::NotStored:
        return failed;
      case Outcome::Stored: {
        std::lock_guard lock(mu_);
        generation_ = found->generation;
        return {};
      }
      case Outcome::Overtaken:
        break;
    }
    return ErrConflict();
  }

  base::Result<Freshness> changedSinceLoad() override {
    auto earlier = settleEarlierWrite();
    if (!earlier) return earlier.error();
    if (*earlier != Freshness::Unchanged) return *earlier;
    auto token = accessToken(kMetadataLimit);
    if (!token) return token.error();
    auto reply = perform("GET", objectURL() + "?fields=generation", {{"Authorization", "Bearer " + *token}},
                         kMetadataLimit, kReadCap);
    if (!reply) return reply.error();
    std::lock_guard lock(mu_);
    if (reply->status == 404) return generation_ != 0 ? Freshness::Changed : Freshness::Unchanged;
    if (reply->status != 200) return base::Error::make(formatStatus("gcs metadata", object_, reply->status));
    return generationOf(reply->body) != generation_ ? Freshness::Changed : Freshness::Unchanged;
  }

 private:
  // An upload whose outcome is open: what it was conditioned on and sent.
  struct Unsettled {
    int64_t conditionedOn = 0;
    Checksums sent;
  };
  enum class Outcome { NotStored, Stored, Overtaken };
  struct Found {
    Outcome outcome = Outcome::NotStored;
    int64_t generation = 0;
  };

  std::string objectURL() const {
    return storage_ + "/storage/v1/b/" + pathEscape(bucket_) + "/o/" + pathEscape(object_);
  }

  // What became of an upload, from the object's metadata.
  base::Result<Found> lookUp(const Unsettled& sent) {
    auto token = accessToken(kMetadataLimit);
    if (!token) return token.error();
    auto reply = perform("GET", objectURL() + "?fields=generation%2Cmd5Hash%2Ccrc32c",
                         {{"Authorization", "Bearer " + *token}}, kMetadataLimit, kSaveReplyCap);
    if (!reply) return reply.error();
    // Gone: never stored if it was to create the object, else removed since.
    if (reply->status == 404) return Found{sent.conditionedOn == 0 ? Outcome::NotStored : Outcome::Overtaken, 0};
    if (reply->status != 200) return base::Error::make(formatStatus("gcs metadata", object_, reply->status));
    ObjectMetadata m;
    if (base::decodeJsonTolerant(reply->body, m)) {
      return base::Error::make("gcs metadata " + object_ + ": reply does not decode");
    }
    const int64_t now = parseGeneration(m.generation);
    if (now == 0) return base::Error::make("gcs metadata " + object_ + ": no generation in the reply");
    if (now == sent.conditionedOn) return Found{Outcome::NotStored, now};
    return Found{holds(m, sent.sent) ? Outcome::Stored : Outcome::Overtaken, now};
  }

  // Settles an upload left unknown by an earlier save, if any. Stored: the
  // store answered it as failed, so the version callers were answered from
  // must be written over it; this backend then builds on its generation.
  // Changed: another writer's version followed; a failure: still unknown.
  base::Result<Freshness> settleEarlierWrite() {
    std::optional<Unsettled> open;
    {
      std::lock_guard lock(mu_);
      open = unsettled_;
    }
    if (!open) return Freshness::Unchanged;
    auto found = lookUp(*open);
    if (!found) {
      return found.error().wrap("gcs write " + object_ + ": whether an earlier write was stored is still unknown");
    }
    std::lock_guard lock(mu_);
    unsettled_.reset();
    switch (found->outcome) {
      case Outcome::NotStored:
        return Freshness::Unchanged;
      case Outcome::Stored:
        generation_ = found->generation;
        return Freshness::OwnRefusedWriteStored;
      case Outcome::Overtaken:
        break;
    }
    return Freshness::Changed;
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

  // Guards the generation, the unsettled write and the cached token; taken
  // after the store's lock.
  std::mutex mu_;
  int64_t generation_ = 0;
  std::optional<Unsettled> unsettled_;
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

void setGCSUploadLimitForTesting(milliseconds limit) { gUploadLimitMs.store(limit.count()); }

base::Result<std::unique_ptr<Backend>> newGCSBackend(std::string_view path) {
  auto parsed = parseGCSPath(path);
  if (!parsed) return parsed.error();
  std::unique_ptr<Backend> b = std::make_unique<GcsBackend>(std::move(parsed->bucket), std::move(parsed->object));
  return b;
}

}  // namespace vask::store
