// Claude's express setup: an owner or admin approves the setup scope on the
// consent page, Claude trades the code for a five-minute setup token and
// registers its issuer with it, which turns auto-connect on.

#include <utility>

#include "base/decode.hpp"
#include "cryptox/cipher.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/oauth/oauth_http.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

constexpr std::string_view kSetupScope = "ema_issuer:manage";
constexpr auto kSetupLife = std::chrono::minutes(5);

// A reply of the issuer route: the OAuth error form, written here since the
// route is no token endpoint.
void issuerReply(ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  writeJSON(w, status, replyObject({{"error", code}, {"error_description", description}}));
}

}  // namespace

void AutoConnect::addSetupRoute(RouteTable& t) {
  t.add({"PUT /oauth/auto-connect/issuer", RouteTable::plain(this, &AutoConnect::handleAutoConnectSetupIssuer),
         kSmallBody});
}

Result<bool> AutoConnect::isSetupRequest(const oauthAuthorizeRequest& req, const oauthClient&) {
  const auto scopes = base::fields(req.scope);
  if (std::ranges::find(scopes, kSetupScope) == scopes.end()) return false;
  if (scopes.size() > 1) {
    return base::badRequest("invalid_scope",
                            "Auto-connect setup can't be combined with other access. Start the setup again from "
                            "Claude.");
  }
  // An empty setting matches nothing, so an unconfigured server refuses every setup.
  for (const auto& [value, name] : {std::pair{&ctx_.cfg.claudeClientIdURL, "VASK_CLAUDE_CLIENT_ID_URL"},
                                    std::pair{&ctx_.cfg.claudeRedirectURI, "VASK_CLAUDE_REDIRECT_URI"}}) {
    if (value->empty()) return base::badRequest("invalid_client", claudeSettingMissing(name));
  }
  const bool claude = req.clientId == ctx_.cfg.claudeClientIdURL && req.redirectURI == ctx_.cfg.claudeRedirectURI;
  if (!claude) return base::badRequest("invalid_client", "Only Claude can turn on auto-connect.");
  return true;
}

void AutoConnect::approveSetup(ResponseWriter& w, const oauthAuthorizeRequest& req, const oauthClient& client,
                          const model::User& person) {
  auto code = cryptox::RandomToken("vaska_", 32);
  if (!code) {
    writeError(w, code.error().wrap("setup code"));
    return;
  }
  const base::Time now = nowUTC();
  std::string slug;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(req.org, st);
    if (!org || !canManageLocked(st, *org, person)) {
      return base::forbidden("not_org_admin", "Only an owner or admin of the organization can turn on auto-connect.");
    }
    for (const auto& id : setupsExpiredLocked(st, now)) st.autoConnectSetups.erase(id);
    auto id = randomID("acs_");
    if (!id) return id.error();
    model::AutoConnectSetup s;
    s.id = *id;
    s.userId = person.id;
    s.orgId = org->id;
    s.clientId = req.clientId;
    s.redirectUri = req.redirectURI;
    s.challenge = req.codeChallenge;
    s.codeHash = cryptox::HashToken(*code);
    s.expiresAt = now.add(kSetupLife);
    st.autoConnectSetups[s.id] = std::move(s);
    slug = org->slug;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  ctx_.logger.info("auto_connect_setup_approved", {{"handle", person.handle}, {"org", slug}});
  writeJSON(w, 200, replyObject({{"redirect_to", oauth_.oauthRedirect({{"code", {*code}}}, req, client)}}));
}

bool AutoConnect::exchangeSetupCode(ResponseWriter& w, const std::string& codeHash, std::string_view clientId,
                               std::string_view redirectURI, std::string_view verifier) {
  auto token = cryptox::RandomToken("vask_acsetup_", 32);
  if (!token) {
    oauthError(w, 500, "server_error", "Could not create a token.");
    return true;
  }
  const base::Time now = nowUTC();
  bool found = false;
  std::string failure;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const model::AutoConnectSetup* stored = setupByCodeHashLocked(st, codeHash);
    if (stored != nullptr) {
      found = true;
      model::AutoConnectSetup s = *stored;
      // Spent by this attempt whatever follows: the Update succeeds and the
      // failure travels out beside it.
      s.codeHash.clear();
      if (!now.before(s.expiresAt)) {
        failure = "The code has expired.";
      } else if (clientId != s.clientId) {
        failure = "The code was issued to another client.";
      } else if (!redirectURI.empty() && redirectURI != s.redirectUri) {
        failure = "redirect_uri does not match.";
      } else if (!constantTimeEqual(pkceChallenge(verifier), s.challenge)) {
        failure = "code_verifier does not match.";
      } else {
        s.tokenHash = cryptox::HashToken(*token);
        s.expiresAt = now.add(kSetupLife);
      }
      st.autoConnectSetups[s.id] = std::move(s);
    }
    return {};
  });
  if (err) {
    oauthError(w, 500, "server_error", "Could not save the grant.");
    return true;
  }
  if (!found) return false;
  if (!failure.empty()) {
    oauthError(w, 400, "invalid_grant", failure);
    return true;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("access_token", *token);
  v.set("token_type", "Bearer");
  v.set("expires_in", std::chrono::duration_cast<std::chrono::seconds>(kSetupLife).count());
  v.set("scope", std::string(kSetupScope));
  v.set("ema_setup_endpoint", ctx_.cfg.publicBaseURL + "/oauth/auto-connect/issuer");
  writeJSON(w, 200, v);
  return true;
}

