#pragma once
// Serving one body with HTTP's content rules, as Go's http.ServeContent does:
// single and multiple byte ranges, and, when a modification time is known,
// Last-Modified, If-Modified-Since and If-Range.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace vask::relay {

struct Content {
  std::string contentType;
  int64_t size = 0;
  std::optional<int64_t> modified;  // unix seconds; none for compiled-in files
  // Writes the bytes [offset, offset + length) to w; false when reading failed.
  std::function<bool(int64_t offset, int64_t length, base::http::ResponseWriter& w)> copy;
};

// Bytes already in memory.
Content memoryContent(std::string_view contentType, std::string_view bytes);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
enum class RangeError { None, Invalid, NoOverlap };
// A Range header against a body of size bytes; an empty header gives no ranges.
std::vector<ByteRange> parseRanges(std::string_view header, int64_t size, RangeError& err);

// More ranges than this are answered with the whole body.
inline constexpr size_t kMaxRanges = 32;

void serveContent(base::http::ResponseWriter& w, const base::http::Request& r, const Content& c);

}  // namespace vask::relay
