// The two strict body readers over a record with every kind of field: any
// body is read or refused with an error, never a fault, and a body that is
// read leaves a record that reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "fuzz_input.hpp"

namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{vask::base::field("name", &Inner::name), vask::base::field("count", &Inner::count)};
  }
};

struct Body {
  std::string text;
  std::optional<bool> flag;
  int64_t number = 0;
  std::vector<std::string> list;
  std::map<std::string, int64_t> table;
  std::optional<Inner> inner;
  static constexpr auto jsonFields() {
    return std::tuple{vask::base::field("text", &Body::text), vask::base::field("flag", &Body::flag),
                      vask::base::field("number", &Body::number), vask::base::field("list", &Body::list),
                      vask::base::field("table", &Body::table), vask::base::field("inner", &Body::inner)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool overCap = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Body api;
  (void)vask::base::decodeJsonBody(body, overCap, api);
  Body strict;
  if (vask::base::decodeStrict(body, strict, "https://example.test/docs")) return 0;
  Body again;
  const std::string written = vask::base::toJson(strict);
  if (vask::base::decodeStrict(written, again, "")) vask::fuzz::fail("a written record is refused");
  if (vask::base::toJson(again) != written) vask::fuzz::fail("record changes on a round trip");
  return 0;
}
