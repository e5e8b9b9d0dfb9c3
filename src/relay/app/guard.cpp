// The guards in front of the areas' handlers: bearer tokens found through the
// token index, the session cap, and the operator access audit.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

// Remembers the status a handler answered with.
class statusRecorder : public ResponseWriter {
 public:
  // Keeps a reference, so the inner writer must outlive the recorder; auditAdmin holds both for
  // one request.
  explicit statusRecorder(ResponseWriter& inner) : inner_(inner) {}
  base::http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    // The first status wins and later ones are only passed on. Zero means that nothing has been
    // answered yet.
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override {
    // A body written without a status counts as 200, as HTTP handlers commonly expect.
    if (status_ == 0) status_ = 200;
    inner_.write(data);
  }
  void flush() override { inner_.flush(); }
  bool started() const override { return inner_.started(); }
  int status() const override { return inner_.status(); }
  void closeAfterReply() override { inner_.closeAfterReply(); }
  int recorded() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

// The body members the audit reads; everything else is ignored.
struct auditBody {
  std::string from, handle, ownerHandle, scope, reason;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("from", &auditBody::from), base::field("handle", &auditBody::handle),
                      base::field("owner_handle", &auditBody::ownerHandle), base::field("scope", &auditBody::scope),
                      base::field("reason", &auditBody::reason)};
  }
};


// Holds copies rather than pointers into the State, so the handler can use them after the view of
// the store has ended.
struct SessionFound {
  model::User user;
  model::Session session;
};

struct AgentFound {
  model::User user;
  model::Agent agent;
};

// What tells one kind of bearer token from the other, and the refusals.
struct BearerKind {
  // A token may start with either prefix. malformed answers a token with neither, missed answers
  // one whose lookup found nothing.
  std::string_view prefix, formerPrefix;
  std::string_view malformed, missed;
};

constexpr BearerKind kSessionToken{"vask_sess_", "zep_sess_", "A valid session bearer token is required.",
                                   "Session is invalid or expired."};
constexpr BearerKind kAgentToken{"vask_agent_", "zep_agent_", "A valid agent bearer token is required.",
                                 "Agent token is invalid or revoked."};

// The body both bearer guards share: the token's form, the lookup (once more
// after a forced refresh when a miss allows it) and the refusal of a miss.
// lookup answers the records a token hash names, or nothing.
template <class Found, class Lookup>
std::optional<Found> authenticate(Server& server, ResponseWriter& w, const Request& r, const BearerKind& kind,
                                  Lookup lookup) {
  // The prefix is checked before hashing and lookup, so a token of the wrong kind costs no store
  // access and is not remembered as a miss. The hash covers the whole token, prefix included.
  const std::string token = parseBearer(r);
  if (!token.starts_with(kind.prefix) && !token.starts_with(kind.formerPrefix)) {
    writeError(w, base::unauthorized(std::string(kind.malformed)));
    return std::nullopt;
  }
  const std::string hash = cryptox::HashToken(token);
  std::optional<Found> found;
  // The view itself reports no error; its result travels through found. It may run twice, and the
  // second run overwrites what the first one left.
  auto view = [&](const model::State& st) -> Error {
    found = lookup(st, hash);
    return {};
  };
  if (!server.findToken(r, hash, view, [&] { return found.has_value(); })) {
    server.authMissed(w, r, hash, base::unauthorized(std::string(kind.missed)));
    return std::nullopt;
  }
  return found;
}

}  // namespace

Server::PlainHandler Server::withSession(SessionHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto found = authenticate<SessionFound>(
        *this, w, r, kSessionToken, [&](const model::State& st, const std::string& hash) -> std::optional<SessionFound> {
          const auto id = tokens_.session(hash);
          if (!id) return std::nullopt;
          auto s = st.sessions.find(*id);
          // The index only names a candidate. The hash kept in the record must match as well, so
          // an index entry that no longer fits its session lets nobody in.
          if (s == st.sessions.end() || !cryptox::ConstantTimeHexEqual(s->second.tokenHash, hash)) return std::nullopt;
          // A session that expires exactly now is already refused, the same boundary
          // addSessionLocked uses.
          if (!s->second.expiresAt.after(nowUTC())) return std::nullopt;
          auto u = st.users.find(s->second.userId);
          if (u == st.users.end()) return std::nullopt;
          return SessionFound{u->second, s->second};
        });
    if (!found) return;
    // A session with the stats scope reaches just these two exact paths. The refusal comes after a
    // successful lookup, so it does not go through authMissed.
    if (found->session.scope == "stats" && r.path != "/api/v1/me/stats" && r.path != "/api/v1/logout") {
      writeError(w, base::unauthorized("This session can only read statistics."));
      return;
    }
    next(w, r, found->user, found->session);
  };
}

