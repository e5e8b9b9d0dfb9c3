#include "base/json.hpp"

#include <array>
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace vask::base {

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// How each ASCII byte is written inside a string literal; an empty text means
// as it is. "<", ">" and "&" are listed here and left alone when HTML escaping
// is off.
struct Escape {
  char text[7];
  uint8_t len;
};
static_assert(sizeof(Escape) == 8);
constexpr auto kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['<'] = {{'\\', 'u', '0', '0', '3', 'c'}, 6};
  t['>'] = {{'\\', 'u', '0', '0', '3', 'e'}, 6};
  t['&'] = {{'\\', 'u', '0', '0', '2', '6'}, 6};
  return t;
}();

// Bytes that cannot be copied as they are: controls, the quote, the
// backslash, every non-ASCII byte (which needs a look at its UTF-8 sequence)
// and, when escaping for HTML, the three HTML-sensitive characters.
constexpr auto kSpecial = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    const bool always = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    t[0][c] = always;
    t[1][c] = always || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Room for a whole block past the end of what is written, so a block can be
// stored before it is known how much of it is plain.
constexpr size_t kBlock = 16;

// Where the output is written: through a pointer into room made ahead,
// grown when an escape does not fit. Appending piece by piece costs a call
// per escape, and indented JSON inside a string has one every few bytes.
class EscapeSink {
 public:
  EscapeSink(std::string& out, size_t expect) : out_(out), w_(out.size()) {
    out_.resize(w_ + expect + 2 * kBlock);
    d_ = out_.data();
  }
  ~EscapeSink() { out_.resize(w_); }
  // At least k bytes and a block of room at the write position.
  char* room(size_t k) {
    if (w_ + k + kBlock > out_.size()) {
      out_.resize(std::max(out_.size() * 2, w_ + k + kBlock));
      d_ = out_.data();
    }
    return d_ + w_;
  }
  void put(const char* src, size_t k) {
    std::memcpy(room(k), src, k);
    w_ += k;
  }
  void advance(size_t k) { w_ += k; }
  // An escape goes in with one fixed-size copy: the block of room always fits it.
  void escape(const Escape& e) {
    std::memcpy(room(0), e.text, sizeof e.text);
    w_ += e.len;
  }

 private:
  std::string& out_;
  size_t w_;
  char* d_;
};

#if defined(__SSE2__)
// One bit for each byte of the block that is special.
uint32_t specialMask(__m128i x, bool escapeHTML) {
  // A signed compare: bytes from 0x80 up are negative, so below the space too.
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if (escapeHTML) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
#endif


// Copies the plain bytes of s from i on and says where the first special
// byte (or the end) is. Text is mostly plain, so it goes a block at a time:
// each block is stored whole and the write position moves past its plain part.
inline size_t copyPlain(EscapeSink& sink, std::string_view s, size_t i, bool escapeHTML) {
  const size_t n = s.size();
#if defined(__SSE2__)
  while (n - i >= kBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sink.room(0)), x);
    if (const uint32_t mask = specialMask(x, escapeHTML); mask != 0) {
      const auto plain = static_cast<size_t>(__builtin_ctz(mask));
      sink.advance(plain);
      return i + plain;
    }
    sink.advance(kBlock);
    i += kBlock;
  }
#endif
  // Short strings and the last bytes, one at a time.
  const auto& special = kSpecial[escapeHTML ? 1 : 0];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t j = i;
  while (j < n && !special[p[j]]) ++j;
  sink.put(s.data() + i, j - i);
  return j;
}

// The offset of the first special byte of s, or its size.
size_t firstSpecial(std::string_view s, bool escapeHTML) {
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= kBlock; i += kBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (const uint32_t mask = specialMask(x, escapeHTML); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  const auto& special = kSpecial[escapeHTML ? 1 : 0];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n && !special[p[i]]) ++i;
  return i;
}

}  // namespace

