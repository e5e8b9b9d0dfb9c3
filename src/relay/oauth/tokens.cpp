// The token endpoint: client authentication, grant dispatch, code exchange
// with PKCE, refresh with rotation.

#include "cryptox/cipher.hpp"
#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/oauth/oauth_http.hpp"

namespace vask::relay {
namespace {

constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string formUnescape(std::string_view s) {
  std::string out;
  return base::http::unescapeQuery(s, out) ? out : std::string();
}

}  // namespace

bool validVerifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  });
}

// Keeps two outcomes apart: nullopt makes the caller answer 400, while an empty form lets the
// request go on, to fail later for lack of a client or a grant type.
std::optional<base::http::Values> postForm(const Request& r) {
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(kTextBody)) return std::nullopt;
  std::string type = r.headers.get("Content-Type");
  if (type.empty()) return base::http::Values{};
  // Drops parameters before comparing: "Application/X-WWW-Form-Urlencoded; charset=UTF-8" ends up
  // as "application/x-www-form-urlencoded". Without a ";" find gives npos and substr keeps the
  // whole string.
  type = std::string(base::trimSpace(std::string_view(type).substr(0, type.find(';'))));
  type = base::toLower(type);
  const size_t slash = type.find('/');
  // A type needs text on both sides of the slash: "text/" has its slash at 4 and a size of 5, so
  // it is malformed.
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  if (type != "application/x-www-form-urlencoded") return base::http::Values{};
  bool ok = true;
  auto form = base::http::parseQuery(r.body, &ok);
  if (!ok) return std::nullopt;
  return form;
}

