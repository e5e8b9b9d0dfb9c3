#include "relay/site/content.hpp"

#include <charconv>

#include "base/thread_random.hpp"

namespace vask::relay {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Not modified since the client's copy: 304 for GET and HEAD.
bool notModified(const Request& r, const Content& c) {
  if (!getOrHead(r) || !c.modified || r.headers.has("If-None-Match")) return false;
  const auto since = base::http::parseHTTPDate(r.headers.view("If-Modified-Since"));
  return since && *c.modified <= *since;
}

// An If-Range that does not name the body's time turns a range request into a whole one.
bool rangeStillValid(const Request& r, const Content& c) {
  const std::string_view ir = r.headers.view("If-Range");
  if (ir.empty() || !getOrHead(r)) return true;
  if (ir.front() == '"' || ir.starts_with("W/")) return false;  // no entity tags here
  const auto at = base::http::parseHTTPDate(ir);
  return at && c.modified && *at == *c.modified;
}

std::string contentRange(const ByteRange& b, int64_t size) {
  return "bytes " + std::to_string(b.start) + "-" + std::to_string(b.start + b.length - 1) + "/" +
         std::to_string(size);
}

std::string boundary() {
  uint8_t raw[30];
  if (!base::threadRandomBytes(raw, sizeof raw)) return "vaskelbyteranges0000000000000000";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

Content memoryContent(std::string_view contentType, std::string_view bytes) {
  Content c;
  c.contentType = std::string(contentType);
  c.size = static_cast<int64_t>(bytes.size());
  c.copy = [bytes](int64_t offset, int64_t length, ResponseWriter& w) {
    w.write(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    return true;
  };
  return c;
}

std::vector<ByteRange> parseRanges(std::string_view header, int64_t size, RangeError& err) {
  err = RangeError::None;
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) {
    err = RangeError::Invalid;
    return {};
  }
  bool noOverlap = false;
  std::string_view rest = header.substr(6);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = trimBlanks(rest.substr(0, comma));
    if (!part.empty()) {
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) {
        err = RangeError::Invalid;
        return {};
      }
      const std::string_view first = trimBlanks(part.substr(0, dash));
      const std::string_view last = trimBlanks(part.substr(dash + 1));
      ByteRange b;
      bool keep = true;
      if (first.empty()) {
        // "-N": the last N bytes.
        const auto n = last.empty() || last.front() == '-' ? std::nullopt : parseCount(last);
        if (!n || *n < 0) {
          err = RangeError::Invalid;
          return {};
        }
        b.start = size - std::min(*n, size);
        b.length = size - b.start;
      } else {
        const auto start = parseCount(first);
        if (!start || *start < 0) {
          err = RangeError::Invalid;
          return {};
        }
        if (*start >= size) {
          noOverlap = true;
          keep = false;
        } else {
          b.start = *start;
          if (last.empty()) {
            b.length = size - b.start;
          } else {
            auto end = parseCount(last);
            if (!end || b.start > *end) {
              err = RangeError::Invalid;
              return {};
            }
            b.length = std::min(*end, size - 1) - b.start + 1;
          }
        }
      }
      if (keep) out.push_back(b);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && out.empty()) err = RangeError::NoOverlap;
  return out;
}

void serveContent(ResponseWriter& w, const Request& r, const Content& c) {
  auto& h = w.header();
  if (c.modified && *c.modified > 0) h.set("Last-Modified", base::http::httpDate(*c.modified));
  if (notModified(r, c)) {
    h.remove("Content-Type");
    h.remove("Content-Length");
    w.writeHeader(304);
    return;
  }
  if (!h.has("Content-Type")) h.set("Content-Type", c.contentType);

  RangeError err = RangeError::None;
  std::vector<ByteRange> ranges;
  if (rangeStillValid(r, c)) ranges = parseRanges(r.headers.view("Range"), c.size, err);
  if (err == RangeError::NoOverlap && c.size == 0) err = RangeError::None;
  if (err != RangeError::None) {
    h.set("Content-Range", "bytes */" + std::to_string(c.size));
    base::http::plainError(w, err == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range",
                           416);
    return;
  }
  int64_t sum = 0;
  for (const auto& b : ranges) sum += b.length;
  // Ranges that ask for more than the body, or so many that their part
  // headers would outweigh them, are a whole-body request: a short Range
  // header never buys a reply many times the body's size.
  if (sum > c.size || ranges.size() > kMaxRanges) ranges.clear();

  h.set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  if (ranges.empty()) {
    h.set("Content-Length", std::to_string(c.size));
    w.writeHeader(200);
    if (!head && c.size > 0) (void)c.copy(0, c.size, w);
    return;
  }
  if (ranges.size() == 1) {
    h.set("Content-Range", contentRange(ranges[0], c.size));
    h.set("Content-Length", std::to_string(ranges[0].length));
    w.writeHeader(206);
    if (!head) (void)c.copy(ranges[0].start, ranges[0].length, w);
    return;
  }
  const std::string mark = boundary();
  std::vector<std::string> heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string part = i == 0 ? "--" : "\r\n--";
    part += mark + "\r\nContent-Range: " + contentRange(ranges[i], c.size) + "\r\nContent-Type: " + c.contentType +
            "\r\n\r\n";
    total += static_cast<int64_t>(part.size()) + ranges[i].length;
    heads.push_back(std::move(part));
  }
  const std::string tail = "\r\n--" + mark + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  h.set("Content-Type", "multipart/byteranges; boundary=" + mark);
  h.set("Content-Length", std::to_string(total));
  w.writeHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.write(heads[i]);
    if (!c.copy(ranges[i].start, ranges[i].length, w)) return;
  }
  w.write(tail);
}

}  // namespace vask::relay
