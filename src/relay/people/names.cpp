#include "relay/people/names.hpp"

#include "base/text.hpp"

namespace vask::relay {

std::string possessive(std::string_view name) {
  const auto words = base::fields(name);
  if (words.empty()) return std::string(name);
  std::string out(words.front());
  out += (out.back() == 's' || out.back() == 'S') ? "'" : "'s";
  return out;
}

}  // namespace vask::relay
