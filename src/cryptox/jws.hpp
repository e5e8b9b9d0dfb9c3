#pragma once
// Verification of compact JWS signatures with public keys published as JWKs:
// ES256 (P-256) and RS256 only. A key is parsed once and kept, so a cache of
// an issuer's keys verifies without parsing again.

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace vask::cryptox {

// One published key; members a key type does not use are empty.
struct Jwk {
  std::string kty, kid, use, alg, crv, x, y, n, e;
};

class JwsKey {
 public:
  // Never fails: a key that does not parse keeps its reason ("bad EC key",
  // "bad RSA key", "RSA key is too weak") and answers it when asked to verify
  // a signature of its own algorithm.
  static JwsKey From(const Jwk& jwk);

  // Checks signature over signingInput (SHA-256 digest): nothing when it
  // verifies; otherwise "key does not fit the algorithm", the key's parse
  // reason, "bad ES256 signature length" (not the 64 bytes of r || s) or
  // "signature mismatch".
  base::Error verify(std::string_view alg, std::string_view signingInput, std::string_view signature) const;

 private:
  enum class Kind { Other, EcP256, Rsa };
  Kind kind_ = Kind::Other;
  std::shared_ptr<void> pkey_;  // EVP_PKEY, shared by copies
  std::string broken_;
};

}  // namespace vask::cryptox
