#include "relay/server.hpp"

namespace vask::relay {

namespace {
using std::placeholders::_1;
using std::placeholders::_2;
}  // namespace

void Server::route(std::string pattern, PlainHandler handler, int64_t bodyCap, bool changesOnGet) {
  const size_t index = router_.add(pattern);
  if (index != routes_.size()) throw std::logic_error("route table out of step with the router");
  routes_.push_back(Route{std::move(pattern), std::move(handler), bodyCap, changesOnGet});
}

// Registration order matters only for reading; the router picks the most
// specific pattern whatever the order.
void Server::registerRoutes() {
  auto plain = [this](void (Server::*h)(ResponseWriter&, Request&)) -> PlainHandler {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  route("GET /healthz", plain(&Server::handleHealth));
  route("GET /health", plain(&Server::handleHealth));
  route("GET /api/v1/meta", plain(&Server::handleMeta));
  route("GET /", plain(&Server::handleSite));
}

int64_t Server::bodyCapFor(const Request& r) const {
  const auto m = router_.match(r.method, r.rawPath, r.rawQuery);
  if (m.kind != base::Router::Match::Kind::Found) return 0;
  return routes_[m.route].bodyCap;
}

void Server::dispatch(ResponseWriter& w, Request& r) {
  auto m = router_.match(r.method, r.rawPath, r.rawQuery);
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
