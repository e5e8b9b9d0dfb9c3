#pragma once
// The key ring: field encryption bound to a record id and field name, re-sealing
// under the primary key, blind indexes; plus token hashing, random tokens and a
// constant-time comparison of hex digests. Keys and byte strings are held in
// std::string (raw bytes).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace vask::cryptox {

// --- encodings and digests shared by the rest of the tree ---
std::string base64UrlEncode(std::string_view bytes);  // unpadded
base::Result<std::string> base64UrlDecode(std::string_view text);  // unpadded, strict
std::string base64StdEncode(std::string_view bytes);  // padded
base::Result<std::string> base64StdDecode(std::string_view text);  // padded, strict
std::string hexEncode(std::string_view bytes);  // lower case
base::Result<std::string> hexDecode(std::string_view text);  // either case
std::string sha256(std::string_view data);  // raw 32 bytes
std::string hmacSha256(std::string_view key, std::string_view message);  // raw 32 bytes
base::Result<std::string> randomBytes(size_t n);  // from the OS source

// --- keys ---
base::Result<std::string> ParseKey(std::string_view text);  // 32 raw bytes
base::Result<std::string> GenerateKey();  // 43 characters of unpadded base64url
std::string KeyID(std::string_view key);  // 8 characters, named in every sealed value
// 8 characters: the first 6 bytes of the key's SHA-256, which start-up logs.
std::string KeyFingerprint(std::string_view key);

// --- hashes and tokens ---
std::string HashToken(std::string_view token);  // 64 lower-case hex
std::string HashCode(std::string_view attemptId, std::string_view code);
base::Result<std::string> RandomToken(std::string_view prefix, size_t nBytes);
bool ConstantTimeHexEqual(std::string_view a, std::string_view b);
// Equal bytes, compared without stopping at the first difference (the length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The ring. Read-only after New; safe to share between threads without a lock.
class Cipher {
 public:
  static base::Result<Cipher> New(std::string_view primary, const std::vector<std::string>& older);

  const std::string& PrimaryKeyID() const;
  std::vector<std::string> KeyIDs() const;
  // Both names of each key, primary first: the id that sealed values carry
  // and the fingerprint the start-up line logs, so a person can match them.
  struct KeyNames {
    std::string id;
    std::string fingerprint;
  };
  std::vector<KeyNames> Keys() const;

  base::Result<std::string> EncryptField(std::string_view plaintext, std::string_view recordId,
                                         std::string_view field) const;
  base::Result<std::string> DecryptField(std::string_view value, std::string_view recordId,
                                         std::string_view field) const;
  bool NeedsReseal(std::string_view value) const;
  struct Resealed {
    std::string value;
    bool changed = false;
  };
  // On an error nothing is re-sealed: the caller keeps the value it passed in.
  // An empty value gives ("", false).
  base::Result<Resealed> Reseal(std::string_view value, std::string_view recordId,
                                std::string_view field) const;
  base::Result<Resealed> ResealFrom(std::string_view value, std::string_view oldRecord,
                                    std::string_view oldField, std::string_view newRecord,
                                    std::string_view newField) const;
  std::string BlindIndex(std::string_view normalized) const;
  bool BlindIndexMatches(std::string_view stored, std::string_view normalized) const;
  // The value's blind index under every ring key, primary first: what an
  // exact lookup of a stored index must try.
  std::vector<std::string> BlindIndexes(std::string_view normalized) const;

 private:
  struct RingKey {
    std::string id;
    std::string fingerprint;
    std::string encryptionKey;
    std::string indexKey;
  };
  std::vector<RingKey> keys_;  // primary first
};

}  // namespace vask::cryptox
