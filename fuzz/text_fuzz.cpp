// Text cleaning and Go's %q quoting: the cleaners that show text give valid
// UTF-8 whatever comes in (cleanText only trims and limits), limits in bytes
// and characters hold, and %q gives one quoted, valid UTF-8 string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_input.hpp"

using namespace vask::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string q = quote(s);
  if (!validUTF8(q) || q.size() < 2 || q.front() != '"' || q.back() != '"') vask::fuzz::fail("quote");
  if (!validUTF8(toValidUTF8(s))) vask::fuzz::fail("toValidUTF8");
  const std::string shown = displayText(s, 20);
  if (!validUTF8(shown) || runeCount(shown) > 20) vask::fuzz::fail("displayText");
  if (!validUTF8(displayName(s)) || !validUTF8(firstName(s))) vask::fuzz::fail("displayName");
  if (!validUTF8(cleanMultiline(s))) vask::fuzz::fail("cleanMultiline");
  for (const size_t limit : {size_t{1}, size_t{16}, size_t{4096}}) {
    if (auto t = cleanText(s, limit, "text"); t && t->size() > limit) vask::fuzz::fail("cleanText");
    if (auto l = cleanLine(s, limit, "line"); l && (l->size() > limit || !validUTF8(*l))) vask::fuzz::fail("cleanLine");
  }
  (void)trimSpace(s);
  (void)fields(s);
  (void)toLower(s);
  (void)equalFold(s, toLower(s));
  (void)parseDuration(s);
  (void)parseWholeNumber(s);
  (void)parseFlag(s);
  return 0;
}