Server::PlainHandler Server::withAgent(AgentHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto found = authenticate<AgentFound>(
        *this, w, r, kAgentToken, [&](const model::State& st, const std::string& hash) -> std::optional<AgentFound> {
          const auto id = tokens_.agent(hash);
          if (!id) return std::nullopt;
          auto a = st.agents.find(*id);
          if (a == st.agents.end()) return std::nullopt;
          const model::Agent& agent = a->second;
          // A disabled or deleted agent, or one without a token hash, is answered like an unknown
          // token, so the reply does not tell these cases apart.
          if (!agent.enabled || agent.deletedAt || agent.tokenHash.empty() ||
              !cryptox::ConstantTimeHexEqual(agent.tokenHash, hash)) {
            return std::nullopt;
          }
          auto u = st.users.find(agent.userId);
          if (u == st.users.end()) return std::nullopt;
          return AgentFound{u->second, agent};
        });
    if (!found) return;
    // Checked outside the lookup, so an expired token gets its own message and is not counted as a
    // miss. At the very instant of expiry the token is already refused.
    if (found->agent.tokenExpiresAt && !nowUTC().before(*found->agent.tokenExpiresAt)) {
      writeError(w, base::unauthorized("Agent token has expired."));
      return;
    }
    const base::Time now = nowUTC();
    presence_.store(found->agent.id, now);
    const auto& seen = found->agent.lastSeenAt;
    // An agent last seen exactly 300 seconds ago causes no write; at 301 seconds it does. An agent
    // never seen is written at once.
    if (!seen || now.sub(*seen) > std::chrono::seconds(300)) {
      // Presence lives in memory; the document learns of it at most every five minutes.
      (void)store_->Update([&](model::State& st) -> Error {
        auto it = st.agents.find(found->agent.id);
        // The agent is looked up again because it may have been removed between the view that
        // found it and this write transaction.
        if (it == st.agents.end()) return {};
        it->second.lastSeenAt = now;
        it->second.updatedAt = now;
        found->agent = it->second;
        return {};
      });
    }
    next(w, r, found->user, found->agent);
  };
}

// Runs the lookup once, and a second time only if the first succeeded without a find and a refresh
// is allowed. found must read what lookup wrote, as the two closures in authenticate do.
bool Server::findToken(const Request& r, const std::string& hash,
                       const std::function<Error(const model::State&)>& lookup, const std::function<bool()>& found) {
  Error err = store_->View(lookup);
  // A token another process just issued may not have reached this one yet.
  if (!err && !found() && mayRefreshForToken(r, hash)) {
    store_->Refresh();
    err = store_->View(lookup);
  }
  return !err && found();
}

bool Server::mayRefreshForToken(const Request& r, const std::string& hash) {
  // Asked before the limiter, so repeating a token that just missed does not use up the client's
  // 20 refreshes a minute.
  if (misses_.recent(hash, nowUTC())) return false;
  return limiter_.Allow("auth-refresh:" + clientKey(r), 20, std::chrono::seconds(60));
}

void Server::authMissed(ResponseWriter& w, const Request& r, const std::string& hash, const Error& err) {
  // The miss is remembered even when the client is over its limit, which keeps mayRefreshForToken
  // from refreshing for the same hash again soon. The first 120 failures a minute get the caller's
  // error, later ones the 429.
  misses_.add(hash, nowUTC());
  if (limiter_.Allow("auth-fail:" + clientKey(r), 120, std::chrono::seconds(60))) {
    writeError(w, err);
    return;
  }
  writeError(w, base::apiError(429, "rate_limited",
                               "Too many requests with a token that does not work. Check the token, then try "
                               "again in a minute."));
}

// Stores the session, then drops the person's expired sessions and the oldest live ones beyond the
// cap. With a cap of 3 and 4 other live sessions, keep is 2, so the 2 oldest go and 3 remain with
// the new one. The cap must be at least 1, or keep would wrap around.
void addSessionLocked(model::State& st, base::Time now, const model::Session& session) {
  st.sessions[session.id] = session;
  std::vector<const model::Session*> live;
  std::vector<std::string> expired;
  for (const model::Session* s : sessionsOfLocked(st, session.userId)) {
    // The new session is already in the map; skipping it here means it can never be the one
    // dropped, whatever its creation time.
    if (s->id == session.id) continue;
    if (s->expiresAt.after(now)) {
      live.push_back(s);
    } else {
      expired.push_back(s->id);
    }
  }
  std::vector<std::string> drop = std::move(expired);
  // The new session counts toward the cap, so the person keeps cap - 1 others.
  const size_t keep = kMaxSessionsPerUser - 1;
  if (live.size() > keep) {
    // Oldest first, with the id settling equal times, so the same sessions are dropped on each run
    // over the same data.
    std::sort(live.begin(), live.end(), [](const model::Session* a, const model::Session* b) {
      if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
      return a->id < b->id;
    });
    for (size_t i = 0; i < live.size() - keep; ++i) drop.push_back(live[i]->id);
  }
  // Erased last and by copied id, because live holds pointers into the map that an earlier erase
  // could leave dangling.
  for (const auto& id : drop) st.sessions.erase(id);
}

