#include "base/text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstring>

#include "base/api_error.hpp"

namespace vask::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// Acceptable range of the second byte for each lead byte; later bytes are
// always 0x80..0xBF. Narrower ranges after E0, ED, F0 and F4 are what refuse
// overlong forms, encoded surrogates and code points above U+10FFFF.
struct LeadInfo {
  uint8_t size;  // 0 for a byte that cannot start a sequence
  uint8_t lo;
  uint8_t hi;
};

constexpr LeadInfo leadInfo(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

inline bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the last code point of s, with the same answer a forward walk gives
// for any valid sequence there; used to trim from the right without rescanning.
Rune decodeLastRune(std::string_view s) {
  const size_t end = s.size();
  auto last = static_cast<uint8_t>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isContinuation(static_cast<uint8_t>(s[start]))) --start;
  Rune r = decodeRune(s, start);
  if (start + static_cast<size_t>(r.width) != end) return {kReplacement, 1};
  return r;
}

constexpr bool isAsciiSpace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ';
}

inline int8_t category(char32_t c) { return static_cast<int8_t>(u_charType(static_cast<UChar32>(c))); }

bool isBlankLetter(char32_t c) {
  return c == 0x115F || c == 0x1160 || c == 0x2800 || c == 0x3164 || c == 0xFFA0;
}

bool isInvisibleMark(char32_t c) {
  return c == 0x034F || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Characters that neither cleaner keeps: the replacement character (which is
// also what every invalid byte reads as) and the control, format, surrogate and
// private-use categories.
bool isDroppedClass(char32_t c) {
  if (c == kReplacement) return true;
  switch (category(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
      return true;
    default:
      return false;
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// 1<<63: the largest magnitude a signed 64-bit value takes before its sign.
constexpr uint64_t kMinInt64Magnitude = uint64_t{1} << 63;

struct UnitEntry {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<UnitEntry, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00B5s", 1'000},  // micro sign
    {"\u03BCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v / 10^prec, trailing zeros and a bare point omitted,
// right to left ending at w; returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// --- UTF-8 ---

Rune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const LeadInfo info = leadInfo(b0);
  const size_t n = s.size() - i;
  // A truncated sequence reads as one bad byte, like any other invalid start.
  if (info.size == 0 || n < info.size) return {kReplacement, 1};
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  if (b1 < info.lo || b1 > info.hi) return {kReplacement, 1};
  if (info.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<uint8_t>(s[i + 2]);
  if (!isContinuation(b2)) return {kReplacement, 1};
  if (info.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const auto b3 = static_cast<uint8_t>(s[i + 3]);
  if (!isContinuation(b3)) return {kReplacement, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.cp == kReplacement && r.width == 1) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.cp == kReplacement && r.width == 1) {
      appendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<uint8_t>(s[i]) < 0x80 ? 1 : static_cast<size_t>(decodeRune(s, i).width);
  }
  return n;
}

// --- Unicode classes ---

bool isSpace(char32_t c) {
  if (c <= 0xFF) return isAsciiSpace(static_cast<uint8_t>(c)) || c == 0x85 || c == 0xA0;
  if (c > kMaxRune) return false;
  switch (category(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool isControl(char32_t c) { return c <= kMaxRune && category(c) == U_CONTROL_CHAR; }
bool isFormat(char32_t c) { return c <= kMaxRune && category(c) == U_FORMAT_CHAR; }
bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isPrivateUse(char32_t c) { return c <= kMaxRune && category(c) == U_PRIVATE_USE_CHAR; }

bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > kMaxRune) return false;
  switch (category(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

char32_t simpleUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  if (c > kMaxRune) return c;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c > kMaxRune) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c > kMaxRune) return c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string lowerTrimmed(std::string_view s) { return toLower(trimSpace(s)); }

namespace {

// The text with fn applied to each rune.
template <class Fn>
std::string mapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(fn(b)));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    appendRune(out, fn(r.cp));
    i += static_cast<size_t>(r.width);
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, simpleLower); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<uint8_t>(a[i]);
    const auto cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    // An ASCII letter may still match a non-ASCII one (K and the Kelvin sign).
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (ra.cp != rb.cp && simpleFold(ra.cp) != simpleFold(rb.cp)) return false;
    i += static_cast<size_t>(ra.width);
    j += static_cast<size_t>(rb.width);
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view s) { return mapRunes(s, simpleFold); }

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<uint8_t>(s[start]);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      ++start;
      continue;
    }
    const Rune r = decodeRune(s, start);
    if (!isSpace(r.cp)) break;
    start += static_cast<size_t>(r.width);
  }
  size_t stop = s.size();
  while (stop > start) {
    const auto b = static_cast<uint8_t>(s[stop - 1]);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      --stop;
      continue;
    }
    const Rune r = decodeLastRune(s.substr(start, stop - start));
    if (!isSpace(r.cp)) break;
    stop -= static_cast<size_t>(r.width);
  }
  return s.substr(start, stop - start);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t fieldStart = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t width = 1;
    bool space = false;
    if (b < 0x80) {
      space = isAsciiSpace(b);
    } else {
      const Rune r = decodeRune(s, i);
      width = static_cast<size_t>(r.width);
      space = isSpace(r.cp);
    }
    if (space) {
      if (inField) out.push_back(s.substr(fieldStart, i - fieldStart));
      inField = false;
    } else if (!inField) {
      fieldStart = i;
      inField = true;
    }
    i += width;
  }
  if (inField) out.push_back(s.substr(fieldStart));
  return out;
}

namespace {

// The characters PowerShell reads as a single quote.
bool psQuoteChar(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

std::string doublePSQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    const auto w = static_cast<size_t>(r.width);
    if (psQuoteChar(r.cp)) out.append(s.substr(i, w));
    out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string shellQuote(std::string_view s) {
  const std::string line = oneLine(s);
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string powerShellQuote(std::string_view s) { return doublePSQuotes(oneLine(s)); }

std::string psSingleQuote(std::string_view s) {
  // Built by appending: g++ 12 misreads `"'" + std::string&&` in optimized builds.
  std::string out = "'";
  out += doublePSQuotes(s);
  out += '\'';
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    const size_t width = static_cast<size_t>(r.width);
    if (r.cp == kReplacement && width == 1) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += width;
      continue;
    }
    const char32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(i, width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// --- Value forms of settings ---

std::optional<bool> parseFlag(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> parseWholeNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? kMinInt64Magnitude : kMinInt64Magnitude - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Unsigned negation keeps the most negative value representable.
  return neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
}

std::optional<Duration> parseDuration(std::string_view s) {
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMinInt64Magnitude / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMinInt64Magnitude) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 63 bits hold are read and ignored: they
    // cannot change the nanosecond result.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kMinInt64Magnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMinInt64Magnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return std::nullopt;

    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    const std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const UnitEntry& u : kUnits) {
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) return std::nullopt;

    if (v > kMinInt64Magnitude / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMinInt64Magnitude) return std::nullopt;
    }
    total += v;
    if (total > kMinInt64Magnitude) return std::nullopt;
  }
  if (neg) return Duration{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kMinInt64Magnitude - 1) return std::nullopt;
  return Duration{static_cast<int64_t>(total)};
}

std::string formatDuration(Duration d) {
  // Longest form: "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = uint64_t{0} - u;

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// --- Cleaners ---

std::string displayText(std::string_view s, int maxChars) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      if (isAsciiSpace(b)) {
        pending = !out.empty();
      } else if (b >= 0x20 && b != 0x7F) {
        if (pending) {
          out.push_back(' ');
          ++chars;
          pending = false;
        }
        out.push_back(static_cast<char>(b));
        ++chars;
      }
      continue;
    }
    const Rune r = decodeRune(s, i);
    const auto width = static_cast<size_t>(r.width);
    if (isSpace(r.cp) || isBlankLetter(r.cp)) {
      pending = !out.empty();
    } else if (!isDroppedClass(r.cp) && !isInvisibleMark(r.cp)) {
      if (pending) {
        out.push_back(' ');
        ++chars;
        pending = false;
      }
      out.append(s.substr(i, width));
      ++chars;
    }
    i += width;
  }
  if (maxChars > 0 && chars > static_cast<size_t>(maxChars)) {
    // The output is valid UTF-8 (every bad byte was dropped), so counting
    // lead bytes finds the cut.
    size_t keep = static_cast<size_t>(maxChars) - 1;
    size_t cut = 0;
    for (; cut < out.size(); ++cut) {
      if (!isContinuation(static_cast<uint8_t>(out[cut]))) {
        if (keep == 0) break;
        --keep;
      }
    }
    std::string head(trimSpace(std::string_view(out).substr(0, cut)));
    head += "\u2026";
    return head;
  }
  return out;
}

