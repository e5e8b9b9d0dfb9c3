// Discovery documents, the OAuth error envelope and dynamic registration.

#include "relay/oauth/oauth.hpp"
#include "relay/oauth/oauth_http.hpp"

namespace vask::relay {
namespace {

constexpr size_t kMaxRedirectURIs = 10;

// A field left empty has a meaning to the handler: no redirect_uris is refused, no name becomes
// "An app", and no auth method counts as "none".
struct oauthRegisterRequest {
  std::vector<std::string> redirectURIs;
  std::string clientName;
  std::string tokenEndpointAuthMethod;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("redirect_uris", &oauthRegisterRequest::redirectURIs),
                      field("client_name", &oauthRegisterRequest::clientName),
                      field("token_endpoint_auth_method", &oauthRegisterRequest::tokenEndpointAuthMethod)};
  }
};

base::JsonValue strings(std::initializer_list<std::string_view> items) {
  base::JsonValue list = base::JsonValue::array();
  for (auto s : items) list.push(s);
  return list;
}

}  // namespace

void oauthError(ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  // The header has to be in place before writeJSON sends the status; other statuses carry only the
  // JSON body.
  if (status == 401) w.header().set("WWW-Authenticate", "Basic realm=\"Vaskel\"");
  base::JsonValue v = base::JsonValue::object();
  v.set("error", code);
  v.set("error_description", description);
  writeJSON(w, status, v);
}

void OAuth::handleOAuthProtectedResource(ResponseWriter& w, Request&) {
  allowAnyOrigin(w);
  base::JsonValue v = base::JsonValue::object();
  v.set("resource", oauthResourceURL());
  // Names this server by the same publicBaseURL that the server metadata gives as its issuer;
  // clients compare the two, so both must change together.
  v.set("authorization_servers", strings({ctx_.cfg.publicBaseURL}));
  v.set("scopes_supported", strings({"vask"}));
  v.set("bearer_methods_supported", strings({"header"}));
  v.set("resource_name", "Vaskel");
  v.set("resource_documentation", ctx_.cfg.publicBaseURL + "/docs");
  writeJSON(w, 200, v);
}

// The lists here promise what other handlers accept: the three grants are the branches of
// handleOAuthToken, and the three auth methods are those handleOAuthRegister takes. A value added
// in one place needs the other.
void OAuth::handleOAuthServerMetadata(ResponseWriter& w, Request&) {
  allowAnyOrigin(w);
  const std::string& base = ctx_.cfg.publicBaseURL;
  base::JsonValue v = base::JsonValue::object();
  v.set("issuer", base);
  v.set("authorization_endpoint", base + "/oauth/authorize");
  v.set("token_endpoint", base + "/oauth/token");
  v.set("registration_endpoint", base + "/oauth/register");
  v.set("response_types_supported", strings({"code"}));
  v.set("response_modes_supported", strings({"query"}));
  v.set("grant_types_supported",
        strings({"authorization_code", "refresh_token", "urn:ietf:params:oauth:grant-type:jwt-bearer"}));
  v.set("authorization_grant_profiles_supported", strings({"urn:ietf:params:oauth:grant-profile:id-jag"}));
  v.set("client_id_metadata_document_supported", true);
  v.set("code_challenge_methods_supported", strings({"S256"}));
  v.set("token_endpoint_auth_methods_supported", strings({"none", "client_secret_post", "client_secret_basic"}));
  v.set("scopes_supported", strings({"vask", "ema_issuer:manage"}));
  v.set("service_documentation", base + "/docs");
  v.set("authorization_response_iss_parameter_supported", true);
  writeJSON(w, 200, v);
}

// The frame answers OPTIONS before routing; this stays for the route table.
void OAuth::handleOAuthPreflight(ResponseWriter& w, Request&) {
  allowAnyOrigin(w);
  w.writeHeader(204);
}

