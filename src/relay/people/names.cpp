/*
 * Makes the possessive of a name's first word, adding just an apostrophe after a final s or S.
 */
#include "relay/people/names.hpp"

#include "base/text.hpp"

namespace vask::relay {

std::string possessive(std::string_view name) {
  const auto words = base::fields(name);
  if (words.empty()) return std::string(name);
  std::string word(words.front());
  if (word.back() == 's' || word.back() == 'S') return word + "'";
  return word + "'s";
}

}  // namespace vask::relay