void AutoConnect::handleAutoConnectSetupIssuer(ResponseWriter& w, Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string bearer = parseBearer(r);
  if (!bearer.starts_with("vask_acsetup_")) {
    w.header().set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    issuerReply(w, 401, "invalid_token", "A setup token from Vaskel's auto-connect setup is required.");
    return;
  }
  // Lenient on purpose: other members and anything after the first value are
  // Claude's business.
  const base::BodyScan scan = base::scanBody(r.bodyOverCap ? std::string_view() : std::string_view(r.body));
  const base::JsonValue* issuerValue =
      scan.first.status == base::ParseStatus::Ok && scan.first.value.isObject() ? scan.first.value.find("ema_issuer")
                                                                                 : nullptr;
  if (issuerValue == nullptr || !issuerValue->isString()) {
    if (r.bodyOverCap) w.closeAfterReply();
    issuerReply(w, 400, "invalid_request", "The body must be JSON with ema_issuer.");
    return;
  }
  const std::string issuer = issuerValue->text();
  const std::string tokenHash = cryptox::HashToken(bearer);
  const base::Time now = nowUTC();
  struct refusal {
    int status;
    std::string code, description;
  };
  std::optional<refusal> refused;
  model::Org stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const model::AutoConnectSetup* setup = setupByTokenHashLocked(st, tokenHash);
    if (setup == nullptr || setup->usedAt || !now.before(setup->expiresAt)) {
      refused = refusal{401, "invalid_token",
                        "The setup token is invalid, used or expired. Start the setup again from Claude."};
      return {};
    }
    auto org = st.orgs.find(setup->orgId);
    auto approver = st.users.find(setup->userId);
    if (org == st.orgs.end() || approver == st.users.end() || !canManageLocked(st, org->second, approver->second)) {
      refused = refusal{403, "access_denied", "The person who approved this no longer administers the organization."};
      return {};
    }
    if (ctx_.cfg.claudeIssuerHost.empty()) {
      refused = refusal{400, "invalid_issuer", claudeSettingMissing("VASK_CLAUDE_ISSUER_HOST")};
      return {};
    }
    if (!isClaudeIssuer(issuer, ctx_.cfg.claudeIssuerHost)) {
      refused = refusal{400, "invalid_issuer", "Vaskel accepts Claude issuer URLs only (https://" +
                                                   ctx_.cfg.claudeIssuerHost + "/issuers/...)."};
      return {};
    }
    if (const model::Org* owner = issuerOwnerLocked(st, issuer); owner != nullptr && owner->id != setup->orgId) {
      refused = refusal{409, "issuer_in_use", "Another Vaskel organization has registered this issuer."};
      return {};
    }
    model::Org changed = org->second;
    model::AutoConnect settings = changed.autoConnect.value_or(model::AutoConnect{});
    settings.enabled = true;
    settings.issuers = {issuer};
    settings.updatedAt = now;
    changed.autoConnect = std::move(settings);
    changed.updatedAt = now;
    model::AutoConnectSetup used = *setup;
    used.usedAt = now;
    used.tokenHash.clear();
    st.autoConnectSetups[used.id] = std::move(used);
    st.orgs[changed.id] = changed;
    stored = std::move(changed);
    return {};
  });
  if (err) {
    issuerReply(w, 500, "server_error", "Could not save the issuer. Try again.");
    return;
  }
  if (refused) {
    issuerReply(w, refused->status, refused->code, refused->description);
    return;
  }
  ctx_.logger.info("auto_connect_issuer_set", {{"org", stored.slug}, {"via", "claude_setup"}});
  writeJSON(w, 200, replyObject({{"aud_tenant", stored.id}}));
}

}  // namespace vask::relay
