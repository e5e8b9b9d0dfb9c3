// Sign-in links an agent makes for its person's browser, and the browser
// sessions behind them.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {

namespace {
// Counted per person, not per agent: someone with three agents still gets five links an hour
// between them.
constexpr int kLinksPerHour = 5;
}  // namespace

// Token and id are drawn before the transaction, so a failing random source leaves nothing stored.
// The plain token appears only in the returned url; the session keeps its hash.
Result<base::JsonValue> Accounts::mintDashboardSession(base::Duration lifetime, const model::User& u,
                                                     std::string_view scope, std::string_view via,
                                                     std::string_view agentId, std::string_view reason) {
  auto token = cryptox::RandomToken("vask_sess_", 32);
  if (!token) return token.error().wrap("session token");
  auto id = randomID("sess_");
  if (!id) return id.error().wrap("session id");
  const base::Time now = nowUTC();
  model::Session s;
  s.id = *id;
  s.userId = u.id;
  s.tokenHash = cryptox::HashToken(*token);
  s.createdAt = now;
  s.expiresAt = now.add(lifetime);
  s.scope = std::string(scope);
  s.via = std::string(via);
  s.agentId = std::string(agentId);
  s.reason = std::string(reason);
  if (Error err = ctx_.store.Update([&](model::State& st) -> Error {
        // A session an agent asked for ends no later than that agent's token
        // (an auto-connect hour), so the link does not outlive the grant.
        if (!s.agentId.empty()) {
          auto a = std::as_const(st.agents).find(s.agentId);
          // With a lifetime of 24 hours and an agent token ending in one hour, the session ends in
          // one hour. An agent token without an expiry leaves the full lifetime.
          if (a != st.agents.end() && a->second.tokenExpiresAt && a->second.tokenExpiresAt->before(s.expiresAt)) {
            s.expiresAt = *a->second.tokenExpiresAt;
          }
        }
        addSessionLocked(st, now, s);
        return {};
      })) {
    return err;
  }
  base::JsonValue v = base::JsonValue::object();
  // Read after the transaction, which may have shortened the expiry, so the reply gives the real
  // end.
  v.set("expires_at", s.expiresAt);
  if (scope == "stats") {
    // The token follows the #, a part of the address that browsers do not send to the server,
    // which keeps it out of request logs.
    v.set("url", ctx_.cfg.publicBaseURL + "/admin#session=" + *token);
    v.set("scope", "stats");
    v.set("note",
          "Open this on the phone. It shows the operator numbers and nothing else: the session cannot read the "
          "dashboard, agents, invites, or messages, so a lost phone loses only counts.");
  } else {
    v.set("url", ctx_.cfg.publicBaseURL + "/app#session=" + *token);
    v.set("note", "Open this in a browser on any device. It signs you in as " + displayName(u.displayName) +
                      ". Treat it like a password: it works for anyone who has it until it expires or you sign out.");
  }
  return v;
}

// The empty scope selects the /app address. The "link" mark is what handleUpdateMe looks for when
// it refuses to allow sensitive notes.
Result<base::JsonValue> Accounts::opDashboardLink(const std::string& agentId, const model::User& u) {
  if (!ctx_.limiter.Allow("dashboard-link:" + u.id, kLinksPerHour, std::chrono::hours(1))) {
    return base::apiError(429, "rate_limited",
                          "Too many sign-in links were made for this account in the last hour. Use one you already "
                          "have, or try again later.");
  }
  return mintDashboardSession(ctx_.cfg.sessionTTL, u, "", "link", agentId, "");
}

// The first field that is set wins: revoking, then listing, then linking a browser by url. A
// request with both browsers and url therefore lists and ignores the url. With none of them set,
// the agent gets a sign-in link.
Result<base::JsonValue> Accounts::opDashboard(const agentDashboardRequest& req, const model::User& u,
                                            const model::Agent& a) {
  if (!base::trimSpace(req.revokeBrowser).empty()) return browser_.revokeBrowserLink(req.revokeBrowser, false, u);
  if (req.browsers) {
    return browser_.listBrowserLinks(
        [&](const model::State& st) { return browserLinksOfUserLocked(st, u.id); },
        "Browsers linked to your notes. Revoke one with vask_dashboard and revoke_browser set to its id.");
  }
  if (!base::trimSpace(req.url).empty()) return browser_.opBrowserLinkURL(req.url, req.project, u, a);
  return opDashboardLink(a.id, u);
}

void Accounts::handleAgentDashboardLink(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(kSmallBody)) {
    w.closeAfterReply();
    writeError(w, base::badRequest("body_too_large", "Request body is too large."));
    return;
  }
  agentDashboardRequest req;
  // An empty or blank body is valid and leaves the request at its defaults, which asks for a plain
  // sign-in link.
  if (!base::trimSpace(r.body).empty()) {
    if (Error err = base::decodeStrict(r.body, req, ctx_.feedbackDocURL())) {
      writeError(w, err);
      return;
    }
  }
  auto out = opDashboard(req, u, a);
  if (!out) {
    writeError(w, out.error());
    return;
  }
  writeJSON(w, 201, *out);
}

}  // namespace vask::relay