size_t copyJsonPlain(char* dst, std::string_view s, bool escapeHTML) {
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= kBlock; i += kBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
    if (const uint32_t mask = specialMask(x, escapeHTML); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  const auto& special = kSpecial[escapeHTML ? 1 : 0];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (; i < n && !special[p[i]]; ++i) dst[i] = s[i];
  return i;
}

namespace {

// The escaped bytes of s, between quotes when quoted.
void appendEscaped(std::string& out, std::string_view s, bool escapeHTML, bool quoted) {
  const size_t n = s.size();
  const size_t q = quoted ? 1 : 0;
  // Most strings (keys, ids, times, names) need no escape: one copy.
  if (firstSpecial(s, escapeHTML) == n) {
    const size_t w = out.size();
    out.resize(w + n + 2 * q);
    char* d = out.data() + w;
    if (quoted) d[0] = '"';
    std::memcpy(d + q, s.data(), n);
    if (quoted) d[n + 1] = '"';
    return;
  }
  EscapeSink sink(out, n + n / 4);
  if (quoted) sink.put("\"", 1);
  size_t i = 0;
  while (true) {
    i = copyPlain(sink, s, i, escapeHTML);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only a special byte stops the copy: "<", ">" and "&" only when escaping for HTML.
      sink.escape(kEscapes[c]);
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.cp == 0xFFFD && r.width == 1) {
      sink.put("\\ufffd", 6);
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      sink.put(r.cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      sink.put(s.data() + i, static_cast<size_t>(r.width));
    }
    i += static_cast<size_t>(r.width);
  }
  if (quoted) sink.put("\"", 1);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) { appendEscaped(out, s, escapeHTML, true); }

void appendJsonStringContent(std::string& out, std::string_view s, bool escapeHTML) {
  appendEscaped(out, s, escapeHTML, false);
}

std::string formatJsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

JsonWriter::JsonWriter(std::string& out, std::string_view prefix, std::string_view indent)
    : out_(out), prefix_(prefix), indent_(indent) {}

void JsonWriter::newline(size_t depth) {
  // One append of a line start kept for each depth reached so far.
  while (lineStarts_.size() <= depth) {
    std::string start = "\n" + prefix_;
    for (size_t i = 0; i < lineStarts_.size(); ++i) start.append(indent_);
    lineStarts_.push_back(std::move(start));
  }
  out_.append(lineStarts_[depth]);
}

void JsonWriter::beginString() {
  beforeValue();
  out_.push_back('"');
}

void JsonWriter::stringPart(std::string_view text) { appendJsonStringContent(out_, text, escapeHTML_); }

void JsonWriter::endString() { out_.push_back('"'); }

namespace {

// Lays out compact JSON text as a JsonWriter with an indent (and no prefix)
// would write it, every byte escaped as the content of a string literal. The
// compact text is this project's: no white space, and its strings escaped by
// the rules above, with or without HTML escaping. The indented text escapes
// for HTML, so "<", ">" and "&" that the compact text left as they are
// become \u003c, \u003e and \u0026 first, and are escaped again as content.
//
// Nearly every piece it writes is short (a key, a name, a line start): each
// goes in as a whole block into room kept ahead of the write position, and
// the positions live in locals, so no store can make the compiler read them
// again.
class StringLayout {
 public:
  StringLayout(std::string_view json, std::string_view indent, bool escapeHTML) : s_(json) {
    std::string escapedIndent;
    appendJsonStringContent(escapedIndent, indent, escapeHTML);
    indentSize_ = escapedIndent.size();
    lines_ = "\\n";
    for (size_t d = 0; d < kLineDepths; ++d) lines_ += escapedIndent;
    lines_.append(kBlock, '\0');
  }

  void write(std::string& out, const std::vector<std::string>& skipTopKeys, bool escapeHTML) {
    if (s_.empty()) return;
    std::vector<std::string> skip;
    for (const auto& k : skipTopKeys) appendJsonString(skip.emplace_back(), k, escapeHTML);
    const size_t start = out.size();
    // Room for the usual growth: quotes and line breaks double a small document.
    out.resize(start + 2 * s_.size() + kSlack);
    Cursor c{out.data() + start, out.data() + out.size() - kSlack};
    if (skip.empty() || s_[0] != '{') {
      value(out, c, 0, 0);
    } else {
      topObject(out, c, skip);
    }
    out.resize(static_cast<size_t>(c.d - out.data()));
  }

 private:
  // Line starts are copied from lines_ up to this depth; deeper ones add indents.
  static constexpr size_t kLineDepths = 16;
  // Room past the limit that every small piece fits in whole.
  static constexpr size_t kSlack = 64;

  // The write position, and the limit past which the slack begins.
  struct Cursor {
    char* d;
    char* limit;
  };

  // At least k bytes before the limit.
  static void room(std::string& out, Cursor& c, size_t k) {
    if (c.d + k > c.limit) [[unlikely]] c = grow(out, c.d, k);
  }
  [[gnu::noinline]] static Cursor grow(std::string& out, char* d, size_t k) {
    const auto used = static_cast<size_t>(d - out.data());
    out.resize(std::max(out.size() * 2, used + k + kSlack));
    return {out.data() + used, out.data() + out.size() - kSlack};
  }
  // A piece of at most kSlack bytes whose size is known at compile time.
  template <size_t N>
  static void put(std::string& out, Cursor& c, const char (&p)[N]) {
    room(out, c, 0);
    std::memcpy(c.d, p, N - 1);
    c.d += N - 1;
  }
  static void put(std::string& out, Cursor& c, char ch) {
    room(out, c, 0);
    *c.d++ = ch;
  }

  // The top-level object without the members skip names.
  void topObject(std::string& out, Cursor& c, const std::vector<std::string>& skip) const {
    put(out, c, '{');
    size_t i = 1;
    size_t count = 0;
    while (s_[i] != '}') {
      const size_t keyEnd = stringEnd(i);
      if (std::find(skip.begin(), skip.end(), s_.substr(i, keyEnd - i)) != skip.end()) {
        i = skipValue(keyEnd + 1);
        if (s_[i] == ',') ++i;
        continue;
      }
      if (count++ > 0) put(out, c, ',');
      newline(out, c, 1);
      string(out, c, i);
      put(out, c, ": ");
      i = value(out, c, keyEnd + 1, 1);
      if (s_[i] == ',') ++i;
    }
    if (count > 0) newline(out, c, 0);
    put(out, c, '}');
  }

  // Lays out the whole value at i, whose line is at depth base; returns where it ends.
  size_t value(std::string& out, Cursor& c, size_t i, size_t base) const {
    size_t depth = base;
    for (;;) {
      const char ch = s_[i];
      switch (ch) {
        case '"':
          i = string(out, c, i);
          break;
        case '{':
        case '[':
          if (s_[i + 1] == '}' || s_[i + 1] == ']') {
            put(out, c, ch);
            put(out, c, s_[i + 1]);
            i += 2;
            break;
          }
          put(out, c, ch);
          newline(out, c, ++depth);
          ++i;
          continue;  // a member or element begins
        case '}':
        case ']':
          newline(out, c, --depth);
          put(out, c, ch);
          ++i;
          break;
        default:
          i = scalar(out, c, i);
          break;
      }
      if (depth == base) return i;
      if (s_[i] == ':') {
        put(out, c, ": ");
        ++i;
      } else if (s_[i] == ',') {
        put(out, c, ',');
        newline(out, c, depth);
        ++i;
      }
    }
  }

  // A number, true, false or null, as it is.
  size_t scalar(std::string& out, Cursor& c, size_t i) const {
    size_t j = i;
    while (j < s_.size() && !kScalarEnd[static_cast<unsigned char>(s_[j])]) ++j;
    const size_t n = j - i;
    room(out, c, n);
    if (n <= kBlock && s_.size() - i >= kBlock) {
      std::memcpy(c.d, s_.data() + i, kBlock);
    } else {
      std::memcpy(c.d, s_.data() + i, n);
    }
    c.d += n;
    return j;
  }

  // A string literal escaped again as content; returns where it ends.
  // Inlined with its scan: half the strings are keys of a few bytes, where
  // a call costs more than the copy.
  [[gnu::always_inline]] size_t string(std::string& out, Cursor& c, size_t i) const {
    put(out, c, "\\\"");
    ++i;
    for (;;) {
      i = plainRun(out, c, i);
      switch (s_[i]) {
        case '"':
          put(out, c, "\\\"");
          return i + 1;
        case '\\': {
          // An escape: its backslash doubled, and a quote or backslash after it escaped too.
          const char next = s_[i + 1];
          put(out, c, "\\\\");
          if (next == '"' || next == '\\') put(out, c, '\\');
          put(out, c, next);
          i += 2;
          break;
        }
        default:  // "<", ">" or "&" left as they are by the compact text
          if (s_[i] == '<') {
            put(out, c, "\\\\u003c");
          } else if (s_[i] == '>') {
            put(out, c, "\\\\u003e");
          } else {
            put(out, c, "\\\\u0026");
          }
          ++i;
          break;
      }
    }
  }

  // Copies the bytes that go as they are, from i on, and says where they
  // end. The string ends in a quote, so the scan always stops.
  [[gnu::always_inline]] size_t plainRun(std::string& out, Cursor& c, size_t i) const {
#if defined(__SSE2__)
    while (s_.size() - i >= kBlock) {
      room(out, c, kBlock);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c.d), x);
      const __m128i m =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                       _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
      if (const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(m)); mask != 0) {
        const auto plain = static_cast<size_t>(__builtin_ctz(mask));
        c.d += plain;
        return i + plain;
      }
      c.d += kBlock;
      i += kBlock;
    }
#endif
    size_t j = i;
    while (!kStop[static_cast<unsigned char>(s_[j])]) ++j;
    room(out, c, j - i);
    std::memcpy(c.d, s_.data() + i, j - i);
    c.d += j - i;
    return j;
  }

  void newline(std::string& out, Cursor& c, size_t depth) const {
    const size_t shallow = std::min(depth, kLineDepths);
    const size_t n = 2 + shallow * indentSize_;
    room(out, c, n);
    for (size_t k = 0; k < n; k += kBlock) std::memcpy(c.d + k, lines_.data() + k, kBlock);
    c.d += n;
    for (size_t d = shallow; d < depth; ++d) {
      room(out, c, indentSize_);
      std::memcpy(c.d, lines_.data() + 2, indentSize_);
      c.d += indentSize_;
    }
  }

  // Just past the string literal at i.
  size_t stringEnd(size_t i) const {
    for (++i;; ++i) {
#if defined(__SSE2__)
      // Skipped members are long and their strings too: a block at a time.
      while (s_.size() - i >= kBlock) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
        const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(m));
        if (mask != 0) {
          i += static_cast<size_t>(__builtin_ctz(mask));
          break;
        }
        i += kBlock;
      }
#endif
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
  }

  size_t skipValue(size_t i) const {
    size_t depth = 0;
    for (;;) {
      const char c = s_[i];
      if (c == '"') {
        i = stringEnd(i);
        if (depth == 0) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
      }
      if (c == ',' && depth == 0) return i;
      ++i;
    }
  }

  // What ends a run of bytes copied as they are inside a string.
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
    return t;
  }();
  // What ends a number, true, false or null.
  static constexpr auto kScalarEnd = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {',', '}', ']'}) t[c] = true;
    return t;
  }();

  std::string_view s_;
  // "\n" and kLineDepths indents, escaped, then a block of padding.
  std::string lines_;
  size_t indentSize_ = 0;
};

}  // namespace

