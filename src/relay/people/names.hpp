#pragma once
// How a person's name is turned into the names of their things.

#include <string>
#include <string_view>

namespace vask::relay {

// The first word of the name in the possessive: "Tavo's", "Chris'". A name
// with no word comes back unchanged.
std::string possessive(std::string_view name);

}  // namespace vask::relay
