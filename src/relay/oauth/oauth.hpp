#pragma once
// The OAuth authorization server's own pieces: stateless client IDs and
// secrets, the redirect URI rules, client metadata documents and their cache,
// the authorization request record and the app-name table, and the area
// that serves the OAuth routes (oauth/*.cpp); what needs no state of the area
// is a free function.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/outbound.hpp"
#include "relay/core/remote_cache.hpp"
#include "relay/core/route_table.hpp"

namespace vask::base::http {
class GuardedFetcher;
}

namespace vask::relay {

// The resolved client, whatever its origin; also what a client ID packs.
struct oauthClient {
  std::string name;                       // never empty
  std::vector<std::string> redirectURIs;  // 1 to 10
  std::string auth;                       // "", "post" or "basic"
  int64_t issuedAt = 0;                   // 0 for document clients
  bool document = false;                  // not packed

  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("n", &oauthClient::name), field("r", &oauthClient::redirectURIs),
                      field("a", &oauthClient::auth, base::kOmitEmpty), field("t", &oauthClient::issuedAt)};
  }
  // Byte-exact match with a registered URI, or the loopback rule.
  bool allowsRedirect(std::string_view uri) const;
};

// The MAC keys of client IDs and secrets, one pair per signing master, the
// first minting and every one verifying.
class ClientKeys {
 public:
  explicit ClientKeys(const std::vector<std::string>& masters);
  // "vaskc_" + P + "." + S.
  std::string encodeClientID(const oauthClient& c) const;
  // Trimmed; any flaw means not found.
  std::optional<oauthClient> decodeClientID(std::string_view clientId) const;
  std::string clientSecret(std::string_view clientId) const;
  bool clientSecretMatches(std::string_view clientId, std::string_view secret) const;

 private:
  struct Pair {
    std::string id, secret;
  };
  std::vector<Pair> keys_;
};

// The longest part after "vaskc_" that decoding reads.
inline constexpr size_t kMaxClientIDPayload = 8192;

bool validRedirectURI(std::string_view uri);
bool loopbackRedirectMatches(std::string_view registered, std::string_view requested);
// Host and port in lower case, else the scheme and ":", "" when unparsable.
std::string redirectHost(std::string_view uri);
// The host as written (port included), else the scheme and ":"; nothing when unparsable.
std::optional<std::string> redirectHostAsWritten(std::string_view uri);
bool validClientDocumentURL(std::string_view url);
// uri with the query parameters set (others kept) and written in Go's form.
std::string withQuery(std::string_view uri, const base::http::Values& set);
// Length first, then every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b);
// RFC 7636 S256.
std::string pkceChallenge(std::string_view verifier);

// The members read from a client metadata document.
struct clientDocumentBody {
  std::string clientId, clientName;
  std::vector<std::string> redirectURIs;
  std::string tokenEndpointAuthMethod;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("client_id", &clientDocumentBody::clientId),
                      field("client_name", &clientDocumentBody::clientName),
                      field("redirect_uris", &clientDocumentBody::redirectURIs),
                      field("token_endpoint_auth_method", &clientDocumentBody::tokenEndpointAuthMethod)};
  }
};

// The body of describe and approve: the authorization request's parameters.
struct oauthAuthorizeRequest {
  std::string clientId, redirectURI, responseType, codeChallenge, codeChallengeMethod, state, scope, resource, org;
  static constexpr auto jsonFields() {
    using base::field;
    using R = oauthAuthorizeRequest;
    return std::tuple{field("client_id", &R::clientId),
                      field("redirect_uri", &R::redirectURI),
                      field("response_type", &R::responseType),
                      field("code_challenge", &R::codeChallenge),
                      field("code_challenge_method", &R::codeChallengeMethod),
                      field("state", &R::state),
                      field("scope", &R::scope),
                      field("resource", &R::resource),
                      field("org", &R::org, base::kOmitEmpty)};
  }
  struct Fault {
    std::string code, description;
  };
  std::optional<Fault> protocolError() const;
};

// What an app's name says about it.
std::string oauthKind(std::string_view name);
std::string oauthSlugBase(std::string_view name);
std::string oauthLabel(std::string_view name);

class Site;
class AutoConnect;

