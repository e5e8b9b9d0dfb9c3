#pragma once
// The OAuth authorization server's own pieces: stateless client IDs and
// secrets, the redirect URI rules, client metadata documents and their cache,
// the authorization request record and the app-name table. The routes are
// Server methods (oauth/*.cpp); what here needs no server is a free function.

#include <cstdint>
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
#include "relay/core/remote_cache.hpp"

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

}  // namespace vask::relay
