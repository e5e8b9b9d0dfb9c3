// The assertion grant: Claude presents a signed identity assertion for a
// member at the token endpoint and gets a one-hour agent token for that
// member's account, made on the spot when the address is new.

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/auto_connect/assertion.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/oauth/oauth_http.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// Turns a token request into a stored agent token in three stages. exchangeAssertion first parses
// the assertion and picks one organization in a read of the store, then verifies the signature
// against the issuer's keys and checks the claims. One store update then records the assertion's
// id, finds or makes the member's account and puts the new token's hash on an agent. The
// organization is looked up again in that update, because the key fetch runs between the two and
// trust may have changed meanwhile.
constexpr auto kTokenLife = std::chrono::hours(1);
constexpr auto kClockSkew = std::chrono::seconds(60);
constexpr auto kMaxAssertionLife = std::chrono::seconds(900);
constexpr size_t kMaxJtiBytes = 256;

// A refusal inside the grant transaction: its text is answered as invalid_grant.
struct grantRejection {
  std::string text;
};

Error grantError(std::string text) { return Error::make(std::move(text)); }

// A claim's time; absurd values are held far off rather than overflowing.
base::Time claimTime(int64_t seconds) {
  // An exp of INT64_MAX becomes 2^60 and is then refused as living too long; INT64_MIN becomes
  // -2^60 and counts as expired.
  constexpr int64_t kFar = int64_t{1} << 60;
  return base::Time::fromUnix(std::clamp(seconds, -kFar, kFar));
}

// What one pass over the keys found.
enum class keyPass { Verified, Failed, NoneFit };

// Walks keys and jwks by one index, so the two vectors must stay in step. NoneFit lets the caller
// fetch the keys again, while Failed ends the attempt. With kid "b" against a set holding only kid
// "a", every key is skipped and the result is NoneFit.
keyPass tryKeys(const issuerKeySet& set, const assertion& a) {
  bool failed = false;
  for (size_t i = 0; i < set.keys.size(); ++i) {
    const cryptox::Jwk& j = set.jwks[i];
    // An empty kid in the assertion rules out no key; the use and alg filters below likewise pass
    // a key that leaves them blank.
    if (!a.kid.empty() && j.kid != a.kid) continue;
    if (!j.use.empty() && j.use != "sig") continue;
    if (!j.alg.empty() && j.alg != a.alg) continue;
    const Error err = set.keys[i].verify(a.alg, a.signingInput, a.signature);
    if (!err) return keyPass::Verified;
    // A key of another type is no candidate at all, so it may still be found after a refetch.
    if (err.message() != "key does not fit the algorithm") failed = true;
  }
  return failed ? keyPass::Failed : keyPass::NoneFit;
}

}  // namespace

// Errors here carry no final period because exchangeAssertion appends one. The organization is
// returned by value, so the result doesn't depend on the state read under the lock.
Result<model::Org> autoConnectOrgLocked(const model::State& st, std::string_view issuer, std::string_view audTenant) {
  if (!audTenant.empty()) {
    auto org = st.orgs.find(std::string(audTenant));
    if (org == st.orgs.end() || !trustsIssuer(org->second, issuer)) {
      return grantError("aud_tenant names no Vaskel organization that trusts this issuer");
    }
    return org->second;
  }
  std::vector<const model::Org*> trusting;
  // Being listed for the issuer is not enough: each candidate must also pass trustsIssuer, the
  // same test the aud_tenant path applies.
  for (const model::Org* org : orgsListingIssuerLocked(st, issuer)) {
    if (trustsIssuer(*org, issuer)) trusting.push_back(org);
  }
  if (trusting.empty()) return grantError("no Vaskel organization has auto-connect on for this issuer");
  if (trusting.size() > 1) return grantError("several Vaskel organizations trust this issuer; set the Tenant ID in Claude");
  return *trusting.front();
}

// The first pass may use cached keys and the second asks for a refresh, so a key the issuer has
// just published can be found. The key cache honors a refresh once its set is 30 seconds old: with
// a set fetched 10 seconds ago, the second pass sees the same keys and the assertion is refused.
Error AutoConnect::verifyAssertionSignature(const assertion& a) {
  if (a.alg != "ES256" && a.alg != "RS256") return grantError("assertion alg must be ES256 or RS256");
  for (const bool refresh : {false, true}) {
    auto keys = issuerKeys(a.claims.iss, refresh);
    if (!keys) return keys.error();
    switch (tryKeys(*keys, a)) {
      case keyPass::Verified:
        return {};
      case keyPass::Failed:
        return grantError("assertion signature does not verify");
      case keyPass::NoneFit:
        // Leaves the switch, not the loop, so the refresh pass follows.
        break;
    }
  }
  return grantError("no key from the issuer matches the assertion");
}

