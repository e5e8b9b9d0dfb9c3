#pragma once
// The published signing keys of Claude issuers, parsed once and kept in
// memory, and the fetches under way, so that the assertions that miss the
// cache at the same time wait for one request instead of each making its own.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "cryptox/jws.hpp"
#include "relay/core/remote_cache.hpp"

namespace vask::relay {

struct issuerKeySet {
  std::vector<cryptox::Jwk> jwks;
  std::vector<cryptox::JwsKey> keys;  // one per jwk, in published order
  base::Time fetched;
};

class issuerKeyCache {
 public:
  using Fetch = std::function<base::Result<issuerKeySet>()>;

  explicit issuerKeyCache(size_t maxIssuers) : sets_(maxIssuers) {}

  // The issuer's cached set while it lives; with refresh, only while it is
  // younger than the refetch interval. Otherwise the outcome of one fetch,
  // shared with every caller that asks while it runs. A set that came is
  // kept; a failure is handed to those callers and forgotten, so the next
  // caller fetches again.
  base::Result<issuerKeySet> get(const std::string& issuer, bool refresh, const Fetch& fetch);

  // Callers waiting on the fetch under way for the issuer.
  size_t waitingForTesting(const std::string& issuer) const;

 private:
  struct flight {
    size_t waiting = 0;
    std::optional<base::Result<issuerKeySet>> outcome;
  };
  void land(const std::string& issuer, const std::shared_ptr<flight>& f, base::Result<issuerKeySet> outcome);

  remoteCache<issuerKeySet> sets_;
  mutable std::mutex mu_;
  std::condition_variable landed_;
  std::map<std::string, std::shared_ptr<flight>> flights_;
};

}  // namespace vask::relay
