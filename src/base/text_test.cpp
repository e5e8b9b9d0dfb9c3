/*
 * Checks the text primitives against tables of inputs and expected results, from UTF-8 decoding
 * and Unicode classes up to the cleaners built on them. A table whose function maps one string to
 * one string goes through a shared checker; the others loop over a local case struct holding the
 * arguments and the wanted value. Expected strings are spelled as raw bytes or code points, so
 * they do not depend on the helpers under test. Failure messages, however, show text through
 * quote, so a defect there also distorts the messages of other tests. The tests share no state and
 * can run in any order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/api_error.hpp"

namespace vask::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Shows bytes unambiguously in failure messages.
std::string shown(std::string_view s) { return quote(s); }

struct TextCase {
  std::string in;
  std::string want;
};

// F is deduced from the argument, so a plain function name works only while it has no overloads; a
// function with a second parameter needs a lambda that binds it. The result must convert
// implicitly to std::string, which a string_view does not, hence the explicit copy around
// trimSpace. EXPECT_EQ lets the loop go on after a mismatch, so one run reports every bad row.
template <class F>
void checkText(const char* what, F f, const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = f(c.in);
    EXPECT_EQ(got, c.want) << what << "(" << shown(c.in) << "): want " << shown(c.want) << ", got "
                           << shown(got);
  }
}

TEST(Utf8, DecodesLikeGoWithOneReplacementPerBadByte) {
  struct Case {
    std::string in;
    char32_t cp;
    int width;
  };
  // The bad rows differ in why they fail, but the width must be 1 in each, so that a walker
  // resumes at the very next byte. Width is also what tells a real U+FFFD (3) from a decoding
  // failure (1). F4 90 80 80 would decode to 0x110000, one past the last code point, while F4 8F
  // BF BF is exactly the last one.
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real replacement character is three bytes wide
      {"\x80", 0xFFFD, 1},          // stray continuation byte
      {"\xc0\xaf", 0xFFFD, 1},      // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},  // encoded surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},          // truncated
      {"\xe2\x82x", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in, 0);
    EXPECT_TRUE(r.cp == c.cp && r.width == c.width)
        << shown(c.in) << ": want U+" << std::hex << uint32_t(c.cp) << "/" << c.width << ", got U+"
        << uint32_t(r.cp) << "/" << std::dec << r.width;
  }

  // A truncated sequence costs one replacement per byte, not one per sequence: E2 82 before b
  // gives two U+FFFD, and the three bytes of an encoded surrogate give three. The literal is split
  // before b because b is a hex digit and would otherwise be read as part of the \x82 escape.
  checkText("toValidUTF8", toValidUTF8,
            {
                {"plain é", "plain é"},
                {"a\xe2\x82" "b", "a\uFFFD\uFFFDb"},
                {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                {"\xc0\xaf", "\uFFFD\uFFFD"},
                {"\xef\xbf\xbd", "\uFFFD"},
            });
  EXPECT_TRUE(validUTF8("héllo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUTF8("h\xc3"));
  EXPECT_FALSE(validUTF8("\xed\xbf\xbf"));
  // The count follows the same rule as decoding: a, then E2 and 82 as separate bad bytes, makes 3.
  // The next line also gives 3, from characters of 1, 2 and 4 bytes.
  EXPECT_EQ(runeCount("a\xe2\x82"), 3u);
  EXPECT_EQ(runeCount("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);

  // Values that UTF-8 cannot carry, a surrogate and a number above U+10FFFF, are appended as
  // U+FFFD, so the output stays valid whatever code point is passed.
  std::string out;
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  appendRune(out, 0x1F600);
  EXPECT_EQ(out, "\uFFFD\uFFFD\U0001F600");
}

TEST(UnicodeClasses, SpaceAndPrintFollowGo) {
  // The explicit char32_t braces give the whole list one element type, without which the range-for
  // could not deduce it. The cast to uint32_t in the message prints the number of the code point
  // instead of streaming a character type.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isSpace(c)) << "U+" << std::hex << uint32_t(c) << " should be white space";
  }
  // U+200B, U+FEFF and U+180E are format characters and U+3164 is a letter, so none is white space
  // even though they look blank. trimSpace and fields therefore leave them in place, and only the
  // display cleaners deal with them.
  for (char32_t c : {U'a', char32_t{0x1C}, char32_t{0x180E}, char32_t{0x200B}, char32_t{0x3164}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(isSpace(c)) << "U+" << std::hex << uint32_t(c) << " should not be white space";
  }
  for (char32_t c : {U' ', U'~', char32_t{0xE9}, char32_t{0x301}, char32_t{0xFFFD}, char32_t{0x1F600}}) {
    EXPECT_TRUE(isPrint(c)) << "U+" << std::hex << uint32_t(c) << " should be printable";
  }
  // U+0020 is the one space that counts as printable; U+00A0 and U+3000 do not, which is why quote
  // escapes U+00A0. U+0378 is unassigned, so a newer Unicode version that assigns it could change
  // this row.
  for (char32_t c : {char32_t{0x7F}, char32_t{0xA0}, char32_t{0xAD}, char32_t{0x378}, char32_t{0x2028},
                     char32_t{0x3000}, char32_t{0xE000}, char32_t{0x110000}}) {
    EXPECT_FALSE(isPrint(c)) << "U+" << std::hex << uint32_t(c) << " should not be printable";
  }
  EXPECT_TRUE(isControl(0x85));
  EXPECT_TRUE(isFormat(0x200B));
  EXPECT_TRUE(isSurrogate(0xDC00));
  EXPECT_TRUE(isPrivateUse(0xF0000));
}

TEST(CaseMapping, LowerAndFoldAreSimpleAndPerCodePoint) {
  // Full lower-casing of U+0130 would yield i plus the combining dot U+0307. The simple mapping
  // turns one code point into one code point, so only i remains.
  checkText("toLower", toLower,
            {
                {"HeLLo 42", "hello 42"},
                {"ÀÉÎ", "àéî"},
                {"\u0130", "i"},      // simple mapping only: no combining dot
                {"\u212A", "k"},      // Kelvin sign
                {"a\xff" "B", "a\uFFFDb"},
            });

  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding reaches pairs that lower-casing both sides would miss: U+03A3 and the final sigma
  // U+03C2 both fold to U+03C3, and long s folds to s. One code point never folds to several, so
  // U+00DF matches U+1E9E but could not match "ss". No normalization takes place either: U+00E9
  // differs from e followed by U+0301.
  const std::vector<Case> cases = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"\u212A", "k", true},   // Kelvin sign
      {"\u212A", "K", true},
      {"\u017F", "S", true},   // long s
      {"\u00DF", "\u1E9E", true},
      {"\u03A3", "\u03C2", true},
      {"\u0130", "i", false},  // no Turkic folding
      {"\u0131", "I", false},
      {"\u00E9", "\u00C9", true},
      {"\u00E9", "e\u0301", false},
      {"\xff", "\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << "equalFold(" << shown(c.a) << ", " << shown(c.b) << ")";
  }
}

TEST(Whitespace, TrimAndFieldsUseUnicodeWhiteSpace) {
  // White space is recognised by decoded code point, not by byte. U+0085 is stored as C2 85, so a
  // bare 85 is an invalid byte and stays, and the cut-off E2 80 at the end of a text must not be
  // taken for the start of U+2000.
  checkText("trimSpace", [](const std::string& s) { return std::string(trimSpace(s)); },
            {
                {"", ""},
                {" \t a b \r\n", "a b"},
                {"\u00A0\u3000x\u2029", "x"},
                {"\u0085x\u0085", "x"},
                {"\x85x", "\x85x"},         // a lone continuation byte is not U+0085
                {"\u200Bx\u200B", "\u200Bx\u200B"},
                {"\u3164x", "\u3164x"},     // blank letters are not white space here
                {"x\xff \u2003", "x\xff"},
                {"\xe2\x80\x80", ""},       // U+2000 alone
                {"x\xe2\x80", "x\xe2\x80"},
            });

  struct Case {
    std::string in;
    // The pieces fields returns are views into its input, so the input has to outlive them; here
    // the strings in the table do. The wanted views point at string literals.
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"  a b\t\u3000c\n", {"a", "b", "c"}},
      {"a\xff" "b\u00A0c", {"a\xff" "b", "c"}},
      {"\u200Ba", {"\u200Ba"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields(c.in), c.want) << "fields(" << shown(c.in) << ")";
  }
}

TEST(Quote, MatchesGoPercentQ) {
  checkText("quote", quote,
            {
                {"", R"("")"},
                {"plain", R"("plain")"},
                {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
                {"\u0085\u00A0\u200B\u2028", R"("\u0085\u00a0\u200b\u2028")"},
                {"\U000E0001", R"("\U000e0001")"},
                {"caf\u00E9 \u65E5\U0001F600\uFFFD", "\"caf\u00E9 \u65E5\U0001F600\uFFFD\""},
                {"a\xff\xc3", R"("a\xff\xc3")"},
                {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
            });
}

TEST(Quote, ScriptLiteralsKeepEveryValueInOneQuote) {
  // The result is the inside of a single-quoted shell word, without the outer quotes. An
  // apostrophe becomes '\'' which closes the quote, adds an escaped apostrophe and opens it again;
  // $( and ${ stay as they are because the shell expands nothing between single quotes. CR and LF
  // each become a space, so CR LF leaves two.
  checkText("shellQuote", shellQuote,
            {
                {"Marlo Quinn", "Marlo Quinn"},
                {"D'Arcy$(touch${IFS}pwned)", "D'\\''Arcy$(touch${IFS}pwned)"},
                {"two\r\nlines\n", "two  lines "},
                {"O\u2019Hara", "O\u2019Hara"},
            });
  // PowerShell also accepts U+2018 to U+201B as single quotes, so each of them is doubled like the
  // ASCII one; leaving one single would end the literal early. U+201C is a double quote and stays
  // single. Dollar signs and backticks have no meaning inside such a literal and pass unchanged.
  checkText("powerShellQuote", powerShellQuote,
            {
                {"D'Arcy", "D''Arcy"},
                {"\u2018a\u2019b\u201Ac\u201Bd\u201Ce", "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd\u201Ce"},
                {"a\nb", "a b"},
                {"$env:X `n", "$env:X `n"},
            });
  // Unlike powerShellQuote, this form adds the outer quotes itself, so an empty value still gives
  // a complete literal.
  EXPECT_EQ(psSingleQuote("O'Br\u2019ien"), "'O''Br\u2019\u2019ien'");
  EXPECT_EQ(psSingleQuote(""), "''");
}

TEST(ValueForms, ParseFlag) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseFlag(s), std::optional<bool>(true)) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseFlag(s), std::optional<bool>(false)) << s;
  }
  // Matching is by exact spelling, not by case folding: "True" is accepted but "TRue" is not, and
  // surrounding space is not trimmed.
  for (const char* s : {"", "yes", "on", "tRUE", "TRue", " true", "2", "00"}) {
    EXPECT_EQ(parseFlag(s), std::nullopt) << shown(s);
  }
}

TEST(ValueForms, ParseWholeNumber) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // The negative range reaches one further than the positive, so 9223372036854775808 is valid only
  // with a minus sign. The twenty nines do not fit in 64 unsigned bits either, which catches an
  // accumulator that wraps before its range check.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseWholeNumber(c.in);
    EXPECT_EQ(got, c.want) << "parseWholeNumber(" << shown(c.in) << "): want "
                           << (c.want ? std::to_string(*c.want) : "refusal") << ", got "
                           << (got ? std::to_string(*got) : "refusal");
  }
}

TEST(ValueForms, ParseDuration) {
  struct Case {
    std::string in;
    std::optional<Duration> want;
  };
  // The overflow rows hit different limits. 5000000h is 1.8e19 ns, which fits in 64 unsigned bits
  // but not in a signed count; 18446744073709551616 is 2^64 and would wrap to 0. 2562048h is just
  // past the maximum of 2562047h47m16.854775807s. A sign may only lead the whole text, so "1h-1m"
  // is refused, and a bare number is refused unless it is a single 0. Fractions below one
  // nanosecond are cut off.
  const std::vector<Case> cases = {
      {"72h", hours(72)},
      {"10m", minutes(10)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-1.5h", minutes(-90)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006)},
      {"1\u00B5s", nanoseconds(1000)},  // micro sign
      {"1\u03BCs", nanoseconds(1000)},  // Greek mu
      {"0.0000000001s", nanoseconds(0)},
      {"1.000000001s", nanoseconds(1'000'000'001)},
      {"0.1234567890123456789012345h", nanoseconds(444'444'440'444)},  // digits past 63 bits ignored
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0h", nanoseconds(0)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"5000000h", std::nullopt},
      {"18446744073709551616ns", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"7", std::nullopt},
      {"00", std::nullopt},
      {"1d", std::nullopt},
      {"1H", std::nullopt},
      {"1 h", std::nullopt},
      {"1h ", std::nullopt},
      {" 1h", std::nullopt},
      {"1h-1m", std::nullopt},
      {".", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"1.5.5s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseDuration(c.in);
    EXPECT_EQ(got, c.want) << "parseDuration(" << shown(c.in) << "): want "
                           << (c.want ? std::to_string(c.want->count()) + "ns" : "refusal") << ", got "
                           << (got ? std::to_string(got->count()) + "ns" : "refusal");
  }
}

TEST(ValueForms, FormatDuration) {
  struct Case {
    Duration in;
    std::string want;
  };
  // From one second up, the smaller units are written even when zero, so 10 minutes reads "10m0s";
  // below a second one unit carries a fraction. INT64_MIN has no positive counterpart in 64 signed
  // bits, so its row fails if the value is simply negated before formatting.
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00B5s"},
      {nanoseconds(1100), "1.1\u00B5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(1'500'000), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(59), "59s"},
      {minutes(10), "10m0s"},
      {minutes(90), "1h30m0s"},
      {hours(72), "72h0m0s"},
      {hours(168), "168h0m0s"},
      {nanoseconds(-1'500'000'000), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    const std::string got = formatDuration(c.in);
    EXPECT_EQ(got, c.want) << "formatDuration(" << c.in.count() << "ns)";
    // Whatever is formatted must parse back to the same count, including both extremes and the
    // micro sign.
    EXPECT_EQ(parseDuration(got), std::optional<Duration>(c.in)) << "round trip of " << got;
  }
}

TEST(Cleaners, DisplayText) {
  const std::string a39(39, 'a');
  const std::string a40(40, 'a');
  // The ellipsis counts towards the 40 characters: 40 a's pass untouched, while 41 characters keep
  // 39 and add it. With 38 a's and " bb" the cut falls after the space, which is dropped, leaving
  // 39 characters in total. Characters are counted, not bytes, so a two-byte U+00E9 takes one
  // place. Dropped marks do not split a run of white space: a space, U+200B and another space
  // still fold to one.
  checkText("displayName", displayName,
            {
                {" Ann ", "Ann"},
                {"a\t\n b", "a b"},
                {"a\u200Bb", "ab"},
                {"a \u200B b", "a b"},
                {"\u3164Ann\u115F\u1160Lee\u2800", "Ann Lee"},  // blank letters fold like white space
                {"a\uFE0Fb \U000E0100c", "ab c"},              // invisible marks go
                {"a \uFE0F b", "a b"},
                {"a\xff\xc3" "b\xef\xbf\xbd" "c", "abc"},     // bad bytes and U+FFFD go
                {"x\u202Ey\u2066z\uFEFF\uE000", "xyz"},        // bidi controls, BOM, private use
                {std::string("a\x00\x1b\x7f" "b", 5), "ab"},
                {"a\u0085b\u2028c\u3000d", "a b c d"},
                {"\u00E9\u0301 \U0001F600", "\u00E9\u0301 \U0001F600"},
                {" \t\u200B ", ""},
                {a40, a40},
                {a40 + "b", a39 + "\u2026"},
                {std::string(38, 'a') + " bb", std::string(38, 'a') + "\u2026"},  // cut lands after a space
                {std::string(41, 'x') + "\u00E9", std::string(39, 'x') + "\u2026"},
                {std::string(39, 'x') + "\u00E9\u00E9", std::string(39, 'x') + "\u2026"},
                {std::string(38, 'x') + "\u00E9\u00E9\u00E9", std::string(38, 'x') + "\u00E9\u2026"},
            });
  EXPECT_EQ(runeCount(displayName(std::string(100, 'z'))), 40u);

  checkText("displaySubject", displaySubject,
            {{std::string(120, 's'), std::string(120, 's')},
             {std::string(121, 's'), std::string(119, 's') + "\u2026"}});
  // A limit of 0 turns off only the cut; white space is still folded.
  checkText("displayText max 0", [](const std::string& s) { return displayText(s, 0); },
            {{std::string(500, 'q') + "  r", std::string(500, 'q') + " r"}});
  // With room for a single character, a longer text is reduced to the ellipsis alone.
  checkText("displayText max 1", [](const std::string& s) { return displayText(s, 1); },
            {{"a", "a"}, {"ab", "\u2026"}});

  // The word is taken after displayName has done its work, so a 45-letter word arrives already cut
  // to 39 letters and an ellipsis, and a blank letter counts as a space, leaving no word at all.
  checkText("firstName", firstName,
            {
                {"  Ada  Lovelace ", "Ada"},
                {"\u200B\u3000Grace\tHopper", "Grace"},
                {"Solo", "Solo"},
                {"", ""},
                {" \u3164 ", ""},
                {std::string(45, 'n'), std::string(39, 'n') + "\u2026"},
            });
}

TEST(Cleaners, CleanMultilineKeepsLines) {
  // A CR survives only as part of CR LF, and then as LF; a lone CR is dropped without leaving a
  // break, so "b\rc" becomes "bc" and CR CR LF yields one LF. U+0085 goes as a control, but U+2028
  // is a separator, outside the removed classes, and stays. The text is not trimmed.
  checkText("cleanMultiline", cleanMultiline,
            {
                {"", ""},
                {"a\r\nb\rc", "a\nbc"},
                {"a\r\r\nb", "a\nb"},
                {"\tindent\n\n  two  \n", "\tindent\n\n  two  \n"},
                {"a\uFE0Fb\u034Fc", "a\uFE0Fb\u034Fc"},        // invisible marks stay here
                {"\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},  // joiner stays
                {"a\u200Bb\u202Ec\uFEFFd\uE000e", "abcde"},
                {std::string("a\x00\v\f\x1b\x7f\u0085z", 9), "az"},
                {"a\xff\xc3" "b\xef\xbf\xbd" "c", "abc"},
                {"a\u2028b\u00A0c", "a\u2028b\u00A0c"},
            });

  EXPECT_EQ(cleanStrings(std::nullopt), std::nullopt);
  // An entry that cleans to nothing stays as an empty string, so the list keeps its length and
  // positions. An absent list stays absent rather than becoming an empty one.
  const auto cleaned = cleanStrings(std::vector<std::string>{"a\r\nb", "", "\x01", "ok"});
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"a\nb", "", "", "ok"}));
}

TEST(Cleaners, CleanTextAndCleanLineLimitBytes) {
  struct Case {
    std::string in;
    size_t max;
    bool line;
    std::string want;  // empty with a refusal below
    std::string refusal;
  };
  // The limit applies to the cleaned text and counts bytes: "  hello  " fits in 5 once trimmed,
  // and three euro signs need 9 although they are three characters. In the line form the folded "a
  // b" needs 3 and U+200B is gone before counting.
  const std::vector<Case> cases = {
      {"  hello  ", 5, false, "hello", ""},
      {"\u3000abc\u00A0", 3, false, "abc", ""},
      {"a\n\nb", 4, false, "a\n\nb", ""},
      {"\u20AC\u20AC\u20AC", 8, false, "", "Title exceeds 8 bytes."},
      {"\u20AC\u20AC\u20AC", 9, false, "\u20AC\u20AC\u20AC", ""},
      {"  a \t b  ", 3, true, "a b", ""},
      {"  a \t b  ", 2, true, "", "Title exceeds 2 bytes."},
      {"a\u200Bb", 2, true, "ab", ""},
  };
  for (const auto& c : cases) {
    const auto got = c.line ? cleanLine(c.in, c.max, "Title") : cleanText(c.in, c.max, "Title");
    const char* what = c.line ? "cleanLine" : "cleanText";
    // An empty refusal marks a row that must succeed. The ASSERT forms end the test before a
    // failed result is dereferenced, and the streamed message is evaluated only on failure, when
    // the error or value it reads is present.
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << what << "(" << shown(c.in) << ", " << c.max << "): " << got.error().message();
      EXPECT_EQ(*got, c.want) << what << "(" << shown(c.in) << ", " << c.max << ")";
      continue;
    }
    ASSERT_FALSE(got.ok()) << what << "(" << shown(c.in) << ", " << c.max << ") accepted " << shown(*got);
    const ApiError* api = asApiError(got.error());
    ASSERT_NE(api, nullptr) << got.error().message();
    EXPECT_EQ(api->status, 400);
    EXPECT_EQ(api->code, "field_too_long");
    EXPECT_EQ(api->message, c.refusal);
  }
}

TEST(Cleaners, FirstLineCutsOnACharacterBoundary) {
  const std::string euro = "\u20AC";  // three bytes
  // 100 euro signs are 300 bytes. A limit of 200 falls inside the 67th, which ends at byte 201, so
  // the cut moves back to 198 bytes, or 66 signs. The three dots come on top of the limit, as
  // "abcdefg" with 6 shows.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += euro;
  std::string sixtySix;
  for (int i = 0; i < 66; ++i) sixtySix += euro;
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"\n  \r\n   The sentence here.  \r\nsecond", 200, "The sentence here."},
      {hundred, 200, sixtySix + "..."},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {" \n\t\n \r\n", 200, ""},
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in, c.max), c.want) << shown(c.in);
}

}  // namespace
}  // namespace vask::base
