// Digests, MACs, the OS random source, and the token helpers built on them.

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cryptox/cipher.hpp"

namespace vask::cryptox {
namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup. The
// fetched objects are immutable and safe to share between threads.
const EVP_MD* sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("OpenSSL: SHA256 unavailable");
  return md;
}

EVP_MAC* hmacMethod() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("OpenSSL: HMAC unavailable");
  return mac;
}

std::string opensslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(step) + ": " + buf;
}

const unsigned char* bytesOf(std::string_view s) {
  // A non-null pointer even for empty input: OpenSSL reads a null key as
  // "keep the previous key" rather than "empty key".
  static const unsigned char kNothing = 0;
  return s.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 sha256Method(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error(opensslError("OpenSSL: SHA-256 failed"));
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  using CtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  CtxPtr ctx(EVP_MAC_CTX_new(hmacMethod()), &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(message), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
      len != out.size()) {
    throw std::runtime_error(opensslError("OpenSSL: HMAC-SHA256 failed"));
  }
  return out;
}

base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(p + done, static_cast<int>(chunk)) != 1) {
      return base::Error::make(opensslError("read random bytes"));
    }
    done += chunk;
  }
  return out;
}

std::string HashToken(std::string_view token) { return hexEncode(sha256(token)); }

std::string HashCode(std::string_view attemptId, std::string_view code) {
  std::string input;
  input.reserve(attemptId.size() + 1 + code.size());
  input.append(attemptId).append(":").append(code);
  return hexEncode(sha256(input));
}

base::Result<std::string> RandomToken(std::string_view prefix, size_t nBytes) {
  auto bytes = randomBytes(nBytes);
  if (!bytes) return bytes.error();
  return std::string(prefix) + base64UrlEncode(*bytes);
}

bool ConstantTimeHexEqual(std::string_view a, std::string_view b) {
  auto x = hexDecode(a);
  auto y = hexDecode(b);
  if (!x || !y || x->size() != y->size()) return false;
  return CRYPTO_memcmp(x->data(), y->data(), x->size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vask::cryptox