std::string displayName(std::string_view s) { return displayText(s, 40); }
std::string displaySubject(std::string_view s) { return displayText(s, 120); }

std::string firstName(std::string_view s) {
  // The display form holds no white space but single U+0020 separators.
  const std::string name = displayName(s);
  return name.substr(0, name.find(' '));
}

std::string cleanMultiline(std::string_view s) {
  if (s.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // Dropping every CR also turns CR LF into LF.
      if (b == '\t' || b == '\n' || (b >= 0x20 && b != 0x7F)) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    const auto width = static_cast<size_t>(r.width);
    if (r.cp == 0x200D || !isDroppedClass(r.cp)) out.append(s.substr(i, width));
    i += width;
  }
  return out;
}

std::optional<std::vector<std::string>> cleanStrings(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(in->size());
  for (const std::string& s : *in) out.push_back(cleanMultiline(s));
  return out;
}

Result<std::string> cleanText(std::string_view s, size_t maxBytes, std::string_view label) {
  const std::string_view trimmed = trimSpace(s);
  if (trimmed.size() > maxBytes) {
    return badRequest("field_too_long", std::string(label) + " exceeds " + std::to_string(maxBytes) + " bytes.");
  }
  return std::string(trimmed);
}

Result<std::string> cleanLine(std::string_view s, size_t maxBytes, std::string_view label) {
  return cleanText(displayText(s, 0), maxBytes, label);
}

std::string_view cutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  while (cut > 0 && isContinuation(static_cast<uint8_t>(s[cut]))) --cut;
  return s.substr(0, cut);
}

std::string firstLine(std::string_view s, size_t maxBytes) {
  while (true) {
    const size_t nl = s.find('\n');
    std::string_view line = trimSpace(s.substr(0, nl));
    if (!line.empty()) {
      if (line.size() <= maxBytes) return std::string(line);
      return std::string(cutBytes(line, maxBytes)) + "...";
    }
    if (nl == std::string_view::npos) return {};
    s.remove_prefix(nl + 1);
  }
}

}  // namespace vask::base
