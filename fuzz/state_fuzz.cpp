// The state document's reader: any text is read or refused without a fault,
// and a document that is read writes back to text that reads to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "model/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = vask::model::DecodeState(text);
  if (!state) return 0;
  const std::string once = vask::model::EncodeState(*state);
  auto again = vask::model::DecodeState(once);
  if (!again) vask::fuzz::fail("a written document is refused");
  if (vask::model::EncodeState(*again) != once) vask::fuzz::fail("document changes on a round trip");
  if (vask::model::EncodeStateCompact(*again) != vask::model::EncodeStateCompact(*state)) {
    vask::fuzz::fail("compact form differs from the indented one");
  }
  return 0;
}
