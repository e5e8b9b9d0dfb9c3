// Operator routes on people: list, create, delete, sign-in links for support
// and for statistics, and the removal of long-lived sessions.

#include <limits>
#include <unordered_map>

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"
#include "relay/operator/operator.hpp"

namespace vask::relay {
namespace {

struct adminCreateUserRequest {
  std::string displayName, handle, agentKind, agentName;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("display_name", &adminCreateUserRequest::displayName),
                      field("handle", &adminCreateUserRequest::handle),
                      field("agent_kind", &adminCreateUserRequest::agentKind),
                      field("agent_name", &adminCreateUserRequest::agentName)};
  }
};

// The default of 0 makes a body without max_days fail the "at least 1" check in the handler.
struct revokeLongRequest {
  int64_t maxDays = 0;
  static constexpr auto jsonFields() { return std::tuple{base::field("max_days", &revokeLongRequest::maxDays)}; }
};

// The session request, read member by member: one of the wrong type is
// ignored while the others count.
struct sessionRequest {
  // An empty scope asks for a full session and "stats" for the operator numbers; the handler
  // refuses other values.
  std::string scope, reason;
  // 0 stands for missing or unreadable. A stats session then gets kMaxStatsDays, and a full
  // session does not use the field.
  int64_t days = 0;
};
// One struct per member, so that a type error in one cannot spoil the reading of the others.
struct scopeMember {
  std::string scope;
  static constexpr auto jsonFields() { return std::tuple{base::field("scope", &scopeMember::scope)}; }
};
struct daysMember {
  int64_t days = 0;
  static constexpr auto jsonFields() { return std::tuple{base::field("days", &daysMember::days)}; }
};
struct reasonMember {
  std::string reason;
  static constexpr auto jsonFields() { return std::tuple{base::field("reason", &reasonMember::reason)}; }
};

template <class M>
M memberOf(const base::JsonValue& body) {
  M m;
  // A failed read returns a fresh M, so nothing half read gets through.
  if (base::readJsonTolerant(body, m)) return M{};
  return m;
}

// A body that does not parse, or is not an object, yields the defaults instead of an error. For
// example {"scope":"stats","days":"7"} keeps the scope but leaves days at 0, because the string is
// not a number.
sessionRequest readSessionRequest(std::string_view raw) {
  sessionRequest req;
  auto parsed = base::parseJson(raw);
  if (!parsed || !parsed->isObject()) return req;
  req.scope = memberOf<scopeMember>(*parsed).scope;
  req.days = memberOf<daysMember>(*parsed).days;
  req.reason = memberOf<reasonMember>(*parsed).reason;
  return req;
}

// Compared with a count of runes, not bytes, so eight accented letters are enough and four of two
// bytes each are not.
constexpr size_t kMinReasonRunes = 8;
constexpr int64_t kMaxStatsDays = 30;
constexpr auto kDay = std::chrono::hours(24);

}  // namespace

// Works like handleAdminListOrgs: count and build the views inside the read, then sort by handle
// and write outside it.
void Operator::handleAdminListUsers(ResponseWriter& w, Request&) {
  std::vector<std::pair<std::string, base::JsonValue>> entries;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // Enabled agents per user id. A person with two enabled agents and one disabled shows 2, and
    // one with only disabled agents has no entry and shows 0.
    std::unordered_map<std::string, int64_t> agents;
    for (const auto& [id, a] : st.agents) {
      if (a.enabled) ++agents[a.userId];
    }
    for (const auto& [id, u] : st.users) {
      base::JsonValue v = publicUser(u);
      auto n = agents.find(u.id);
      v.set("agents", n == agents.end() ? int64_t{0} : n->second);
      // Only whether a hash is stored is added here, not the hash.
      v.set("phone_verified", !u.phoneHash.empty());
      entries.emplace_back(u.handle, std::move(v));
    }
    return {};
  });
  if (readErr) {
    writeError(w, readErr);
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::JsonValue users = base::JsonValue::array();
  for (auto& [handle, v] : entries) users.push(std::move(v));
  base::JsonValue v = base::JsonValue::object();
  v.set("users", std::move(users));
  v.set("store", ctx_.store.Kind());
  writeJSON(w, 200, v);
}

void Operator::handleAdminCreateUser(ResponseWriter& w, Request& r) {
  adminCreateUserRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // The fields go on as they came; refusals come from createPersonWithAgent through writeResult.
  // The last argument lets this route create a person under an operator handle.
  writeResult(w, 201,
              people_.createPersonWithAgent(req.displayName, req.handle, req.agentKind, req.agentName, {},
                                    /*mayTakeOperatorHandle=*/true));
}

