#pragma once
// Splitting one fuzz input into several strings: parts separated by a zero
// byte, so seeds stay readable text.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vask::fuzz {

inline std::vector<std::string_view> parts(const uint8_t* data, size_t size, size_t want) {
  std::vector<std::string_view> out;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (out.size() + 1 < want) {
    const size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) break;
    out.push_back(rest.substr(0, zero));
    rest.remove_prefix(zero + 1);
  }
  out.push_back(rest);
  while (out.size() < want) out.emplace_back();
  return out;
}

// Stops the run with a message libFuzzer shows with the input.
[[noreturn]] void fail(const char* what);

}  // namespace vask::fuzz

#include <cstdio>
#include <cstdlib>

inline void vask::fuzz::fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}
