#include <gtest/gtest.h>

#include <sstream>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using base::Time;

using testing::envelope;
std::string unauthorized(const std::string& msg) {
  return "401 {\"error\":{\"code\":\"unauthorized\",\"message\":\"" + msg + "\"}}\n";
}

// A server on a memory store with one person, helpers to add sessions and
// agents, and a way to send requests through the whole handler.
struct Fixture {
  base::FakeClock clock{Time::fromCivil(2026, 12, 1, 12)};
  std::ostringstream log;
  std::unique_ptr<Server> server;
  model::User tavo;

  explicit Fixture(std::function<void(config::Config&)> tweak = {}) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    if (tweak) tweak(cfg);
    server = std::move(*Server::New(cfg, log));
    tavo.id = "usr_tavo";
    tavo.handle = "tavo";
    tavo.displayName = "Tavo";
    put(tavo);
  }
  void put(const model::User& u) {
    EXPECT_FALSE(server->store().Update([&](model::State& st) -> base::Error {
      st.users[u.id] = u;
      return {};
    }));
  }
  // A session of the person; returns its token.
  std::string session(const std::string& id, const std::string& userId, base::Duration life,
                      const std::string& scope = "", Time created = {}) {
    const std::string token = "vask_sess_" + id;
    model::Session s;
    s.id = id;
    s.userId = userId;
    s.tokenHash = cryptox::HashToken(token);
    s.createdAt = created.isZero() ? clock.now() : created;
    s.expiresAt = clock.now().add(life);
    s.scope = scope;
    EXPECT_FALSE(server->store().Update([&](model::State& st) -> base::Error {
      server->accounts().addSessionLocked(st, clock.now(), s);
      return {};
    }));
    return token;
  }
  std::string agent(const std::string& id, const std::string& userId, bool enabled = true) {
    const std::string token = "vask_agent_" + id;
    model::Agent a;
    a.id = id;
    a.userId = userId;
    a.slug = id;
    a.enabled = enabled;
    a.tokenHash = cryptox::HashToken(token);
    EXPECT_FALSE(server->store().Update([&](model::State& st) -> base::Error {
      st.agents[a.id] = a;
      server->noteAgentTokenLocked(a);
      return {};
    }));
    return token;
  }
  Recorder call(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::Request r;
    r.method = method;
    r.rawPath = r.path = r.target = path;
    r.remoteAddr = "198.51.100.7:1234";
    r.body = body;
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
  model::State snapshot() {
    model::State copy;
    (void)server->store().View([&](const model::State& st) -> base::Error {
      copy = st;
      return {};
    });
    return copy;
  }
};

TEST(SessionGuard, RefusesWhatItMust) {
  Fixture f;
  const std::string good = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  const std::string edge = f.session("sess_b", "usr_tavo", std::chrono::seconds(0));
  const std::string stats = f.session("sess_c", "usr_tavo", std::chrono::hours(1), "stats");
  const std::string orphan = f.session("sess_d", "usr_gone", std::chrono::hours(1));
  const std::string agentToken = f.agent("agt_a", "usr_tavo");
  struct Case {
    std::string method, path, token, want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/me", "", unauthorized("A valid session bearer token is required.")},
      {"GET", "/api/v1/me", agentToken, unauthorized("A valid session bearer token is required.")},
      {"GET", "/api/v1/me", "vask_sess_unknown", unauthorized("Session is invalid or expired.")},
      {"GET", "/api/v1/me", edge, unauthorized("Session is invalid or expired.")},
      {"GET", "/api/v1/me", orphan, unauthorized("Session is invalid or expired.")},
      {"GET", "/api/v1/me", stats, unauthorized("This session can only read statistics.")},
      {"GET", "/api/v1/me/sessions", stats, unauthorized("This session can only read statistics.")},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope(f.call(c.method, c.path, c.token)), c.want) << c.token;
  EXPECT_EQ(f.call("GET", "/api/v1/me", good).status(), 200);
  EXPECT_EQ(f.call("POST", "/api/v1/logout", stats).status(), 204) << "a stats session may sign out";
  EXPECT_EQ(f.call("GET", "/api/v1/me", good).status(), 200) << "other sessions stay";
}

