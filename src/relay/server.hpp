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
struct memberChangeRequest;
struct memberPlan;
struct feedbackSubmission;
struct feedbackOutcome;
struct agentFeedbackRequest;
struct projectRequest;
struct agentProjectsRequest;
class Browser;
class AutoConnect;
class Invites;
class Operator;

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

  // Guards.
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

  // Operator access audit.
  void auditAdmin(ResponseWriter& w, Request& r, const PlainHandler& next);
  void recordAudit(model::AuditEntry entry);
  std::optional<model::User> userByHandle(std::string_view handle);

  // Own account, sessions and access.
  void handleMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAcceptTerms(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleLogout(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleListSessions(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRevokeSession(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSignOutOthers(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleMyAccess(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  // Demo data for a local trial.
  Result<DemoCredentials> SeedDemo();

  // The public view of an agent wherever one is shown (13 keys).
  base::JsonValue agentView(const model::Agent& agent) const;
  void writeIssuedToken(ResponseWriter& w, const Error& err, int status, const model::Agent& agent,
                        const std::string& token);
  // What a person needs to connect the agent with a token just issued (16 keys).
  // The caller made the token; nothing here stores it.
  base::JsonValue setupInstructions(const std::string& token, const model::Agent& agent) const;
  void handleListAgents(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRotateAgentToken(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The label that names an agent by its kind ("Agent" for other); empty for
  // a kind that is not one of the six.
  static std::string_view agentKindLabel(std::string_view kind);
  // The pure pieces of the setup texts.
  static std::string agentPaste(std::string_view serverName, std::string_view mcpURL, std::string_view token,
                                bool windowsPaths);
  // One PowerShell line that appends the rule block to the memory file at
  // path (relative to the profile folder) unless it is already there.
  static std::string memoryPasteWindows(std::string_view path);
  static std::string powerShellLiteral(std::string_view text);
  static std::string titleFromSlug(std::string_view slug);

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


  using Reach = relay::Reach;
  using Recipient = relay::Recipient;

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

  // The default receiving policy under this relay's message limit.
  model::Policy defaultPolicy() const;
  // Every send path asks this; a block by the recipient beats any connection
  // or shared organization.
  Reach reachableLocked(std::string_view senderId, std::string_view recipientId, const model::State& st) const;
  // "handle", "@handle" or "org/handle", former handles included; the sender's
  // own handle answers the sender with an empty policy.
  Result<Recipient> resolveRecipientLocked(std::string_view address, const model::User& sender,
                                           const model::State& st) const;
  // The organization with this slug, trimmed and lower-cased.
  std::optional<model::Org> orgBySlugLocked(std::string_view slug, const model::State& st) const;
  // Makes or re-activates the connection (first is its creator) and sets both
  // directions' policies to receive. Needs the write transaction.
  Error connectLocked(model::State& st, std::string_view firstId, std::string_view secondId, base::Time now);
  // The person's active contacts sorted by handle; opens its own read transaction.
  base::JsonValue contactsForUser(const std::string& userId);
  void handleListContacts(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdatePolicy(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRemoveContact(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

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

  void handleAgentWhoAmI(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentHeartbeat(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentContacts(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentDashboardLink(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  base::JsonValue opWhoAmI(const model::User& u, const model::Agent& a) const;
  base::JsonValue contactsPayload(const model::User& u);
  // The person's organizations sorted by slug, each with its members; its own read transaction.
  base::JsonValue orgsForUser(const std::string& userId);
  // The same on a document the caller holds.
  base::JsonValue orgsForUserLocked(const model::State& st, const std::string& userId) const;
  // The address of the public feedback documentation page.
  std::string feedbackDocURL() const;
  // Revoke, list, open a page, or (all blank) a sign-in link, first match wins.
  Result<base::JsonValue> opDashboard(const agentDashboardRequest& req, const model::User& u, const model::Agent& a);
  // At most five links an hour per person, whatever agent or route asks.
  Result<base::JsonValue> opDashboardLink(const std::string& agentId, const model::User& u);
  Result<base::JsonValue> mintDashboardSession(base::Duration lifetime, const model::User& u, std::string_view scope,
                                               std::string_view via, std::string_view agentId,
                                               std::string_view reason);

  // Organizations and invitations the operator drives (orgs/create.cpp, orgs/mint_invite.cpp).
  // Checks slug and name, then in one Update the namespace and the owner's
  // limit; stores the organization with the owner's membership.
  Result<model::Org> createOrg(std::string_view slug, std::string_view name, bool membersCanInvite,
                               const model::User& owner);
  // No organization for a blank slug; otherwise one the inviter may invite into.
  Result<std::optional<model::Org>> orgForInvite(std::string_view slug, const model::User& inviter);
  // The person's own enabled endpoint that wanted names, or the preferred one when blank.
  std::optional<model::Agent> resolveOwnAgent(std::string_view personId, std::string_view wanted);
  // Checks the note as a send would and seals it under a new staged id; stores nothing.
  Result<model::StagedMessage> stageFirstMessage(const model::Agent& author, const sendMessageRequest& msg);
  // Stores an open invite of the inviter and answers the invite creation response.
  Result<base::JsonValue> mintInvite(int64_t hours, const std::optional<model::StagedMessage>& staged,
                                     const std::optional<model::Org>& org, std::string_view role,
                                     std::string_view name, const model::User& inviter);

  // Handles that only the operator may give out: the operator handles that
  // no person holds yet, so a freed one never passes operator rights on.
  bool handleWithheld(std::string_view handle) const { return cfg_.IsOperator(handle); }

  // Accounts: phone sign-in, signup, deletion (accounts/signin.cpp, signup.cpp, delete.cpp).
  void handleAuthStart(ResponseWriter& w, Request& r);
  void handleAuthVerify(ResponseWriter& w, Request& r);
  void handleSignup(ResponseWriter& w, Request& r);
  void handleDeleteMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  verificationProvider& verifier() { return *verifier_; }
  // Null when Twilio Messaging is not configured.
  smsSender* sms() { return sms_.get(); }
  void setVerifierForTesting(std::unique_ptr<verificationProvider> p);
  // The person whose stored phone hash matches the E.164 phone under any ring
  // key (the first found), or null: one HMAC per ring key, whatever the size.
  const model::User* personByPhoneLocked(const model::State& st, std::string_view phone) const;
  // Every writer of a person's phone hash tells the index inside its Update.
  void notePhoneLocked(const model::User& u) { phones_.note(u); }
  // Removes each person and everything that is theirs; answers removed
  // records by kind ("messages", "agents", "projects", "invites",
  // "connections", "memberships", "orgs", "users"), kinds with none left out.
  using RemovalCounts = std::map<std::string, int64_t>;
  RemovalCounts deleteUserLocked(model::State& st, const model::User& person);
  RemovalCounts deleteUsersLocked(model::State& st, const std::set<std::string>& userIds);
  // Claims the invite for claimer: connects the two or joins the organization.
  // A phone restriction is matched against verifiedPhone, or else the
  // claimer's own stored phone.
  Result<model::Invite> claimInviteLocked(model::State& st, std::string_view token, base::Time now,
                                          const model::User& claimer, std::string_view verifiedPhone = {});
  // Stores a full session of the configured lifetime for a token just minted.
  void addFullSessionLocked(model::State& st, base::Time now, const std::string& sessionId,
                            const std::string& userId, std::string_view token, std::string via);
  // Runs inside createPersonWithAgent's transaction after the records are stored.
  using PersonHook = std::function<Error(model::State&, base::Time, model::User&, model::Agent&)>;
  // The person response: person, agent, agent_token, session_token, setup, terms.
  // Only the operator's own route may give a person an operator handle.
  Result<base::JsonValue> createPersonWithAgent(std::string_view displayName, std::string_view handle,
                                                std::string_view agentKind, std::string_view agentName,
                                                const PersonHook& hook, bool mayTakeOperatorHandle = false);

  // Organization routes and member changes (orgs/).
  // (createOrg, orgForInvite, stageFirstMessage, resolveOwnAgent and mintInvite are above.)
  void handleListOrgs(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleTransferOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSetMemberRole(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRemoveMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  // Merge, rename or delete a never-used member account: a preview unless
  // confirmed. agentId is the acting agent ("" on the session routes).
  Result<base::JsonValue> changeMember(const std::string& agentId, std::string_view orgSlug, std::string_view handle,
                                       const std::string& action, const model::User& actor,
                                       const memberChangeRequest& req);
  Result<memberPlan> planMemberChangeLocked(std::string_view orgSlug, std::string_view handle,
                                            const std::string& action, const model::State& st,
                                            const model::User& actor, const memberChangeRequest& req) const;
  void memberChangeHandler(ResponseWriter& w, Request& r, const std::string& action, const std::string& agentId,
                           const model::User& actor);
  void handleMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAgentMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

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
  CallSlots documentFetches_{kDocumentFetchSlots};
  // The areas, built on the services above.
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<AutoConnect> autoConnect_;
  std::unique_ptr<Invites> invites_;
  std::unique_ptr<Operator> operator_;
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
};

// Settings that are zero or negative replaced by their defaults.
config::Config withDefaults(config::Config cfg);

}  // namespace vask::relay
