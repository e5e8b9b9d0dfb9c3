// Resolving a client: a stateless ID, or the URL of a client metadata
// document fetched over the guarded fetcher and cached in memory.

#include "base/guarded_fetch.hpp"
#include "relay/core/version.hpp"
#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"

namespace vask::relay {
namespace {

// The largest body accepted. fetchJSON asks for one byte more, so it can tell a body of exactly
// this size from a longer one.
constexpr size_t kMaxDocumentBytes = 65536;
constexpr size_t kMaxDocumentRedirectURIs = 10;
constexpr std::chrono::seconds kFetchLimit{5};
// One count for every caller: the cap is on the relay's fetching, whoever asks.
constexpr const char* kDocumentFetchKey = "oauth-document-fetch";

bool isDocumentID(std::string_view id) { return id.substr(0, 8) == "https://"; }

}  // namespace

// The prefix decides the route after trimming. Why a document failed is dropped here, so callers
// see any failure as an unknown client.
std::optional<oauthClient> OAuth::resolveClient(std::string_view clientId) {
  const std::string_view id = base::trimSpace(clientId);
  if (id.substr(0, 6) == "vaskc_") return clientKeys_.decodeClientID(id);
  if (isDocumentID(id)) {
    auto c = clientDocument(id);
    if (c) return std::move(*c);
  }
  return std::nullopt;
}

// Like resolveClient but never fetches: a document that is absent from the cache or cached as a
// failure gives nothing. sameOAuthApp calls it during a store update, where waiting on the network
// would hold the update open.
std::optional<oauthClient> OAuth::cachedClient(std::string_view clientId) {
  const std::string_view id = base::trimSpace(clientId);
  if (id.substr(0, 6) == "vaskc_") return clientKeys_.decodeClientID(id);
  if (!isDocumentID(id)) return std::nullopt;
  auto hit = clientDocs_.get(std::string(id));
  if (!hit || hit->err || !hit->value) return std::nullopt;
  return hit->value;
}

// Answers from the cache when it can, otherwise fetches under two limits. A good document is kept
// for an hour and a failure for 60 seconds, so repeated requests for a broken URL do not each
// fetch it.
Result<oauthClient> OAuth::clientDocument(std::string_view url) {
  const std::string key(base::trimSpace(url));
  if (!validClientDocumentURL(key)) return Error::make("client_id is not a valid document URL");
  if (auto hit = clientDocs_.get(key)) {
    if (hit->err) return hit->err;
    if (hit->value) return *hit->value;
  }
  // A refusal says nothing about the document: it is neither cached nor
  // logged as the document's failure, so the next attempt may fetch.
  auto refused = [&](std::string_view why) -> Error {
    ctx_.logger.info("oauth_client_document_refused", {{"client_id", key}, {"reason", std::string(why)}});
    return Error::make("client document not fetched: " + std::string(why));
  };
  // The slot is held until this function returns, so it covers the whole fetch. With none free the
  // call is refused at once instead of waiting.
  const auto slot = documentFetches_.tryTake();
  if (!slot) return refused("every fetch slot is taken");
  // Counted only once a slot is held, so refusals for want of one cost nothing here.
  if (!ctx_.limiter.Allow(kDocumentFetchKey, kDocumentFetchesPerMinute, std::chrono::minutes(1))) {
    return refused("too many documents fetched this minute");
  }
  auto fetched = fetchClientDocument(key);
  if (fetched) {
    clientDocs_.put(key, *fetched, {}, std::chrono::hours(1));
    return fetched;
  }
  clientDocs_.put(key, std::nullopt, fetched.error(), std::chrono::seconds(60));
  ctx_.logger.info("oauth_client_document_failed", {{"client_id", key}, {"error", fetched.error().message()}});
  return fetched.error();
}

// Accepts a document only if it names its own URL exactly, lists one to ten valid redirect URIs
// and asks for no client authentication. A single bad URI rejects the whole document.
Result<oauthClient> OAuth::fetchClientDocument(const std::string& url) {
  base::JsonValue json;
  if (Error err = fetchJSON(url, json)) return err;
  clientDocumentBody doc;
  // The reader returns an error on failure, so a true result here means the document could not be
  // read.
  if (base::readJsonTolerant(json, doc)) return Error::make("document is not JSON");
  if (doc.clientId != url) return Error::make("the document's client_id is not its own URL");
  if (doc.redirectURIs.empty() || doc.redirectURIs.size() > kMaxDocumentRedirectURIs) {
    return Error::make("the document must list between 1 and " + std::to_string(kMaxDocumentRedirectURIs) +
                       " redirect_uris");
  }
  for (const auto& uri : doc.redirectURIs) {
    if (!validRedirectURI(uri)) return Error::make("the document lists a redirect URI Vaskel does not accept");
  }
  // A missing method passes as none. Others are refused, since no secret was ever agreed with a
  // client known just by its URL.
  if (!doc.tokenEndpointAuthMethod.empty() && doc.tokenEndpointAuthMethod != "none") {
    return Error::make("token_endpoint_auth_method must be none");
  }
  oauthClient c;
  // Trimmed and limited before the emptiness test, so a name made of spaces also gets the
  // fallback.
  c.name = displayText(base::trimSpace(doc.clientName), 60);
  if (c.name.empty()) c.name = "An app";
  c.redirectURIs = std::move(doc.redirectURIs);
  c.document = true;
  return c;
}

// Writes to out only on success. Anything but status 200 is an error, and the size is checked
// before parsing, so 65536 bytes pass and 65537 do not.
Error OAuth::fetchJSON(const std::string& url, base::JsonValue& out) {
  auto reply = fetcher_.get(url, {{"Accept", "application/json"}, {"User-Agent", std::string("Vaskel/") + kVersion}},
                            kMaxDocumentBytes + 1, kFetchLimit);
  if (!reply) return Error::make("fetch failed: " + reply.error().message());
  if (reply->status != 200) return Error::make("fetch returned " + std::to_string(reply->status));
  if (reply->body.size() > kMaxDocumentBytes) return Error::make("document is larger than 64 KB");
  auto parsed = base::parseJson(reply->body);
  if (!parsed) return Error::make("document is not JSON");
  out = std::move(*parsed);
  return {};
}

}  // namespace vask::relay
