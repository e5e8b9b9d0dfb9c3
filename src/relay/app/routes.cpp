// The route table with each route's body cap, and dispatch through the router.

#include "relay/projects/intake.hpp"
#include "relay/browser/browser.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"

namespace vask::relay {

namespace {
using std::placeholders::_1;
using std::placeholders::_2;
}  // namespace

void Server::route(std::string pattern, PlainHandler handler, int64_t bodyCap, bool changesOnGet, Work work) {
  table_.add(RouteRow{std::move(pattern), std::move(handler), bodyCap, changesOnGet, work});
}

// Hands the table's rows not yet registered to the router, each with the lane it runs on.
void Server::registerRows() {
  using base::http::Lane;
  for (size_t i = routes_.size(); i < table_.rows().size(); ++i) {
    const RouteRow& row = table_.rows()[i];
    if (router_.add(row.pattern) != routes_.size()) throw std::logic_error("route table out of step with the router");
    Lane lane = Lane::InPlace;
    if (row.work == Work::Outbound) {
      lane = Lane::Outbound;
    } else if (row.work == Work::Slow || (row.work == Work::Store && store_->Kind() != "memory")) {
      // The memory store never writes anywhere, so its transactions are as quick as a read.
      lane = Lane::Pool;
    }
    routes_.push_back(Route{row.pattern, row.handler, row.bodyCap, row.changesOnGet, lane});
  }
}

Guards Server::guards() {
  return Guards{[this](PlainHandler next) { return withAdmin(std::move(next)); },
                [this](SessionHandler next) { return withSession(std::move(next)); },
                [this](AgentHandler next) { return withAgent(std::move(next)); }};
}

// Registration order matters only for reading; the router picks the most
// specific pattern whatever the order.
void Server::registerRoutes() {
  auto plain = [this](void (Server::*h)(ResponseWriter&, Request&)) -> PlainHandler {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  // Unless a route says otherwise it may write the document (Work::Store).
  route("GET /healthz", plain(&Server::handleHealth), kDefaultBodyCap, false, Work::Quick);
  route("GET /health", plain(&Server::handleHealth), kDefaultBodyCap, false, Work::Quick);
  route("GET /api/v1/meta", plain(&Server::handleMeta), kDefaultBodyCap, false, Work::Quick);
  auto session = [this](void (Server::*h)(ResponseWriter&, Request&, const model::User&, const model::Session&)) {
    return withSession([this, h](ResponseWriter& w, Request& r, const model::User& u, const model::Session& s) {
      (this->*h)(w, r, u, s);
    });
  };
  auto agent = [this](void (Server::*h)(ResponseWriter&, Request&, const model::User&, const model::Agent&)) {
    return withAgent([this, h](ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
      (this->*h)(w, r, u, a);
    });
  };
  accounts_->addRoutes(table_);
  // --- agent endpoint routes ---
  people_->addRoutes(table_);
  // --- end of agent endpoint routes ---
  // --- organization, invitation and joining routes ---
  route("GET /api/v1/invites/preview/{token}", plain(&Server::handlePreviewInvite));
  route("POST /api/v1/invites/accept", plain(&Server::handleAcceptInvite), 16 << 10);
  route("GET /api/v1/invites", session(&Server::handleListInvites));
  route("POST /api/v1/invites", session(&Server::handleCreateInvite), cfg_.maxMessageBytes + (32 << 10));
  route("POST /api/v1/invites/claim", session(&Server::handleClaimInvite), 8 << 10);
  // Texts the invite: an outside call.
  route("POST /api/v1/invites/{inviteID}/send-sms", session(&Server::handleSendInviteSMS), 8 << 10, false,
        Work::Outbound);
  route("DELETE /api/v1/invites/{inviteID}", session(&Server::handleRevokeInvite));
  orgs_->addRoutes(table_);
  route("GET /api/v1/orgs/{orgSlug}/auto-connect", session(&Server::handleGetAutoConnect));
  route("PATCH /api/v1/orgs/{orgSlug}/auto-connect", session(&Server::handlePatchAutoConnect), 16 << 10);
  route("POST /api/v1/orgs/{orgSlug}/auto-connect/domains", session(&Server::handleAddAutoConnectDomain), 4 << 10);
  // The DNS lookup may hold the handler for up to five seconds, so it waits
  // on the outbound pool rather than on a thread the store's work needs.
  route("POST /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}/verify",
        session(&Server::handleVerifyAutoConnectDomain), 0, false, Work::Outbound);
  route("DELETE /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}",
        session(&Server::handleDeleteAutoConnectDomain));
  route("PUT /api/v1/orgs/{orgSlug}/members/{handle}/email", session(&Server::handleSetMemberEmail), 4 << 10);
  route("GET /api/v1/orgs/{orgSlug}/me/email", session(&Server::handleGetOwnEmail));
  route("PUT /api/v1/orgs/{orgSlug}/me/email", session(&Server::handleSetOwnEmail), 4 << 10);
  orgs_->addMemberRoutes(table_);
  // --- end of organization, invitation and joining routes ---
  (void)agent;  // the agent routes below use it
  // --- notes view and inbox routes ---
  // Listing marks notes delivered and opening marks them read: HEAD runs neither.
  route("GET /api/v1/agent/inbox", agent(&Server::handleAgentInbox), kDefaultBodyCap, true);
  route("GET /api/v1/agent/unopened", agent(&Server::handleAgentUnopened));
  route("GET /api/v1/agent/messages/{messageID}", agent(&Server::handleAgentGetMessage), kDefaultBodyCap, true);
  route("POST /api/v1/agent/messages/{messageID}/read", agent(&Server::handleAgentMarkRead));
  route("POST /api/v1/agent/messages/{messageID}/acknowledge", agent(&Server::handleAgentAcknowledge), 8192);
  route("POST /api/v1/admin/rekey", withAdmin(plain(&Server::handleAdminRekey)), kDefaultBodyCap, false, Work::Slow);
  // --- end of notes view and inbox routes ---
  // --- notes sending routes ---
  route("POST /api/v1/agent/messages", agent(&Server::handleAgentSendMessage), cfg_.maxMessageBytes + (32 << 10));
  // --- end of notes sending routes ---
  // --- notes thread routes ---
  // None of these marks or opens a note, so HEAD may run the GETs.
  route("GET /api/v1/messages", session(&Server::handleListUserMessages));
  route("GET /api/v1/agent/sent", agent(&Server::handleAgentSent));
  route("POST /api/v1/agent/messages/{messageID}/close", agent(&Server::handleAgentClose), 8192);
  route("GET /api/v1/agent/threads/{threadID}", agent(&Server::handleAgentThread));
  route("DELETE /api/v1/agent/threads/{threadID}", agent(&Server::handleAgentDeleteThread));
  // --- end of notes thread routes ---
  // --- notes draft routes ---
  route("POST /api/v1/agent/invites", agent(&Server::handleAgentCreateInvite), cfg_.maxMessageBytes + (32 << 10));
  route("POST /api/v1/agent/drafts", agent(&Server::handleAgentDrafts), cfg_.maxMessageBytes + (32 << 10));
  // --- end of notes draft routes ---
  // --- notes query route ---
  route("POST /api/v1/agent/notes", agent(&Server::handleAgentNotes), 65536);
  // --- end of notes query route ---
  // --- contact routes ---
  people_->addContactRoutes(table_);
  // --- end of contact routes ---
  // --- project routes ---
  route("GET /api/v1/projects", session(&Server::handleListProjects));
  route("POST /api/v1/projects", session(&Server::handleCreateProject), 16 << 10);
  route("PATCH /api/v1/projects/{projectID}", session(&Server::handleUpdateProject), 16 << 10);
  route("POST /api/v1/projects/{projectID}/roll-key", session(&Server::handleRollProjectKey), 16 << 10);
  route("DELETE /api/v1/projects/{projectID}", session(&Server::handleDeleteProject), 16 << 10);
  route("GET /api/v1/agent/projects", agent(&Server::handleAgentListProjects), 16 << 10);
  route("POST /api/v1/agent/projects", agent(&Server::handleAgentCreateProject), 16 << 10);
  route("POST /api/v1/agent/projects/manage", agent(&Server::handleAgentManageProjects), 16 << 10);
  // --- end of project routes ---
  // --- MCP and agent connection routes ---
  route("POST /mcp", withMCPChallenge(agent(&Server::handleMCP)), mcpBodyCap());
  route("GET /mcp", withMCPChallenge(plain(&Server::handleMCPGet)));
  route("DELETE /mcp", plain(&Server::handleMCPDelete));
  people_->addAgentRoutes(table_);
  accounts_->addAgentRoutes(table_);
  // --- end of MCP and agent connection routes ---
  // --- agent feedback and reply-key routes ---
  route("POST /api/v1/agent/feedback", agent(&Server::handleAgentFeedback), 32 << 10);
  auto reporter = [this](void (Server::*h)(ResponseWriter&, Request&, const model::Reporter&,
                                            const model::Project&)) {
    return withReplyKey([this, h](ResponseWriter& w, Request& r, const model::Reporter& rep,
                                  const model::Project& p) { (this->*h)(w, r, rep, p); });
  };
  // Listing marks the owner's answers delivered: HEAD must not run it.
  route("GET /api/v1/feedback/threads", reporter(&Server::handleReporterThreads), kDefaultBodyCap, true);
  route("POST /api/v1/feedback/threads/{threadID}/reply", reporter(&Server::handleReporterReply), 32 << 10);
  route("POST /api/v1/feedback/threads/{threadID}/read", reporter(&Server::handleReporterRead));
  route("DELETE /api/v1/feedback/reply-key", reporter(&Server::handleRevokeReplyKey));
  // --- end of agent feedback and reply-key routes ---
  // --- browser link routes ---
  route("POST /api/v1/browser/claim", plain(&Server::handleBrowserClaim), 4096);
  auto browser = [this](void (Server::*h)(ResponseWriter&, Request&, const browserScope&)) {
    return withBrowserToken([this, h](ResponseWriter& w, Request& r, const browserScope& s) { (this->*h)(w, r, s); });
  };
  route("GET /api/v1/browser/threads", browser(&Server::handleBrowserThreads));
  // Opening a thread records its notes as opened in the browser: HEAD must not run it.
  route("GET /api/v1/browser/threads/{threadID}", browser(&Server::handleBrowserThread), kDefaultBodyCap, true);
  route("POST /api/v1/browser/threads/{threadID}/reply", browser(&Server::handleBrowserReply), 32768);
  route("POST /api/v1/browser/notes", browser(&Server::handleBrowserNewNote), 32768);
  route("DELETE /api/v1/browser/token", browser(&Server::handleBrowserForget));
  // --- end of browser link routes ---
  // --- OAuth routes ---
  route("GET /.well-known/oauth-protected-resource", plain(&Server::handleOAuthProtectedResource));
  route("GET /.well-known/oauth-protected-resource/mcp", plain(&Server::handleOAuthProtectedResource));
  route("GET /.well-known/oauth-authorization-server", plain(&Server::handleOAuthServerMetadata));
  route("GET /.well-known/security.txt", plain(&Server::serveSecurityTxt), kDefaultBodyCap, false, Work::Quick);
  route("GET /security.txt", plain(&Server::serveSecurityTxt), kDefaultBodyCap, false, Work::Quick);
  route("OPTIONS /.well-known/", plain(&Server::handleOAuthPreflight));
  route("POST /oauth/register", plain(&Server::handleOAuthRegister), 32768);
  // Token, describe and approve may fetch a client document, and the token
  // endpoint an issuer's keys: they wait on the outside world, so on the
  // outbound pool.
  route("POST /oauth/token", plain(&Server::handleOAuthToken), 32768, false, Work::Outbound);
  route("PUT /oauth/auto-connect/issuer", plain(&Server::handleAutoConnectSetupIssuer), 8192);
  route("OPTIONS /oauth/", plain(&Server::handleOAuthPreflight));
  route("POST /api/v1/oauth/describe", plain(&Server::handleOAuthDescribe), 16384, false, Work::Outbound);
  route("POST /api/v1/oauth/approve", session(&Server::handleOAuthApprove), 16384, false, Work::Outbound);
  route("GET /oauth/authorize", plain(&Server::handleOAuthAuthorizePage));
  // --- end of OAuth routes ---
  // --- feedback intake routes ---
  // Public doors: the publishable key in the request is the only credential.
  route("POST /api/v1/feedback", plain(&Server::handleFeedback), kFeedbackBodyCap);
  route("GET /f/{key}", plain(&Server::handleFeedbackPage));
  route("POST /f/{key}", plain(&Server::handleFeedbackPageSubmit), kFeedbackBodyCap);
  route("GET /feedback", plain(&Server::handlePublicFeedbackPage), kDefaultBodyCap, false, Work::Quick);
  route("POST /feedback", plain(&Server::handlePublicFeedback), kFeedbackBodyCap);
  // --- end of feedback intake routes ---
  // --- operator statistics routes ---
  route("GET /api/v1/admin/stats", withAdmin(plain(&Server::handleAdminStats)));
  route("GET /api/v1/me/stats", session(&Server::handleMeStats));
  // --- end of operator statistics routes ---
  // --- operator routes ---
  auto admin = [&](void (Server::*h)(ResponseWriter&, Request&)) { return withAdmin(plain(h)); };
  route("GET /api/v1/admin/users", admin(&Server::handleAdminListUsers));
  route("POST /api/v1/admin/users", admin(&Server::handleAdminCreateUser), 16384);
  route("DELETE /api/v1/admin/users/{handle}", admin(&Server::handleAdminDeleteUser));
  // The session route reads its body leniently from the copy the audit keeps.
  route("POST /api/v1/admin/users/{handle}/session", admin(&Server::handleAdminUserSession),
        cfg_.maxMessageBytes + 65537);
  route("POST /api/v1/admin/sessions/revoke-long", admin(&Server::handleAdminRevokeLongSessions), 4096);
  route("GET /api/v1/admin/messages/{messageID}", admin(&Server::handleAdminMessage));
  route("DELETE /api/v1/admin/messages/{messageID}", admin(&Server::handleAdminDeleteMessage));
  route("POST /api/v1/admin/invites", admin(&Server::handleAdminCreateInvite), cfg_.maxMessageBytes + 32768);
  route("GET /api/v1/admin/orgs", admin(&Server::handleAdminListOrgs));
  route("POST /api/v1/admin/orgs", admin(&Server::handleAdminCreateOrg), 8192);
  route("POST /api/v1/admin/orgs/{orgSlug}/members", admin(&Server::handleAdminAddMember), 4096);
  route("PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}", admin(&Server::handleAdminSetMemberRole), 4096);
  route("POST /api/v1/admin/orgs/{orgSlug}/transfer", admin(&Server::handleAdminTransferOrg), 4096);
  route("DELETE /api/v1/admin/orgs/{orgSlug}", admin(&Server::handleAdminDeleteOrg));
  // --- end of operator routes ---
  route("GET /", plain(&Server::handleSite), kDefaultBodyCap, false, Work::Quick);
  registerRows();
}

std::vector<std::string> Server::routePatterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

base::Router::Match& Server::routeOf(Request& r) const {
  if (!r.match) {
    r.match = router_.match(r.method, r.rawPath, r.rawQuery);
    r.bodyCap = r.match->kind == base::Router::Match::Kind::Found ? routes_[r.match->route].bodyCap : 0;
  }
  return *r.match;
}

int64_t Server::bodyCapFor(Request& r) const {
  routeOf(r);
  return r.bodyCap;
}

base::http::RequestClass Server::classFor(Request& r) const {
  const auto& m = routeOf(r);
  // Redirects, 404 and 405 are answered by the router alone, and OPTIONS by the middleware.
  if (m.kind != base::Router::Match::Kind::Found) return {0, base::http::Lane::InPlace};
  const Route& route = routes_[m.route];
  return {route.bodyCap, r.method == "OPTIONS" ? base::http::Lane::InPlace : route.lane};
}

void Server::dispatch(ResponseWriter& w, Request& r) {
  auto& m = routeOf(r);
  using Kind = base::Router::Match::Kind;
  switch (m.kind) {
    case Kind::Redirect:
      w.header().set("Location", m.location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(301);
        w.write("<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n");
      } else {
        w.writeHeader(301);
      }
      return;
    case Kind::MethodNotAllowed:
      w.header().set("Allow", m.allow);
      base::http::plainError(w, "Method Not Allowed", 405);
      return;
    case Kind::NotFound:
      base::http::plainError(w, "404 page not found", 404);
      return;
    case Kind::Found:
      break;
  }
  const Route& route = routes_[m.route];
  if (r.method == "HEAD" && route.changesOnGet) {
    w.header().set("Allow", "GET");
    base::http::plainError(w, "Method Not Allowed", 405);
    return;
  }
  r.pattern = route.pattern;
  r.params = std::move(m.params);
  route.handler(w, r);
}

}  // namespace vask::relay
