/*
 * Runs the operator's routes against a whole relay in process: a request built by call() goes
 * through serveHTTP, and the recorded answer is compared with exact statuses, error texts and
 * JSON. Many tests then look behind the answer, at a snapshot of the state, the audit entries or
 * the log lines. The fixtures build on each other: a base one seeds people and agents straight
 * into the state, and two derived ones add notes or an organization. Time stands still unless a
 * test advances the clock, which is what lets expiry times and rate limits be checked exactly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cryptox/cipher.hpp"
#include "relay/people/people.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;
using base::http::Recorder;
using testing::errorOf;
using testing::keys;

constexpr const char* kKey = "operator-key-of-at-least-24-chars";

// A relay with an admin key, the operator handle "ops" and a few people.
struct Operator : testing::RelayFixture {
  // The clock starts a quarter second past noon, so a time that keeps its fraction shows as
  // 12:00:00.25Z and one cut to whole seconds is easy to tell apart.
  explicit Operator(const std::function<void(config::Config&)>& tweak = {})
      : RelayFixture(Time::fromCivil(2026, 12, 1, 12, 0, 0, 250000000), [&](config::Config& cfg) {
          cfg.devMode = true;
          cfg.adminKey = kKey;
          cfg.operatorHandles = {"ops"};
          // The tweak runs after the defaults, so a test can undo one of them, as the first test
          // does by clearing the admin key.
          if (tweak) tweak(cfg);
        }) {}

  // Writes the person straight into the state under the id "usr_" plus the handle, which is how
  // other helpers and checks refer to them. No handle rule applies on this path, so even the
  // operator handle can be seeded.
  void person(const std::string& handle, const std::string& name = "") {
    update([&](model::State& st) {
      model::User& u = st.users["usr_" + handle];
      u.id = "usr_" + handle;
      u.handle = handle;
      u.displayName = name.empty() ? handle : name;
      u.createdAt = clock.now();
    });
  }
  void agent(const std::string& id, const std::string& userId, bool enabled = true) {
    update([&](model::State& st) {
      model::Agent& a = st.agents[id];
      a.id = id;
      a.userId = userId;
      // Drops the four characters of "agt_", so "agt_m1" gets the slug "m1". Ids passed here need
      // at least that prefix, since substr throws when the start lies past the end.
      a.slug = id.substr(4);
      a.kind = "codex";
      a.enabled = enabled;
      a.visibility = "friends";
      a.createdAt = clock.now();
    });
  }

  // The key is sent as a bearer token unless it is empty, and the same parameter carries session
  // tokens when a test acts as a person. Extra headers are added, not set, so a test that sends
  // its own Authorization must pass an empty key.
  Recorder call(const std::string& method, const std::string& rawPath, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& key = kKey,
                const std::string& remote = "198.51.100.7:1234") {
    base::http::Request r;
    r.method = method;
    // All three fields get the same, still escaped text. A path with %20 or %40 therefore also
    // tests the server's decoding.
    r.target = r.rawPath = r.path = rawPath;
    r.remoteAddr = remote;
    r.body = body;
    if (!key.empty()) r.headers.set("Authorization", "Bearer " + key);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
  base::JsonValue json(const Recorder& w) {
    auto v = base::parseJson(w.body());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed parse the caller gets an empty value and the test goes on.
    EXPECT_TRUE(v) << w.body();
    return v ? *v : base::JsonValue();
  }
};

TEST(AdminGuard, WithoutAKeyEveryRouteIsAbsentAndNothingIsCharged) {
  Operator f([](config::Config& cfg) { cfg.adminKey.clear(); });
  // Seventy calls pass the hourly limit of 60, so if absent routes were counted, the last ten
  // would answer 429. Odd rounds send a made-up key and even rounds send none.
  for (int i = 0; i < 70; ++i) {
    auto w = f.call("GET", "/api/v1/admin/users", "", {}, i % 2 ? "anything" : "");
    ASSERT_EQ(errorOf(w), "404 route_not_found: API route not found.") << i;
  }
  EXPECT_EQ(errorOf(f.call("DELETE", "/api/v1/admin/orgs/hollin")), "404 route_not_found: API route not found.");
  EXPECT_TRUE(f.logged("operator_access_refused").empty());
}

TEST(AdminGuard, RefusedKeysAreLoggedOnceAndNeverAudited) {
  Operator f;
  // Each header breaks one thing: the key itself, the scheme around the right key, an empty key,
  // and the right key with one more character, which a comparison of prefixes would let through.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Bearer wrong-key", "a wrong key"},
      {"Basic " + std::string(kKey), "a Basic authorization"},
      {"Bearer ", "an empty bearer"},
      {"Bearer " + std::string(kKey) + "x", "a longer key"},
  };
  for (const auto& [header, what] : refused) {
    // The key argument is empty so that the header under test is the only Authorization sent.
    auto w = f.call("GET", "/api/v1/admin/users", "", {{"Authorization", header}}, "");
    EXPECT_EQ(errorOf(w), "401 unauthorized: A valid admin key is required.") << what;
  }
  const auto lines = f.logged("operator_access_refused");
  // One warning for each refused call, four in all, with the client address logged without its
  // port.
  ASSERT_EQ(lines.size(), refused.size());
  EXPECT_EQ(lines[0].find("level")->text(), "WARN");
  EXPECT_EQ(lines[0].find("action")->text(), "GET /api/v1/admin/users");
  EXPECT_EQ(lines[0].find("client_ip")->text(), "198.51.100.7");
  EXPECT_TRUE(f.snapshot().audit.empty());

  // An accepted call is audited even when it only reads: the trail goes from empty to exactly one
  // entry.
  EXPECT_EQ(f.call("GET", "/api/v1/admin/users").status(), 200);
  EXPECT_EQ(f.snapshot().audit.size(), 1u);
}

TEST(AdminGuard, SixtyCallsAnHourPerAddressWhateverTheKey) {
  Operator f;
  // Both addresses begin with the same 64 bits, 2001:db8:1:2, and differ only after them, so they
  // must share one count.
  const std::string v6a = "[2001:db8:1:2::7]:443", v6b = "[2001:db8:1:2:ffff::1]:443";
  // Every third call from the first address is a guess, 20 of the 60. Were only accepted calls
  // counted, that address would stand at 40 and the next call would pass.
  for (int i = 0; i < 60; ++i) {
    // Guesses count as much as accepted calls.
    ASSERT_NE(f.call("GET", "/api/v1/admin/orgs", "", {}, i % 3 ? kKey : "guess").status(), 429) << i;
    ASSERT_NE(f.call("GET", "/api/v1/admin/users", "", {}, kKey, v6a).status(), 429) << i;
  }
  // The 61st call from the default address is refused although its key is right.
  auto limited = f.call("GET", "/api/v1/admin/users");
  EXPECT_EQ(errorOf(limited), "429 rate_limited: Too many requests.");
  EXPECT_FALSE(limited.headers().has("Retry-After"));
  EXPECT_EQ(f.call("GET", "/api/v1/admin/users", "", {}, kKey, "203.0.113.9:1").status(), 200);
  EXPECT_EQ(f.call("GET", "/api/v1/admin/users", "", {}, kKey, v6b).status(), 429) << "one /64 shares a count";
  // The clock did not move during the loop, so all counted calls share one instant. Exactly one
  // hour later they still count; one nanosecond more frees them together.
  f.clock.advance(std::chrono::hours(1));
  EXPECT_EQ(f.call("GET", "/api/v1/admin/users").status(), 429) << "the window holds through its last instant";
  f.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(f.call("GET", "/api/v1/admin/users").status(), 200);
}

TEST(AdminUsers, ListSortsByHandleWithEnabledAgentsAndPhone) {
  Operator f;
  // marlo is added before ayla, so listing people in the order they were added would fail the
  // check.
  f.person("marlo");
  f.person("ayla");
  f.agent("agt_m1", "usr_marlo");
  // The disabled agent must not be counted: marlo owns two agents and the list shows 1.
  f.agent("agt_m2", "usr_marlo", false);
  f.update([](model::State& st) { st.users["usr_ayla"].phoneHash = "abc"; });
  auto v = f.json(f.call("GET", "/api/v1/admin/users"));
  EXPECT_EQ(v.find("store")->text(), "memory");
  const auto& users = *v.find("users");
  ASSERT_EQ(users.size(), 2u);
  // Members come in alphabetical order and created_at keeps its fraction, unlike the times in a
  // note's header. verified_at was not seeded, so it appears as the zero time in year 1 rather
  // than as null.
  EXPECT_EQ(base::encodeJson(users.at(0)),
            "{\"agents\":0,\"created_at\":\"2026-12-01T12:00:00.25Z\",\"display_name\":\"ayla\",\"handle\":\"ayla\","
            "\"id\":\"usr_ayla\",\"phone_verified\":true,\"verified_at\":\"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(users.at(1).find("agents")->asInt64(), 1);
  EXPECT_FALSE(users.at(1).find("phone_verified")->asBool());
}

TEST(AdminUsers, DeleteFindsOneNormalFormOfTheHandleOnly) {
  Operator f;
  f.person("marlo");
  f.agent("agt_marlo", "usr_marlo");
  // An old handle that redirects to marlo. Deleting must not follow it, or an outdated name could
  // remove the person who has since moved on from it.
  f.update([](model::State& st) { st.handleRedirects["marlow"].userId = "usr_marlo"; });
  // Two at signs, the redirected handle, and a name with a space in it: each has to miss, and
  // marlo must survive all three.
  for (const char* path : {"/api/v1/admin/users/%40%40marlo", "/api/v1/admin/users/marlow",
                           "/api/v1/admin/users/Marlo%20Quill"}) {
    EXPECT_EQ(errorOf(f.call("DELETE", path)), "404 user_not_found: No person has that handle.") << path;
  }
  // Decodes to " @MARLO ". Outer spaces, one at sign and letter case are normalized away, and the
  // answer gives the plain handle with the person's agent counted among what was removed.
  auto w = f.call("DELETE", "/api/v1/admin/users/%20%40MARLO%20");
  EXPECT_EQ(testing::envelope(w), "200 {\"deleted\":\"marlo\",\"removed\":{\"agents\":1,\"users\":1}}\n");
  EXPECT_EQ(errorOf(f.call("DELETE", "/api/v1/admin/users/marlo")), "404 user_not_found: No person has that handle.");
  EXPECT_EQ(f.snapshot().audit.back().targetHandle, "marlo");
}

TEST(AdminUsers, CreateIsTheOneWayToAnOperatorHandle) {
  Operator f;
  // Calls the people area directly, without the admin route. "OPS" is refused although nobody
  // holds it yet, because it equals the configured operator handle once case is ignored.
  auto refused = f.server->people().createPersonWithAgent("Ops", "OPS", "", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorOf(refused.error()), "409 handle_taken: That handle is already in use.");
  // With no handle given, one is made from the display name. "Ops Person" would give "ops", which
  // is reserved, so the result is "ops2".
  auto madeUp = f.server->people().createPersonWithAgent("Ops Person", "", "", "", {});
  ASSERT_TRUE(madeUp);
  EXPECT_EQ(madeUp->find("person")->find("handle")->text(), "ops2") << "a made-up handle passes over it";

  auto w = f.call("POST", "/api/v1/admin/users", R"({"display_name":"Operator","handle":"ops"})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto v = f.json(w);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"agent", "agent_token", "person", "session_token", "setup", "terms"}));
  EXPECT_EQ(v.find("person")->find("handle")->text(), "ops");
  EXPECT_EQ(f.snapshot().audit.back().targetUserId, v.find("person")->find("id")->text())
      << "the audit finds the person the call created";
  // The admin route may hand out the operator handle, but not twice: once it is held, the ordinary
  // conflict applies.
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/users", R"({"display_name":"Again","handle":"ops"})")),
            "409 handle_taken: That handle is already in use.");
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/users", R"({"display_name":"X","extra":1})")),
            "400 invalid_json: Request body must be valid JSON with known fields.");
}

// The session route: what each body gives, in order of the checks.
TEST(AdminSession, ScopeDaysAndReasonRules) {
  // The cases share one relay and one address, so they also share the hourly limit of 60 admin
  // calls. Growing the table past that would turn the later answers into 429.
  Operator f;
  f.person("ops", "Ops Person");
  f.person("marlo", "Marlo Quill");
  struct Case {
    std::string handle, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // error, or "<n>h" for the lifetime of a made session
  };
  // The full text is compared because it tells the operator both ways to send a reason and the
  // alternative that needs none.
  const std::string reasonRequired =
      "400 reason_required: A full session for a person needs a reason of at least 8 characters, sent as \"reason\" "
      "or the X-Vask-Reason header. The person sees it in their dashboard. For the operator numbers alone, ask for "
      "scope \"stats\".";
  // For stats, days counts only as a whole number from 1 to 30: 7 gives 168h, while 0, 31, -5, 7.5
  // and "7" fall back to 30 days, 720h. Member names ignore case but the scope's value does not.
  // For a full session the reason is trimmed first, so "  hello  " has 5 characters, below 8. A
  // body with trailing text is ignored whole, its scope too, which leaves the header's reason and
  // a one-hour full session. An unknown person is reported before the scope is looked at.
  const std::vector<Case> cases = {
      {"ops", R"({"scope":"stats","days":0})", {}, "720h"},
      {"ops", R"({"scope":"stats","days":31})", {}, "720h"},
      {"ops", R"({"scope":"stats","days":-5})", {}, "720h"},
      {"ops", R"({"scope":"stats","days":7})", {}, "168h"},
      {"ops", R"({"scope":"stats","days":7.5})", {}, "720h"},
      {"ops", R"({"scope":"stats","days":"7"})", {}, "720h"},
      {"ops", R"({"scope":"stats","days":2,"reason":17})", {}, "48h"},
      {"@OPS", R"({"SCOPE":"stats","Days":3})", {}, "72h"},
      {"ops", R"({"scope":"Stats"})", {}, "400 invalid_scope: scope must be empty or \"stats\"."},
      {"ops", R"({"scope":" stats"})", {}, "400 invalid_scope: scope must be empty or \"stats\"."},
      {"marlo", R"({"scope":"stats"})", {}, "400 not_operator: A stats session is only for an operator handle."},
      {"marlo", R"({"reason":"  hello  "})", {}, reasonRequired},
      {"marlo", "", {}, reasonRequired},
      {"marlo", R"({"scope":"stats"} trailing)", {{"X-Vask-Reason", "support1"}}, "1h"},
      {"marlo", R"({"reason":"ticket 4411"})", {}, "1h"},
      {"marlo", R"({"reason":"ticket 4411","scope":7})", {}, "1h"},
      {"nobody", "{bad", {}, "404 user_not_found: No person has that handle."},
      {"nobody", R"({"scope":"Stats"})", {}, "404 user_not_found: No person has that handle."},
  };
  for (const auto& c : cases) {
    auto w = f.call("POST", "/api/v1/admin/users/" + c.handle + "/session", c.body, c.headers);
    if (w.status() != 201) {
      // A session made where an error was wanted fails as well, further down, because its hours
      // cannot equal the error text.
      EXPECT_EQ(errorOf(w), c.want) << c.handle << " " << c.body;
      continue;
    }
    const auto v = f.json(w);
    const auto expires = Time::parseRFC3339(v.find("expires_at")->text());
    ASSERT_TRUE(expires);
    // The cast cuts to whole hours. Nothing is lost here, since the clock stands still between the
    // call and the check.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(expires->sub(f.clock.now())).count();
    EXPECT_EQ(std::to_string(hours) + "h", c.want) << c.handle << " " << c.body;
  }
}

TEST(AdminSession, AStatsSessionReadsOnlyStatistics) {
  Operator f;
  f.person("ops", "Ops Person");
  // The reason has only 5 characters. That is accepted for a stats session and still stored, as
  // the check on the session's reason shows; the minimum of 8 is for full sessions.
  auto w = f.call("POST", "/api/v1/admin/users/ops/session", R"({"scope":"stats","days":7,"reason":"phone"})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto v = f.json(w);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"expires_at", "note", "scope", "url"}));
  const std::string url = v.find("url")->text();
  const std::string prefix = "http://localhost:8787/admin#session=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  // The token follows the "#", a part of the URL that browsers do not send to the server.
  const std::string token = url.substr(prefix.size());
  // The token goes in as the bearer key, so this call is made as the person and not with the admin
  // key.
  const auto stats = f.call("GET", "/api/v1/me/stats", "", {}, token);
  ASSERT_EQ(stats.status(), 200) << stats.body();
  EXPECT_EQ(f.json(stats).size(), 32u);
  // The same token is known to these routes yet refused, with a message about its scope instead of
  // the one for an invalid session.
  for (const char* path : {"/api/v1/me", "/api/v1/me/sessions", "/api/v1/agents"}) {
    EXPECT_EQ(errorOf(f.call("GET", path, "", {}, token)), "401 unauthorized: This session can only read statistics.")
        << path;
  }
  const auto st = f.snapshot();
  ASSERT_EQ(st.sessions.size(), 1u);
  const model::Session& s = st.sessions.begin()->second;
  EXPECT_EQ(s.scope, "stats");
  EXPECT_EQ(s.via, "operator");
  EXPECT_EQ(s.reason, "phone");
  const auto minted = f.logged("admin_session_minted");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].find("handle")->text(), "ops");
  EXPECT_EQ(minted[0].find("scope")->text(), "stats");
  // A stats session logs its lifetime in days, a full one in minutes, so readers of the log need
  // the scope to know which member to expect.
  EXPECT_EQ(minted[0].find("days")->asInt64(), 7);
  EXPECT_EQ(st.audit.back().scope, "stats");
}

TEST(AdminSession, AFullSessionActsAsThePersonForAnHourAndTheyAreTold) {
  Operator f;
  f.person("marlo", "Marlo Quill");
  // The body is empty, so the reason comes from the header alone. It is stored trimmed, as
  // "support1", which is exactly the 8 characters needed.
  auto w = f.call("POST", "/api/v1/admin/users/marlo/session", "", {{"X-Vask-Reason", "  support1 "}});
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto v = f.json(w);
  // Unlike the answer for a stats session, this one has no "scope" member.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"expires_at", "note", "url"}));
  EXPECT_EQ(v.find("note")->text(),
            "This link signs in as Marlo Quill for one hour. They can see that Vaskel signed in, when, and why, under "
            "Vaskel access in their dashboard.");
  const std::string url = v.find("url")->text();
  const std::string token = url.substr(url.find('=') + 1);
  // Uses the new session as the person would, which proves that it acts for them and that their
  // own dashboard route shows the time and reason of the operator's sign-in.
  auto access = f.json(f.call("GET", "/api/v1/me/access", "", {}, token));
  EXPECT_EQ(base::encodeJson(*access.find("access")),
            "[{\"at\":\"2026-12-01T12:00:00.25Z\",\"reason\":\"support1\",\"what\":\"Vaskel signed in to your "
            "account.\"}]");
  const auto minted = f.logged("admin_session_minted");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].find("scope")->text(), "full");
  EXPECT_EQ(minted[0].find("minutes")->asInt64(), 60);
  const auto st = f.snapshot();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.sessions.begin()->second.via, "operator");
  EXPECT_EQ(st.sessions.begin()->second.reason, "support1");
}

TEST(AdminSessions, RevokeLongIsExactForAnyMaxDays) {
  Operator f;
  f.person("marlo");
  const Time now = f.clock.now();
  // Writes sessions straight into the state, which allows a lifetime such as one ending in the
  // year 9000.
  auto session = [&](const std::string& id, Time expires) {
    f.update([&](model::State& st) {
      model::Session& s = st.sessions[id];
      s.id = id;
      s.userId = "usr_marlo";
      s.tokenHash = cryptox::HashToken(id);
      s.createdAt = now;
      s.expiresAt = expires;
    });
  };
  session("sess_30d", now.add(std::chrono::hours(24 * 30)));
  // Nearly seven thousand years ahead, far more than a 64-bit count of nanoseconds can hold, which
  // is about 292 years. Comparing lifetimes as plain durations would go wrong here.
  session("sess_forever", Time::fromCivil(9000, 1, 1));
  auto revoke = [&](const std::string& body) { return testing::envelope(f.call("POST", "/api/v1/admin/sessions/revoke-long", body)); };
  EXPECT_EQ(revoke(R"({"max_days":0})"),
            "400 {\"error\":{\"code\":\"invalid_max_days\",\"message\":\"max_days must be at least 1.\"}}\n");
  // A fraction fails as invalid JSON, before the range check. This route reads its body strictly,
  // where the session route would ignore such a value.
  EXPECT_EQ(revoke(R"({"max_days":1.5})"),
            "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"Request body must be valid JSON with known "
            "fields.\"}}\n");
  // The largest 64-bit number of days must revoke nothing. Multiplying it into hours or
  // nanoseconds would overflow and could make the limit negative, which would revoke everything.
  EXPECT_EQ(revoke(R"({"max_days":9223372036854775807})"), "200 {\"max_days\":9223372036854775807,\"revoked\":0}\n");
  EXPECT_EQ(revoke(R"({"max_days":106751})"), "200 {\"max_days\":106751,\"revoked\":1}\n")
      << "the longest lifetime a duration holds is just over 106751 days";
  // The year-9000 session is already gone, so only the 30-day one is left. It lives exactly 30
  // days, which is not longer than the limit, so it stays; a limit of 29 then removes it.
  EXPECT_EQ(revoke(R"({"max_days":30})"), "200 {\"max_days\":30,\"revoked\":0}\n");
  EXPECT_EQ(revoke(R"({"max_days":29})"), "200 {\"max_days\":29,\"revoked\":1}\n");
  EXPECT_TRUE(f.snapshot().sessions.empty());
}

// Three notes on one thread and one inbound note from a reporter.
struct Notes : Operator {
  Notes() {
    person("tavo");
    person("marlo");
    agent("agt_tavo", "usr_tavo");
    update([&](model::State& st) {
      st.projects["prj_site"].id = "prj_site";
      st.projects["prj_site"].name = "Site";
      // Stores a note between the two people on thread thr_a and returns a pointer to it, so the
      // caller can set the fields that differ. The minute gives each note its place in time.
      auto note = [&](const std::string& id, const std::string& from, const std::string& to, int minute) {
        model::Message& m = st.messages[id];
        m.id = id;
        m.threadId = "thr_a";
        m.route = "relationship";
        m.senderUserId = from;
        // Notes not sent by tavo name an agent that does not exist, which makes their from_agent
        // come out empty.
        m.senderAgentId = from == "usr_tavo" ? "agt_tavo" : "agt_gone";
        m.recipientUserId = to;
        // Both encrypted fields hold the readable word "secret", so a single search of the
        // response shows whether either of them leaked.
        m.subjectEncrypted = "secret subject";
        m.bodyEncrypted = "secret body";
        // The fraction of a second is there to be dropped: the header must show 09:02:05Z for
        // minute 2.
        m.createdAt = Time::fromCivil(2026, 11, 30, 9, minute, 5, 123456789);
        return &m;
      };
      // The newest note is stored first, so an answer in the order of insertion would not be
      // oldest first.
      note("msg_c", "usr_tavo", "usr_marlo", 3)->supersededBy = "";
      note("msg_a", "usr_tavo", "usr_marlo", 1)->supersededBy = "msg_c";
      model::Message* b = note("msg_b", "usr_marlo", "usr_tavo", 2);
      b->replyToMessageId = "msg_a";
      b->readAt = Time::fromCivil(2026, 11, 30, 10, 0, 0, 999);
      b->closedAt = Time::fromCivil(2026, 11, 30, 11);
      // The thread's project does not exist, so the name has to come from the note's own project,
      // "Site".
      b->threadProjectId = "prj_gone";
      b->projectId = "prj_site";
      // An empty sender together with the inbound route marks a reporter's note. It moves to a
      // thread of its own, so its thread list should be empty.
      model::Message* in = note("msg_in", "", "usr_tavo", 4);
      in->threadId = "thr_in";
      in->route = "inbound";
    });
  }
};

TEST(AdminNotes, HeaderShowsMetadataOnlyWithTheThreadOldestFirst) {
  Notes f;
  // The id arrives with a space on each side and is found only because the handler trims it.
  auto w = f.call("GET", "/api/v1/admin/messages/%20msg_b%20");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Searches the whole body, so the headers nested in the thread are covered too.
  EXPECT_EQ(w.body().find("secret"), std::string::npos);
  const auto v = f.json(w);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"browser_opened_at", "closed", "created_at", "from", "from_agent", "id",
                                               "project", "read_at", "reply_to", "route", "superseded_by", "thread",
                                               "thread_id", "to"}));
  // A copy without the thread, so the 13 members of the header can be compared as one exact text.
  base::JsonValue self = v;
  self.erase("thread");
  EXPECT_EQ(base::encodeJson(self),
            "{\"browser_opened_at\":null,\"closed\":true,\"created_at\":\"2026-11-30T09:02:05Z\",\"from\":\"marlo\","
            "\"from_agent\":\"\",\"id\":\"msg_b\",\"project\":\"Site\",\"read_at\":\"2026-11-30T10:00:00Z\","
            "\"reply_to\":\"msg_a\",\"route\":\"relationship\",\"superseded_by\":\"\",\"thread_id\":\"thr_a\","
            "\"to\":\"tavo\"}");
  const auto& thread = *v.find("thread");
  // The thread holds three notes and the one asked for is left out of its own list, leaving msg_a
  // and msg_c.
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread.at(0).find("id")->text(), "msg_a");
  EXPECT_EQ(thread.at(0).find("superseded_by")->text(), "msg_c");
  EXPECT_EQ(thread.at(0).find("from_agent")->text(), "tavo");
  EXPECT_EQ(thread.at(1).find("id")->text(), "msg_c");
  EXPECT_EQ(thread.at(1).find("thread"), nullptr);

  const auto inbound = f.json(f.call("GET", "/api/v1/admin/messages/msg_in"));
  EXPECT_EQ(inbound.find("from")->text(), "reporter (Feedback button)");
  EXPECT_EQ(base::encodeJson(*inbound.find("thread")), "[]");
  EXPECT_EQ(errorOf(f.call("GET", "/api/v1/admin/messages/msg_zz")), "404 message_not_found: No note has that id.");
}

TEST(AdminNotes, RemovingTheSupersedingNoteClearsTheMark) {
  Notes f;
  // Nothing supersedes msg_c, but msg_a names it as its successor. Without the cleanup, msg_a
  // would go on pointing to a note that no longer exists.
  auto w = f.call("DELETE", "/api/v1/admin/messages/msg_c", "", {{"X-Vask-Reason", "abuse report 12"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto v = f.json(w);
  EXPECT_EQ(keys(v), std::vector<std::string>{"deleted"});
  EXPECT_EQ(v.find("deleted")->find("id")->text(), "msg_c");
  // The answer to a removal describes the note alone, without the thread that a read would list.
  EXPECT_EQ(v.find("deleted")->find("thread"), nullptr);
  const auto st = f.snapshot();
  EXPECT_FALSE(st.messages.contains("msg_c"));
  EXPECT_EQ(st.messages.at("msg_a").supersededBy, "");
  const auto lines = f.logged("admin_message_deleted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("message_id")->text(), "msg_c");
  EXPECT_EQ(lines[0].find("reason")->text(), "abuse report 12");
  // Only msg_b remains beside msg_a.
  EXPECT_EQ(f.json(f.call("GET", "/api/v1/admin/messages/msg_a")).find("thread")->size(), 1u)
      << "the thread index forgot the removed note";
  EXPECT_EQ(errorOf(f.call("DELETE", "/api/v1/admin/messages/msg_c")), "404 message_not_found: No note has that id.");
}

// Hollin, owned by tavo, with marlo as a member and two of its invites.
struct OrgRoutes : Operator {
  OrgRoutes() {
    person("tavo", "Tavo Quill");
    person("marlo", "Marlo");
    person("nia", "Nia");
    agent("agt_tavo", "usr_tavo");
    // The organization is made through the route, so its slug and the owner's handle are
    // normalized and the owner's membership is created as in real use. A constructor cannot use
    // ASSERT, hence EXPECT.
    auto made = call("POST", "/api/v1/admin/orgs", R"({"slug":" Hollin ","owner_handle":"@tavo"})");
    EXPECT_EQ(made.status(), 201) << made.body();
    update([&](model::State& st) {
      const std::string orgId = orgBySlugLocked("hollin", st)->id;
      // marlo's membership is written directly, with the plain member role that later tests raise,
      // transfer or find too low to invite.
      model::Membership& m = st.memberships[model::MembershipKey(orgId, "usr_marlo")];
      m.orgId = orgId;
      m.userId = "usr_marlo";
      m.role = "member";
      // One invite still open and one already claimed, because deleting the organization treats
      // the two differently.
      for (const char* status : {"open", "claimed"}) {
        model::Invite& inv = st.invites[std::string("inv_") + status];
        inv.id = std::string("inv_") + status;
        inv.inviterUserId = "usr_nia";
        inv.status = status;
        inv.orgId = orgId;
      }
    });
  }
  // Each organization the person is in, as "slug:role".
  std::vector<std::string> rolesIn(const Recorder& w) {
    std::vector<std::string> out;
    const auto v = json(w);
    for (const auto& o : v.find("organizations")->members()) {
      out.push_back(o.value.find("slug")->text() + ":" + o.value.find("role")->text());
    }
    return out;
  }
};

TEST(AdminOrgs, CreateChecksOwnerSlugAndNamespace) {
  OrgRoutes f;
  const auto st = f.snapshot();
  ASSERT_EQ(st.orgs.size(), 1u);
  const model::Org& org = st.orgs.begin()->second;
  EXPECT_EQ(org.slug, "hollin");
  // No name was sent, so it was derived from the slug with a capital first letter.
  EXPECT_EQ(org.name, "Hollin");
  EXPECT_EQ(st.memberships.at(model::MembershipKey(org.id, "usr_tavo")).role, "owner");
  struct Case {
    std::string body, want;
  };
  // An organization's slug shares its namespace with people's handles, so "marlo" is taken
  // although no organization uses it. "HOLLIN" clashes once lowercased, "ab" is one character
  // short of the minimum of 3, and an unknown member such as "owner" fails the whole body.
  const std::vector<Case> cases = {
      {R"({"slug":"blue","owner_handle":"ghost"})", "404 user_not_found: No person has that handle."},
      {R"({"slug":"HOLLIN","owner_handle":"tavo"})", "409 org_slug_taken: That organization slug is already in use."},
      {R"({"slug":"marlo","owner_handle":"tavo"})", "409 org_slug_taken: That organization slug is already in use."},
      {R"({"slug":"ab","owner_handle":"tavo"})",
       "400 invalid_org_slug: Organization slug must be 3-32 characters using lowercase letters, numbers, "
       "underscores, or hyphens."},
      {R"({"slug":"support","owner_handle":"tavo"})", "400 org_slug_reserved: That organization slug is reserved."},
      {R"({"slug":"blue","owner_handle":"tavo","owner":"x"})",
       "400 invalid_json: Request body must be valid JSON with known fields."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/orgs", c.body)), c.want) << c.body;
  auto w = f.call("POST", "/api/v1/admin/orgs",
                  R"({"slug":"blue-fox","name":"Blue Fox Labs","owner_handle":"marlo","members_can_invite":true})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto v = f.json(w);
  EXPECT_EQ(keys(*v.find("organization")),
            (std::vector<std::string>{"created_at", "id", "members_can_invite", "name", "slug"}));
  EXPECT_EQ(v.find("organization")->find("name")->text(), "Blue Fox Labs");
  EXPECT_EQ(v.find("owner")->find("handle")->text(), "marlo");

  // tavo already owns hollin, so these two bring the count to the limit of 3 and the fourth is
  // refused. The organization made for marlo above does not count towards it, and neither do the
  // refused attempts.
  for (const char* slug : {"second", "third"}) {
    const std::string body = std::string(R"({"slug":")") + slug + R"(","owner_handle":"tavo"})";
    ASSERT_EQ(f.call("POST", "/api/v1/admin/orgs", body).status(), 201) << slug;
  }
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/orgs", R"({"slug":"fourth","owner_handle":"tavo"})")),
            "403 org_limit: You already own 3 organizations, the most one account may create.");
}

TEST(AdminOrgs, AddMemberNeverLowersARole) {
  OrgRoutes f;
  const std::string path = "/api/v1/admin/orgs/HOLLIN/members";
  // The slug in the path, the handle and the role are all normalized: "HOLLIN", "Nia" and " ADMIN
  // " work as their lowercase, trimmed forms.
  EXPECT_EQ(f.rolesIn(f.call("POST", path, R"({"handle":"Nia","role":" ADMIN "})")),
            std::vector<std::string>{"hollin:admin"});
  // Adding someone again with a lower role answers with success and leaves them admin. Without a
  // role in the body, the owner below stays owner as well.
  EXPECT_EQ(f.rolesIn(f.call("POST", path, R"({"handle":"nia","role":"member"})")),
            std::vector<std::string>{"hollin:admin"});
  EXPECT_EQ(f.rolesIn(f.call("POST", path, R"({"handle":"tavo"})")), std::vector<std::string>{"hollin:owner"});
  // A higher role does apply to an existing member: marlo goes from member to admin.
  EXPECT_EQ(f.rolesIn(f.call("POST", path, R"({"handle":"marlo","role":"admin"})")),
            std::vector<std::string>{"hollin:admin"});
  // Ownership cannot be given by adding a member, and only one at sign is stripped from a handle,
  // so "@@nia" finds nobody.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"handle":"nia","role":"owner"})", "400 invalid_role: role must be member or admin."},
      {R"({"handle":"ghost"})", "404 user_not_found: No person has that handle."},
      {R"({"handle":"@@nia"})", "404 user_not_found: No person has that handle."},
  };
  for (const auto& [body, want] : refused) EXPECT_EQ(errorOf(f.call("POST", path, body)), want) << body;
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/orgs/nowhere/members", R"({"handle":"nia"})")),
            "404 org_not_found: Organization not found.");
}

TEST(AdminOrgs, RolesAndHandOver) {
  OrgRoutes f;
  // Decodes to " @Marlo", so a handle in the path gets the same normalizing as one in a body.
  EXPECT_EQ(f.rolesIn(f.call("PATCH", "/api/v1/admin/orgs/hollin/members/%20%40Marlo", R"({"role":"Admin"})")),
            std::vector<std::string>{"hollin:admin"});
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/api/v1/admin/orgs/hollin/members/tavo",
       "403 owner_fixed: The owner's role cannot be changed here. Transfer ownership instead."},
      {"/api/v1/admin/orgs/hollin/members/nia", "404 member_not_found: That person is not a member."},
      {"/api/v1/admin/orgs/other/members/marlo", "404 org_not_found: Organization not found."},
  };
  // Every path is sent the same valid role, so the path alone decides which error comes back.
  for (const auto& [path, want] : refused) EXPECT_EQ(errorOf(f.call("PATCH", path, R"({"role":"member"})")), want);
  EXPECT_EQ(errorOf(f.call("PATCH", "/api/v1/admin/orgs/hollin/members/marlo", R"({"role":"owner"})")),
            "400 invalid_role: role must be member or admin.");

  // nia exists but is not a member. A transfer does not add her on the way; she has to join first.
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/orgs/hollin/transfer", R"({"handle":"nia"})")),
            "404 member_not_found: That person is not a member yet. Invite them first, then hand it over.");
  // A handle of only spaces counts as missing and gets its own error, instead of a failed search
  // for a person.
  EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/orgs/hollin/transfer", R"({"handle":"  "})")),
            "400 handle_required: handle is required: the member who should own the organization.");
  auto w = f.call("POST", "/api/v1/admin/orgs/hollin/transfer", R"({"handle":" @MARLO"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(f.json(w).find("owner")->find("handle")->text(), "marlo");
  // The organizations in the answer are those of the new owner, seen after the change.
  EXPECT_EQ(f.rolesIn(w), std::vector<std::string>{"hollin:owner"});
  const auto st = f.snapshot();
  const model::Org& org = st.orgs.begin()->second;
  // The former owner steps down to admin instead of losing the membership, and the organization
  // never has two owners.
  EXPECT_EQ(st.memberships.at(model::MembershipKey(org.id, "usr_tavo")).role, "admin");
  EXPECT_EQ(org.updatedAt, f.clock.now());
}

TEST(AdminOrgs, ListCountsMembersAndDeleteKeepsClaimedInvites) {
  OrgRoutes f;
  // Created after hollin but earlier in the alphabet, so the order of creation would fail the
  // check below.
  f.call("POST", "/api/v1/admin/orgs", R"({"slug":"alder","owner_handle":"nia"})");
  const auto list = f.json(f.call("GET", "/api/v1/admin/orgs"));
  const auto& orgs = *list.find("organizations");
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs.at(0).find("slug")->text(), "alder") << "sorted by slug";
  EXPECT_EQ(orgs.at(1).find("slug")->text(), "hollin");
  // tavo and marlo. The two invites of the organization do not add to the count.
  EXPECT_EQ(orgs.at(1).find("member_count")->asInt64(), 2);
  EXPECT_EQ(orgs.at(0).find("member_count")->asInt64(), 1);

  auto w = f.call("DELETE", "/api/v1/admin/orgs/Hollin");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  const auto st = f.snapshot();
  EXPECT_EQ(st.orgs.size(), 1u);
  // The one membership left is nia's in alder; both of hollin's went with the organization.
  EXPECT_EQ(st.memberships.size(), 1u);
  // An open invite would lead into an organization that no longer exists, so it is removed, while
  // the claimed one is kept.
  EXPECT_FALSE(st.invites.contains("inv_open"));
  EXPECT_TRUE(st.invites.contains("inv_claimed"));
  EXPECT_EQ(errorOf(f.call("DELETE", "/api/v1/admin/orgs/hollin")), "404 org_not_found: Organization not found.");
}

TEST(AdminInvites, MintedInAPersonsNameWithAFirstNote) {
  OrgRoutes f;
  // Asks for more than an invite can give: 1000 hours are cut to 720, and the admin role becomes
  // member, with role_note telling the operator so. Neither is treated as an error.
  auto w = f.call("POST", "/api/v1/admin/invites",
                  R"({"handle":"@Tavo","org":"hollin","role":" ADMIN ","name":"Sam Lee","expires_hours":1000,
                      "message":{"subject":"Welcome","body":"Start with the README."}})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto v = f.json(w);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"has_first_message", "invite", "inviter", "note", "organization",
                                               "role_note", "text", "url"}));
  EXPECT_EQ(v.find("role_note")->text(), "Invite links grant member only. Promote them to admin after they join.");
  EXPECT_EQ(base::encodeJson(*v.find("organization")), R"({"name":"Hollin","role":"member","slug":"hollin"})");
  const std::string url = v.find("url")->text();
  EXPECT_EQ(url.substr(0, 36), "http://localhost:8787/join/vask_inv_");
  // The 36 characters checked above, up to and including "vask_inv_", are followed by 32
  // characters of token.
  EXPECT_EQ(url.size(), 36u + 32u);
  EXPECT_EQ(v.find("text")->text(),
            "Tavo: my coding agent has something for yours. Join Hollin on Vaskel. " + url +
                " Open it on the computer you code on and paste what it shows to your Codex or Claude Code. It sets "
                "itself up.");
  const auto& invite = *v.find("invite");
  EXPECT_EQ(invite.find("intended_name")->text(), "Sam Lee");
  EXPECT_EQ(invite.find("expires_at")->text(), f.clock.now().add(std::chrono::hours(720)).rfc3339());
  const auto st = f.snapshot();
  const model::Invite& stored = st.invites.at(invite.find("id")->text());
  // The first 27 characters end with "/join/", so the hash covers the whole token including its
  // "vask_inv_" prefix. The link's plain token is what the stored hash is checked against.
  EXPECT_EQ(stored.tokenHash, cryptox::HashToken(url.substr(27)));
  ASSERT_TRUE(stored.firstMessage);
  // No from_agent was sent, so the first note is written by tavo's only agent.
  EXPECT_EQ(stored.firstMessage->senderAgentId, "agt_tavo");
  EXPECT_EQ(stored.firstMessage->approvalSource, "invite_attachment");
  EXPECT_EQ(f.snapshot().audit.back().targetUserId, "usr_tavo");

  // Sending a message needs an enabled agent, and an unknown from_agent gets the same answer as
  // having none. marlo belongs to hollin but may not invite as a plain member, while nia, who is
  // outside it, is told it was not found. The role "owner" is refused only when an organization is
  // named.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"handle":"ghost"})", "404 user_not_found: No person has that handle."},
      {R"({"handle":"marlo","message":{"body":"hi"}})",
       "400 no_agent: That person has no enabled agent to author the first message."},
      {R"({"handle":"tavo","from_agent":"nope","message":{"body":"hi"}})",
       "400 no_agent: That person has no enabled agent to author the first message."},
      {R"({"handle":"tavo","message":{}})", "400 empty_message: Provide a subject, body, or context summary."},
      {R"({"handle":"marlo","org":"hollin"})", "403 cannot_invite: You cannot invite people into that organization."},
      {R"({"handle":"nia","org":"hollin"})", "404 org_not_found: You are not in an organization with that slug."},
      {R"({"handle":"tavo","org":"hollin","role":"owner"})", "400 invalid_role: role must be member or admin."},
  };
  for (const auto& [body, want] : refused) EXPECT_EQ(errorOf(f.call("POST", "/api/v1/admin/invites", body)), want);

  // The simplest invite: no organization, no note and no lifetime, which defaults to 72 hours.
  // Here the role "owner" is dropped without an error.
  auto plain = f.json(f.call("POST", "/api/v1/admin/invites", R"({"handle":"marlo","role":"owner"})"));
  EXPECT_TRUE(plain.find("organization")->isNull());
  EXPECT_EQ(plain.find("role_note"), nullptr);
  EXPECT_EQ(plain.find("invite")->find("org_role")->text(), "") << "without an organization the role is ignored";
  EXPECT_EQ(plain.find("invite")->find("expires_at")->text(), f.clock.now().add(std::chrono::hours(72)).rfc3339());
}

}  // namespace
}  // namespace vask::relay
