#pragma once
// The published signing keys of one Claude issuer, parsed once and kept in
// the server's issuer key cache.

#include <vector>

#include "base/time.hpp"
#include "cryptox/jws.hpp"

namespace vask::relay {

struct issuerKeySet {
  std::vector<cryptox::Jwk> jwks;
  std::vector<cryptox::JwsKey> keys;  // one per jwk, in published order
  base::Time fetched;
};

}  // namespace vask::relay
