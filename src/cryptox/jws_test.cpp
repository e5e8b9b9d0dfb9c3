#include "cryptox/jws.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cryptox/cipher.hpp"
#include "support/jws_keys.hpp"

namespace vask::cryptox {
namespace {

using vask::testing::keyNumber;
using vask::testing::Pkey;
using vask::testing::rawEcSignature;
using vask::testing::signSha256;

Jwk ecJwk(EVP_PKEY* k) {
  Jwk j;
  j.kty = "EC";
  j.crv = "P-256";
  j.x = base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_EC_PUB_X, 32));
  j.y = base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
  return j;
}

Jwk rsaJwk(EVP_PKEY* k) {
  Jwk j;
  j.kty = "RSA";
  j.n = base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_RSA_N, 0));
  j.e = base64UrlEncode(keyNumber(k, OSSL_PKEY_PARAM_RSA_E, 0));
  return j;
}

std::string outcome(const base::Error& e) { return e ? e.message() : "ok"; }

const std::string kInput = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJtaWEifQ";

TEST(JwsKey, ES256) {
  Pkey k = vask::testing::ecP256Key();
  ASSERT_TRUE(k);
  const std::string der = signSha256(k.get(), kInput);
  const std::string raw = rawEcSignature(der);
  const JwsKey key = JwsKey::From(ecJwk(k.get()));
  EXPECT_EQ(outcome(key.verify("ES256", kInput, raw)), "ok");
  EXPECT_EQ(outcome(key.verify("ES256", kInput + "x", raw)), "signature mismatch");
  EXPECT_EQ(outcome(key.verify("ES256", kInput, der)), "bad ES256 signature length");
  EXPECT_EQ(outcome(key.verify("RS256", kInput, raw)), "key does not fit the algorithm");

  Jwk shortX = ecJwk(k.get());
  shortX.x = base64UrlEncode(std::string(31, '\1'));
  Jwk offCurve = ecJwk(k.get());
  std::string y = *base64UrlDecode(offCurve.y);
  y[31] = static_cast<char>(y[31] ^ 1);
  offCurve.y = base64UrlEncode(y);
  Jwk padded = ecJwk(k.get());
  padded.x += "=";
  for (const Jwk& bad : {shortX, offCurve, padded}) {
    EXPECT_EQ(outcome(JwsKey::From(bad).verify("ES256", kInput, raw)), "bad EC key") << bad.x << " " << bad.y;
  }
  Jwk otherCurve = ecJwk(k.get());
  otherCurve.crv = "P-384";
  EXPECT_EQ(outcome(JwsKey::From(otherCurve).verify("ES256", kInput, raw)), "key does not fit the algorithm");
}

TEST(JwsKey, RS256) {
  Pkey k = vask::testing::rsaKey(2048);
  ASSERT_TRUE(k);
  const std::string sig = signSha256(k.get(), kInput);
  const JwsKey key = JwsKey::From(rsaJwk(k.get()));
  EXPECT_EQ(outcome(key.verify("RS256", kInput, sig)), "ok");
  EXPECT_EQ(outcome(key.verify("RS256", kInput, sig.substr(1))), "signature mismatch");
  EXPECT_EQ(outcome(key.verify("ES256", kInput, sig)), "key does not fit the algorithm");

  Pkey weak = vask::testing::rsaKey(1024);
  ASSERT_TRUE(weak);
  EXPECT_EQ(outcome(JwsKey::From(rsaJwk(weak.get())).verify("RS256", kInput, signSha256(weak.get(), kInput))),
            "RSA key is too weak");
  Jwk smallE = rsaJwk(k.get());
  smallE.e = base64UrlEncode(std::string(1, '\1'));
  EXPECT_EQ(outcome(JwsKey::From(smallE).verify("RS256", kInput, sig)), "RSA key is too weak");
  Jwk longE = rsaJwk(k.get());
  longE.e = base64UrlEncode(std::string("\1\0\0\0\1", 5));
  EXPECT_EQ(outcome(JwsKey::From(longE).verify("RS256", kInput, sig)), "bad RSA key");
  Jwk noN = rsaJwk(k.get());
  noN.n = "";
  EXPECT_EQ(outcome(JwsKey::From(noN).verify("RS256", kInput, sig)), "bad RSA key");
}

}  // namespace
}  // namespace vask::cryptox