// Registration stores nothing here: the checked metadata is packed into the client ID itself, and
// the secret is computed from that ID. The order is limit, parse, validate, encode, answer, and a
// refusal returns at once.
void OAuth::handleOAuthRegister(ResponseWriter& w, Request& r) {
  allowAnyOrigin(w);
  w.header().set("Cache-Control", "no-store");
  if (!ctx_.limiter.Allow("oauth-register:" + ctx_.clientKey(r), 30, std::chrono::hours(1))) {
    oauthError(w, 429, "invalid_request", "Too many registrations from this address.");
    return;
  }
  oauthRegisterRequest req;
  const std::string_view body = std::string_view(r.body).substr(0, kTextBody);
  const base::ParsedJson parsed = base::parseFirstJson(body);
  if (parsed.status != base::ParseStatus::Ok || base::readJsonTolerant(parsed.value, req)) {
    oauthError(w, 400, "invalid_client_metadata", "The body must be JSON client metadata.");
    return;
  }
  if (req.redirectURIs.empty() || req.redirectURIs.size() > kMaxRedirectURIs) {
    oauthError(w, 400, "invalid_redirect_uri",
               "Give between 1 and " + std::to_string(kMaxRedirectURIs) +
                   " redirect_uris.");
    return;
  }
  // One bad URI refuses the whole registration; none is dropped silently.
  for (const auto& uri : req.redirectURIs) {
    if (!validRedirectURI(uri)) {
      oauthError(w, 400, "invalid_redirect_uri",
                 "Redirect URIs must be https, http on localhost, or an app scheme, with no fragment.");
      return;
    }
  }
  oauthClient client;
  client.name = displayText(base::trimSpace(req.clientName), 60);
  // Tested after trimming, so a name of only spaces also gets the fallback, and the rule that a
  // client's name is never empty holds.
  if (client.name.empty()) client.name = "An app";
  std::string method = req.tokenEndpointAuthMethod;
  if (method.empty() || method == "none") {
    // client.auth stays "" for a public client, which the token endpoint reads as no secret
    // needed; method is filled in only so that the reply names it.
    method = "none";
  } else if (method == "client_secret_post") {
    client.auth = "post";
  } else if (method == "client_secret_basic") {
    client.auth = "basic";
  } else {
    oauthError(w, 400, "invalid_client_metadata",
               "token_endpoint_auth_method must be none, client_secret_post, or client_secret_basic.");
    return;
  }
  client.redirectURIs = req.redirectURIs;
  client.issuedAt = nowUTC().unix();
  // Runs once every packed field is set, since a later change to client would not reach the ID.
  const std::string clientId = clientKeys_.encodeClientID(client);
  // An ID that decoding would refuse must never be handed out.
  if (clientId.size() - 6 > kMaxClientIDPayload) {
    // The 6 is the length of "vaskc_": with a payload limit of 8192, an ID of 8198 characters
    // passes and one of 8199 is refused.
    oauthError(w, 400, "invalid_redirect_uri",
               "The redirect URIs are too long together. Register fewer or shorter ones.");
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("client_id", clientId);
  v.set("client_id_issued_at", client.issuedAt);
  v.set("client_name", client.name);
  base::JsonValue uris = base::JsonValue::array();
  for (const auto& u : req.redirectURIs) uris.push(u);
  v.set("redirect_uris", std::move(uris));
  v.set("grant_types", strings({"authorization_code", "refresh_token"}));
  v.set("response_types", strings({"code"}));
  v.set("token_endpoint_auth_method", method);
  v.set("scope", "vask");
  // Only clients with an auth method get a secret. It is derived from the ID just minted, so the
  // token endpoint can check it without a stored copy; an expiry of 0 means it does not expire.
  if (!client.auth.empty()) {
    v.set("client_secret", clientKeys_.clientSecret(clientId));
    v.set("client_secret_expires_at", 0);
  }
  writeJSON(w, 201, v);
}

}  // namespace vask::relay
