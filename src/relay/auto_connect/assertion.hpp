#pragma once
// The identity assertion Claude presents for a member: a compact JWS whose
// claims name the issuer, the member's e-mail and the audience. Reading it
// checks only its form; the grant checks what it says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vask::relay {

struct assertionClaims {
  std::string iss, sub, email, clientId, audTenant, jti;
  base::JsonValue aud;  // a string or a list of strings; null when absent
  // As written: a number's literal, or a string's text.
  std::string exp, iat;
};

struct assertion {
  std::string alg, typ, kid;
  assertionClaims claims;
  std::string signingInput;  // the first two parts as received
  std::string signature;     // the third part decoded
};

// The longest assertion read, after trimming.
inline constexpr size_t kMaxAssertionBytes = 16384;

// Each refusal's text is what the grant answers.
base::Result<assertion> parseAssertion(std::string_view text);

// aud is the expected string, or a list holding exactly that one string.
bool audienceIs(const base::JsonValue& aud, std::string_view expected);

// A claim's seconds since the epoch: a base-10 whole number that fits 64 bits.
std::optional<int64_t> claimSeconds(std::string_view text);

// Whether a names the resource b names: scheme and host compared without
// case, a default port dropped, trailing "/" of the path ignored.
bool sameResource(std::string_view a, std::string_view b);

}  // namespace vask::relay
