#include "setup/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <limits>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace vask::setup {

bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string_view trimBlanks(std::string_view s) {
  // Only the ends are looked at; an ASCII byte decides at once.
  size_t start = 0;
  while (start < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (c != ' ' && c != '\t') break;
      ++start;
      continue;
    }
    const base::Rune r = base::decodeRune(s, start);
    if (!isBlank(r.cp)) break;
    start += static_cast<size_t>(r.width);
  }
  size_t end = s.size();
  while (end > start) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (c != ' ' && c != '\t') break;
      --end;
      continue;
    }
    // Back to the lead byte of the last code point (at most 4 bytes long).
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const base::Rune r = base::decodeRune(s, lead);
    if (lead + static_cast<size_t>(r.width) != end || !isBlank(r.cp)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

namespace {

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return nullptr;
  it->setText(text);
  return it;
}

}  // namespace

size_t graphemeCount(std::string_view s) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  auto it = characterBreaks(text);
  if (!it) return base::runeCount(s);
  size_t n = 0;
  for (int32_t at = it->first(); (at = it->next()) != icu::BreakIterator::DONE;) ++n;
  return n;
}

std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  // An ASCII letter followed by ASCII is a character of its own; marks that
  // could join it are never ASCII.
  if (static_cast<unsigned char>(s[0]) < 0x80 && (s.size() == 1 || static_cast<unsigned char>(s[1]) < 0x80)) {
    std::string out(s);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  auto it = characterBreaks(text);
  int32_t end = 0;
  if (it) {
    it->first();
    end = it->next();
  }
  if (end <= 0) end = text.moveIndex32(0, 1);
  icu::UnicodeString first(text, 0, end);
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  icu::UnicodeString(text, end).toUTF8String(out);
  return out;
}

std::string decodeLossy(std::string_view s) {
  if (base::validUTF8(s)) return std::string(s);
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return base::toValidUTF8(s);
  // ICU substitutes one character per maximal ill-formed subsequence, as the
  // Unicode standard recommends (C3 28 is one U+FFFD and "(").
  std::vector<UChar> wide(s.size() + 1);
  int32_t wideLen = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLen, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return base::toValidUTF8(s);
  std::string out;
  icu::UnicodeString(false, wide.data(), wideLen).toUTF8String(out);
  return out;
}

}  // namespace vask::setup
