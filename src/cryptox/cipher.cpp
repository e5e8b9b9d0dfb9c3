// The key ring: AES-256-GCM field values bound to their record and field, in the
// "v2.<key id>.<nonce>.<ciphertext+tag>" form, with the older "v1" form still read.

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cryptox/cipher.hpp"
#include "cryptox/labels.hpp"

namespace vask::cryptox {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kVersion = "v2";
constexpr std::string_view kLegacyVersion = "v1";

const char* const kDecryptFailed = "decrypt failed";

// Fetched once and shared: the fetched object is immutable, while each seal and
// open below makes its own context, so concurrent callers never share state.
const EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw std::runtime_error("OpenSSL: AES-256-GCM unavailable");
  return cipher;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Both empty means no associated data at all, not the version label alone.
std::string associatedData(std::string_view recordId, std::string_view field) {
  if (recordId.empty() && field.empty()) return {};
  std::string ad;
  ad.reserve(kAssociatedDataVersion.size() + 2 + recordId.size() + field.size());
  ad.append(kAssociatedDataVersion).push_back('\0');
  ad.append(recordId).push_back('\0');
  ad.append(field);
  return ad;
}

// ciphertext followed by the tag
base::Result<std::string> gcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                  std::string_view ad) {
  if (plaintext.size() > INT_MAX - kTagSize || ad.size() > INT_MAX) {
    return base::Error::make("encrypt: value too large");
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), aesGcm(), bytesOf(key), bytesOf(nonce), nullptr) == 1;
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(ad), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) == 1;
    total = len;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), bytesOf(out) + total, &len) == 1;
  total += len;
  if (ok) ok = static_cast<size_t>(total) == plaintext.size();
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, bytesOf(out) + total) == 1;
  if (!ok) return base::Error::make("encrypt failed");
  return out;
}

// Any failure, whatever its cause, is the one "decrypt failed" so that a caller
// learns nothing about why a value did not open.
base::Result<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view ad) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || sealed.size() > INT_MAX ||
      ad.size() > INT_MAX) {
    return base::Error::make(kDecryptFailed);
  }
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), aesGcm(), bytesOf(key), bytesOf(nonce), nullptr) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(ad), static_cast<int>(ad.size())) == 1;
  if (ok && !body.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(body), static_cast<int>(body.size())) == 1;
    total = len;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + total, &len) > 0;
  if (!ok) return base::Error::make(kDecryptFailed);
  return out;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

base::Error lengthError(size_t got) {
  return base::Error::make("data encryption key must be exactly 32 bytes, got " + std::to_string(got));
}

}  // namespace

base::Result<Cipher> Cipher::New(std::string_view primary, const std::vector<std::string>& older) {
  auto ringKey = [](std::string_view key) -> base::Result<RingKey> {
    if (key.size() != kKeySize) return lengthError(key.size());
    return RingKey{KeyID(key), KeyFingerprint(key), hmacSha256(key, kEncryptionLabel),
                   hmacSha256(key, kBlindIndexLabel)};
  };
  Cipher c;
  auto first = ringKey(primary);
  if (!first) return first.error();
  c.keys_.push_back(std::move(*first));
  for (size_t i = 0; i < older.size(); ++i) {
    auto k = ringKey(older[i]);
    if (!k) return k.error().wrap("older key " + std::to_string(i + 1));
    bool known = false;
    for (const auto& have : c.keys_) known = known || have.id == k->id;
    if (!known) c.keys_.push_back(std::move(*k));
  }
  return c;
}

const std::string& Cipher::PrimaryKeyID() const {
  static const std::string none;
  return keys_.empty() ? none : keys_.front().id;
}

std::vector<std::string> Cipher::KeyIDs() const {
  std::vector<std::string> ids;
  ids.reserve(keys_.size());
  for (const auto& k : keys_) ids.push_back(k.id);
  return ids;
}

std::vector<Cipher::KeyNames> Cipher::Keys() const {
  std::vector<KeyNames> out;
  out.reserve(keys_.size());
  for (const auto& k : keys_) out.push_back({k.id, k.fingerprint});
  return out;
}

