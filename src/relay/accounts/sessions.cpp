// A person's sessions and the operator accesses they can see: list, revoke, sign out the others.

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {
namespace {

// handleListSessions fills this by position, so the order of the members matters: swapping two
// strings would still compile and mislabel the reply.
struct sessionItem {
  std::string id;
  base::Time createdAt;
  base::Time expiresAt;
  std::string via;
  std::string agent;
  std::string scope;
  std::string reason;
  bool current = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("id", &sessionItem::id),
                      base::field("created_at", &sessionItem::createdAt),
                      base::field("expires_at", &sessionItem::expiresAt),
                      base::field("via", &sessionItem::via, base::kOmitEmpty),
                      base::field("agent", &sessionItem::agent, base::kOmitEmpty),
                      base::field("scope", &sessionItem::scope, base::kOmitEmpty),
                      base::field("reason", &sessionItem::reason, base::kOmitEmpty),
                      base::field("current", &sessionItem::current)};
  }
};

// Also filled by position, in handleMyAccess.
struct accessItem {
  base::Time at;
  std::string what;
  std::string reason;
  std::string organization;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("at", &accessItem::at), base::field("what", &accessItem::what),
                      base::field("reason", &accessItem::reason, base::kOmitEmpty),
                      base::field("organization", &accessItem::organization, base::kOmitEmpty)};
  }
};

// Turns an audit entry's action into a sentence for the person. The keys must equal the recorded
// action exactly, placeholders such as {orgSlug} included. An action without a sentence still gets
// the general one, so a new operator route is listed even before it has its own wording.
std::string accessSentence(const model::AuditEntry& e) {
  static const std::map<std::string, std::string, std::less<>> kSentences = {
      {"POST /api/v1/admin/users", "Vaskel created your account."},
      {"POST /api/v1/admin/invites", "Vaskel made an invite link in your name."},
      {"POST /api/v1/admin/orgs", "Vaskel created an organization that you own."},
      {"POST /api/v1/admin/orgs/{orgSlug}/members", "Vaskel added you to an organization."},
      {"POST /api/v1/admin/orgs/{orgSlug}/transfer", "Vaskel transferred an organization to you."},
      {"PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}", "Vaskel changed your role in an organization."},
  };
  // Handled apart from the table because one action has two meanings: with the scope "stats" the
  // link shows statistics, with any other scope it opened the account.
  if (e.action == "POST /api/v1/admin/users/{handle}/session") {
    return e.scope == "stats" ? "Vaskel made a sign-in link that shows only the operator statistics."
                              : "Vaskel signed in to your account.";
  }
  if (auto it = kSentences.find(e.action); it != kSentences.end()) return it->second;
  return "Vaskel changed something on your account.";
}

}  // namespace

// Copies what it needs into items inside the View, since the index returns pointers into the
// state, then sorts and builds the reply outside it.
void Accounts::handleListSessions(ResponseWriter& w, Request&, const model::User& u, const model::Session& current) {
  const base::Time now = nowUTC();
  std::vector<sessionItem> items = ctx_.store.View([&](const model::State& st) {
    std::vector<sessionItem> items;
    for (const model::Session* found : sessionsOfLocked(st, u.id)) {
      const model::Session& s = *found;
      // A session that expires exactly now counts as expired and is not listed.
      if (!s.expiresAt.after(now)) continue;
      sessionItem item{s.id, s.createdAt, s.expiresAt, s.via, "", s.scope, s.reason, s.id == current.id};
      if (!s.agentId.empty()) {
        // An agent may have been deleted while its session remains. The name then stays empty and
        // the agent field is left out of the reply.
        if (auto a = st.agents.find(s.agentId); a != st.agents.end()) {
          item.agent = displayText(a->second.publicName, 40);
        }
      }
      items.push_back(std::move(item));
    }
    return items;
  });
  // Newest first. Sessions created at the same instant keep the order the index gave them.
  std::stable_sort(items.begin(), items.end(),
                   [](const sessionItem& a, const sessionItem& b) { return a.createdAt > b.createdAt; });
  base::JsonValue v = base::JsonValue::object();
  base::JsonValue list = base::JsonValue::array();
  for (const auto& item : items) list.push(base::toJsonValue(item));
  v.set("sessions", std::move(list));
  writeJSON(w, 200, v);
}

// The session in use may be revoked here as well, since the handler does not compare the id with
// the current one.
void Accounts::handleRevokeSession(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string id = r.pathValue("sessionID");
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.sessions.find(id);
    // Another person's session gets the same answer as an unknown id, so the reply does not reveal
    // that the id exists.
    if (it == st.sessions.end() || it->second.userId != u.id) {
      return base::notFound("session_not_found", "Session not found.");
    }
    st.sessions.erase(it);
    return {};
  });
  writeNoContent(w, err);
}

void Accounts::handleSignOutOthers(ResponseWriter& w, Request&, const model::User& u, const model::Session& current) {
  int64_t n = 0;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // The predicate spares the session making the request, so the person stays signed in here and
    // the count leaves it out.
    n = revokeSessionsOfLocked(st, u.id, [&](const model::Session& s) { return s.id != current.id; });
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"signed_out", n}}); });
}

// Walks the person's accesses from the end of the list and stops at 100 shown.
void Accounts::handleMyAccess(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  base::JsonValue list = ctx_.store.View([&](const model::State& st) {
    base::JsonValue list = base::JsonValue::array();
    size_t taken = 0;
    const std::vector<const model::AuditEntry*> accesses = accessesToLocked(st, u.id);
    for (auto it = accesses.rbegin(); it != accesses.rend() && taken < 100; ++it) {
      const model::AuditEntry& e = **it;
      // Requests that did not succeed are passed over before counting. Of 130 entries with 40
      // refused, the remaining 90 are all listed.
      if (e.status >= 300) continue;
      list.push(base::toJsonValue(accessItem{e.at, accessSentence(e), e.reason, e.targetOrg}));
      ++taken;
    }
    return list;
  });
  base::JsonValue v = base::JsonValue::object();
  v.set("access", std::move(list));
  v.set("note",
        "Every use of Vaskel's admin key that touched your account is listed here. Note contents are encrypted, and "
        "the service decrypts them only for your agents, the other person's agents, and your own dashboard.");
  writeJSON(w, 200, v);
}

// Stores the session, then notes its token. Inside the class the relay:: prefix is required:
// without it the name would mean this method, which would call itself without end.
void Accounts::addSessionLocked(model::State& st, base::Time now, const model::Session& session) {
  relay::addSessionLocked(st, now, session);
  noteSessionTokenLocked(session);
}

// Opens a session with no scope, agent or reason. The store receives the token's hash, so the
// caller must keep the plain token to hand it over. The expiry is now plus sessionTTL, and
// handleAuthVerify reports that same sum, so the two must change together.
void Accounts::addFullSessionLocked(model::State& st, base::Time now, const std::string& sessionId,
                                    const std::string& userId, std::string_view token, std::string via) {
  model::Session s;
  s.id = sessionId;
  s.userId = userId;
  s.tokenHash = cryptox::HashToken(token);
  s.createdAt = now;
  s.expiresAt = now.add(ctx_.cfg.sessionTTL);
  s.via = std::move(via);
  addSessionLocked(st, now, s);
}

}  // namespace vask::relay