// Tests every session in the document; revokeSessionsOfLocked is the narrower choice when the
// person is known.
int64_t revokeSessionsLocked(model::State& st, const std::function<bool(const model::Session&)>& pred) {
  return static_cast<int64_t>(erase_if(st.sessions, [&](const auto& kv) { return pred(kv.second); }));
}

int64_t revokeSessionsOfLocked(model::State& st, std::string_view userId,
                               const std::function<bool(const model::Session&)>& pred) {
  std::vector<std::string> ids;
  for (const model::Session* s : sessionsOfLocked(st, userId)) {
    if (pred(*s)) ids.push_back(s->id);
  }
  // The ids were copied first, so no record is erased while the loop above still reads it.
  for (const auto& id : ids) st.sessions.erase(id);
  return static_cast<int64_t>(ids.size());
}

bool Server::carriesAdminKey(const Request& r) const {
  // Without a configured key nobody is the operator. An empty token is refused below too.
  if (cfg_.adminKey.empty()) return false;
  const std::string token = parseBearer(r);
  // Compare digests so the comparison takes the same time for any key length.
  return !token.empty() && cryptox::ConstantTimeHexEqual(cryptox::HashToken(token), cryptox::HashToken(cfg_.adminKey));
}

Server::PlainHandler Server::withAdmin(PlainHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // With no admin key set, the routes answer as if they did not exist, before any limit is
    // counted.
    if (cfg_.adminKey.empty()) {
      writeError(w, base::notFound("route_not_found", "API route not found."));
      return;
    }
    // Counted before the key is checked, so requests with the right key use up the 60 an hour as
    // well.
    if (!limiter_.Allow("admin-ip:" + clientKey(r), 60, std::chrono::hours(1))) {
      writeError(w, base::apiError(429, "rate_limited", "Too many requests."));
      return;
    }
    if (!carriesAdminKey(r)) {
      // A pattern such as "POST /x" is logged from "/x" on, after the method. Without a space,
      // find returns npos, adding 1 wraps to 0, and the whole pattern is kept.
      logger_.warn("operator_access_refused", {{"action", r.method + " " + r.pattern.substr(r.pattern.find(' ') + 1)},
                                               {"client_ip", clientKey(r)}});
      writeError(w, base::unauthorized("A valid admin key is required."));
      return;
    }
    auditAdmin(w, r, next);
  };
}

// Fills the entry before the handler runs, since the handler may remove the person it names, and
// adds the status afterwards.
void Server::auditAdmin(ResponseWriter& w, Request& r, const PlainHandler& next) {
  auditBody body;
  if (!r.body.empty()) {
    const size_t limit = static_cast<size_t>(cfg_.maxMessageBytes) + 65537;
    // The body is cut in place, so the handler also gets at most this many bytes.
    if (r.body.size() > limit) r.body.resize(limit);
    auto parsed = base::parseFirstJson(r.body);
    if (parsed.status == base::ParseStatus::Ok && parsed.value.isObject()) {
      // Decoded into a separate value, so a decode that fails halfway leaves body empty instead of
      // partly filled.
      auditBody decoded;
      if (!base::readJsonTolerant(parsed.value, decoded)) body = decoded;
    }
  }
  model::AuditEntry e;
  e.at = nowUTC();
  e.actor = "operator";
  e.action = r.pattern.empty() ? r.method + " " + r.path : r.pattern;
  // A path carries bytes as sent; the document holds only text that reads
  // back as it was written, or the journal and the file part from memory.
  e.targetOrg = base::toValidUTF8(r.pathValue("orgSlug"));
  e.scope = body.scope;
  e.reason = adminReason(r, body.reason);
  e.clientIp = clientIP(r);
  std::string named = r.pathValue("handle");
  // The handle in the path wins, then from, handle and owner_handle in that order; the first one
  // that is not empty is used.
  for (const std::string* candidate : {&body.from, &body.handle, &body.ownerHandle}) {
    if (!named.empty()) break;
    named = *candidate;
  }
  e.targetHandle = normalizedHandle(named);
  if (!e.targetHandle.empty()) {
    if (auto u = accounts_->userByHandle(e.targetHandle)) e.targetUserId = u->id;
  }
  statusRecorder rec(w);
  next(rec, r);
  // A handler that wrote neither a status nor a body is recorded as 200.
  e.status = rec.recorded() == 0 ? 200 : rec.recorded();
  if (e.targetUserId.empty() && !e.targetHandle.empty() && e.status < 300) {
    // The request may have created the person it names.
    if (auto u = accounts_->userByHandle(e.targetHandle)) e.targetUserId = u->id;
  }
  accounts_->recordAudit(std::move(e));
}

}  // namespace vask::relay