// The authorization server for MCP clients: discovery, registration, the
// consent page's describe and approve, and the token endpoint.
class OAuth {
 public:
  // The fetcher and the fetch slots are shared with the fetches of issuers' keys.
  OAuth(const AreaContext& ctx, base::http::GuardedFetcher& fetcher, CallSlots& documentFetches);
  // AutoConnect is built on this area, so it is handed over once both exist.
  void use(AutoConnect& autoConnect) { autoConnect_ = &autoConnect; }
  // The site serves the consent page, and is built after this area.
  void use(Site& site) { site_ = &site; }
  void addRoutes(RouteTable& t);

  std::string oauthResourceURL() const { return ctx_.cfg.publicBaseURL + "/mcp"; }
  std::string oauthResourceMetadataURL() const {
    return ctx_.cfg.publicBaseURL + "/.well-known/oauth-protected-resource/mcp";
  }
  const ClientKeys& clientKeys() const { return clientKeys_; }
  // A stateless ID or a document URL (which may be fetched now).
  std::optional<oauthClient> resolveClient(std::string_view clientId);
  // The same without ever fetching: a document client only from the cache.
  std::optional<oauthClient> cachedClient(std::string_view clientId);
  base::Result<oauthClient> clientDocument(std::string_view url);
  base::Result<oauthClient> fetchClientDocument(const std::string& url);
  // GET url over the guarded fetcher and read its JSON leniently into out.
  base::Error fetchJSON(const std::string& url, base::JsonValue& out);
  remoteCache<oauthClient>& clientDocs() { return clientDocs_; }
  void handleOAuthProtectedResource(ResponseWriter& w, Request& r);
  void handleOAuthServerMetadata(ResponseWriter& w, Request& r);
  void handleOAuthPreflight(ResponseWriter& w, Request& r);
  void handleOAuthRegister(ResponseWriter& w, Request& r);
  void handleOAuthAuthorizePage(ResponseWriter& w, Request& r);
  void handleOAuthDescribe(ResponseWriter& w, Request& r);
  void handleOAuthApprove(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleOAuthToken(ResponseWriter& w, Request& r);
  base::Result<oauthClient> checkAuthorize(const oauthAuthorizeRequest& req);
  // Decodes describe's and approve's body and checks it; nothing when it
  // already answered the refusal.
  std::optional<std::pair<oauthAuthorizeRequest, oauthClient>> readAuthorize(ResponseWriter& w, Request& r);
  std::string oauthRedirect(base::http::Values params, const oauthAuthorizeRequest& req,
                            const oauthClient& client) const;
  // Picks or builds the person's endpoint for the app; stores nothing.
  // Without a session (the assertion grant) an endpoint that holds a refresh
  // token is never taken, so a consent-page connection and the grant's
  // hourly tokens do not replace each other's, and nothing is adopted.
  base::Result<model::Agent> oauthAgentLocked(const model::State& st, std::string_view clientId,
                                              std::string_view redirectURI, base::Time now, const model::User& person,
                                              const model::Session* session, const oauthClient& client);
  bool sameOAuthApp(std::string_view clientId, std::string_view redirectURI, const model::Agent& agent,
                    const oauthClient& client);
  void exchangeCode(ResponseWriter& w, const base::http::Values& form, const std::string& clientId);
  void refreshToken(ResponseWriter& w, const base::http::Values& form, const std::string& clientId);
  struct grantCheck {
    std::string code, description;
  };
  // One Update: the endpoint the index names for the hash (and match still
  // holds on), check, and on success a new token pair; the endpoint is stored
  // either way so that a spent code stays spent.
  void issueTokens(ResponseWriter& w, const std::optional<std::string>& agentId,
                   const std::function<bool(const model::Agent&)>& match,
                   const std::function<std::optional<grantCheck>(model::Agent&, base::Time)>& check);

 private:
  AreaContext ctx_;
  // Only for the static page.
  Site* site_ = nullptr;
  AutoConnect* autoConnect_ = nullptr;
  base::http::GuardedFetcher& fetcher_;
  CallSlots& documentFetches_;
  ClientKeys clientKeys_;
  remoteCache<oauthClient> clientDocs_;
};

}  // namespace vask::relay
