// The consent side: checking an authorization request, describing the app to
// the consent page, and the signed-in person's approval, which picks or makes
// the app's endpoint and issues a five-minute code.

#include "cryptox/cipher.hpp"
#include "relay/frame/frame.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/people/names.hpp"

namespace vask::relay {
namespace {

// Added to the approval time to give the code's expiry: a code approved at 12:00:00 carries
// 12:05:00.
constexpr auto kCodeLife = std::chrono::minutes(5);
// Upper bound on the age of an endpoint that may be adopted. The comparison is strict, so one 59
// minutes old qualifies and one exactly an hour old does not.
constexpr auto kAdoptWindow = std::chrono::hours(1);

// The result refers into req or client, so both must outlive it. Call it after checkAuthorize,
// which accepts a left-out address on the strength of a single registered one; here the first
// registered address stands in.
const std::string& effectiveRedirect(const oauthAuthorizeRequest& req, const oauthClient& client) {
  if (req.redirectURI.empty() && !client.redirectURIs.empty()) return client.redirectURIs.front();
  return req.redirectURI;
}

}  // namespace

// An empty result means the error response has already been written, so callers return at once
// without writing another.
std::optional<std::pair<oauthAuthorizeRequest, oauthClient>> OAuth::readAuthorize(ResponseWriter& w, Request& r) {
  oauthAuthorizeRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return std::nullopt;
  }
  auto client = checkAuthorize(req);
  if (!client) {
    writeError(w, client.error());
    return std::nullopt;
  }
  return std::pair{std::move(req), std::move(*client)};
}

// Faults found here are answered directly and never sent to the app's address, because until both
// checks pass there is no confirmed address to send them to.
Result<oauthClient> OAuth::checkAuthorize(const oauthAuthorizeRequest& req) {
  auto client = resolveClient(req.clientId);
  if (!client) {
    return base::badRequest("invalid_client",
                            "This app is not registered with Vaskel. Try connecting again from the app.");
  }
  std::string redirect = req.redirectURI;
  // The default applies only when exactly one address is registered; with two or more, an empty
  // value goes to allowsRedirect as it is.
  if (redirect.empty() && client->redirectURIs.size() == 1) redirect = client->redirectURIs.front();
  if (!client->allowsRedirect(redirect)) {
    return base::badRequest("invalid_redirect_uri",
                            "The app sent a return address it did not register. Try connecting again from the app.");
  }
  return std::move(*client);
}

// Adds state and the issuer to the caller's parameters. State is left out when the app sent none,
// and iss names the server that answered.
std::string OAuth::oauthRedirect(base::http::Values params, const oauthAuthorizeRequest& req,
                                  const oauthClient& client) const {
  if (!req.state.empty()) params["state"] = {req.state};
  params["iss"] = {ctx_.cfg.publicBaseURL};
  return withQuery(effectiveRedirect(req, client), params);
}

