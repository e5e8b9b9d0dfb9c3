#pragma once
// The route table as the areas fill it: each area adds one row per route it
// serves, naming the handler, the guard in front of it, its body cap, where it
// runs and the rules the middleware applies to its answers. The service that
// owns the table supplies the guards, so an area needs nothing but this header
// to declare its routes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "model/state.hpp"

namespace vask::relay {

using base::http::Request;
using base::http::ResponseWriter;

// The largest body a route reads when it names no cap of its own.
inline constexpr int64_t kDefaultBodyCap = 1 << 20;
// The caps a route names: a few short fields; a form of a dozen; one with a
// free text; a list of them. A route that carries a whole note adds
// kNoteRoom to the configured note size.
inline constexpr int64_t kTinyBody = 4 << 10;
inline constexpr int64_t kSmallBody = 8 << 10;
inline constexpr int64_t kFormBody = 16 << 10;
inline constexpr int64_t kTextBody = 32 << 10;
inline constexpr int64_t kListBody = 64 << 10;
inline constexpr int64_t kNoteRoom = 32 << 10;

// Which origins a route's answers are opened to, beyond the configured one.
enum class Cors : uint8_t {
  Configured,  // only the configured origin, when there is one
  Feedback,    // any origin: the Feedback button runs on other people's sites
  LinkedSite,  // the origin of a site some project lists
  Discovery,   // any origin on a preflight: browser-based MCP clients discover and register
};

// What the middleware adds to every answer of a route.
struct RouteRules {
  Cors cors = Cors::Configured;
  bool noStore = false;  // "Cache-Control: no-store"
  bool noIndex = false;  // "X-Robots-Tag: noindex, nofollow"
  // The request log's form of a path that carries a secret; empty: the path
  // with any token masked.
  std::string_view logAs = {};
};

// The rules of the path family path falls in ("/api/", "/f/", ...), which are
// the rules of every row under it and of a path no row serves.
RouteRules familyRules(std::string_view path);

// What a route's handler may wait on, which decides where it runs.
enum class Work {
  // Neither storage nor the outside world: runs on the I/O thread that read the request.
  Quick,
  // May write the document back: in place on the memory store; on a file or
  // Cloud Storage every change is a whole-document write, so on the pool.
  Store,
  // Whole-document rewrites: always on the pool.
  Slow,
  // Waits on an outside service (client documents, Twilio): always on the
  // outbound pool, whose threads such calls may hold but the store's never.
  Outbound,
};

using PlainHandler = std::function<void(ResponseWriter&, Request&)>;
// Handlers behind the guards get copies of the records the token named.
using SessionHandler = std::function<void(ResponseWriter&, Request&, const model::User&, const model::Session&)>;
using AgentHandler = std::function<void(ResponseWriter&, Request&, const model::User&, const model::Agent&)>;

// The guards every area may put in front of a handler.
struct Guards {
  std::function<PlainHandler(PlainHandler)> admin;
  std::function<PlainHandler(SessionHandler)> session;
  std::function<PlainHandler(AgentHandler)> agent;
};

// One route: the one place that says how a request to it is served.
struct RouteRow {
  std::string pattern;  // "METHOD /path/{param}"
  PlainHandler handler;
  int64_t bodyCap = kDefaultBodyCap;
  // A GET that marks, opens or purges: HEAD must not run it.
  bool changesOnGet = false;
  Work work = Work::Store;
  // Filled from the row's path family when it is added.
  RouteRules rules = {};
  // A catch-all row serves paths of many kinds, so its rules go by the
  // request's path rather than by the row.
  std::function<RouteRules(std::string_view path)> rulesByPath = {};
};

class RouteTable {
 public:
  explicit RouteTable(Guards guards) : guards_(std::move(guards)) {}

  RouteRow& add(RouteRow row) {
    row.rules = familyRules(pathOf(row.pattern));
    return rows_.emplace_back(std::move(row));
  }
  const std::vector<RouteRow>& rows() const { return rows_; }

  // Binds an area's member function as a handler, with or without a guard.
  template <class Area>
  static PlainHandler plain(Area* area, void (Area::*h)(ResponseWriter&, Request&)) {
    return [area, h](ResponseWriter& w, Request& r) { (area->*h)(w, r); };
  }
  template <class Area>
  PlainHandler admin(Area* area, void (Area::*h)(ResponseWriter&, Request&)) const {
    return guards_.admin(plain(area, h));
  }
  template <class Area>
  PlainHandler session(Area* area,
                       void (Area::*h)(ResponseWriter&, Request&, const model::User&, const model::Session&)) const {
    return guards_.session([area, h](ResponseWriter& w, Request& r, const model::User& u, const model::Session& s) {
      (area->*h)(w, r, u, s);
    });
  }
  template <class Area>
  PlainHandler agent(Area* area,
                     void (Area::*h)(ResponseWriter&, Request&, const model::User&, const model::Agent&)) const {
    return guards_.agent([area, h](ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
      (area->*h)(w, r, u, a);
    });
  }
  const Guards& guards() const { return guards_; }

 private:
  static std::string_view pathOf(std::string_view pattern) {
    const size_t space = pattern.find(' ');
    return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
  }

  Guards guards_;
  std::vector<RouteRow> rows_;
};

}  // namespace vask::relay