bool basicAuth(const Request& r, std::string& user, std::string& password) {
  const std::string header = r.headers.get("Authorization");
  if (header.size() < 6 || !base::equalFold(std::string_view(header).substr(0, 6), "Basic ")) return false;
  auto decoded = cryptox::base64StdDecode(std::string_view(header).substr(6));
  if (!decoded) return false;
  // Splits at the first colon, so "app:a:b" gives user "app" and password "a:b"; both outputs are
  // written only on success.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

void clientCredentials(const Request& r, const base::http::Values& form, std::string& clientId, std::string& secret) {
  if (basicAuth(r, clientId, secret)) {
    clientId = formUnescape(clientId);
    secret = formUnescape(secret);
  } else {
    clientId = base::http::firstValue(form, "client_id");
    secret = base::http::firstValue(form, "client_secret");
  }
}

// Authenticates the client before looking at grant_type, then hands the form to the method for
// that grant, which is left to write the reply.
void OAuth::handleOAuthToken(ResponseWriter& w, Request& r) {
  allowAnyOrigin(w);
  w.header().set("Cache-Control", "no-store");
  w.header().set("Pragma", "no-cache");
  if (!ctx_.limiter.Allow("oauth-token:" + ctx_.clientKey(r), 120, std::chrono::seconds(60))) {
    oauthError(w, 429, "invalid_request", "Too many token requests.");
    return;
  }
  auto form = postForm(r);
  if (!form) {
    if (r.bodyOverCap) w.closeAfterReply();
    oauthError(w, 400, "invalid_request", "The body must be form-encoded.");
    return;
  }
  std::string clientId, secret;
  clientCredentials(r, *form, clientId, secret);
  auto client = resolveClient(clientId);
  if (!client) {
    oauthError(w, 401, "invalid_client", "Unknown client.");
    return;
  }
  // Clients registered with "none" have an empty auth and skip this; for them the PKCE verifier or
  // possession of the refresh token is what the grant checks.
  if (!client->auth.empty() && !clientKeys_.clientSecretMatches(clientId, secret)) {
    oauthError(w, 401, "invalid_client", "Client authentication failed.");
    return;
  }
  const std::string grant = base::http::firstValue(*form, "grant_type");
  if (grant == "authorization_code") {
    exchangeCode(w, *form, clientId);
  } else if (grant == "refresh_token") {
    refreshToken(w, *form, clientId);
  } else if (grant == kJwtBearer) {
    autoConnect_->exchangeAssertion(w, *form, clientId, *client);
  } else {
    oauthError(w, 400, "unsupported_grant_type",
               "grant_type must be authorization_code, refresh_token, or urn:ietf:params:oauth:grant-type:jwt-bearer.");
  }
}

void OAuth::exchangeCode(ResponseWriter& w, const base::http::Values& form, const std::string& clientId) {
  const std::string code = base::http::firstValue(form, "code");
  const std::string verifier = base::http::firstValue(form, "code_verifier");
  const std::string redirectURI = base::http::firstValue(form, "redirect_uri");
  if (code.empty() || !validVerifier(verifier)) {
    oauthError(w, 400, "invalid_request", "code and a valid code_verifier are required.");
    return;
  }
  const std::string hash = cryptox::HashToken(code);
  // A true result means the setup-code path has already replied, so going on would answer twice.
  if (autoConnect_->exchangeSetupCode(w, hash, clientId, redirectURI, verifier)) return;
  auto id = ctx_.tokens.agentByCode(hash);
  if (!id) {
    // Another process may have issued it; let the store catch up once.
    ctx_.store.Refresh();
    id = ctx_.tokens.agentByCode(hash);
  }
  // The ID was looked up outside the store update, so match compares the hash again inside it. It
  // also proves that oauthCode is set, which check relies on when it dereferences it.
  issueTokens(
      w, id,
      [&](const model::Agent& a) { return a.oauthCode && cryptox::ConstantTimeHexEqual(a.oauthCode->hash, hash); },
      [&](model::Agent& a, base::Time now) -> std::optional<grantCheck> {
        // Copied first, because the reset below destroys the value that the later tests need.
        const model::OAuthCode spent = *a.oauthCode;
        // Spent by this attempt, whatever follows.
        a.oauthCode.reset();
        // Expiry is exclusive: a code expiring at 12:00:00 is already refused at exactly 12:00:00.
        if (!now.before(spent.expiresAt)) return grantCheck{"invalid_grant", "The code has expired."};
        if (spent.clientId != clientId) return grantCheck{"invalid_grant", "The code was issued to another client."};
        // An absent redirect_uri is not an error here; one that is sent must equal the stored one
        // exactly.
        if (!redirectURI.empty() && redirectURI != spent.redirectUri) {
          return grantCheck{"invalid_grant", "redirect_uri does not match."};
        }
        if (!constantTimeEqual(pkceChallenge(verifier), spent.challenge)) {
          return grantCheck{"invalid_grant", "code_verifier does not match."};
        }
        return std::nullopt;
      });
}

void OAuth::refreshToken(ResponseWriter& w, const base::http::Values& form, const std::string& clientId) {
  const std::string token = base::http::firstValue(form, "refresh_token");
  if (token.empty()) {
    oauthError(w, 400, "invalid_request", "refresh_token is required.");
    return;
  }
  const std::string hash = cryptox::HashToken(token);
  auto id = ctx_.tokens.agentByRefresh(hash);
  if (!id) {
    ctx_.store.Refresh();
    id = ctx_.tokens.agentByRefresh(hash);
  }
  // An agent without a refresh token has an empty refreshHash, which match rules out before
  // comparing. Success replaces the hash, so the presented token works once; a wrong client leaves
  // it in place.
  issueTokens(
      w, id,
      [&](const model::Agent& a) { return !a.refreshHash.empty() && cryptox::ConstantTimeHexEqual(a.refreshHash, hash); },
      [&](model::Agent& a, base::Time) -> std::optional<grantCheck> {
        if (a.oauthClientId != clientId) {
          return grantCheck{"invalid_grant", "The refresh token was issued to another client."};
        }
        return std::nullopt;
      });
}

void OAuth::issueTokens(ResponseWriter& w, const std::optional<std::string>& agentId,
                         const std::function<bool(const model::Agent&)>& match,
                         const std::function<std::optional<grantCheck>(model::Agent&, base::Time)>& check) {
  // Made before the update, so a failed generator leaves the store untouched. Only the hashes are
  // stored; the plain tokens are kept just for the reply.
  auto access = cryptox::RandomToken("vask_agent_", 32);
  auto refresh = cryptox::RandomToken("vaskr_", 32);
  if (!access || !refresh) {
    oauthError(w, 500, "server_error", "Could not create a token.");
    return;
  }
  const base::Time now = nowUTC();
  bool matched = false;
  std::optional<grantCheck> failed;
  // The callback reports through matched and failed and returns no error itself, since an error is
  // what becomes a 500 below. An absent ID, a missing agent, a gone or disabled one and a failed
  // match all share one invalid_grant reply.
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    if (!agentId) return {};
    auto it = st.agents.find(*agentId);
    if (it == st.agents.end()) return {};
    model::Agent& a = it->second;
    if (a.Gone() || !a.enabled || !match(a)) return {};
    matched = true;
    failed = check(a, now);
    if (!failed) {
      a.tokenHash = cryptox::HashToken(*access);
      a.tokenExpiresAt.reset();
      a.refreshHash = cryptox::HashToken(*refresh);
    }
    // Runs after a failed check too: the removal of the code has to be saved and the token index
    // told, or a spent code could be tried again.
    a.updatedAt = now;
    ctx_.tokens.noteAgent(a);
    return {};
  });
  // Tested first, because matched may be true although the save failed, and tokens whose hashes
  // were not saved must not go out.
  if (err) {
    oauthError(w, 500, "server_error", "Could not save the grant.");
    return;
  }
  if (!matched) {
    oauthError(w, 400, "invalid_grant", "The grant is invalid, used, or revoked.");
    return;
  }
  if (failed) {
    oauthError(w, 400, failed->code, failed->description);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("access_token", *access);
  v.set("token_type", "Bearer");
  v.set("refresh_token", *refresh);
  v.set("scope", "vask");
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
