#include "cryptox/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "cryptox/cipher.hpp"

namespace vask::cryptox {
namespace {

constexpr size_t kP256CoordBytes = 32;
constexpr int kMinRsaBits = 2048;

template <class T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using bignum = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using paramBuilder = std::unique_ptr<OSSL_PARAM_BLD, deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using params = std::unique_ptr<OSSL_PARAM, deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using pkeyCtx = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using mdCtx = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ecdsaSig = std::unique_ptr<ECDSA_SIG, deleter<ECDSA_SIG, ECDSA_SIG_free>>;

std::shared_ptr<void> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  params p(OSSL_PARAM_BLD_to_param(bld));
  pkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!p || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, p.get()) <= 0) {
    return nullptr;
  }
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

std::shared_ptr<void> ecKey(const Jwk& jwk) {
  auto x = base64UrlDecode(jwk.x);
  auto y = base64UrlDecode(jwk.y);
  if (!x || !y || x->size() != kP256CoordBytes || y->size() != kP256CoordBytes) return nullptr;
  const std::string point = "\x04" + *x + *y;
  paramBuilder bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  auto key = fromData("EC", bld.get());
  if (!key) return nullptr;
  // fromdata takes any bytes; a point off the curve must not pass as a key.
  pkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key.get()), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

bignum toBignum(const std::string& bytes) {
  return bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                          nullptr));
}

// The key, or its reason.
std::shared_ptr<void> rsaKey(const Jwk& jwk, std::string& broken) {
  auto n = base64UrlDecode(jwk.n);
  auto e = base64UrlDecode(jwk.e);
  if (!n || !e || n->empty() || e->empty() || e->size() > 4) {
    broken = "bad RSA key";
    return nullptr;
  }
  bignum bn = toBignum(*n), be = toBignum(*e);
  if (!bn || !be) {
    broken = "bad RSA key";
    return nullptr;
  }
  if (BN_num_bits(bn.get()) < kMinRsaBits || BN_get_word(be.get()) < 3) {
    broken = "RSA key is too weak";
    return nullptr;
  }
  paramBuilder bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    broken = "bad RSA key";
    return nullptr;
  }
  auto key = fromData("RSA", bld.get());
  if (!key) broken = "bad RSA key";
  return key;
}

// r || s as the DER sequence OpenSSL verifies.
std::string derFromRaw(std::string_view sig) {
  ecdsaSig s(ECDSA_SIG_new());
  if (!s) return "";
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), kP256CoordBytes, nullptr);
  BIGNUM* v = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + kP256CoordBytes, kP256CoordBytes,
                        nullptr);
  if (r == nullptr || v == nullptr || ECDSA_SIG_set0(s.get(), r, v) != 1) {
    BN_free(r);
    BN_free(v);
    return "";
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifySha256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  mdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

JwsKey JwsKey::From(const Jwk& jwk) {
  JwsKey k;
  if (jwk.kty == "EC" && jwk.crv == "P-256") {
    k.kind_ = Kind::EcP256;
    k.pkey_ = ecKey(jwk);
    if (!k.pkey_) k.broken_ = "bad EC key";
  } else if (jwk.kty == "RSA") {
    k.kind_ = Kind::Rsa;
    k.pkey_ = rsaKey(jwk, k.broken_);
  }
  return k;
}

base::Error JwsKey::verify(std::string_view alg, std::string_view signingInput, std::string_view signature) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_.get());
  if (alg == "ES256" && kind_ == Kind::EcP256) {
    if (!broken_.empty()) return base::Error::make(broken_);
    if (signature.size() != 2 * kP256CoordBytes) return base::Error::make("bad ES256 signature length");
    const std::string der = derFromRaw(signature);
    if (der.empty() || !verifySha256(key, signingInput, der)) return base::Error::make("signature mismatch");
    return {};
  }
  if (alg == "RS256" && kind_ == Kind::Rsa) {
    if (!broken_.empty()) return base::Error::make(broken_);
    // PKCS #1 v1.5 is the RSA context's default padding.
    if (!verifySha256(key, signingInput, signature)) return base::Error::make("signature mismatch");
    return {};
  }
  return base::Error::make("key does not fit the algorithm");
}

}  // namespace vask::cryptox