void JsonWriter::stringPartOfJson(std::string_view json, std::string_view indent,
                                  const std::vector<std::string>& skipTopKeys) {
  StringLayout(json, indent, escapeHTML_).write(out_, skipTopKeys, escapeHTML_);
}

void JsonWriter::beforeValue() {
  if (drain_ && out_.size() >= drainAt_) {
    drain_(out_);
    out_.clear();
  }
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (!indent_.empty()) newline(stack_.size());
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({false, 0});
}

void JsonWriter::endObject() {
  const bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && !indent_.empty()) newline(stack_.size());
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, 0});
}

void JsonWriter::endArray() {
  const bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && !indent_.empty()) newline(stack_.size());
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k, escapeHTML_);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::quotedKey(std::string_view quoted) {
  beforeValue();
  out_.append(quoted);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s, escapeHTML_);
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsignedInteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double v) {
  beforeValue();
  out_.append(formatJsonFloat(v));
}

void JsonWriter::numberLiteral(std::string_view literal) {
  beforeValue();
  out_.append(literal);
}

void JsonWriter::time(const Time& t) {
  // The text of a time never needs escaping.
  beforeValue();
  out_.push_back('"');
  t.appendRFC3339(out_);
  out_.push_back('"');
}

void JsonWriter::raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

