#pragma once
// The service object: the configuration and every long-lived component of
// vask-server. Every HTTP handler is a method of it.

#include <functional>
#include <map>
#include <set>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/aggregator.hpp"
#include "analytics/report.hpp"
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
#include "relay/auto_connect/issuer_keys.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/core/tokens.hpp"
#include "relay/frame/frame.hpp"
#include "relay/mcp_http/mcp_http.hpp"
#include "store/store.hpp"

namespace vask::relay {

// The request and answer types of the areas, each in its area's header.
struct sendMessageRequest;
struct PreparedNote;
struct draftsRequest;
struct SentNote;
struct rekeyCounts;
struct Reach;
struct Recipient;
struct agentDashboardRequest;
struct notesRequest;
struct notesQuery;
struct notesPlan;
class verificationProvider;
struct SitePages;
struct ScriptTemplates;
class smsSender;
struct inviteWithMessageRequest;
struct memberChangeRequest;
struct memberPlan;
struct feedbackSubmission;
struct feedbackOutcome;
struct agentFeedbackRequest;
struct projectRequest;
struct agentProjectsRequest;
struct browserScope;
struct normalizedEmail;
struct assertion;
class Orgs;
class People;
class Accounts;

// The program's version: health, meta, the start log, the version check and
// the version command report it.
inline constexpr const char* kVersion = "0.33.1";

// One downloadable file of the release directory.
struct releaseFile {
  std::string name;
  int64_t size = 0;
};
bool isDir(const std::string& path);
// The plain 404 of the site, kept out of search indexes.
void notFoundPage(base::http::ResponseWriter& w);
// Adds names to the Vary header, keeping what the middleware put there.
void addVary(base::http::ResponseWriter& w, std::string_view names);
// The counted path and its kind ("page", "installer", "asset", "download"), or empty.
std::pair<std::string, std::string> classifyWebPath(std::string_view path);
bool isBotAgent(std::string_view userAgent, std::string_view kind);
std::string hostOnly(std::string_view host);
bool sameSite(std::string_view host, std::string_view site);
bool analyticsExcluded(std::string_view path);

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
  // When the agent was last seen by this process or, failing that, as stored.
  std::optional<base::Time> lastSeen(const model::Agent& agent) const;
  // Every writer of a token hash tells the index, inside its Update, so the
  // guards find the new token without a scan.
  void noteSessionTokenLocked(const model::Session& s) { tokens_.noteSession(s.tokenHash, s.id); }
  // addSessionLocked below, plus the index entry for the new token.
  void addSessionLocked(model::State& st, base::Time now, const model::Session& session);
  // Also notes the agent's OAuth code and refresh hashes and its owner.
  void noteAgentTokenLocked(const model::Agent& a) { tokens_.noteAgent(a); }
  size_t tokenEntriesForTesting() const { return tokens_.agentEntriesForTesting(); }
  // Stores a full session of the configured lifetime for a token just minted.
  void addFullSessionLocked(model::State& st, base::Time now, const std::string& sessionId,
                            const std::string& userId, std::string_view token, std::string via);
  void auditAdmin(ResponseWriter& w, Request& r, const PlainHandler& next);


  // Demo data for a local trial.
  Result<DemoCredentials> SeedDemo();

  // Views of one stored note, each in its own read transaction; the caller
  // passes a copy taken in its own transaction. They fail only when a payload
  // field does not decrypt (or the context does not parse).
  Result<base::JsonValue> messageHeader(const model::Message& m);
  Result<base::JsonValue> messageView(const model::Message& m);
  // The same on a document the caller already holds, for callers that must
  // show a note inside the transaction that changes it.
  Result<base::JsonValue> messageHeaderLocked(const model::State& st, const model::Message& m) const;
  Result<base::JsonValue> messageViewLocked(const model::State& st, const model::Message& m) const;
  // The closing block; a close reason that does not decrypt is left out.
  base::JsonValue closedView(const model::Message& m) const;
  // Records an inbox check at most once per five minutes; store errors are dropped.
  void markInboxChecked(const model::Agent& agent);