base::Result<std::string> Cipher::EncryptField(std::string_view plaintext, std::string_view recordId,
                                               std::string_view field) const {
  if (keys_.empty()) return base::Error::make("encrypt: empty keyring");
  const RingKey& primary = keys_.front();
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  auto sealed = gcmSeal(primary.encryptionKey, *nonce, plaintext, associatedData(recordId, field));
  if (!sealed) return sealed.error();
  std::string out;
  out.append(kVersion).append(".").append(primary.id).append(".");
  out.append(base64UrlEncode(*nonce)).append(".").append(base64UrlEncode(*sealed));
  return out;
}

base::Result<std::string> Cipher::DecryptField(std::string_view value, std::string_view recordId,
                                               std::string_view field) const {
  auto parts = splitDots(value);
  if (parts.size() == 3 && parts[0] == kLegacyVersion) {
    auto nonce = base64UrlDecode(parts[1]);
    if (!nonce) return nonce.error().wrap("decode nonce");
    auto sealed = base64UrlDecode(parts[2]);
    if (!sealed) return sealed.error().wrap("decode ciphertext");
    // Legacy values name no key and carry no associated data.
    for (const auto& k : keys_) {
      if (auto plain = gcmOpen(k.encryptionKey, *nonce, *sealed, {})) return plain;
    }
    return base::Error::make(kDecryptFailed);
  }
  if (parts.size() != 4 || parts[0] != kVersion) {
    return base::Error::make("unsupported encrypted value format");
  }
  const RingKey* key = nullptr;
  for (const auto& k : keys_) {
    if (k.id == parts[1]) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    return base::Error::make("decrypt failed: the key that wrote this value is not in the keyring");
  }
  auto nonce = base64UrlDecode(parts[2]);
  if (!nonce) return nonce.error().wrap("decode nonce");
  auto sealed = base64UrlDecode(parts[3]);
  if (!sealed) return sealed.error().wrap("decode ciphertext");
  return gcmOpen(key->encryptionKey, *nonce, *sealed, associatedData(recordId, field));
}

bool Cipher::NeedsReseal(std::string_view value) const {
  if (value.empty()) return false;
  auto parts = splitDots(value);
  if (parts.size() != 4 || parts[0] != kVersion) return true;
  return parts[1] != PrimaryKeyID();
}

base::Result<Cipher::Resealed> Cipher::Reseal(std::string_view value, std::string_view recordId,
                                              std::string_view field) const {
  return ResealFrom(value, recordId, field, recordId, field);
}

base::Result<Cipher::Resealed> Cipher::ResealFrom(std::string_view value, std::string_view oldRecord,
                                                  std::string_view oldField, std::string_view newRecord,
                                                  std::string_view newField) const {
  if (value.empty()) return Resealed{};
  if (!NeedsReseal(value) && oldRecord == newRecord && oldField == newField) {
    return Resealed{std::string(value), false};
  }
  auto plain = DecryptField(value, oldRecord, oldField);
  if (!plain) return plain.error();
  auto sealed = EncryptField(*plain, newRecord, newField);
  if (!sealed) return sealed.error();
  return Resealed{std::move(*sealed), true};
}

std::string Cipher::BlindIndex(std::string_view normalized) const {
  if (keys_.empty()) return {};
  return hexEncode(hmacSha256(keys_.front().indexKey, normalized));
}

std::vector<std::string> Cipher::BlindIndexes(std::string_view normalized) const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& k : keys_) out.push_back(hexEncode(hmacSha256(k.indexKey, normalized)));
  return out;
}

bool Cipher::BlindIndexMatches(std::string_view stored, std::string_view normalized) const {
  if (stored.empty()) return false;
  for (const auto& k : keys_) {
    if (ConstantTimeHexEqual(stored, hexEncode(hmacSha256(k.indexKey, normalized)))) return true;
  }
  return false;
}

}  // namespace vask::cryptox
