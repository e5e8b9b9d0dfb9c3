// The JSON reader: any bytes parse or are refused without a fault, and what
// parses writes back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vask::base::parseFirstJson(text);
  auto parsed = vask::base::parseJson(text);
  if (!parsed) return 0;
  const std::string once = vask::base::encodeJson(*parsed);
  auto again = vask::base::parseJson(once);
  if (!again) vask::fuzz::fail("written JSON does not parse");
  if (vask::base::encodeJson(*again) != once) vask::fuzz::fail("JSON changes when written and read again");
  (void)vask::base::encodeJsonIndented(*parsed);
  return 0;
}
