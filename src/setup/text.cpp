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
  size_t start = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::decodeRune(s, i);
    i += static_cast<size_t>(r.width);
    if (isBlank(r.cp)) continue;
    if (start == std::string_view::npos) start = i - static_cast<size_t>(r.width);
    end = i;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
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