void OAuth::handleOAuthDescribe(ResponseWriter& w, Request& r) {
  // The limit comes before readAuthorize because resolving a client there can set off a document
  // fetch.
  if (!ctx_.limiter.Allow("oauth-describe:" + ctx_.clientKey(r), 60, std::chrono::minutes(10))) {
    writeError(w, base::apiError(429, "rate_limited", "Too many requests."));
    return;
  }
  auto read = readAuthorize(w, r);
  if (!read) return;
  const oauthAuthorizeRequest& req = read->first;
  const oauthClient* client = &read->second;
  auto setup = autoConnect_->isSetupRequest(req, *client);
  // An empty setup is a failed check, while a false value inside it is a valid answer meaning an
  // ordinary connection.
  if (!setup) {
    writeError(w, setup.error());
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("mode", *setup ? "auto_connect_setup" : "connect");
  v.set("client_name", client->name);
  v.set("agent_kind", oauthKind(client->name));
  v.set("deny_url", oauthRedirect({{"error", {"access_denied"}},
                                   {"error_description", {"The person did not allow the connection."}}},
                                  req, *client));
  // A protocol fault still gets a 200: client and address are already checked, so the page
  // receives a link that carries the fault back to the app.
  if (auto fault = req.protocolError()) {
    v.set("error_url",
          oauthRedirect({{"error", {fault->code}}, {"error_description", {fault->description}}}, req, *client));
    v.set("error", fault->description);
  }
  if (auto host = redirectHostAsWritten(effectiveRedirect(req, *client))) v.set("redirect_host", *host);
  writeJSON(w, 200, v);
}

// Nothing is remembered from the describe call, so the body is read and checked again in full.
// Here a protocol fault ends the request with an error instead of a link.
void OAuth::handleOAuthApprove(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s) {
  auto read = readAuthorize(w, r);
  if (!read) return;
  const oauthAuthorizeRequest& req = read->first;
  const oauthClient* client = &read->second;
  if (auto fault = req.protocolError()) {
    writeError(w, base::badRequest(fault->code, "The app's request is incomplete. Try connecting again from the app."));
    return;
  }
  auto setup = autoConnect_->isSetupRequest(req, *client);
  if (!setup) {
    writeError(w, setup.error());
    return;
  }
  if (*setup) {
    autoConnect_->approveSetup(w, req, *client, u);
    return;
  }
  const std::string redirect = effectiveRedirect(req, *client);
  // Made before the store is touched, so a failure to get random bytes leaves no half-made
  // endpoint.
  auto code = cryptox::RandomToken("vaska_", 32);
  if (!code) {
    writeError(w, code.error().wrap("authorization code"));
    return;
  }
  const base::Time now = nowUTC();
  model::Agent chosen;
  // Choosing the endpoint and storing its code share one update, so the limit and slug checks run
  // on the same state that is then written.
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto agent = oauthAgentLocked(st, req.clientId, redirect, now, u, &s, *client);
    if (!agent) return agent.error();
    agent->oauthClient = client->name;
    agent->oauthClientId = req.clientId;
    // Only the hash is stored; the plain code leaves in redirect_to. An endpoint holds one code,
    // so approving again replaces an unspent one.
    agent->oauthCode = model::OAuthCode{cryptox::HashToken(*code), req.clientId, redirect, req.codeChallenge,
                                        now.add(kCodeLife)};
    agent->updatedAt = now;
    st.agents[agent->id] = *agent;
    ctx_.tokens.noteAgent(*agent);
    chosen = std::move(*agent);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  ctx_.logger.info("oauth_approved", {{"handle", u.handle}, {"agent", chosen.slug}, {"client", client->name}});
  base::JsonValue v = base::JsonValue::object();
  v.set("redirect_to", oauthRedirect({{"code", {*code}}}, req, *client));
  v.set("address", u.handle + "/" + chosen.slug);
  writeJSON(w, 200, v);
}

// Matches on the same client ID, or on the same name in any letter case plus one shared redirect
// host. The second way recognizes an app that registered again under a new ID.
bool OAuth::sameOAuthApp(std::string_view clientId, std::string_view redirectURI, const model::Agent& agent,
                          const oauthClient& client) {
  if (agent.oauthClientId.empty()) return false;
  if (agent.oauthClientId == clientId) return true;
  auto earlier = cachedClient(agent.oauthClientId);
  if (!earlier || !base::equalFold(earlier->name, client.name)) return false;
  const std::string host = redirectHost(redirectURI);
  // Without this, two addresses that both lack a host would compare as equal.
  if (host.empty()) return false;
  for (const auto& uri : earlier->redirectURIs) {
    if (redirectHost(uri) == host) return true;
  }
  return false;
}

// Tries in order an endpoint this app already has, one made at sign-up, then a new one. It returns
// a copy and changes nothing in st, so the caller must store the result. A null session rules out
// adoption.
Result<model::Agent> OAuth::oauthAgentLocked(const model::State& st, std::string_view clientId,
                                              std::string_view redirectURI, base::Time now, const model::User& person,
                                              const model::Session* session, const oauthClient& client) {
  const std::string kind = oauthKind(client.name);
  const std::string base = oauthSlugBase(client.name);
  std::vector<const model::Agent*> mine;
  for (const auto& id : ctx_.tokens.agentsOf(person.id)) {
    auto it = st.agents.find(id);
    if (it == st.agents.end() || it->second.userId != person.id || it->second.Gone()) continue;
    mine.push_back(&it->second);
  }
  int64_t enabled = 0;
  const model::Agent* adopt = nullptr;
  for (const model::Agent* a : mine) {
    if (a->enabled) ++enabled;
    if (session == nullptr && !a->refreshHash.empty()) continue;
    // Returns before the limit check, so a known app reconnects on a full account. A disabled
    // endpoint matches too and stays disabled.
    if (!a->oauthClient.empty() && sameOAuthApp(clientId, redirectURI, *a, client)) return *a;
    // Only an endpoint made together with the approving session (a sign-up
    // on the consent page) is taken over, never one another tool just made.
    if (session != nullptr && adopt == nullptr && a->oauthClient.empty() && a->enabled && a->kind == kind &&
        !a->lastSeenAt && now.sub(a->createdAt) < kAdoptWindow && a->createdAt == session->createdAt) {
      adopt = a;
    }
  }
  // Waits until the loop ends so that a true match later in the list wins over an adoptable
  // endpoint seen earlier.
  if (adopt != nullptr) return *adopt;
  if (enabled >= ctx_.cfg.maxAgentsPerUser) {
    return base::forbidden("agent_limit", "This account has reached the " + std::to_string(ctx_.cfg.maxAgentsPerUser) +
                                              "-agent limit. Remove one in the dashboard first.");
  }
  // Ten names at most: for "claude" these are claude, claude-app, then claude-2 to claude-9.
  // Disabled endpoints keep their slugs taken although they do not count toward the limit.
  std::vector<std::string> slugs = {base, base + "-app"};
  for (int n = 2; n <= 9; ++n) slugs.push_back(base + "-" + std::to_string(n));
  std::string slug;
  for (const auto& candidate : slugs) {
    const bool taken =
        std::any_of(mine.begin(), mine.end(), [&](const model::Agent* a) { return a->slug == candidate; });
    if (!taken) {
      slug = candidate;
      break;
    }
  }
  if (slug.empty()) {
    return base::conflict("agent_slug_taken",
                          "Could not find a free name for this app. Remove an old one in the dashboard.");
  }
  auto id = randomID("agt_");
  if (!id) return id.error();
  model::Agent a;
  a.id = *id;
  a.userId = person.id;
  a.slug = slug;
  a.publicName = possessive(person.displayName) + " " + oauthLabel(client.name);
  a.kind = kind;
  // Becomes the default when the person has no other enabled endpoint, even if disabled ones
  // exist.
  a.isDefault = enabled == 0;
  a.enabled = true;
  a.visibility = "friends";
  a.createdAt = now;
  a.updatedAt = now;
  return a;
}

}  // namespace vask::relay
