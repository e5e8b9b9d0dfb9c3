#pragma once
// The service object: the configuration and every long-lived component of
// vask-server. Every HTTP handler is a method of it.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded_fetch.hpp"
#include "base/http.hpp"
#include "base/http_server.hpp"
#include "base/router.hpp"
#include "config/config.hpp"
#include "cryptox/cipher.hpp"
#include "model/state.hpp"
#include "relay/core/context.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/limits.hpp"
#include "relay/core/log.hpp"
#include "relay/core/outbound.hpp"
#include "relay/core/phone_index.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"
#include "relay/core/tokens.hpp"
#include "relay/core/version.hpp"
#include "relay/frame/frame.hpp"
#include "store/store.hpp"

namespace vask::relay {

class verificationProvider;
class smsSender;
// The areas, each in its own header.
class Notes;
class Projects;
class OAuth;
class McpHttp;
class Orgs;
class People;
class Accounts;
class Browser;
class AutoConnect;
class Invites;
class Operator;
class Site;
class WebHits;

// Server::Run's answer when the document's save at stop failed (already logged).
const Error& ErrNotSaved();

class Server {
 public:
  // Builds the server; log lines go to logOut (standard output in the service).
  static Result<std::unique_ptr<Server>> New(const config::Config& cfg, std::ostream& logOut);
  ~Server();

  // Serves until ctx is cancelled or serving fails, then shuts down within 10 s
  // and saves the document whole. When that save fails, one ERROR line names
  // the files to keep and Run answers ErrNotSaved().
  Error Run(const Context& ctx, std::function<void(const std::string&)> onListening = {});
  // Writes the document whole, as at the end of Run; a command that changed
  // the store calls it before exiting. When the save fails, one ERROR line
  // names the files to keep and so does the error.
  Error SaveAtStop();

  // The handler of every route: the middleware around the router.
  void serveHTTP(ResponseWriter& w, Request& r);
  // The patterns of every registered route, in registration order.
  std::vector<std::string> routePatterns() const;
  // The body cap of the route a request will reach; the match stays on the request.
  int64_t bodyCapFor(Request& r) const;
  // The body cap, and where the handler runs, for the route a request will reach.
  base::http::RequestClass classFor(Request& r) const;

  using Work = relay::Work;

  // The areas, for the code that calls them and for their tests.
  Notes& notes() { return *notes_; }
  Projects& projects() { return *projects_; }

  // The areas, for app code and tests.
  Orgs& orgs() { return *orgs_; }
  People& people() { return *people_; }
  const People& people() const { return *people_; }
  Accounts& accounts() { return *accounts_; }
  const config::Config& cfg() const { return cfg_; }
  store::Store& store() { return *store_; }
  const cryptox::Cipher& cipher() const { return cipher_; }
  Logger& logger() { return logger_; }
  rateLimiter& limiter() { return limiter_; }

  // The areas, for app code and tests.
  Browser& browser() { return *browser_; }
  AutoConnect& autoConnect() { return *autoConnect_; }
  Invites& invites() { return *invites_; }
  Operator& operatorArea() { return *operator_; }

  std::string clientIP(const Request& r) const;
  std::string clientKey(const Request& r) const;

  // Adds a route after start-up; only tests do this, before serving.
  void routeForTesting(std::string pattern, std::function<void(ResponseWriter&, Request&)> handler,
                       bool changesOnGet = false, Work work = Work::Store) {
    route(std::move(pattern), std::move(handler), kDefaultBodyCap, changesOnGet, work);
    registerRows();
  }

  // Guards, and the operator access audit in front of the operator routes.
  using PlainHandler = relay::PlainHandler;
  using SessionHandler = relay::SessionHandler;
  using AgentHandler = relay::AgentHandler;
  PlainHandler withAdmin(PlainHandler next);
  PlainHandler withSession(SessionHandler next);
  PlainHandler withAgent(AgentHandler next);
  bool mayRefreshForToken(const Request& r, const std::string& hash);
  // Runs lookup, and once more after a forced refresh when a miss allows it.
  bool findToken(const Request& r, const std::string& hash,
                 const std::function<Error(const model::State&)>& lookup, const std::function<bool()>& found);
  void authMissed(ResponseWriter& w, const Request& r, const std::string& hash, const Error& err);
  // Also notes the agent's OAuth code and refresh hashes and its owner.
  void noteAgentTokenLocked(const model::Agent& a) { tokens_.noteAgent(a); }
  size_t tokenEntriesForTesting() const { return tokens_.agentEntriesForTesting(); }
  void auditAdmin(ResponseWriter& w, Request& r, const PlainHandler& next);

