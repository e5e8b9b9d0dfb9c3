// Replies, the error envelope, normalizers, record ids, bearer tokens and query parameters.

#include <re2/re2.h>

#include "base/thread_random.hpp"
#include "cryptox/cipher.hpp"
#include "relay/frame/frame.hpp"
#include "store/store.hpp"

namespace vask::relay {

void writeJSONText(ResponseWriter& w, int status, const std::string& json) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = json;
  body.push_back('\n');
  w.write(body);
}

std::optional<base::ApiError> callerError(const Error& err) {
  if (err.is(store::ErrConflict())) {
    return base::ApiError{409, "state_conflict", "Another relay instance wrote first; the relay reloaded. Retry the request.",
                          0};
  }
  if (const base::ApiError* a = base::asApiError(err)) return *a;
  return std::nullopt;
}

void writeError(ResponseWriter& w, const Error& err) {
  const base::ApiError e = callerError(err).value_or(base::ApiError{500, "internal_error", "An internal error occurred.", 0});
  if (e.retryAfter > 0) w.header().set("Retry-After", std::to_string(e.retryAfter));
  std::string body;
  base::JsonWriter j(body);
  j.beginObject();
  j.key("error");
  j.beginObject();
  j.key("code");
  j.string(e.code);
  j.key("message");
  j.string(e.message);
  j.endObject();
  j.endObject();
  writeJSONText(w, e.status, body);
}

base::JsonValue replyObject(std::initializer_list<std::pair<std::string_view, base::JsonValue>> members) {
  base::JsonValue v = base::JsonValue::object();
  for (const auto& [key, value] : members) v.set(std::string(key), value);
  return v;
}

void writeNoContent(ResponseWriter& w, const Error& err) {
  if (err) {
    writeError(w, err);
    return;
  }
  w.writeHeader(204);
}

namespace {

const RE2& handlePattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{1,30}[a-z0-9]$");
  return re;
}

const RE2& slugPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,30}[a-z0-9]$|^[a-z0-9]$");
  return re;
}

}  // namespace

Result<std::string> normalizeHandle(std::string_view text) {
  std::string h = base::lowerTrimmed(text);
  if (!RE2::FullMatch(h, handlePattern())) {
    return base::badRequest("invalid_handle",
                            "Handle must be 3-32 characters using lowercase letters, numbers, underscores, or hyphens.");
  }
  return h;
}

Result<std::string> normalizeSlug(std::string_view text) {
  std::string s = base::lowerTrimmed(text);
  if (!RE2::FullMatch(s, slugPattern())) {
    return base::badRequest("invalid_slug",
                            "Agent slug must be 1-32 characters using lowercase letters, numbers, underscores, or hyphens.");
  }
  return s;
}

Result<std::string> normalizePhone(std::string_view text) {
  const std::string_view t = base::trimSpace(text);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '+' && i == 0) {
      out.push_back(c);
    } else if (c >= '0' && c <= '9') {
      out.push_back(c);
    }
  }
  if (out.empty() || out[0] != '+') {
    if (out.size() != 10) {
      return base::badRequest("invalid_phone", "Use an E.164 phone number such as +13175551234.");
    }
    out = "+1" + out;
  }
  const size_t digits = out.size() - 1;
  if (digits < 8 || digits > 15) {
    return base::badRequest("invalid_phone", "Use an E.164 phone number containing 8-15 digits.");
  }
  return out;
}

Result<std::string> randomID(std::string_view prefix) {
  auto bytes = cryptox::randomBytes(16);
  if (!bytes) return bytes.error();
  return std::string(prefix) + cryptox::hexEncode(*bytes);
}

std::string requestID() {
  char bytes[16];
  if (!base::threadRandomBytes(reinterpret_cast<uint8_t*>(bytes), sizeof bytes)) return "";
  return "req_" + cryptox::hexEncode(std::string_view(bytes, sizeof bytes));
}

std::string parseBearer(const Request& r) {
  const std::string header = r.headers.get("Authorization");
  const std::string_view h = base::trimSpace(header);
  if (h.empty()) return "";
  const size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return "";
  if (!base::equalFold(h.substr(0, sp), "Bearer")) return "";
  return std::string(base::trimSpace(h.substr(sp + 1)));
}

int64_t clamp(int64_t value, int64_t low, int64_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

int64_t limitParam(const Request& r, int64_t fallback, int64_t high) {
  auto n = base::parseWholeNumber(r.queryValue("limit"));
  return clamp(n ? *n : fallback, 1, high);
}

std::vector<std::string> sortedKeys(const std::map<std::string, int64_t>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

}  // namespace vask::relay
