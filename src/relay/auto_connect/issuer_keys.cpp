// Fetching a Claude issuer's signing keys: its discovery document, then the
// key set it names, kept for ten minutes once they came.

#include "relay/auto_connect/issuer_keys.hpp"

#include <boost/url/parse.hpp>

#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/auto_connect/auto_connect.hpp"

namespace vask::relay {
namespace {

constexpr auto kKeysLife = std::chrono::minutes(10);
// The shortest time between two fetches of one issuer's keys for a key that
// is not in the set.
constexpr auto kRefetchAfter = std::chrono::seconds(30);
constexpr size_t kMaxKeys = 50;

std::string memberText(const base::JsonValue& key, std::string_view name) {
  const base::JsonValue* v = key.find(name);
  return v != nullptr && v->isString() ? v->text() : std::string();
}

bool httpsWithHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u && u->scheme() == "https" && !u->encoded_host().empty();
}

}  // namespace

Result<issuerKeySet> issuerKeyCache::get(const std::string& issuer, bool refresh, const Fetch& fetch) {
  std::shared_ptr<flight> f;
  {
    std::unique_lock lock(mu_);
    if (auto cached = sets_.get(issuer); cached && cached->value) {
      if (!refresh || base::nowUTC().sub(cached->value->fetched) < kRefetchAfter) return *cached->value;
    }
    if (auto it = flights_.find(issuer); it != flights_.end()) {
      f = it->second;
      ++f->waiting;
      landed_.wait(lock, [&] { return f->outcome.has_value(); });
      return *f->outcome;
    }
    f = std::make_shared<flight>();
    flights_[issuer] = f;
  }
  // Whatever happens to the fetch, the callers waiting on it must hear of it.
  try {
    Result<issuerKeySet> outcome = fetch();
    land(issuer, f, outcome);
    return outcome;
  } catch (...) {
    land(issuer, f, Error::make("the fetch of the issuer's keys broke off"));
    throw;
  }
}

void issuerKeyCache::land(const std::string& issuer, const std::shared_ptr<flight>& f,
                          Result<issuerKeySet> outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome) sets_.put(issuer, *outcome, {}, kKeysLife);
    f->outcome = std::move(outcome);
    flights_.erase(issuer);
  }
  landed_.notify_all();
}

size_t issuerKeyCache::waitingForTesting(const std::string& issuer) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(issuer);
  return it == flights_.end() ? 0 : it->second->waiting;
}

Result<issuerKeySet> AutoConnect::issuerKeys(const std::string& issuer, bool refresh) {
  return issuerKeys_.get(issuer, refresh, [&] { return fetchIssuerKeys(issuer); });
}

Result<issuerKeySet> AutoConnect::fetchIssuerKeys(const std::string& issuer) {
  // Issuer documents count with the client documents: together they may hold
  // no more of the outbound pool than their slots.
  const auto slot = documentFetches_.tryTake();
  if (!slot) return Error::make("could not read the issuer's configuration: every fetch slot is taken");
  base::JsonValue config;
  if (Error e = oauth_.fetchJSON(issuer + "/.well-known/openid-configuration", config)) {
    return Error::make("could not read the issuer's configuration: " + e.message());
  }
  if (memberText(config, "issuer") != issuer) return Error::make("the issuer's configuration names another issuer");
  const std::string jwksURI = memberText(config, "jwks_uri");
  if (!httpsWithHost(jwksURI)) return Error::make("the issuer's jwks_uri is not an https URL");
  base::JsonValue jwks;
  if (Error e = oauth_.fetchJSON(jwksURI, jwks)) return Error::make("could not read the issuer's keys: " + e.message());
  const base::JsonValue* keys = jwks.find("keys");
  if (keys == nullptr || !keys->isArray() || keys->size() < 1 || keys->size() > kMaxKeys) {
    return Error::make("the issuer publishes no usable key set");
  }
  issuerKeySet set;
  for (const auto& m : keys->members()) {
    cryptox::Jwk j;
    j.kty = memberText(m.value, "kty");
    j.kid = memberText(m.value, "kid");
    j.use = memberText(m.value, "use");
    j.alg = memberText(m.value, "alg");
    j.crv = memberText(m.value, "crv");
    j.x = memberText(m.value, "x");
    j.y = memberText(m.value, "y");
    j.n = memberText(m.value, "n");
    j.e = memberText(m.value, "e");
    set.keys.push_back(cryptox::JwsKey::From(j));
    set.jwks.push_back(std::move(j));
  }
  set.fetched = nowUTC();
  return set;
}

}  // namespace vask::relay
