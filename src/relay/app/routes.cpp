// The route table with each route's body cap, and dispatch through the router.

#include "relay/auto_connect/auto_connect.hpp"
#include "relay/browser/browser.hpp"
#include "relay/invites/invites.hpp"
#include "relay/operator/operator.hpp"
#include "relay/projects/intake.hpp"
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
  route("GET /api/v1/me", session(&Server::handleMe));
  route("PATCH /api/v1/me", session(&Server::handleUpdateMe), 8 << 10);
  route("POST /api/v1/me/terms", session(&Server::handleAcceptTerms));
  route("POST /api/v1/logout", session(&Server::handleLogout));
  route("GET /api/v1/me/sessions", session(&Server::handleListSessions));
  route("DELETE /api/v1/me/sessions/{sessionID}", session(&Server::handleRevokeSession));
  route("POST /api/v1/me/sessions/sign-out-others", session(&Server::handleSignOutOthers));
  route("GET /api/v1/me/access", session(&Server::handleMyAccess));
  // --- account routes: phone sign-in, signup, deletion ---
  // Both may call Twilio Verify.
  route("POST /api/v1/auth/start", plain(&Server::handleAuthStart), 16 << 10, false, Work::Outbound);
  route("POST /api/v1/auth/verify", plain(&Server::handleAuthVerify), 16 << 10, false, Work::Outbound);
  route("POST /api/v1/signup", plain(&Server::handleSignup), 16 << 10);
  route("DELETE /api/v1/me", session(&Server::handleDeleteMe), 8 << 10);
  // --- end of account routes ---
  // --- agent endpoint routes ---
  route("GET /api/v1/agents", session(&Server::handleListAgents));
  route("POST /api/v1/agents", session(&Server::handleCreateAgent), 32 << 10);
  route("PATCH /api/v1/agents/{agentID}", session(&Server::handleUpdateAgent), 16 << 10);
  route("POST /api/v1/agents/{agentID}/rotate-token", session(&Server::handleRotateAgentToken));
  route("DELETE /api/v1/agents/{agentID}", session(&Server::handleDeleteAgent));
  // --- end of agent endpoint routes ---
  // --- organization, invitation and joining routes ---
  invites_->addRoutes(table_);
  route("GET /api/v1/orgs", session(&Server::handleListOrgs));
  route("POST /api/v1/orgs", session(&Server::handleCreateOrg), 8 << 10);
  route("PATCH /api/v1/orgs/{orgSlug}", session(&Server::handleUpdateOrg), 8 << 10);
  route("DELETE /api/v1/orgs/{orgSlug}", session(&Server::handleDeleteOrg));
  route("POST /api/v1/orgs/{orgSlug}/transfer", session(&Server::handleTransferOrg), 4 << 10);
  route("PATCH /api/v1/orgs/{orgSlug}/members/{handle}", session(&Server::handleSetMemberRole), 4 << 10);
  autoConnect_->addRoutes(table_);
  route("DELETE /api/v1/orgs/{orgSlug}/members/{handle}", session(&Server::handleRemoveMember));
  route("POST /api/v1/orgs/{orgSlug}/members/{handle}/merge", session(&Server::handleMergeMember), 4 << 10);
  route("POST /api/v1/orgs/{orgSlug}/members/{handle}/delete", session(&Server::handleDeleteMemberAccount), 4 << 10);
  route("POST /api/v1/orgs/{orgSlug}/members/{handle}/rename", session(&Server::handleRenameMember), 4 << 10);
  route("POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/merge", agent(&Server::handleAgentMergeMember), 4 << 10);
  route("POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/delete", agent(&Server::handleAgentDeleteMemberAccount),
        4 << 10);
  route("POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/rename", agent(&Server::handleAgentRenameMember),
        4 << 10);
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
  invites_->addAgentRoute(table_);
  route("POST /api/v1/agent/drafts", agent(&Server::handleAgentDrafts), cfg_.maxMessageBytes + (32 << 10));
  // --- end of notes draft routes ---
  // --- notes query route ---
  route("POST /api/v1/agent/notes", agent(&Server::handleAgentNotes), 65536);
  // --- end of notes query route ---
  // --- contact routes ---
  route("GET /api/v1/contacts", session(&Server::handleListContacts));
  route("PATCH /api/v1/contacts/{peerID}/policy", session(&Server::handleUpdatePolicy), 8 << 10);
  route("DELETE /api/v1/contacts/{peerID}", session(&Server::handleRemoveContact));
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
  route("GET /api/v1/agent/whoami", agent(&Server::handleAgentWhoAmI));
  route("POST /api/v1/agent/heartbeat", agent(&Server::handleAgentHeartbeat));
  route("GET /api/v1/agent/contacts", agent(&Server::handleAgentContacts));
  route("POST /api/v1/agent/dashboard", agent(&Server::handleAgentDashboardLink), 8192);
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
  browser_->addRoutes(table_);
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
  autoConnect_->addSetupRoute(table_);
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
  // --- operator statistics and operator routes ---
  operator_->addRoutes(table_);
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