TEST(SessionGuard, FailedLookupsAreLimitedPerClient) {
  Fixture f;
  const std::string good = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  for (int i = 1; i <= 120; ++i) {
    ASSERT_EQ(f.call("GET", "/api/v1/me", "vask_sess_bad" + std::to_string(i)).status(), 401) << i;
  }
  auto limited = f.call("GET", "/api/v1/me", "vask_sess_bad");
  EXPECT_EQ(envelope(limited),
            "429 {\"error\":{\"code\":\"rate_limited\",\"message\":\"Too many requests with a token that does not "
            "work. Check the token, then try again in a minute.\"}}\n");
  EXPECT_FALSE(limited.headers().has("Retry-After"));
  EXPECT_EQ(f.call("GET", "/api/v1/me", good).status(), 200);
  // A wrong prefix is answered directly and counts for nothing.
  EXPECT_EQ(f.call("GET", "/api/v1/me", "nope").status(), 401);
  f.clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(f.call("GET", "/api/v1/me", "vask_sess_bad").status(), 401);
}

TEST(SessionGuard, MissCacheSuppressesForcedReloads) {
  Fixture f;
  base::http::Request r;
  r.remoteAddr = "198.51.100.7:1";
  EXPECT_TRUE(f.server->mayRefreshForToken(r, "h1"));
  Recorder w;
  f.server->authMissed(w, r, "h1", base::unauthorized("x"));
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(f.server->mayRefreshForToken(r, "h1"));
  f.server->authMissed(w, r, "h1", base::unauthorized("x"));
  f.clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(f.server->mayRefreshForToken(r, "h1")) << "every miss restarts the 30 seconds";
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.server->mayRefreshForToken(r, "h1"));
  for (int i = 0; i < 18; ++i) EXPECT_TRUE(f.server->mayRefreshForToken(r, "other" + std::to_string(i)));
  EXPECT_FALSE(f.server->mayRefreshForToken(r, "another")) << "20 forced reloads a minute per client";
}

TEST(AgentGuard, ExpiryDisabledAndLastSeen) {
  Fixture f;
  const std::string token = f.agent("agt_a", "usr_tavo");
  const std::string disabled = f.agent("agt_b", "usr_tavo", false);
  f.server->routeForTesting("GET /api/v1/agent/test", f.server->withAgent([](ResponseWriter& w, base::http::Request&,
                                                                            const model::User&, const model::Agent& a) {
    w.header().set("X-Seen", a.lastSeenAt ? a.lastSeenAt->rfc3339() : "none");
    w.writeHeader(204);
  }));
  EXPECT_EQ(envelope(f.call("GET", "/api/v1/agent/test", "vask_sess_x")),
            unauthorized("A valid agent bearer token is required."));
  EXPECT_EQ(envelope(f.call("GET", "/api/v1/agent/test", disabled)), unauthorized("Agent token is invalid or revoked."));

  const Time t0 = f.clock.now();
  auto first = f.call("GET", "/api/v1/agent/test", token);
  EXPECT_EQ(first.headers().get("X-Seen"), t0.rfc3339()) << "the handler gets the freshly stored agent";
  f.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(f.call("GET", "/api/v1/agent/test", token).headers().get("X-Seen"), t0.rfc3339());
  EXPECT_EQ(*f.server->people().lastSeen(f.snapshot().agents["agt_a"]), f.clock.now()) << "presence is newer than the store";
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(f.call("GET", "/api/v1/agent/test", token).headers().get("X-Seen"), f.clock.now().rfc3339());

  EXPECT_FALSE(f.server->store().Update([&](model::State& st) -> base::Error {
    st.agents["agt_a"].tokenExpiresAt = f.clock.now();
    return {};
  }));
  EXPECT_EQ(envelope(f.call("GET", "/api/v1/agent/test", token)), unauthorized("Agent token has expired."));
}

