#pragma once
// Views of a person, the terms they accept, and the names nobody may take.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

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

}  // namespace vask::relay
