#pragma once
// The frame every handler shares: replies as JSON or as the error envelope,
// strict request bodies, normalizers, record ids, bearer tokens, the rate
// limiter and the client address its keys are built from.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/api_error.hpp"
#include "base/decode.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vask::relay {

using base::Error;
using base::Result;
using base::http::Request;
using base::http::ResponseWriter;

// --- replies ---

void writeJSONText(ResponseWriter& w, int status, const std::string& json);

// The value as JSON and one line feed, "application/json; charset=utf-8".
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, base::toJson(value));
}

// What a caller may see of an error: an API error as it is, the store's
// conflict as 409 state_conflict; nothing for any other error.
std::optional<base::ApiError> callerError(const Error& err);

// The error envelope; anything that is not an API error (or the store's
// conflict) is answered 500 internal_error without its text.
void writeError(ResponseWriter& w, const Error& err);

// 204 with no body, or the error envelope when err is set.
void writeNoContent(ResponseWriter& w, const Error& err);

// Reads the request body into dest under the cap. Bytes beyond the cap close
// the connection after the reply.
template <class T>
Error decodeJSON(ResponseWriter& w, const Request& r, int64_t cap, T& dest) {
  if (cap < 0) cap = 0;
  std::string_view body = r.body;
  bool over = r.bodyOverCap;
  if (body.size() > static_cast<size_t>(cap)) {
    body = body.substr(0, static_cast<size_t>(cap));
    over = true;
  }
  if (over) w.closeAfterReply();
  return base::decodeJsonBody(body, over, dest);
}

// The any-origin CORS headers of the OAuth discovery and registration routes.
void allowAnyOrigin(ResponseWriter& w);
// Images other sites may embed.
bool isBrandImage(std::string_view path);

// --- normalizers ---

Result<std::string> normalizeHandle(std::string_view text);
Result<std::string> normalizeSlug(std::string_view text);
Result<std::string> normalizePhone(std::string_view text);

// prefix + 32 lower-case hex digits from 16 random bytes.
Result<std::string> randomID(std::string_view prefix);

// The bearer token of the Authorization header, or "".
std::string parseBearer(const Request& r);

int64_t clamp(int64_t value, int64_t low, int64_t high);
std::vector<std::string> sortedKeys(const std::map<std::string, int64_t>& m);

using base::cleanLine;
using base::cleanMultiline;
using base::cleanStrings;
using base::cleanText;
using base::displayName;
using base::displaySubject;
using base::displayText;
using base::firstName;
using base::nowUTC;

// --- rate limiting ---

// Fixed windows from the first hit, keyed by "purpose:id". In memory only.
class rateLimiter {
 public:
  bool Allow(const std::string& key, int limit, base::Duration window);
  void Release(const std::string& key);
  size_t sizeForTesting() const;

 private:
  struct rateEntry {
    int Count = 0;
    base::Time Reset;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, rateEntry> entries_;
  int ops_ = 0;
};

// --- client address ---

std::vector<std::string> forwardedForEntries(const Request& r);
std::string parseIPMaybePort(std::string_view text);
std::string clientIP(const Request& r, int trustedProxyHops);
std::string rateLimitKey(std::string_view address);

}  // namespace vask::relay