// ---------------------------------------------------------------------------
// Values

JsonValue::JsonValue(int64_t v) : kind_(Kind::Number) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  text_.assign(buf, res.ptr);
}

JsonValue::JsonValue(uint64_t v) : kind_(Kind::Number) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  text_.assign(buf, res.ptr);
}

JsonValue::JsonValue(double v) : kind_(Kind::Number), text_(formatJsonFloat(v)) {
  if (text_ == "null") kind_ = Kind::Null;
}

JsonValue JsonValue::numberLiteral(std::string literal) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

JsonValue JsonValue::array() {
  JsonValue v;
  v.kind_ = Kind::Array;
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

JsonValue JsonValue::record() {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.ordered_ = true;
  return v;
}

std::optional<int64_t> JsonValue::asInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  if (text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

std::optional<double> JsonValue::asDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  for (auto& m : children_) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  children_.push_back({std::move(key), std::move(value)});
  return children_.back().value;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  // The last of repeated keys is the one that counts.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

bool JsonValue::erase(std::string_view key) {
  const auto before = children_.size();
  std::erase_if(children_, [&](const Member& m) { return m.key == key; });
  return children_.size() != before;
}

JsonValue& JsonValue::push(JsonValue value) {
  children_.push_back({std::string(), std::move(value)});
  return children_.back().value;
}

const JsonValue& JsonValue::at(size_t i) const {
  if (i >= children_.size()) throw std::out_of_range("json value index");
  return children_[i].value;
}

void JsonValue::write(JsonWriter& w) const {
  switch (kind_) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(bool_); return;
    case Kind::Number: w.numberLiteral(text_); return;
    case Kind::String: w.string(text_); return;
    case Kind::Array:
      w.beginArray();
      for (const auto& m : children_) m.value.write(w);
      w.endArray();
      return;
    case Kind::Object:
      writeMembers(w, nullptr);
      return;
  }
}

void JsonValue::writeWithout(JsonWriter& w, const std::vector<std::string>& keys) const {
  if (kind_ == Kind::Object) {
    writeMembers(w, &keys);
  } else {
    write(w);
  }
}

namespace {

// a < b in byte order; keys mostly differ in their first byte, which settles
// it without a call.
inline bool keyBefore(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

void JsonValue::writeMembers(JsonWriter& w, const std::vector<std::string>* skip) const {
  const auto skipped = [skip](const std::string& key) {
    return skip != nullptr && std::find(skip->begin(), skip->end(), key) != skip->end();
  };
  w.beginObject();
  if (ordered_) {
    for (const auto& m : children_) {
      if (skipped(m.key)) continue;
      w.key(m.key);
      m.value.write(w);
    }
    w.endObject();
    return;
  }
  // Map semantics: ascending byte order, the last of repeated keys wins.
  // Most objects are small: their order is found on the stack by a stable
  // insertion sort, without allocating.
  const size_t n = children_.size();
  std::array<const Member*, 32> small;
  std::vector<const Member*> large;
  const Member** sorted = small.data();
  if (n <= small.size()) {
    for (size_t i = 0; i < n; ++i) {
      const Member* m = &children_[i];
      size_t j = i;
      for (; j > 0 && keyBefore(m->key, sorted[j - 1]->key); --j) sorted[j] = sorted[j - 1];
      sorted[j] = m;
    }
  } else {
    large.reserve(n);
    for (const auto& m : children_) large.push_back(&m);
    std::stable_sort(large.begin(), large.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    sorted = large.data();
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && sorted[i + 1]->key == sorted[i]->key) continue;
    if (skipped(sorted[i]->key)) continue;
    w.key(sorted[i]->key);
    sorted[i]->value.write(w);
  }
  w.endObject();
}

void JsonValue::keepOrder() {
  if (kind_ == Kind::Object) ordered_ = true;
  for (auto& m : children_) m.value.keepOrder();
}

std::string encodeJson(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  v.write(w);
  return out;
}

namespace {

JsonValue sortedCopy(const JsonValue& v) {
  if (v.isArray()) {
    JsonValue a = JsonValue::array();
    for (const auto& m : v.members()) a.push(sortedCopy(m.value));
    return a;
  }
  if (v.isObject()) {
    JsonValue o = JsonValue::object();
    for (const auto& m : v.members()) o.members().push_back({m.key, sortedCopy(m.value)});
    return o;
  }
  return v;
}

}  // namespace

std::string encodeJsonIndented(const JsonValue& v) {
  std::string out;
  JsonWriter w(out, "", "  ");
  sortedCopy(v).write(w);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses lone UTF-16 surrogate escapes; senders that produce them
// expect U+FFFD, so they are rewritten as \ufffd before parsing. Backslashes
// only occur inside strings in valid JSON, so a flat scan suffices.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    i = s.find('\\', i);
    if (i == std::string_view::npos || i + 1 >= s.size()) break;
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int u = escapeUnit(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF) {
      const int lo = escapeUnit(s, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(s.data() + copied, i - copied);
    out->append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (out) out->append(s.data() + copied, s.size() - copied);
  return out;
}

class TreeBuilder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  JsonValue root;

  // Streaming: objects down to depth openDepth are walked rather than built,
  // and every other value is built on its own and handed to fn.
  void stream(size_t openDepth, const JsonStreamFn* fn) {
    openDepth_ = openDepth;
    fn_ = fn;
  }
  const Error& streamError() const { return err_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) {
    const bool top = stack_.empty();
    open(JsonValue::array());
    return top ? startValue(ec) : true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) {
    stack_.pop_back();
    return finishIfWhole(ec);
  }
  bool on_object_begin(boost::system::error_code& ec) {
    if (fn_ != nullptr && stack_.empty() && opened_ < openDepth_) {
      if (opened_ > 0) keys_.push_back(std::move(key_));
      key_.clear();
      ++opened_;
      // An empty object tells the reader a member is an object, even one with no members.
      return deliver(JsonValue::object(), true, ec);
    }
    const bool top = stack_.empty();
    open(JsonValue::object());
    return top ? startValue(ec) : true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (fn_ != nullptr && stack_.empty()) {
      --opened_;
      if (opened_ > 0) keys_.pop_back();
      return true;
    }
    stack_.pop_back();
    return finishIfWhole(ec);
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    buf_.append(s);
    return scalar(JsonValue(takeText()), ec);
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s);
    key_ = takeText();
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    buf_.append(s);
    return true;
  }
  bool on_int64(int64_t, std::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, std::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_double(double, std::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, boost::system::error_code& ec) { return scalar(JsonValue(b), ec); }
  bool on_null(boost::system::error_code& ec) { return scalar(JsonValue(), ec); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  std::string takeText() {
    std::string t = validUTF8(buf_) ? std::move(buf_) : toValidUTF8(buf_);
    buf_.clear();
    return t;
  }
  bool number(std::string_view s, boost::system::error_code& ec) {
    buf_.append(s);
    JsonValue v = JsonValue::numberLiteral(std::move(buf_));
    buf_.clear();
    return scalar(std::move(v), ec);
  }
  bool scalar(JsonValue v, boost::system::error_code& ec) {
    const bool top = stack_.empty();
    add(std::move(v));
    if (!top || fn_ == nullptr) return true;
    valueKey_ = std::move(key_);
    key_.clear();
    return deliver(std::move(root), false, ec);
  }
  // A container began at the top of a streamed value: remember its key.
  bool startValue(boost::system::error_code&) {
    if (fn_ == nullptr) return true;
    valueKey_ = std::move(key_);
    key_.clear();
    return true;
  }
  bool finishIfWhole(boost::system::error_code& ec) {
    if (fn_ == nullptr || !stack_.empty()) return true;
    return deliver(std::move(root), false, ec);
  }
  // Hands a whole value to fn with the keys that lead to it.
  // An opened object's own key is already the last of keys_.
  bool deliver(JsonValue v, bool opened, boost::system::error_code& ec) {
    std::vector<std::string> keys = keys_;
    if (!opened && opened_ > 0) keys.push_back(std::move(valueKey_));
    valueKey_.clear();
    root = JsonValue();
    if (auto err = (*fn_)(keys, std::move(v))) {
      err_ = std::move(err);
      ec = boost::json::error::exception;
      return false;
    }
    return true;
  }
  JsonValue& add(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return root;
    }
    JsonValue* top = stack_.back();
    if (top->isArray()) return top->push(std::move(v));
    top->members().push_back({std::move(key_), std::move(v)});
    key_.clear();
    return top->members().back().value;
  }
  void open(JsonValue v) { stack_.push_back(&add(std::move(v))); }

  // Pointers stay valid: only the innermost open container grows.
  std::vector<JsonValue*> stack_;
  std::string buf_;
  std::string key_;

  size_t openDepth_ = 0;
  const JsonStreamFn* fn_ = nullptr;
  size_t opened_ = 0;               // objects walked and still open
  std::vector<std::string> keys_;   // their keys, below the outermost
  std::string valueKey_;            // the key of the value being built
  Error err_;
};

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 1000;
  return opt;
}

}  // namespace

ParsedJson parseFirstJson(std::string_view text) {
  ParsedJson result;
  size_t lead = 0;
  while (lead < text.size() && isJsonSpace(text[lead])) ++lead;
  if (lead == text.size()) {
    result.status = ParseStatus::Empty;
    result.end = text.size();
    return result;
  }
  std::optional<std::string> fixed = replaceLoneSurrogates(text);
  std::string_view input = fixed ? std::string_view(*fixed) : text;

  boost::json::basic_parser<TreeBuilder> parser(parseOptions());
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, input.data(), input.size(), ec);
  if (ec && !parser.done()) {
    result.status = (ec == boost::json::error::incomplete) ? ParseStatus::Incomplete : ParseStatus::Syntax;
    return result;
  }
  result.status = ParseStatus::Ok;
  result.value = std::move(parser.handler().root);
  // Map the end back to the caller's text: each rewritten escape kept its length.
  result.end = n;
  return result;
}

Error parseJsonStream(const JsonChunkReader& read, size_t openDepth, const JsonStreamFn& fn) {
  boost::json::basic_parser<TreeBuilder> parser(parseOptions());
  parser.handler().stream(openDepth, &fn);
  std::vector<char> chunk(1 << 20);
  std::string pending;
  bool done = false;
  bool any = false;
  auto feed = [&](std::string_view piece) -> Error {
    if (done) {
      for (char c : piece) {
        if (!isJsonSpace(c)) return Error::make("invalid character after top-level value");
      }
      return {};
    }
    for (char c : piece) {
      if (!isJsonSpace(c)) {
        any = true;
        break;
      }
    }
    std::optional<std::string> fixed = replaceLoneSurrogates(piece);
    const std::string_view input = fixed ? std::string_view(*fixed) : piece;
    boost::system::error_code ec;
    const size_t n = parser.write_some(true, input.data(), input.size(), ec);
    if (parser.handler().streamError()) return parser.handler().streamError();
    if (ec) return Error::make("invalid JSON");
    if (parser.done()) {
      done = true;
      for (size_t i = n; i < input.size(); ++i) {
        if (!isJsonSpace(input[i])) return Error::make("invalid character after top-level value");
      }
    }
    return {};
  };
  for (;;) {
    auto got = read(chunk.data(), chunk.size());
    if (!got) return got.error();
    if (*got == 0) break;
    pending.append(chunk.data(), *got);
    // Pieces end at a line break: outside every string and escape in an
    // indented document, so a split never cuts a surrogate pair in two.
    const size_t cut = pending.rfind('\n');
    if (cut == std::string::npos) continue;
    if (auto err = feed(std::string_view(pending).substr(0, cut + 1))) return err;
    pending.erase(0, cut + 1);
  }
  if (auto err = feed(pending)) return err;
  if (!any) return Error::make("unexpected end of JSON input");
  if (!done) {
    boost::system::error_code ec;
    parser.write_some(false, nullptr, 0, ec);
    if (parser.handler().streamError()) return parser.handler().streamError();
    if (ec) return Error::make(ec == boost::json::error::incomplete ? "unexpected end of JSON input" : "invalid JSON");
  }
  return {};
}

Result<JsonValue> parseJson(std::string_view text) {
  ParsedJson p = parseFirstJson(text);
  switch (p.status) {
    case ParseStatus::Empty: return Error::make("unexpected end of JSON input");
    case ParseStatus::Incomplete: return Error::make("unexpected end of JSON input");
    case ParseStatus::Syntax: return Error::make("invalid JSON");
    case ParseStatus::Ok: break;
  }
  for (size_t i = p.end; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) return Error::make("invalid character after top-level value");
  }
  return std::move(p.value);
}

}  // namespace vask::base
