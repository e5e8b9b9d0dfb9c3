// Base64 and hex with the acceptance rules of Go's encoding packages, so texts
// written by either side decode the same way: newlines (CR, LF) inside the input
// are skipped, unused low bits of the last character are not checked, and
// anything else outside the alphabet is refused with the byte's position.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "cryptox/cipher.hpp"

namespace vask::cryptox {
namespace {

using base::hexValue;

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kUrlDecode = makeDecodeMap(kUrlAlphabet);
constexpr DecodeMap kStdDecode = makeDecodeMap(kStdAlphabet);

base::Error corruptAt(size_t pos) {
  return base::Error::make("illegal base64 data at input byte " + std::to_string(pos));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes quantum by quantum; `padded` demands "=" padding on a short final
// quantum, otherwise "=" is an ordinary illegal byte.
base::Result<std::string> decode(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> q{};
    size_t have = 0;
    bool end = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        if (have == 1 || padded) return corruptAt(si - have);
        end = true;
        break;
      }
      char c = src[si++];
      uint8_t v = map[static_cast<uint8_t>(c)];
      if (v != kInvalid) {
        q[have++] = v;
        continue;
      }
      if (isNewline(c)) continue;
      if (!padded || c != '=') return corruptAt(si - 1);
      // Padding: only after two or three characters, "==" or "=" respectively,
      // and nothing but newlines after it.
      if (have < 2) return corruptAt(si - 1);
      if (have == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corruptAt(src.size());
        if (src[si] != '=') return corruptAt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corruptAt(si);
      end = true;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    if (have >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (have == 4) out.push_back(static_cast<char>(v & 0xff));
    if (end) return out;
  }
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

base::Result<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrlDecode, false); }

std::string base64StdEncode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

base::Result<std::string> base64StdDecode(std::string_view text) { return decode(text, kStdDecode, true); }

std::string hexEncode(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

base::Result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) {
      return base::Error::make("invalid hex byte at input byte " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return base::Error::make("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  }
  return out;
}

}  // namespace vask::cryptox
