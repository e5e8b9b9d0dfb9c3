// Keys and the encodings they come in: any text is accepted or refused
// without a fault; an accepted key is 32 bytes, and decoded bytes encode back
// to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cryptox/cipher.hpp"
#include "fuzz_input.hpp"

using namespace vask::cryptox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto key = ParseKey(s); key && key->size() != 32) vask::fuzz::fail("a key that is not 32 bytes");
  if (auto b = base64UrlDecode(s)) {
    auto again = base64UrlDecode(base64UrlEncode(*b));
    if (!again || *again != *b) vask::fuzz::fail("base64url round trip");
  }
  if (auto b = base64StdDecode(s)) {
    auto again = base64StdDecode(base64StdEncode(*b));
    if (!again || *again != *b) vask::fuzz::fail("base64 round trip");
  }
  if (auto b = hexDecode(s)) {
    auto again = hexDecode(hexEncode(*b));
    if (!again || *again != *b) vask::fuzz::fail("hex round trip");
  }
  (void)ConstantTimeHexEqual(s, s);
  return 0;
}
