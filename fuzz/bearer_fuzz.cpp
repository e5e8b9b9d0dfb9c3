// The bearer token of an Authorization header: any header value gives a
// token or "", never a fault, and the token is part of the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "fuzz_input.hpp"
#include "relay/frame/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  vask::base::http::Request r;
  r.headers.add("Authorization", value);
  const std::string token = vask::relay::parseBearer(r);
  if (!token.empty() && value.find(token) == std::string::npos) vask::fuzz::fail("token not taken from the value");
  return 0;
}