TEST(Sessions, AtMostTenPerPersonOldestDroppedFirst) {
  Fixture f;
  const Time base = f.clock.now();
  for (int i = 0; i < 9; ++i) {
    f.session("sess_" + std::to_string(i), "usr_tavo", std::chrono::hours(1), "", base.add(std::chrono::seconds(i)));
  }
  // Two created at the same instant: the smaller id goes first.
  f.session("sess_z", "usr_tavo", std::chrono::hours(1), "", base);
  EXPECT_EQ(f.snapshot().sessions.size(), 10u);
  f.session("sess_new", "usr_tavo", std::chrono::hours(1));
  auto st = f.snapshot();
  EXPECT_EQ(st.sessions.size(), 10u);
  EXPECT_FALSE(st.sessions.count("sess_0"));
  EXPECT_TRUE(st.sessions.count("sess_z"));

  // An expired one is dropped instead of a live one.
  EXPECT_FALSE(f.server->store().Update([&](model::State& s) -> base::Error {
    s.sessions["sess_5"].expiresAt = f.clock.now();
    return {};
  }));
  f.session("sess_newer", "usr_tavo", std::chrono::hours(1));
  st = f.snapshot();
  EXPECT_EQ(st.sessions.size(), 10u);
  EXPECT_FALSE(st.sessions.count("sess_5"));
  EXPECT_TRUE(st.sessions.count("sess_z"));
}

TEST(Sessions, ListRevokeAndSignOutOthers) {
  Fixture f;
  const std::string current = f.session("sess_cur", "usr_tavo", std::chrono::hours(2));
  f.clock.advance(std::chrono::seconds(5));
  f.session("sess_other", "usr_tavo", std::chrono::hours(2));
  model::User marlo;
  marlo.id = "usr_marlo";
  marlo.handle = "marlo";
  f.put(marlo);
  f.session("sess_marlo", "usr_marlo", std::chrono::hours(2));

  auto list = f.call("GET", "/api/v1/me/sessions", current);
  ASSERT_EQ(list.status(), 200);
  auto v = *base::parseJson(list.body());
  const auto& items = v.find("sessions")->members();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value.find("id")->text(), "sess_other") << "newest first";
  EXPECT_FALSE(items[0].value.find("current")->asBool());
  EXPECT_TRUE(items[1].value.find("current")->asBool());

  EXPECT_EQ(envelope(f.call("DELETE", "/api/v1/me/sessions/sess_marlo", current)),
            "404 {\"error\":{\"code\":\"session_not_found\",\"message\":\"Session not found.\"}}\n");
  EXPECT_EQ(f.call("POST", "/api/v1/me/sessions/sign-out-others", current).body(), "{\"signed_out\":1}\n");
  EXPECT_EQ(f.call("POST", "/api/v1/me/sessions/sign-out-others", current).body(), "{\"signed_out\":0}\n");
  EXPECT_EQ(f.call("DELETE", "/api/v1/me/sessions/sess_cur", current).status(), 204);
  EXPECT_EQ(envelope(f.call("GET", "/api/v1/me", current)), unauthorized("Session is invalid or expired."));
  EXPECT_TRUE(f.snapshot().sessions.count("sess_marlo"));
}

