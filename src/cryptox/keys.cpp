// Data keys: their text forms and their short public ids.

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "cryptox/cipher.hpp"
#include "cryptox/labels.hpp"

namespace vask::cryptox {
namespace {

constexpr size_t kKeySize = 32;

}  // namespace

base::Result<std::string> ParseKey(std::string_view text) {
  // Keys pasted from documents or chat often carry a no-break space at an end.
  std::string_view s = base::trimSpace(text);
  if (s.empty()) return base::Error::make("empty encryption key");
  // Order matters only for texts valid in more than one form; the first form
  // giving exactly 32 bytes wins.
  for (auto decode : {&base64UrlDecode, &base64StdDecode, &hexDecode}) {
    auto key = decode(s);
    if (key && key->size() == kKeySize) return key;
  }
  return base::Error::make("key must be 32 bytes encoded as base64url, base64, or 64 hex characters");
}

base::Result<std::string> GenerateKey() {
  auto key = randomBytes(kKeySize);
  if (!key) return key.error();
  return base64UrlEncode(*key);
}

std::string KeyID(std::string_view key) {
  std::string input;
  input.reserve(kKeyIdLabel.size() + 1 + key.size());
  input.append(kKeyIdLabel).push_back('\0');
  input.append(key);
  return base64UrlEncode(sha256(input).substr(0, 6));
}

std::string KeyFingerprint(std::string_view key) { return base64UrlEncode(sha256(key).substr(0, 6)); }

}  // namespace vask::cryptox
