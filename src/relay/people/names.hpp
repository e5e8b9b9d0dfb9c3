#pragma once
// How a person's name is worked into texts about them.

#include <string>
#include <string_view>

namespace vask::relay {

// The first word of the name with "'" when it ends in s or S, else "'s"
// ("Tavo Ruiz" -> "Tavo's", "Jess" -> "Jess'"); a name with no word comes
// back unchanged.
std::string possessive(std::string_view name);

}  // namespace vask::relay