void AutoConnect::exchangeAssertion(ResponseWriter& w, const base::http::Values& form, std::string_view clientId,
                               const oauthClient& client) {
  auto invalid = [&](std::string_view text) { oauthError(w, 400, "invalid_grant", text); };
  if (ctx_.cfg.claudeClientIdURL.empty()) {
    oauthError(w, 400, "unauthorized_client", claudeSettingMissing("VASK_CLAUDE_CLIENT_ID_URL"));
    return;
  }
  if (clientId != ctx_.cfg.claudeClientIdURL) {
    oauthError(w, 400, "unauthorized_client", "Only Claude may use the jwt-bearer grant on Vaskel.");
    return;
  }
  auto parsed = parseAssertion(base::http::firstValue(form, "assertion"));
  if (!parsed) return invalid(parsed.error().message());
  const assertion& a = *parsed;
  const assertionClaims& c = a.claims;
  if (ctx_.cfg.claudeIssuerHost.empty()) return invalid(claudeSettingMissing("VASK_CLAUDE_ISSUER_HOST"));
  // The key fetch builds its URL from iss, which is still unproven here, so the host must be
  // checked before verifyAssertionSignature runs.
  if (!isClaudeIssuer(c.iss, ctx_.cfg.claudeIssuerHost)) return invalid("Vaskel accepts assertions issued by Claude only.");
  // The organization comes first, so an assertion nobody trusts costs no fetch.
  std::string orgId;
  // Copies out just the id, so the key fetch runs after the read has ended.
  const Error picked = ctx_.store.View([&](const model::State& st) -> Error {
    auto org = autoConnectOrgLocked(st, c.iss, c.audTenant);
    if (!org) return org.error();
    orgId = org->id;
    return {};
  });
  if (picked) return invalid(picked.message() + ".");
  if (Error e = verifyAssertionSignature(a)) return invalid(e.message() + ".");
  if (!base::equalFold(a.typ, "oauth-id-jag+jwt")) return invalid("The assertion's typ must be oauth-id-jag+jwt.");
  if (!audienceIs(c.aud, ctx_.cfg.publicBaseURL)) return invalid("The assertion's aud must be " + ctx_.cfg.publicBaseURL + ".");
  if (c.clientId != clientId) return invalid("The assertion was issued to another client.");
  if (base::trimSpace(c.sub).empty()) return invalid("The assertion has no sub.");
  // One reading of the clock serves the time checks, the sweep of spent ids and the stored times,
  // so they can't disagree within a request.
  const base::Time now = nowUTC();
  const auto exp = claimSeconds(c.exp), iat = claimSeconds(c.iat);
  if (!exp || !iat) return invalid("The assertion needs numeric exp and iat.");
  const base::Time expires = claimTime(*exp), issued = claimTime(*iat);
  // With an exp of 12:00:00 the assertion is still accepted at 12:01:00 and refused after that.
  if (now.after(expires.add(kClockSkew))) return invalid("The assertion has expired.");
  if (issued.after(now.add(kClockSkew))) return invalid("The assertion was issued in the future.");
  // Measured from now, not from iat, and without the skew: an exp 900 seconds ahead passes, 901 is
  // refused. This also bounds how long a replay record must be kept.
  if (expires.after(now.add(kMaxAssertionLife))) return invalid("The assertion lives too long.");
  const std::string jti(base::trimSpace(c.jti));
  // The id becomes part of a key in the stored state, so its length is capped; an overlong one
  // gets the same answer as a missing one.
  if (jti.empty() || jti.size() > kMaxJtiBytes) return invalid("The assertion needs a jti.");
  const std::string resource = base::http::firstValue(form, "resource");
  if (!resource.empty() && !sameResource(resource, oauth_.oauthResourceURL())) {
    oauthError(w, 400, "invalid_target", "Vaskel's MCP server is " + oauth_.oauthResourceURL() + ".");
    return;
  }
  const auto email = normalizeEmail(c.email);
  if (!email) return invalid("The assertion has no usable email.");
  auto token = cryptox::RandomToken("vask_agent_", 32);
  if (!token) {
    oauthError(w, 500, "server_error", "Could not create a token.");
    return;
  }

  // The issuer is part of the key, so the same jti from two issuers doesn't collide.
  const std::string replayKey = c.iss + " " + jti;
  // Set by reject inside the update, so a refusal with a text for the client can be told from a
  // failure of the store.
  std::optional<grantRejection> rejected;
  std::string orgSlug, handle;
  bool created = false;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto reject = [&](std::string text) -> Error {
      rejected = grantRejection{std::move(text)};
      // An error so the Update rolls back the sweep and anything else done so far.
      return Error::make("grant refused");
    };
    for (const auto& key : assertionIdsSpentLocked(st, now)) st.assertionIds.erase(key);
    if (std::as_const(st.assertionIds).find(replayKey) != st.assertionIds.end()) {
      return reject("This assertion was already used.");
    }
    // Kept until the last moment the expiry check would accept the assertion; a shorter life would
    // let it be used again. A later refusal rolls this back too, so a refused assertion is not
    // used up and may be presented again.
    st.assertionIds[replayKey] = expires.add(kClockSkew);
    auto org = std::as_const(st.orgs).find(orgId);
    if (org == st.orgs.end() || !trustsIssuer(org->second, c.iss)) {
      return reject("The organization no longer trusts this issuer.");
    }
    // Applies to existing members as well as new ones, and comes before any account is looked up
    // or made.
    if (!domainVerified(org->second, email->domain)) {
      return reject("The address " + email->email + " is not on a domain " + org->second.name + " verified on Vaskel.");
    }
    model::User person;
    if (auto member = memberByEmailLocked(st, orgId, email->email)) {
      auto found = std::as_const(st.users).find(member->userId);
      if (found == st.users.end()) return reject("That member's account is gone.");
      person = found->second;
      // An address a manager recorded reaches an account only when its person
      // confirmed it, or when auto-connect made the account in the first place.
      if (person.signupSource != "auto_connect" && !member->emailConfirmedAt) {
        return reject("The member with the address " + email->email + " has not confirmed it on Vaskel.");
      }
    } else {
      // Errors from this branch are returned as they are, not through reject, so the error mapping
      // after the update decides the answer.
      auto id = randomID("usr_");
      if (!id) return id.error();
      person.id = *id;
      person.displayName = nameFromEmail(email->email);
      auto h = uniqueHandleLocked(st, person.displayName, ctx_.cfg.operatorHandles);
      if (!h) return h.error();
      person.handle = *h;
      person.verifiedAt = person.createdAt = person.updatedAt = now;
      person.signupSource = "auto_connect";
      st.users[person.id] = person;
      joinOrgLocked(st, "member", "", now, org->second, person);
      // Comes after joinOrgLocked because it addresses the membership by organization and person.
      // The address recorded here is what memberByEmailLocked looks for on the next grant, which
      // then passes the confirmation test through signupSource.
      if (Error e = setMemberEmailLocked(st, model::MembershipKey(orgId, person.id), email->email)) return e;
      bumpLocked(st, "signups_auto_connect");
      created = true;
    }
    auto agent = oauth_.oauthAgentLocked(st, clientId, ctx_.cfg.claudeRedirectURI, now, person, nullptr, client);
    if (!agent) return agent.error();
    agent->oauthClient = client.name;
    agent->oauthClientId = std::string(clientId);
    // The state gets the hash alone; the token itself leaves in the response below and can't be
    // read back later.
    agent->tokenHash = cryptox::HashToken(*token);
    agent->tokenExpiresAt = now.add(kTokenLife);
    agent->updatedAt = now;
    st.agents[agent->id] = *agent;
    // Runs once the hash, expiry and id are set, since it is handed the finished agent.
    ctx_.tokens.noteAgent(*agent);
    bumpLocked(st, "auto_connect_tokens");
    orgSlug = org->second.slug;
    handle = person.handle;
    return {};
  });
  // Must come before the err test: a refusal sets both, and err then holds just the generic "grant
  // refused".
  if (rejected) return invalid(rejected->text);
  if (err) {
    // A conflict is answered as temporary so the client may retry; the update did not go through,
    // so the same assertion is still unspent. API errors pass their message on, and anything else
    // gets a general text.
    if (err.is(store::ErrConflict())) {
      oauthError(w, 503, "temporarily_unavailable", "Busy; try again.");
    } else if (const auto* api = base::asApiError(err)) {
      invalid(api->message);
    } else {
      oauthError(w, 500, "server_error", "Could not save the grant.");
    }
    return;
  }
  ctx_.logger.info("auto_connect_token", {{"org", orgSlug}, {"handle", handle}, {"created", created}});
  base::JsonValue v = base::JsonValue::object();
  v.set("access_token", *token);
  v.set("token_type", "Bearer");
  // Derived from the same constant as tokenExpiresAt, giving 3600, so the client and the stored
  // agent agree on the lifetime.
  v.set("expires_in", std::chrono::duration_cast<std::chrono::seconds>(kTokenLife).count());
  v.set("scope", "vask");
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