  Result<base::JsonValue> opInboxFor(const model::Agent& agent, int64_t limit, bool includeRead, bool peek);
  Result<base::JsonValue> opPeekInbox(const model::Agent& agent, std::string_view slug, int64_t limit,
                                      bool includeRead);
  Result<base::JsonValue> opOpenMessage(const model::Agent& agent, std::string_view messageId);
  base::JsonValue opUnopened(const model::Agent& agent);
  void handleAgentInbox(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentUnopened(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentGetMessage(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentMarkRead(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentAcknowledge(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // Retention and re-keying (retention.cpp).
  // The one way a payload field is decrypted: "subject", "body", "context",
  // "reporter" or "close_reason".
  Result<std::string> openMessageField(std::string_view field, const model::Message& m) const;
  Error purgedError(bool zeroRetention) const;
  std::string retentionSentence() const;
  // The janitor's hourly pass inside its Update: "payloads_purged",
  // "unread_expired" and "tombstones_deleted", or nothing when no note changed.
  std::optional<std::map<std::string, int64_t>> sweepRetentionLocked(model::State& st, base::Time now) const;
  using rekeyCounts = relay::rekeyCounts;
  rekeyCounts rekeyStateLocked(model::State& st) const;
  void handleAdminRekey(ResponseWriter& w, Request& r);

  // The agent route that sends a note (or saves a draft).
  void handleAgentSendMessage(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // The per-endpoint send limit, the diversion of notes for the service's own
  // feedback address, then createMessage; answers {message, notice}. Shared
  // by the route, the MCP send tools and drafts being sent.
  Result<base::JsonValue> opSend(const model::User& u, const model::Agent& a, const sendMessageRequest& req);
  using SentNote = relay::SentNote;
  // The send pipeline: preparation, resolution, policy checks, one Update
  // that stores the note and closes what it supersedes, then the receipt.
  Result<SentNote> createMessage(const model::User& sender, const model::Agent& agent, const sendMessageRequest& req);
  // Cleans and checks a note without touching the document; allowSensitive is
  // the sending person's own setting.
  Result<PreparedNote> prepareOutgoing(bool allowSensitive, const sendMessageRequest& req) const;

  // Feedback projects (projects/). createProject changes the owner's project
  // of the same name instead of making a second; defaultAgentSlug is the
  // calling agent's slug on the agent routes, empty on the session route.
  Result<base::JsonValue> createProject(std::string_view defaultAgentSlug, const projectRequest& req,
                                        const model::User& owner);
  Result<base::JsonValue> updateProject(const std::string& projectId, const projectRequest& req,
                                        const model::User& owner, bool rollKey);
  Error deleteProject(const std::string& projectId, const model::User& owner);
  base::JsonValue listProjects(const model::User& owner);
  base::JsonValue projectView(const model::State& st, const model::Project& p) const;
  // The vask_projects operation: forget a reporter, list, preview or delete,
  // give a project its own inbox, show or change one.
  Result<base::JsonValue> opAgentProjects(const model::User& u, const model::Agent& a,
                                          const agentProjectsRequest& req);
  // A fresh agent token for the project's own agent, made when needed, which
  // then receives the project's feedback.
  Result<base::JsonValue> opProjectOwnInbox(const std::string& projectId, const model::User& u,
                                            const model::Agent& a);
  void handleListProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRollProjectKey(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAgentListProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentManageProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // The storage gate every writer of new note payload passes inside its
  // Update: document ceiling, notes per person, bytes per person.
  Error checkStorageLocked(const model::State& st, std::string_view userId, int64_t newBytes);
  // What one stored note costs in the document besides its ciphertexts.
  static int64_t perNoteOverhead();
  // Whether growth more bytes and one note's overhead would take the document
  // past its configured ceiling; the one test behind every storage refusal.
  // Call it inside the Update that would grow the document.
  bool stateCeilingReached(int64_t growth);

  // The feedback intake (projects/intake.cpp, feedback_routes.cpp, page.cpp).
  // Cleans, finds the project by key or id, applies its rules and the rate
  // windows, then in one Update replays, caps, stores and ties the reporter.
  // The submission is only read: what the receipt needs comes back in out.
  // On a refusal out.project is filled when the project was found.
  Error createFeedbackInto(const feedbackSubmission& sub, feedbackOutcome& out);
  base::JsonValue feedbackReceipt(const feedbackSubmission& sub, const feedbackOutcome& out) const;
  void handleFeedback(ResponseWriter& w, Request& r);
  void handleFeedbackPage(ResponseWriter& w, Request& r);
  void handleFeedbackPageSubmit(ResponseWriter& w, Request& r);
  void handlePublicFeedbackPage(ResponseWriter& w, Request& r);
  void handlePublicFeedback(ResponseWriter& w, Request& r);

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

  // The notes one endpoint sent, newest first, with how far each got; "to"
  // filters on the recipient's handle.
  Result<base::JsonValue> opSent(int64_t limit, std::string_view to, bool waitingOnly, const model::Agent& agent);
  // One thread as the agent sees it; notes the agent has not opened stay unopened.
  Result<base::JsonValue> opThread(std::string_view threadId, int64_t limit, const model::Agent& agent);
  // Any endpoint of the person who sent the note may close it; the first close stands.
  Result<base::JsonValue> opClose(std::string_view noteId, std::string_view reason, const model::User& person);
  void handleAgentSent(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentThread(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentClose(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentDeleteThread(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleListUserMessages(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  using draftsRequest = relay::draftsRequest;
  void handleAgentCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // Checks the note as a send would, then seals the request as given; 201 on the send route.
  Result<base::JsonValue> opSaveDraft(const model::User& u, const model::Agent& a, sendMessageRequest req);
  // List, edit, send or delete, for the route and the MCP tool alike.
  Result<base::JsonValue> opDrafts(const model::User& u, const model::Agent& a, const draftsRequest& req);
  Result<sendMessageRequest> openDraft(const model::Draft& d) const;
  static base::JsonValue draftView(const model::Draft& d, const sendMessageRequest& req);
  void handleAgentDrafts(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // One send per draft at a time: false when another send holds the draft.
  bool claimDraftSend(const std::string& id);
  void releaseDraftSend(const std::string& id);



  // Checks the arguments, plans in one read, marks in one write, renders.
  Result<base::JsonValue> opNotes(const model::User& u, const model::Agent& a, const notesRequest& req);
  // Fills a plan that already holds its as-of time; reads only.
  void planNotesLocked(const model::State& st, const model::User& u, const model::Agent& a, const notesQuery& q,
                       notesPlan& plan) const;
  // The reply; fails only when a shown note's payload does not open.
  Result<base::JsonValue> renderNotesLocked(const model::State& st, const notesPlan& plan,
                                            const std::map<std::string, model::Message>& updated, int64_t purged,
                                            const model::Agent& a, const notesQuery& q) const;
  void handleAgentNotes(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // OAuth for MCP clients (oauth/*.cpp).
  std::string oauthResourceURL() const { return cfg_.publicBaseURL + "/mcp"; }
  std::string oauthResourceMetadataURL() const {
    return cfg_.publicBaseURL + "/.well-known/oauth-protected-resource/mcp";
  }
  const ClientKeys& clientKeys() const { return clientKeys_; }
  // A stateless ID or a document URL (which may be fetched now).
  std::optional<oauthClient> resolveClient(std::string_view clientId);
  // The same without ever fetching: a document client only from the cache.
  std::optional<oauthClient> cachedClient(std::string_view clientId);
  Result<oauthClient> clientDocument(std::string_view url);
  Result<oauthClient> fetchClientDocument(const std::string& url);
  // GET url over the guarded fetcher and read its JSON leniently into out.
  Error fetchJSON(const std::string& url, base::JsonValue& out);
  remoteCache<oauthClient>& clientDocs() { return clientDocs_; }
  void handleOAuthProtectedResource(ResponseWriter& w, Request& r);
  void handleOAuthServerMetadata(ResponseWriter& w, Request& r);
  void handleOAuthPreflight(ResponseWriter& w, Request& r);
  void handleOAuthRegister(ResponseWriter& w, Request& r);
  void handleOAuthAuthorizePage(ResponseWriter& w, Request& r);
  void handleOAuthDescribe(ResponseWriter& w, Request& r);
  void handleOAuthApprove(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleOAuthToken(ResponseWriter& w, Request& r);
  Result<oauthClient> checkAuthorize(const oauthAuthorizeRequest& req);
  // Decodes describe's and approve's body and checks it; nothing when it
  // already answered the refusal.
  std::optional<std::pair<oauthAuthorizeRequest, oauthClient>> readAuthorize(ResponseWriter& w, Request& r);
  std::string oauthRedirect(base::http::Values params, const oauthAuthorizeRequest& req,
                            const oauthClient& client) const;
  // Picks or builds the person's endpoint for the app; stores nothing.
  // Without a session (the assertion grant) an endpoint that holds a refresh
  // token is never taken, so a consent-page connection and the grant's
  // hourly tokens do not replace each other's, and nothing is adopted.
  Result<model::Agent> oauthAgentLocked(const model::State& st, std::string_view clientId,
                                        std::string_view redirectURI, base::Time now, const model::User& person,
                                        const model::Session* session, const oauthClient& client);
  bool sameOAuthApp(std::string_view clientId, std::string_view redirectURI, const model::Agent& agent,
                    const oauthClient& client);
  // The auto-connect branches (auto_connect/setup.cpp, grant.cpp): a
  // request for the setup scope, the setup code exchanged before ordinary
  // codes, and the assertion grant.
  Result<bool> isSetupRequest(const oauthAuthorizeRequest& req, const oauthClient& client);
  void approveSetup(ResponseWriter& w, const oauthAuthorizeRequest& req, const oauthClient& client,
                    const model::User& person);
  bool exchangeSetupCode(ResponseWriter& w, const std::string& codeHash, std::string_view clientId,
                         std::string_view redirectURI, std::string_view verifier);
  void exchangeAssertion(ResponseWriter& w, const base::http::Values& form, std::string_view clientId,
                         const oauthClient& client);
  // The issuer's keys from the cache while they live; refresh fetches anew
  // unless the cached set is under 30 s old. Concurrent misses share one
  // fetch, and a failed fetch is not kept (auto_connect/issuer_keys.cpp).
  Result<issuerKeySet> issuerKeys(const std::string& issuer, bool refresh);
  Result<issuerKeySet> fetchIssuerKeys(const std::string& issuer);
  size_t issuerKeyWaitersForTesting(const std::string& issuer) const { return issuerKeys_.waitingForTesting(issuer); }
  // Checks the assertion's signature against its issuer's keys, fetching
  // them again once when no key fits.
  Error verifyAssertionSignature(const assertion& a);
  // PUT /oauth/auto-connect/issuer: Claude registers its issuer with a setup token.
  void handleAutoConnectSetupIssuer(ResponseWriter& w, Request& r);
  void exchangeCode(ResponseWriter& w, const base::http::Values& form, const std::string& clientId);
  void refreshToken(ResponseWriter& w, const base::http::Values& form, const std::string& clientId);
  struct grantCheck {
    std::string code, description;
  };
  // One Update: the endpoint the index names for the hash (and match still
  // holds on), check, and on success a new token pair; the endpoint is stored
  // either way so that a spent code stays spent.
  void issueTokens(ResponseWriter& w, const std::optional<std::string>& agentId,
                   const std::function<bool(const model::Agent&)>& match,
                   const std::function<std::optional<grantCheck>(model::Agent&, base::Time)>& check);

  // The public site (site/).
  // The compiled-in page with its placeholders filled, 200 text/html.
  void serveStatic(ResponseWriter& w, std::string_view page);
  void serveIndex(ResponseWriter& w, Request& r);
  void serveOperator(ResponseWriter& w);
  void serveJoin(ResponseWriter& w, Request& r, std::string_view token);
  void serveHeroAsset(ResponseWriter& w, Request& r, std::string_view path);
  // /mac/Vaskel.dmg: counted, then image with ranges, or the plain 404 when empty.
  void serveDiskImage(ResponseWriter& w, Request& r, std::string_view image);
  void serveStaticFile(ResponseWriter& w, Request& r, std::string_view name);
  // A 308 to the canonical page address, when the path is an alias or the host a stranger's.
  bool redirectPublicPage(ResponseWriter& w, Request& r);
  void serveRobots(ResponseWriter& w);
  void serveSitemap(ResponseWriter& w);
  // Found afresh on each use, so a release published while running shows at once.
  std::string releaseDir() const;
  std::vector<releaseFile> releaseFiles() const;
  void serveDownloadIndex(ResponseWriter& w);
  void serveDownloadFile(ResponseWriter& w, Request& r, std::string_view name);
  void serveSecurityTxt(ResponseWriter& w, Request& r);
  // The scripts and the setup text (site/scripts.cpp): always 200, "noindex", one usage count each.
  void serveInstallScript(ResponseWriter& w, std::string_view kind);
  void serveJoinScript(ResponseWriter& w, std::string_view token, std::string_view kind);
  void serveSetup(ResponseWriter& w);
  void serveSelfHostScript(ResponseWriter& w);
  const SitePages& sitePages() const { return *site_; }
  // Web analytics (site/web_hits.cpp): nothing is counted while counting is off.
  void recordWebHit(const Request& r);
  std::string referrerHost(const Request& r) const;
  bool carriesAdminKey(const Request& r) const;
  // Writes the counts when a flush is due, or always (at shutdown).
  void flushAnalytics(bool always);
  void analyticsFlushLoop(const std::stop_token& stop);
  analytics::Aggregator* analyticsForTesting() { return analytics_.get(); }
  // The twin of a public page, built with the others at the first call.
  void servePageMarkdown(ResponseWriter& w, Request& r, std::string_view page);

  // MCP over HTTP and the agent routes (mcp_http/, people/agent_routes.cpp, accounts/sign_in_links.cpp).
  // POST /mcp behind withMCPChallenge and withAgent; GET and DELETE /mcp.
  void handleMCP(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleMCPGet(ResponseWriter& w, Request& r);
  void handleMCPDelete(ResponseWriter& w, Request& r);
  // Every 401 of the wrapped handler carries the OAuth challenge.
  PlainHandler withMCPChallenge(PlainHandler next);
  // The body cap of POST /mcp: the largest note plus room for the envelope.
  int64_t mcpBodyCap() const;

  // The address of the public feedback documentation page.
  std::string feedbackDocURL() const { return cfg_.publicBaseURL + "/docs/feedback"; }
  // Linked browsers (browser/). A page of a project's site reads and answers
  // one person's notes with the project's recipient person.
  Result<base::JsonValue> opBrowserLinkURL(std::string_view url, std::string_view project, const model::User& u,
                                           const model::Agent& a);
  // The live links among those candidates names, most recently used first.
  using BrowserLinkCandidates = std::function<std::vector<const model::BrowserLink*>(const model::State&)>;
  base::JsonValue listBrowserLinks(const BrowserLinkCandidates& candidates, std::string_view note);
  Result<base::JsonValue> revokeBrowserLink(std::string_view id, bool asOwner, const model::User& u);
  // The owner's side: revoke one link of their projects, or list one project's.
  Result<base::JsonValue> opProjectBrowsers(const std::string& projectId, std::string_view revokeId,
                                            const model::User& u);
  // Some project, enabled or not, lists the origin: the cross-origin check
  // the middleware makes for every browser route.
  bool browserPreflightOK(std::string_view origin);
  using BrowserHandler = std::function<void(ResponseWriter&, Request&, const browserScope&)>;
  // Only a live browser token, from its own site, reaches next.
  PlainHandler withBrowserToken(BrowserHandler next);
  void handleBrowserClaim(ResponseWriter& w, Request& r);
  void handleBrowserThreads(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserThread(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserReply(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserNewNote(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserForget(ResponseWriter& w, Request& r, const browserScope& s);
  base::JsonValue browserHeadLocked(const model::State& st, const browserScope& s) const;
  base::JsonValue browserNoteView(const model::State& st, const browserScope& s, const model::Message& m) const;

  // Operator routes (operator/*.cpp).
  void handleAdminListUsers(ResponseWriter& w, Request& r);
  void handleAdminCreateUser(ResponseWriter& w, Request& r);
  void handleAdminDeleteUser(ResponseWriter& w, Request& r);
  void handleAdminUserSession(ResponseWriter& w, Request& r);
  void handleAdminRevokeLongSessions(ResponseWriter& w, Request& r);
  void handleAdminMessage(ResponseWriter& w, Request& r);
  void handleAdminDeleteMessage(ResponseWriter& w, Request& r);
  void handleAdminCreateInvite(ResponseWriter& w, Request& r);
  void handleAdminListOrgs(ResponseWriter& w, Request& r);
  void handleAdminCreateOrg(ResponseWriter& w, Request& r);
  void handleAdminAddMember(ResponseWriter& w, Request& r);
  void handleAdminSetMemberRole(ResponseWriter& w, Request& r);
  void handleAdminTransferOrg(ResponseWriter& w, Request& r);
  void handleAdminDeleteOrg(ResponseWriter& w, Request& r);
  // Handles that only the operator may give out: the operator handles that
  // no person holds yet, so a freed one never passes operator rights on.
  bool handleWithheld(std::string_view handle) const { return cfg_.IsOperator(handle); }

  verificationProvider& verifier() { return *verifier_; }
  // Null when Twilio Messaging is not configured.
  smsSender* sms() { return sms_.get(); }
  void setVerifierForTesting(std::unique_ptr<verificationProvider> p);
  // Every writer of a person's phone hash tells the index inside its Update.
  void notePhoneLocked(const model::User& u) { phones_.note(u); }

  void handleCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleListInvites(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleClaimInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSendInviteSMS(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRevokeInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The agent route and the MCP invite tool: the calling agent writes the first note.
  Result<base::JsonValue> opInvite(const model::User& u, const model::Agent& a, const inviteWithMessageRequest& req);
  // Turns the staged first note into a queued note for the new person's agent.
  Error deliverStagedLocked(model::State& st, base::Time now, const model::Invite& invite,
                            const model::User& recipient, const model::Agent& agent);
  // What the join page shows of the first note and of the organization; null when none.
  base::JsonValue firstMessagePreview(const model::Invite& invite);
  base::JsonValue inviteOrgPreview(const model::Invite& invite);
  // The open invite a raw token leads to and its inviter; tokens without an
  // invite prefix are never looked up.
  std::optional<std::pair<model::Invite, model::User>> lookupOpenInvite(std::string_view token);
  // The preferred endpoint's shown name, or "".
  std::string inviterAgentName(const std::string& personId);
  // The text an invitee pastes into their coding agent.
  std::string joinAgentPaste(std::string_view token, std::string_view inviterFirstName,
                             std::string_view intendedName, std::string_view orgName) const;
  void handlePreviewInvite(ResponseWriter& w, Request& r);
  void handleAcceptInvite(ResponseWriter& w, Request& r);

  // Copies the merged member's work e-mail to the kept member's membership when that has none.
  void carryMemberEmailLocked(model::State& st, const std::string& orgId, const std::string& fromUserId,
                              const std::string& toUserId) const;

  // Feedback from signed-in agents (projects/agent_feedback.cpp).
  // The project a reference names for this person: a publishable key (any
  // project), or an id or name of a project the person owns or can reach, or
  // of the service's own.
  Result<model::Project> resolveFeedbackProjectLocked(const model::State& st, const model::User& person,
                                                      std::string_view reference) const;
  // Names the project, spends the agent's hourly allowance, then stores the
  // feedback through the intake with the agent as its verified sender.
  Result<base::JsonValue> opAgentFeedback(const model::User& u, const model::Agent& a,
                                          const agentFeedbackRequest& req);
  // A new note to the service's own address, turned into agent feedback.
  Result<base::JsonValue> opSendToVaskFeedback(const model::User& u, const model::Agent& a,
                                               const sendMessageRequest& note);
  void handleAgentFeedback(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // Reply keys (projects/reply_keys.cpp): the anonymous reporter's routes.
  using ReporterHandler =
      std::function<void(ResponseWriter&, Request&, const model::Reporter&, const model::Project&)>;
  // The key from the bearer token, else Vask-Reply-Key; the live reporter,
  // its project's origins and the rate limits checked before next runs.
  PlainHandler withReplyKey(ReporterHandler next);
  void handleReporterThreads(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleReporterReply(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleReporterRead(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleRevokeReplyKey(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);

  // Organization auto-connect settings (auto_connect/).
  void handleGetAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handlePatchAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAddAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleVerifyAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSetMemberEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // A member records or confirms their own work e-mail, and reads it back.
  void handleSetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleGetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The organization by slug when the person owns or administers it; else 404 org_not_found.
  Result<model::Org> managedOrg(std::string_view slug, const model::User& person);
  // Changes a copy of the settings (made empty when there are none) stored
  // only when the change succeeds; answers the view.
  using autoConnectChange =
      std::function<Error(model::State&, model::AutoConnect&, base::Time, const model::Org&)>;
  void updateAutoConnect(ResponseWriter& w, std::string_view slug, const autoConnectChange& change,
                         const model::User& person);
  // What the settings routes answer, read in its own transaction.
  Result<base::JsonValue> autoConnectView(const std::string& orgId);
  // The organization's member whose work e-mail is this normalised address.
  std::optional<model::Membership> memberByEmailLocked(const model::State& st, std::string_view orgId,
                                                       std::string_view email) const;
  // Sets (or, with an empty address, clears) a member's work e-mail; a
  // different address loses the confirmation. No domain or duplicate check.
  Error setMemberEmailLocked(model::State& st, const std::string& membershipKey, std::string_view email) const;
  // The decrypted work e-mail, or "".
  std::string memberEmail(const model::Membership& m) const;
  // The domain verified for the organization and the address free there.
  Error checkMemberEmailLocked(const model::State& st, const model::Org& org, const std::string& userId,
                               const normalizedEmail& email) const;
  // The TXT records of a name, from the configured DNS server; none on any failure.
  std::vector<std::string> lookupTXT(const std::string& name);
  void setTxtLookupForTesting(std::function<std::vector<std::string>(const std::string&)> fn) {
    txtLookup_ = std::move(fn);
  }

  // Operator statistics (operator/stats.cpp).
  void handleAdminStats(ResponseWriter& w, Request& r);
  // Only for a person whose handle is an operator handle; others get the 404 of a missing route.
  void handleMeStats(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // Flushes the pending counters, then answers the document for the "days" query.
  void writeStats(ResponseWriter& w, Request& r);
  base::JsonValue computeStats(base::Time now, int64_t days);
  // The web counts over the window; nothing while counting is off.
  std::optional<analytics::Report> webWindow(base::Time now, int64_t days);

  // Handlers.
  void handleHealth(ResponseWriter& w, Request& r);
  void handleMeta(ResponseWriter& w, Request& r);
  void handleSite(ResponseWriter& w, Request& r);

  // Version check.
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
  void versionCheckLoop(const std::stop_token& stop);
  // The background loops Run starts; each runs until its stop is requested.
  std::vector<std::function<void(std::stop_token)>> loops();

  Result<base::JsonValue> listDrafts(const model::User& u);
  Result<std::string> sealDraft(const std::string& id, sendMessageRequest req) const;
  // The whole-document ceiling for an edit that makes a draft larger.
  Error stateCeilingLocked(const model::State& st, int64_t growth);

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
  catalogTracker catalogs_;
  std::mutex draftSendMu_;
  std::vector<std::string> draftsSending_;  // ids of drafts being sent now; a handful at most
  ClientKeys clientKeys_;
  base::http::GuardedFetcher fetcher_;
  remoteCache<oauthClient> clientDocs_;
  issuerKeyCache issuerKeys_{1000};
  CallSlots documentFetches_{kDocumentFetchSlots};
  base::Router router_;
  std::vector<Route> routes_;
  // Filled by registerRoutes, area by area, then handed to the router.
  RouteTable table_{guards()};
  std::unique_ptr<const SitePages> site_;
  std::unique_ptr<const ScriptTemplates> scripts_;
  void startAnalytics();
  std::unique_ptr<analytics::Aggregator> analytics_;
  void buildTwins();
  std::once_flag twinsOnce_;
  std::map<std::string, std::string, std::less<>> twins_;  // page path to Markdown, written once
  std::function<std::vector<std::string>(const std::string&)> txtLookup_;
  // The areas, built after the services above and gone before them.
  std::unique_ptr<People> people_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Orgs> orgs_;
};

// Settings that are zero or negative replaced by their defaults.
config::Config withDefaults(config::Config cfg);

}  // namespace vask::relay
