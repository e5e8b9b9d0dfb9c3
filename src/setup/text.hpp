#pragma once
// The text rules of the setup application, where they differ from the
// relay's: blanks are the tab and the Unicode space separators (not line
// breaks), a name is counted in user-perceived characters, the first
// character of a message is upper-cased with the full mapping, and bytes that
// are not UTF-8 become one U+FFFD per ill-formed subsequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace vask::setup {

// The tab or a Unicode space separator (Zs).
bool isBlank(char32_t c);
// s without blanks at either end.
std::string_view trimBlanks(std::string_view s);
// Extended grapheme clusters in s.
size_t graphemeCount(std::string_view s);
// s with its first grapheme cluster upper-cased (all of the full mapping).
std::string upperFirst(std::string_view s);
// s as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeLossy(std::string_view s);

}  // namespace vask::setup