TEST(Me, UpdateTogglesAndName) {
  Fixture f;
  const std::string token = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  struct Case {
    std::string body;
    std::string want;  // status and error code, or "200"
  };
  const std::vector<Case> cases = {
      {R"({"display_name":"  "})", "400 display_name_required"},
      {"{}", "400 display_name_required"},
      {R"({"display_name":")" + std::string(81, 'a') + R"("})", "400 field_too_long"},
      {R"({"nickname":"x"})", "400 invalid_json"},
      {R"({"zero_retention":true})", "200"},
  };
  for (const auto& c : cases) {
    auto w = f.call("PATCH", "/api/v1/me", token, c.body);
    std::string got = std::to_string(w.status());
    if (w.status() != 200) got += " " + base::parseJson(w.body())->find("error")->find("code")->text();
    EXPECT_EQ(got, c.want) << c.body;
  }
  auto st = f.snapshot();
  EXPECT_TRUE(st.users["usr_tavo"].zeroRetention);
  EXPECT_EQ(st.users["usr_tavo"].displayName, "Tavo") << "a toggle alone keeps the name";

  auto w = f.call("PATCH", "/api/v1/me", token, R"({"display_name":" Tavo\tQ ","allow_sensitive_notes":true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = *base::parseJson(w.body());
  EXPECT_EQ(v.find("user")->find("display_name")->text(), "Tavo Q");
  EXPECT_TRUE(v.find("user")->find("allow_sensitive_notes")->asBool());
  EXPECT_TRUE(v.find("zero_retention")->asBool());
}

TEST(Me, ViewTermsAndNotice) {
  Fixture f([](config::Config& c) {
    c.operatorHandles = {"tavo"};
    c.serviceNotice = "Maintenance tonight.";
  });
  const std::string token = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  auto me = *base::parseJson(f.call("GET", "/api/v1/me", token).body());
  EXPECT_TRUE(me.find("operator")->asBool());
  EXPECT_EQ(me.find("service_notice")->text(), "Maintenance tonight.");
  EXPECT_FALSE(me.find("user")->find("terms")->find("accepted")->asBool());
  EXPECT_TRUE(me.find("user")->find("terms")->find("accepted_at")->isNull());

  auto first = *base::parseJson(f.call("POST", "/api/v1/me/terms", token).body());
  f.clock.advance(std::chrono::minutes(1));
  auto second = *base::parseJson(f.call("POST", "/api/v1/me/terms", token).body());
  EXPECT_TRUE(second.find("terms")->find("accepted")->asBool());
  EXPECT_EQ(second.find("terms")->find("version")->text(), "2026-10-02");
  EXPECT_NE(first.find("terms")->find("accepted_at")->text(), second.find("terms")->find("accepted_at")->text());

  Fixture quiet;
  const std::string t2 = quiet.session("sess_a", "usr_tavo", std::chrono::hours(1));
  auto plain = *base::parseJson(quiet.call("GET", "/api/v1/me", t2).body());
  EXPECT_EQ(plain.find("service_notice"), nullptr);
  EXPECT_FALSE(plain.find("operator")->asBool());
}

TEST(PersonViews, ShownNamesAndReservedWords) {
  model::User u;
  u.id = "usr_1";
  u.displayName = std::string(41, 'n');
  auto v = publicUser(u);
  EXPECT_EQ(v.find("display_name")->text(), std::string(39, 'n') + "\xe2\x80\xa6");
  EXPECT_EQ(base::encodeJson(v).substr(0, 14), "{\"created_at\":");
  for (const char* yes : {" ADMIN ", "VASK-DEV", "x", "discord"}) EXPECT_TRUE(isReservedName(yes)) << yes;
  for (const char* no : {"admins", "tavo", ""}) EXPECT_FALSE(isReservedName(no)) << no;
}

TEST(Audit, RecordsOperatorAccessForThePerson) {
  Fixture f([](config::Config& c) { c.adminKey = "an-operator-key-of-24-bytes!"; });
  const std::string token = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  auto op = f.server->withAdmin([](ResponseWriter& w, base::http::Request&) { writeJSON(w, 200, base::JsonValue::object()); });
  auto failing = f.server->withAdmin([](ResponseWriter& w, base::http::Request&) {
    writeError(w, base::notFound("user_not_found", "No person has that handle."));
  });
  auto run = [&](const Server::PlainHandler& h, const std::string& pattern, const std::string& body,
                 const std::string& reasonHeader = "") {
    base::http::Request r;
    r.method = pattern.substr(0, pattern.find(' '));
    r.pattern = pattern;
    r.path = pattern.substr(pattern.find(' ') + 1);
    r.remoteAddr = "198.51.100.7:1";
    r.body = body;
    r.headers.set("Authorization", "Bearer an-operator-key-of-24-bytes!");
    if (!reasonHeader.empty()) r.headers.set("X-Vask-Reason", reasonHeader);
    Recorder w;
    h(w, r);
    return w;
  };
  run(op, "POST /api/v1/admin/invites", R"({"handle":"  @TAVO "})", std::string(350, 'r'));
  run(failing, "POST /api/v1/admin/users/{handle}/session", R"({"from":"tavo"})");
  run(op, "POST /api/v1/admin/users/{handle}/session", R"({"from":"tavo","scope":"stats","reason":"numbers"})");

  auto st = f.snapshot();
  ASSERT_EQ(st.audit.size(), 3u);
  EXPECT_EQ(st.audit[0].targetHandle, "tavo");
  EXPECT_EQ(st.audit[0].targetUserId, "usr_tavo");
  EXPECT_EQ(st.audit[0].reason, std::string(300, 'r'));
  EXPECT_EQ(st.audit[1].status, 404);
  EXPECT_EQ(st.audit[2].reason, "numbers");
  EXPECT_NE(f.log.str().find(R"("msg":"operator_access","action":"POST /api/v1/admin/invites","target":"tavo")"),
            std::string::npos);

  auto access = *base::parseJson(f.call("GET", "/api/v1/me/access", token).body());
  const auto& items = access.find("access")->members();
  ASSERT_EQ(items.size(), 2u) << "failed requests are shown to nobody";
  EXPECT_EQ(items[0].value.find("what")->text(), "Vaskel made a sign-in link that shows only the operator statistics.");
  EXPECT_EQ(items[1].value.find("what")->text(), "Vaskel made an invite link in your name.");
}

TEST(Audit, PathBytesThatAreNotUTF8AreKeptAsTheyReadBack) {
  Fixture f([](config::Config& c) { c.adminKey = "an-operator-key-of-24-bytes!"; });
  EXPECT_EQ(f.call("DELETE", "/api/v1/admin/orgs/%ABacme", "an-operator-key-of-24-bytes!").status(), 404);
  auto st = f.snapshot();
  ASSERT_EQ(st.audit.size(), 1u);
  EXPECT_EQ(st.audit[0].targetOrg, "\uFFFDacme");
  auto reread = model::DecodeState(model::EncodeState(st));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->audit[0].targetOrg, st.audit[0].targetOrg);
}

