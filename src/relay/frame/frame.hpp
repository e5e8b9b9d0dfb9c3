#pragma once
// The frame every handler shares: replies as JSON or as the error envelope,
// strict request bodies, normalizers, record ids and bearer tokens.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// The value with status, or the error envelope: the reply of every handler
// that reads decode, operation, reply.
template <class T>
void writeResult(ResponseWriter& w, int status, const Result<T>& result) {
  if (!result) {
    writeError(w, result.error());
    return;
  }
  writeJSON(w, status, *result);
}

// An object of these members in this order: the body of most replies.
base::JsonValue replyObject(std::initializer_list<std::pair<std::string_view, base::JsonValue>> members);

// The reply of a handler whose write has run: the error envelope when err is
// set, or else what build answers, with status. build runs only on success.
template <class F>
void writeResult(ResponseWriter& w, int status, const Error& err, F&& build) {
  if (err) {
    writeError(w, err);
    return;
  }
  writeJSON(w, status, build());
}

// 204 with no body, or the error envelope when err is set.
void writeNoContent(ResponseWriter& w, const Error& err);

// Reads the request body into dest under its route's cap (the route table
// holds every cap). Bytes beyond the cap close the connection after the reply.
template <class T>
Error decodeJSON(ResponseWriter& w, const Request& r, T& dest) {
  const int64_t cap = r.bodyCap < 0 ? 0 : r.bodyCap;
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
// The path as the request log shows it: no token or key in it.
std::string logPath(std::string_view path);

// --- normalizers ---

Result<std::string> normalizeHandle(std::string_view text);
Result<std::string> normalizeSlug(std::string_view text);
Result<std::string> normalizePhone(std::string_view text);

// prefix + 32 lower-case hex digits from 16 random bytes.
Result<std::string> randomID(std::string_view prefix);
// "req_" and 32 hex digits from the thread's buffered system randomness; ""
// when the system has none to give.
std::string requestID();

// The bearer token of the Authorization header, or "".
std::string parseBearer(const Request& r);

int64_t clamp(int64_t value, int64_t low, int64_t high);
// The "limit" query parameter within [1, high]; fallback when absent or not a number.
int64_t limitParam(const Request& r, int64_t fallback, int64_t high);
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

// The tokens of the demo people the seed made, as the seed command prints them.
struct DemoCredentials {
  std::string tavoSessionToken, tavoAgentToken, marloSessionToken, marloAgentToken;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("tavo_session_token", &DemoCredentials::tavoSessionToken),
                      base::field("tavo_agent_token", &DemoCredentials::tavoAgentToken),
                      base::field("marlo_session_token", &DemoCredentials::marloSessionToken),
                      base::field("marlo_agent_token", &DemoCredentials::marloAgentToken)};
  }
};

}  // namespace vask::relay
