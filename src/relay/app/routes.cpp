// The route table with each route's body cap, and dispatch through the router.

#include "relay/auto_connect/auto_connect.hpp"
#include "relay/browser/browser.hpp"
#include "relay/notes/notes.hpp"
#include "relay/projects/projects.hpp"
#include "relay/mcp_http/mcp_http.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/invites/invites.hpp"
#include "relay/operator/operator.hpp"
#include "relay/projects/intake.hpp"
#include "relay/server.hpp"
#include "relay/site/site.hpp"

namespace vask::relay {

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
    routes_.push_back(Route{row.pattern, row.handler, row.bodyCap, row.changesOnGet, lane, row.rules, row.rulesByPath});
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
  accounts_->addRoutes(table_);
  // --- agent endpoint routes ---
  people_->addRoutes(table_);
  // --- end of agent endpoint routes ---
  // --- organization, invitation and joining routes ---
  invites_->addRoutes(table_);
  orgs_->addRoutes(table_);
  autoConnect_->addRoutes(table_);
  orgs_->addMemberRoutes(table_);
  // --- end of organization, invitation and joining routes ---
  // --- notes routes ---
  notes_->addRoutes(table_);
  invites_->addAgentRoute(table_);
  notes_->addDraftAndQueryRoutes(table_);
  // --- end of notes routes ---
  // --- contact routes ---
  people_->addContactRoutes(table_);
  // --- end of contact routes ---
  // --- project routes ---
  projects_->addProjectRoutes(table_);
  // --- end of project routes ---
  // --- MCP and agent connection routes ---
  mcpHttp_->addRoutes(table_);
  people_->addAgentRoutes(table_);
  accounts_->addAgentRoutes(table_);
  // --- end of MCP and agent connection routes ---
  // --- agent feedback and reply-key routes ---
  projects_->addAgentFeedbackRoutes(table_);
  // --- end of agent feedback and reply-key routes ---
  // --- browser link routes ---
  browser_->addRoutes(table_);
  // --- end of browser link routes ---
  // --- OAuth routes ---
  oauth_->addRoutes(table_);
  site_->addSecurityTxtRoutes(table_);
  autoConnect_->addSetupRoute(table_);
  // --- end of OAuth routes ---
  // --- feedback intake routes ---
  projects_->addIntakeRoutes(table_);
  // --- end of feedback intake routes ---
  // --- operator statistics and operator routes ---
  operator_->addRoutes(table_);
  // --- end of operator routes ---
  site_->addRoutes(table_);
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

const Server::Route* Server::rowFor(Request& r) const {
  const auto& m = routeOf(r);
  using Kind = base::Router::Match::Kind;
  if (m.kind == Kind::Found) return &routes_[m.route];
  if (m.kind != Kind::MethodNotAllowed) return nullptr;
  // A refused method, or a preflight, takes the rules of the path's row under
  // a method the path has.
  for (size_t at = 0; at < m.allow.size();) {
    const size_t comma = m.allow.find(", ", at);
    const std::string_view method =
        std::string_view(m.allow).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? m.allow.size() : comma + 2;
    if (method == "HEAD") continue;
    const auto other = router_.match(method, r.rawPath, r.rawQuery);
    if (other.kind == Kind::Found) return &routes_[other.route];
  }
  return nullptr;
}

RouteRules Server::rulesFor(Request& r) const {
  const Route* route = rowFor(r);
  if (route == nullptr || route->rulesByPath) return siteRules(r.path);
  return route->rules;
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
