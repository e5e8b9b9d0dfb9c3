#pragma once
// Text primitives with the byte-level rules the service relies on: UTF-8 walking
// where an invalid byte reads as U+FFFD, Unicode classes and case mapping from
// ICU (Unicode 15.0), trimming and splitting on Unicode white space, Go-style %q
// quoting, the value forms of settings, and the cleaners every user-supplied
// string passes before it is stored or shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace vask::base {

using Duration = std::chrono::nanoseconds;

// --- UTF-8 ---
struct Rune {
  char32_t cp;  // U+FFFD for an invalid byte
  int width;    // bytes consumed, at least 1 while i < s.size()
};
// Decodes the code point at byte offset i. An invalid or truncated sequence, an
// encoded surrogate or an overlong form reads as U+FFFD of width 1.
Rune decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t cp);
bool validUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD, one replacement per byte.
std::string toValidUTF8(std::string_view s);
size_t runeCount(std::string_view s);

// --- Unicode classes ---
bool isSpace(char32_t c);  // tab, LF, VT, FF, CR, space, U+0085, U+00A0, Zs, Zl, Zp
bool isControl(char32_t c);  // Cc
bool isFormat(char32_t c);   // Cf
bool isSurrogate(char32_t c);  // Cs
bool isPrivateUse(char32_t c);  // Co
bool isPrint(char32_t c);  // Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020
char32_t simpleLower(char32_t c);
char32_t simpleUpper(char32_t c);
char32_t simpleFold(char32_t c);  // simple case folding

// Lower-cases with the simple per-code-point mapping (invalid bytes become U+FFFD).
std::string toLower(std::string_view s);
// toLower of the text without its surrounding white space: how names are compared.
std::string lowerTrimmed(std::string_view s);
// Equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// The text with each rune simply case folded: equalFold(a, b) exactly when
// foldCase(a) == foldCase(b), so folded text can key a table.
std::string foldCase(std::string_view s);

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> fields(std::string_view s);

// Go's %q: double quotes, backslash escapes, printable Unicode kept, invalid bytes as \x.. .
std::string quote(std::string_view s);

// --- Value forms of settings ---
// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False.
std::optional<bool> parseFlag(std::string_view s);
// A decimal whole number with an optional sign that fits in 64 bits.
std::optional<int64_t> parseWholeNumber(std::string_view s);
// Go duration syntax: [sign] (number [fraction] unit)+ with ns, us, µs (U+00B5 or U+03BC), ms, s, m, h; "0" alone.
std::optional<Duration> parseDuration(std::string_view s);
// Go's Duration.String(): "72h0m0s", "1.5s", "0s".
std::string formatDuration(Duration d);

// --- Cleaners ---
// The one-line display form: white space folded to single spaces, controls,
// format characters and invisible marks dropped, cut to maxChars code points
// with a trailing ellipsis (0 = no limit).
std::string displayText(std::string_view s, int maxChars);
std::string displayName(std::string_view s);     // displayText with 40
std::string displaySubject(std::string_view s);  // displayText with 120
std::string firstName(std::string_view s);       // first word of displayName
// At most maxBytes bytes of s, cut back so no character is split.
std::string_view cutBytes(std::string_view s, size_t maxBytes);
// The first line that is not blank, trimmed. Longer than maxBytes, it is cut
// there (moved back so no character is split) and "..." appended.
std::string firstLine(std::string_view s, size_t maxBytes);
// Keeps lines: CR LF becomes LF; tab, LF and U+200D stay; U+FFFD, Cc, Cf, Cs and Co go.
std::string cleanMultiline(std::string_view s);
std::optional<std::vector<std::string>> cleanStrings(const std::optional<std::vector<std::string>>& in);
// Trimmed text, or 400 field_too_long "<label> exceeds <max> bytes." when longer than maxBytes.
Result<std::string> cleanText(std::string_view s, size_t maxBytes, std::string_view label);
// cleanText of displayText(s, 0).
Result<std::string> cleanLine(std::string_view s, size_t maxBytes, std::string_view label);

}  // namespace vask::base