TEST(Audit, KeepsTheNewestTenThousandAndShowsAHundred) {
  Fixture f;
  const std::string token = f.session("sess_a", "usr_tavo", std::chrono::hours(1));
  EXPECT_FALSE(f.server->store().Update([&](model::State& st) -> base::Error {
    for (int i = 0; i < 10000; ++i) {
      model::AuditEntry e;
      e.id = "aud_" + std::to_string(i);
      e.action = "GET /api/v1/admin/users";
      e.targetUserId = i >= 9850 ? "usr_tavo" : "";
      e.status = 200;
      st.audit.push_back(e);
    }
    return {};
  }));
  model::AuditEntry last;
  last.action = "POST /api/v1/admin/users";
  last.targetUserId = "usr_tavo";
  last.status = 201;
  f.server->accounts().recordAudit(last);
  auto st = f.snapshot();
  ASSERT_EQ(st.audit.size(), 10000u);
  EXPECT_EQ(st.audit.front().id, "aud_1");
  auto access = *base::parseJson(f.call("GET", "/api/v1/me/access", token).body());
  EXPECT_EQ(access.find("access")->size(), 100u);
  EXPECT_EQ(access.find("access")->at(0).find("what")->text(), "Vaskel created your account.");
}

TEST(Seed, FillsAnEmptyStoreOnce) {
  Fixture f;
  auto refused = f.server->SeedDemo();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "demo seed requires an empty data store");

  config::Config cfg;
  cfg.devMode = true;
  cfg.dataPath = ":memory:";
  cfg.dataKey = std::string(32, 'k');
  std::ostringstream log;
  auto server = std::move(*Server::New(cfg, log));
  // Notes or organizations alone do not count as a used store.
  EXPECT_FALSE(server->store().Update([](model::State& st) -> base::Error {
    st.orgs["org_1"].id = "org_1";
    return {};
  }));
  auto creds = server->SeedDemo();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->tavoAgentToken.size(), 54u);
  model::State st;
  (void)server->store().View([&](const model::State& s) -> base::Error {
    st = s;
    return {};
  });
  EXPECT_EQ(st.users.size(), 2u);
  EXPECT_EQ(st.sessions.size(), 2u);
  EXPECT_EQ(st.agents.size(), 2u);
  EXPECT_EQ(st.connections.count("usr_demo_marlo:usr_demo_tavo"), 1u);
  EXPECT_EQ(st.policies.count("usr_demo_tavo:usr_demo_marlo"), 1u);
  EXPECT_EQ(st.policies["usr_demo_tavo:usr_demo_marlo"].id, "pol_usr_demo_tavo_usr_demo_marlo");
  EXPECT_EQ(*server->cipher().DecryptField(st.users["usr_demo_tavo"].phoneEncrypted, "usr_demo_tavo", "phone"),
            "+13175550101");
  EXPECT_EQ(st.agents["agt_demo_tavo_claude"].tokenHash, cryptox::HashToken(creds->tavoAgentToken));
  // The app does not stop demo people at the terms.
  for (const char* id : {"usr_demo_tavo", "usr_demo_marlo"}) {
    EXPECT_TRUE(termsView(st.users[id]).find("accepted")->asBool()) << id;
  }
}

}  // namespace
}  // namespace vask::relay
