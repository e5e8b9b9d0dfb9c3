#pragma once
// Keys and signatures for tests of JWS verification: the public numbers a JWK
// publishes, and SHA-256 signatures in OpenSSL's form or as JWS's r || s.
// Header-only, so the unit tests of the crypto layer use it too.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "cryptox/cipher.hpp"

namespace vask::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey ecP256Key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
inline Pkey rsaKey(size_t bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)); }

// A big-number parameter of the key, big-endian, left-padded to pad bytes (0: no padding).
inline std::string keyNumber(EVP_PKEY* k, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error(std::string("no key parameter ") + name);
  std::string out(static_cast<size_t>(pad > 0 ? pad : BN_num_bytes(bn)), '\0');
  if (pad > 0) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  BN_free(bn);
  return out;
}

// OpenSSL's SHA-256 signature over input: DER for ECDSA, PKCS #1 v1.5 for RSA.
inline std::string signSha256(EVP_PKEY* k, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, k, nullptr);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// A DER ECDSA signature of P-256 as the 64 bytes of r || s.
inline std::string rawEcSignature(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(s);
  return out;
}

// The public JWK of an EC P-256 or RSA key.
inline base::JsonValue jwkOf(EVP_PKEY* k, const std::string& kid) {
  base::JsonValue v = base::JsonValue::object();
  if (EVP_PKEY_is_a(k, "EC")) {
    v.set("kty", "EC");
    v.set("crv", "P-256");
    v.set("kid", kid);
    v.set("x", cryptox::base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
    v.set("y", cryptox::base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
    return v;
  }
  v.set("kty", "RSA");
  v.set("kid", kid);
  v.set("n", cryptox::base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_RSA_N, 0)));
  v.set("e", cryptox::base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_RSA_E, 0)));
  return v;
}

// A compact JWS of header and claims signed by key; ES256 signatures as
// r || s, or in OpenSSL's DER form when der is set.
inline std::string signCompact(EVP_PKEY* key, const base::JsonValue& header, const base::JsonValue& claims,
                               bool der = false) {
  const std::string input =
      cryptox::base64UrlEncode(base::encodeJson(header)) + "." + cryptox::base64UrlEncode(base::encodeJson(claims));
  std::string sig = signSha256(key, input);
  if (EVP_PKEY_is_a(key, "EC") && !der) sig = rawEcSignature(sig);
  return input + "." + cryptox::base64UrlEncode(sig);
}

}  // namespace vask::testing