  // Demo data for a local trial.
  Result<DemoCredentials> SeedDemo();

  // Usage counters and the janitor (counters.cpp, janitor.cpp).
  Counters& counters() { return counters_; }
  // Moves the in-memory counts into the document; on failure they stay pending.
  Error flushCounters();
  void counterFlushLoop(const std::stop_token& stop);
  void janitorLoop(const std::stop_token& stop);
  // One janitor pass; answers how many idle accounts it removed.
  int64_t runJanitor(base::Time now);
  using SweepCounts = std::map<std::string, int64_t>;
  // Removes run-out records; nothing when none was removed.
  std::optional<SweepCounts> sweepStateLocked(model::State& st, base::Time now);

  // OAuth for MCP clients (oauth/).
  OAuth& oauth() { return *oauth_; }

  // The public site and its web analytics (site/).
  Site& site() { return *site_; }
  WebHits& webHits() { return *webHits_; }
  bool carriesAdminKey(const Request& r) const;

  // MCP over HTTP (mcp_http/).
  McpHttp& mcpHttp() { return *mcpHttp_; }

  verificationProvider& verifier() { return *verifier_; }
  // Null when Twilio Messaging is not configured.
  smsSender* sms() { return sms_.get(); }
  void setVerifierForTesting(std::unique_ptr<verificationProvider> p);

  void handleHealth(ResponseWriter& w, Request& r);
  void handleMeta(ResponseWriter& w, Request& r);

  Result<std::string> checkVersion();
  void logVersionCheck();

 private:
  Server(config::Config cfg, std::unique_ptr<store::Store> store, cryptox::Cipher cipher, std::ostream& logOut);

  struct Route {
    std::string pattern;
    PlainHandler handler;
    int64_t bodyCap = kDefaultBodyCap;
    // A GET that marks, opens or purges: HEAD must not run it.
    bool changesOnGet = false;
    // Where the handler runs (from its Work and the store).
    base::http::Lane lane = base::http::Lane::Pool;
    RouteRules rules;
    std::function<RouteRules(std::string_view path)> rulesByPath;
  };
  void registerRoutes();
  void registerRows();
  // The guards as the areas' route rows name them.
  Guards guards();
  void route(std::string pattern, PlainHandler handler, int64_t bodyCap = kDefaultBodyCap,
             bool changesOnGet = false, Work work = Work::Store);
  void dispatch(ResponseWriter& w, Request& r);
  // Matches the request once and keeps the match and the route's body cap on it.
  base::Router::Match& routeOf(Request& r) const;
  // The row whose rules the middleware applies: the matched one, else the
  // path's row under another method; null when the router redirects.
  const Route* rowFor(Request& r) const;
  RouteRules rulesFor(Request& r) const;
  void versionCheckLoop(const std::stop_token& stop);
  // The background loops Run starts; each runs until its stop is requested.
  std::vector<std::function<void(std::stop_token)>> loops();

  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  // Shared by the verification provider and the SMS sender, built after it.
  CallSlots twilioCalls_{kTwilioCallSlots};
  std::unique_ptr<verificationProvider> verifier_;
  std::unique_ptr<smsSender> sms_;
  PhoneIndex phones_;
  TokenIndex tokens_;
  missCache misses_;
  presenceMap presence_;
  cryptox::Cipher cipher_;
  Logger logger_;
  rateLimiter limiter_;
  Counters counters_;
  // What the areas share; the members above outlive it.
  AreaContext ctx_{cfg_, *store_, cipher_, limiter_, tokens_, logger_, counters_, presence_};
  // Shared by the fetches of client documents and of issuers' keys.
  base::http::GuardedFetcher fetcher_;
  CallSlots documentFetches_{kDocumentFetchSlots};
  // The areas; they hold references to what is above.
  std::unique_ptr<Notes> notes_;
  std::unique_ptr<Projects> projects_;
  std::unique_ptr<OAuth> oauth_;
  std::unique_ptr<McpHttp> mcpHttp_;
  // The areas, built on the services above.
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<AutoConnect> autoConnect_;
  std::unique_ptr<Invites> invites_;
  std::unique_ptr<Operator> operator_;
  base::Router router_;
  std::vector<Route> routes_;
  // Filled by registerRoutes, area by area, then handed to the router.
  RouteTable table_{guards()};
  std::unique_ptr<WebHits> webHits_;
  std::unique_ptr<Site> site_;
  // The areas, built after the services above and gone before them.
  std::unique_ptr<People> people_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Orgs> orgs_;
};

// Settings that are zero or negative replaced by their defaults.
config::Config withDefaults(config::Config cfg);

}  // namespace vask::relay