void Operator::handleAdminDeleteUser(ResponseWriter& w, Request& r) {
  const std::string handle = normalizedHandle(r.pathValue("handle"));
  Accounts::RemovalCounts counts;
  // The search runs inside the same update as the deletion, so the person found is the one
  // removed.
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const model::User* found = nullptr;
    for (const auto& [id, u] : std::as_const(st.users)) {
      if (u.handle == handle) {
        found = &u;
        break;
      }
    }
    if (found == nullptr) return base::notFound("user_not_found", "No person has that handle.");
    // A copy, because found points into st.users and would dangle once deleteUserLocked erases
    // that entry.
    const model::User person = *found;
    counts = accounts_.deleteUserLocked(st, person);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  // This is the normalized handle, which may be spelled differently from the one in the path.
  v.set("deleted", handle);
  v.set("removed", base::toJsonValue(counts));
  writeJSON(w, 200, v);
}

void Operator::handleAdminUserSession(ResponseWriter& w, Request& r) {
  // The person first: a malformed body for nobody is still "nobody".
  const auto person = accounts_.userByHandle(r.pathValue("handle"));
  if (!person) {
    writeError(w, base::notFound("user_not_found", "No person has that handle."));
    return;
  }
  // Takes the raw body instead of using decodeJSON, so an empty or malformed body is not refused.
  // It counts as a request for a full session, which still needs a reason.
  const sessionRequest req = readSessionRequest(r.body);
  const std::string reason = adminReason(r, req.reason);
  if (!req.scope.empty()) {
    // An exact comparison: "Stats" is refused rather than falling through to a full session.
    if (req.scope != "stats") {
      writeError(w, base::badRequest("invalid_scope", "scope must be empty or \"stats\"."));
      return;
    }
    if (!ctx_.cfg.IsOperator(person->handle)) {
      writeError(w, base::badRequest("not_operator", "A stats session is only for an operator handle."));
      return;
    }
    // Values outside 1 to 30 become 30 and are not refused: 7 stays 7, while 0, -3 and 45 all give
    // 30.
    const int64_t days = req.days >= 1 && req.days <= kMaxStatsDays ? req.days : kMaxStatsDays;
    // The reason is passed along here too, but its length is not checked on this path.
    auto link = accounts_.mintDashboardSession(kDay * days, *person, "stats", "operator", "", reason);
    if (!link) {
      writeError(w, link.error());
      return;
    }
    ctx_.logger.info("admin_session_minted", {{"handle", person->handle}, {"scope", "stats"}, {"days", days}});
    writeJSON(w, 201, *link);
    return;
  }
  if (base::runeCount(reason) < kMinReasonRunes) {
    writeError(w, base::badRequest("reason_required",
                                   "A full session for a person needs a reason of at least 8 characters, sent as "
                                   "\"reason\" or the X-Vask-Reason header. The person sees it in their dashboard. "
                                   "For the operator numbers alone, ask for scope \"stats\"."));
    return;
  }
  // The lifetime is fixed at one hour, whatever days says. The note below and the 60 minutes in
  // the log repeat it and must change with it.
  auto link = accounts_.mintDashboardSession(std::chrono::hours(1), *person, "", "operator", "", reason);
  if (!link) {
    writeError(w, link.error());
    return;
  }
  link->set("note", "This link signs in as " + displayName(person->displayName) +
                        " for one hour. They can see that Vaskel signed in, when, and why, under Vaskel access in "
                        "their dashboard.");
  ctx_.logger.info("admin_session_minted", {{"handle", person->handle}, {"scope", "full"}, {"minutes", int64_t{60}}});
  writeJSON(w, 201, *link);
}

// Revokes sessions by the whole lifetime they were given, not by their age or the time they have
// left.
void Operator::handleAdminRevokeLongSessions(ResponseWriter& w, Request& r) {
  revokeLongRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // Without this check a limit of 0 would match every session with a positive lifetime.
  if (req.maxDays < 1) {
    writeError(w, base::badRequest("invalid_max_days", "max_days must be at least 1."));
    return;
  }
  // No stored lifetime is longer than the largest duration, so a span beyond
  // it revokes nothing rather than wrapping around to a small one.
  constexpr int64_t kMaxDays = std::numeric_limits<base::Duration::rep>::max() / base::Duration(kDay).count();
  // Stays 0 when max_days is beyond kMaxDays; the request then still succeeds, without touching
  // the store.
  int64_t revoked = 0;
  if (req.maxDays <= kMaxDays) {
    // The product cannot overflow, since maxDays is at most kMaxDays here.
    const base::Duration limit = base::Duration(kDay) * req.maxDays;
    const Error err = ctx_.store.Update([&](model::State& st) -> Error {
      // Strictly longer: with max_days 30 a session made for exactly 30 days stays, while one made
      // for 90 days goes even if it was created yesterday.
      revoked = revokeSessionsLocked(st, [&](const model::Session& s) { return s.expiresAt.sub(s.createdAt) > limit; });
      return {};
    });
    if (err) {
      writeError(w, err);
      return;
    }
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("revoked", revoked);
  v.set("max_days", req.maxDays);
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
