#pragma once
// Views of a person, the terms they accept, and the names nobody may take.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/phone_index.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

// The body of POST /api/v1/agent/dashboard and the arguments of vask_dashboard.
struct agentDashboardRequest {
  std::string url;
  std::string project;
  bool browsers = false;
  std::string revokeBrowser;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("url", &agentDashboardRequest::url), field("project", &agentDashboardRequest::project),
                      field("browsers", &agentDashboardRequest::browsers),
                      field("revoke_browser", &agentDashboardRequest::revokeBrowser)};
  }
};

inline constexpr const char* kTermsVersion = "2026-10-02";

// What everyone may see of a person.
base::JsonValue publicUser(const model::User& u);
// What the person sees of themself.
base::JsonValue ownUser(const model::User& u);
base::JsonValue termsView(const model::User& u);
void acceptTerms(model::User& u, base::Time at);
// The service's own words and well-known names: never a handle or an organization slug.
bool isReservedName(std::string_view name);

// Sessions of one person beyond the cap are dropped oldest first.
inline constexpr size_t kMaxSessionsPerUser = 10;

// Stores a new session; the person keeps it and their nine newest live others.
void addSessionLocked(model::State& st, base::Time now, const model::Session& session);
// Deletes every session the predicate names; answers how many.
int64_t revokeSessionsLocked(model::State& st, const std::function<bool(const model::Session&)>& pred);
// The same among one person's sessions, found without looking at anyone else's.
int64_t revokeSessionsOfLocked(model::State& st, std::string_view userId,
                               const std::function<bool(const model::Session&)>& pred);
// A handle as people type it, in the form handles are stored: white space
// around it and one leading "@" dropped, lower-cased. "@@marlo" keeps an "@".
std::string normalizedHandle(std::string_view handle);
// The operator's reason for a request: the X-Vask-Reason header, else fallback;
// one line, at most 300 characters.
std::string adminReason(const base::http::Request& r, std::string_view fallback);
// 403 invite_only: where neither phone sign-in nor open signup is open.
base::Error signupClosedError();
// Six decimal digits, uniformly drawn, leading zeros kept.
base::Result<std::string> randomSixDigitCode();

// Whether the person shows any sign of use: an agent seen after cutoff, a
// connection, a membership, a note, or an open invite not yet expired.
bool hasActivityLocked(const model::State& st, std::string_view userId, base::Time now, base::Time cutoff);
// The same for many persons at once: those of candidates that show activity,
// through the indexes or, when that would read more, one pass over each map.
std::set<std::string> activeAmongLocked(const model::State& st, const std::set<std::string>& candidates,
                                        base::Time now, base::Time cutoff);

class People;
class Browser;
class Orgs;
class verificationProvider;

// A person's own account: who they are, their sessions and access, phone
// sign-in, open signup, deletion with everything that is theirs, the sign-in
// links an agent makes, and the operator access trail.
class Accounts {
 public:
  // verifier is read at each use, so a test may replace the provider.
  Accounts(const AreaContext& ctx, People& people, Browser& browser,
           const std::unique_ptr<verificationProvider>& verifier, PhoneIndex& phones);
  // Orgs is built on this area, so it is handed over once both exist.
  void use(Orgs& orgs) { orgs_ = &orgs; }

  // The account routes; the agent's sign-in link route sits with the agent
  // connection routes in the table, so it is added apart.
  void addRoutes(RouteTable& t);
  void addAgentRoutes(RouteTable& t);

  const AreaContext& context() const { return ctx_; }
  verificationProvider& verifier() { return *verifier_; }

  void handleMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAcceptTerms(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleLogout(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleListSessions(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRevokeSession(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSignOutOthers(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleMyAccess(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  // Phone sign-in, signup, deletion.
  void handleAuthStart(ResponseWriter& w, Request& r);
  void handleAuthVerify(ResponseWriter& w, Request& r);
  void handleSignup(ResponseWriter& w, Request& r);
  void handleDeleteMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The person whose stored phone hash matches the E.164 phone under any ring
  // key (the first found), or null: one HMAC per ring key, whatever the size.
  const model::User* personByPhoneLocked(const model::State& st, std::string_view phone) const;
  // Removes each person and everything that is theirs; answers removed
  // records by kind ("messages", "agents", "projects", "invites",
  // "connections", "memberships", "orgs", "users"), kinds with none left out.
  using RemovalCounts = std::map<std::string, int64_t>;
  RemovalCounts deleteUserLocked(model::State& st, const model::User& person);
  RemovalCounts deleteUsersLocked(model::State& st, const std::set<std::string>& userIds);

  // Sign-in links for the person's browser.
  void handleAgentDashboardLink(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // Revoke, list, open a page, or (all blank) a sign-in link, first match wins.
  base::Result<base::JsonValue> opDashboard(const agentDashboardRequest& req, const model::User& u,
                                            const model::Agent& a);
  // At most five links an hour per person, whatever agent or route asks.
  base::Result<base::JsonValue> opDashboardLink(const std::string& agentId, const model::User& u);
  base::Result<base::JsonValue> mintDashboardSession(base::Duration lifetime, const model::User& u,
                                                     std::string_view scope, std::string_view via,
                                                     std::string_view agentId, std::string_view reason);

  // The operator access trail.
  void recordAudit(model::AuditEntry entry);
  std::optional<model::User> userByHandle(std::string_view handle);

  // Every writer of a token hash or a phone hash tells its index inside its
  // Update, so the guards and phone sign-in find the new record without a scan.
  void noteSessionTokenLocked(const model::Session& s) { ctx_.tokens.noteSession(s.tokenHash, s.id); }
  void notePhoneLocked(const model::User& u) { phones_.note(u); }
  // The free addSessionLocked, plus the index entry for the new token.
  void addSessionLocked(model::State& st, base::Time now, const model::Session& session);
  // Stores a full session of the configured lifetime for a token just minted.
  void addFullSessionLocked(model::State& st, base::Time now, const std::string& sessionId,
                            const std::string& userId, std::string_view token, std::string via);

 private:
  AreaContext ctx_;
  People& people_;
  Browser& browser_;
  Orgs* orgs_ = nullptr;
  const std::unique_ptr<verificationProvider>& verifier_;
  PhoneIndex& phones_;
};

}  // namespace vask::relay
