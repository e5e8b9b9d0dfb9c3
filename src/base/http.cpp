/*
 * Holds the header, query, escaping, date and status helpers behind requests and replies, and a
 * reply kept in memory. Decoding goes through one percent decoder and encoding through one
 * encoder, each told which context's rules apply. Query lookups on a request walk the raw query
 * again on every call, using the same pair walker as the full parser, so both agree on which pairs
 * are valid. Header lookups scan the fields in order and ignore ASCII case.
 */
#include "base/http.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/ascii.hpp"

namespace vask::base::http {

namespace {

bool equalNames(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

// Decodes into a local string and moves it to out only at the end, so out keeps its old value on
// failure, and in may even be a view of out.
bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 is not below the size 3,
      // so the text is refused.
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The two digits are skipped below and the loop steps
      // over the sign itself.
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  out = std::move(decoded);
  return true;
}

// Go's url.ParseQuery: each well-formed pair, decoded, until visit answers
// false. Answers whether every pair was well-formed (a pair holding a
// semicolon, once a separator, or a bad escape is skipped and makes it false).
template <class Visit>
bool walkQuery(std::string_view query, Visit visit) {
  bool clean = true;
  while (!query.empty()) {
    std::string_view pair = query;
    const size_t amp = query.find('&');
    // The pair is cut off the front before any check, so every continue below moves on to the next
    // pair and the loop ends.
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are not counted as malformed.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      clean = false;
      continue;
    }
    std::string_view rawKey = pair;
    std::string_view rawValue;
    // Only the first "=" splits: "a=b=c" is key a with value "b=c". Without one, the whole pair is
    // the key and the value stays empty.
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    std::string key, value;
    if (!unescape(rawKey, key, true) || !unescape(rawValue, value, true)) {
      clean = false;
      continue;
    }
    // Stopping early leaves the remaining pairs unchecked, so the answer then covers only those
    // already seen.
    if (!visit(std::move(key), std::move(value))) break;
  }
  return clean;
}

// The first valid pair named name.
bool findQuery(std::string_view query, std::string_view name, std::string* value) {
  bool found = false;
  // Names are compared after decoding, so "%61=1" matches a, and case counts. When nothing
  // matches, the caller's value is left untouched, which is how queryValue comes to answer an
  // empty string.
  walkQuery(query, [&](std::string key, std::string v) {
    if (key != name) return true;
    if (value != nullptr) *value = std::move(v);
    found = true;
    return false;
  });
  return found;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalNames(k, name)) return v;
  }
  return {};
}

std::string_view Headers::view(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalNames(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalNames(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalNames(field.first, name)) return true;
  }
  return false;
}

// With A: 1, B: 2, a: 3, setting a to 9 leaves A: 9, B: 2. The first field also keeps the spelling
// of its name.
void Headers::set(std::string_view name, std::string value) {
  // The first field keeps its place so that replacing a value does not reorder the reply.
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!equalNames(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      // erase answers the element that follows, so advancing here as well would skip a field.
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::move(value));
}

// Never replaces, so one name can hold several fields, as Set-Cookie needs.
void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalNames(f.first, name); });
}

std::string Request::pathValue(std::string_view name) const {
  // The map's default comparator does not accept a string_view, so the lookup needs a string.
  const auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::queryValue(std::string_view name) const {
  std::string value;
  findQuery(rawQuery, name, &value);
  return value;
}

// Tells a parameter sent without a value, as in "?x", from an absent one; queryValue answers an
// empty string for both.
bool Request::hasQuery(std::string_view name) const { return findQuery(rawQuery, name, nullptr); }

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unlisted status gives an empty text, so a caller that needs words has to supply its own.
    default: return "";
  }
}

void plainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set for the reply that failed would not match the error text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Header changes no longer count after this call, so the edits above have to come first.
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

bool unescapePath(std::string_view in, std::string& out) { return unescape(in, out, false); }

bool unescapeQuery(std::string_view in, std::string& out) { return unescape(in, out, true); }

Values parseQuery(std::string_view query, bool* ok) {
  Values out;
  // The visitor always answers true, so the walk reaches the end and clean speaks for the whole
  // query.
  const bool clean = walkQuery(query, [&](std::string key, std::string value) {
    out[std::move(key)].push_back(std::move(value));
    return true;
  });
  if (ok != nullptr) *ok = clean;
  return out;
}

namespace {

// Plain range tests do not depend on the locale, as isalnum would.
bool unreservedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class Escape { Query, PathSegment, Unreserved };

// "a b&c" becomes "a+b%26c" for Query, "a%20b&c" for PathSegment and "a%20b%26c" for Unreserved.
std::string percentEscape(std::string_view in, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    // char may be signed, and a negative value would index outside kHex below. As unsigned, byte
    // C3 splits into the digits C and 3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreservedByte(c)) {
      out += ch;
    } else if (mode == Escape::Query && c == ' ') {
      out += '+';
    } else if (mode == Escape::PathSegment && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string escapeQuery(std::string_view in) { return percentEscape(in, Escape::Query); }

std::string escapePathSegment(std::string_view in) { return percentEscape(in, Escape::PathSegment); }

std::string escapeUnreserved(std::string_view in) { return percentEscape(in, Escape::Unreserved); }
std::string encodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = escapeQuery(key);
    for (const auto& v : list) {
      // A written pair holds at least "=", so non-empty output reliably means that a pair came
      // before, even one with an empty key and value. A key with an empty list writes nothing.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += escapeQuery(v);
    }
  }
  return out;
}

std::string firstValue(const Values& values, std::string_view key) {
  const auto it = values.find(std::string(key));
  // The emptiness test keeps front() from being called on an empty list.
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string httpDate(int64_t unixSeconds) {
  // The tables follow struct tm, where Sunday and January are 0. Years there count from 1900, so
  // 2026 is held as 126.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string s(text);
  for (const char* form : kForms) {
    // Cleared for each form, since a failed attempt may have filled some fields already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The form must use up the whole text; anything left over moves on to the next form.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the server's time zone.
    return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

void Recorder::writeHeader(int status) {
  // The first status wins, and 0 means that none was decided yet.
  if (status_ == 0) status_ = status;
}

void Recorder::write(std::string_view data) {
  // A write without a status settles it as 200, so a later writeHeader(404) changes nothing.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

}  // namespace vask::base::http
