// RFC 3339 times: any text parses or is refused, and a parsed time written
// out parses back to the same instant. An offset can carry a time past the
// year 9999 in UTC, whose five-digit year RFC 3339 has no form for, as with
// Go's time package: those are only written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = vask::base::Time::parseRFC3339(text);
  if (!t) return 0;
  const std::string written = t->rfc3339();
  if (written.size() < 5 || written[4] != '-') return 0;
  const auto again = vask::base::Time::parseRFC3339(written);
  if (!again) vask::fuzz::fail("a written time does not parse");
  if (*again != *t) vask::fuzz::fail("time changes on a round trip");
  return 0;
}
