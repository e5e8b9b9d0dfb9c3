/*
 * Checks the statistics from the inside out: first the pure helpers on fixed inputs, then the
 * whole document built from a small hand-made state, and last the HTTP routes that serve it. The
 * document tests write records inside the fixture's update, read the document back through a store
 * view and compare exact numbers or encoded JSON. Times hang on the fixture's clock, so days,
 * series positions and activity order can be worked out by hand. Counts depend on several records
 * at once, so changing one record in a setup can move many of the expected values.
 */
#include "relay/operator/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay {
namespace {

using base::Time;
using testing::keys;

// The whole text has to be a number, so "7.5" falls back to 30 instead of reading as 7. Twenty
// nines do not fit in an int64_t and count as unreadable, giving 30, while 120 is readable and is
// cut to 90.
TEST(StatsDays, ReadLikeASignedDecimal) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 30}, {"0", 30}, {"-5", 30}, {"abc", 30}, {"7.5", 30}, {"7", 7}, {" 7 ", 7}, {"+7", 7},
      {"90", 90}, {"120", 90}, {"1", 1}, {"99999999999999999999", 30}};
  for (const auto& [raw, want] : cases) EXPECT_EQ(statsDays(raw), want) << "days=" << raw;
}

// Trimming and case folding go beyond ASCII: the dotted capital I (U+0130) folds to a plain i and
// a trailing no-break space is dropped. An accented letter is not reduced to its base letter, so
// "claudé" stays "other".
TEST(AgentKindKey, FiveKindsElseOther) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "claude"}, {" Claude ", "claude"}, {"CODEX", "codex"}, {"cursor", "cursor"},
      {"gemini", "gemini"}, {"chatgpt", "chatgpt"}, {"", "other"},      {"emacs", "other"}, {"other", "other"},
      {"GEM\u0130N\u0130", "gemini"}, {"claude\u00a0", "claude"}, {"claudé", "other"}};
  for (const auto& [kind, want] : cases) EXPECT_EQ(agentKindKey(kind), want) << kind;
}

// The window crosses a year boundary, and both edges are tested to the second. The last second of
// 30 December is day -1 relative to the first key, and 3 January is day 3 of a three-day window;
// both give nothing.
TEST(DayIndexTest, WindowEndsTodayOldestFirst) {
  const DayIndex idx = dayIndex(Time::fromCivil(2027, 1, 2, 23, 59), 3);
  EXPECT_EQ(idx.keys, (std::vector<std::string>{"2026-12-31", "2027-01-01", "2027-01-02"}));
  EXPECT_EQ(idx.position(Time::fromCivil(2026, 12, 31)), 0u);
  EXPECT_EQ(idx.position(Time::fromCivil(2027, 1, 2, 23, 59, 59)), 2u);
  EXPECT_FALSE(idx.position(Time::fromCivil(2026, 12, 30, 23, 59, 59)));
  EXPECT_FALSE(idx.position(Time::fromCivil(2027, 1, 3)));
}

// Now is 2027-01-20 12:00 UTC; a 7-day window runs from 2027-01-14.
struct StatsDoc : testing::RelayFixture {
  StatsDoc()
      : RelayFixture(Time::fromCivil(2027, 1, 20, 12), [](config::Config& c) {
          // The handle matches the one person() derives from "usr_tavo", so that person is an
          // operator while "usr_marlo" is an ordinary member.
          c.operatorHandles = {"tavo"};
          c.adminKey = "operator-key-operator-key";
        }) {}

  // A negative argument gives a time ahead of the clock: ago(-5) is 17:00 the same day, used for
  // expiries that have not passed yet.
  Time ago(int hours) const { return clock.now().add(-std::chrono::hours(hours)); }

  // The id needs a four-character prefix such as "usr_", because the rest becomes the handle; an
  // id shorter than four characters makes substr throw.
  void person(model::State& st, const std::string& id, Time created, const std::string& source = "") {
    model::User& u = st.users[id];
    u.id = id;
    u.handle = id.substr(4);
    u.displayName = id.substr(4);
    u.createdAt = created;
    u.signupSource = source;
  }
  // The owner is stored without checking that such a person exists, which lets a test make an
  // agent whose owner has no record. An empty seen means the agent never connected.
  void agent(model::State& st, const std::string& id, const std::string& owner, const std::string& kind,
             bool enabled, std::optional<Time> seen, Time created) {
    model::Agent& a = st.agents[id];
    a.id = id;
    a.userId = owner;
    a.kind = kind;
    a.enabled = enabled;
    a.lastSeenAt = seen;
    a.createdAt = created;
  }
  // Returns the stored record, so a caller can set readAt on it within the same update. A
  // delivered note gets its creation time as its delivery time.
  model::Message& note(model::State& st, const std::string& id, const std::string& from, const std::string& to,
                       Time created, bool delivered, const std::string& route = "direct") {
    model::Message& m = st.messages[id];
    m.id = id;
    m.senderUserId = from;
    m.recipientUserId = to;
    m.route = route;
    m.createdAt = created;
    if (delivered) m.deliveredAt = created;
    return m;
  }
  // The view's callback returns an empty Error on success, which converts to false, hence
  // EXPECT_FALSE. The document is built inside the callback, while the state may be read, and only
  // the finished JSON leaves it.
  base::JsonValue doc(int64_t days, const std::optional<analytics::Report>& web = std::nullopt) {
    base::JsonValue out;
    EXPECT_FALSE(server->store().View([&](const model::State& st) -> Error {
      out = computeStatsLocked(st, clock.now(), days, server->cfg(), web);
      return {};
    }));
    return out;
  }
  // A missing member or a non-integer value gives -1, so an expected 0 proves that the member is
  // there and is zero.
  static int64_t num(const base::JsonValue& v, const std::vector<std::string_view>& path) {
    const base::JsonValue* cur = &v;
    for (auto k : path) {
      cur = cur->find(k);
      if (cur == nullptr) return -1;
    }
    return cur->asInt64().value_or(-1);
  }
};

TEST(ComputeStats, ThirtyTwoMembersAndTheirCounts) {
  StatsDoc f;
  f.update([&](model::State& st) {
    f.person(st, "usr_tavo", f.ago(24 * 40));
    f.person(st, "usr_marlo", f.ago(24 * 2), "open_signup");
    f.person(st, "usr_nia", f.ago(24 * 8), "open_signup_invitee");
    // Seen and enabled: connected. Disabled but seen: active, not connected.
    f.agent(st, "agt_1", "usr_tavo", "Claude", true, f.ago(1), f.ago(24 * 3));
    // Last seen 20 days ago: too old for the 7-day activity count but inside the 30-day one. The
    // agent is still enabled and was seen, so it counts as connected.
    f.agent(st, "agt_2", "usr_marlo", "emacs", true, f.ago(24 * 20), f.ago(24 * 2));
    f.agent(st, "agt_3", "usr_nia", "codex", false, f.ago(2), f.ago(24 * 8));
    f.agent(st, "agt_4", "usr_nia", "codex", true, std::nullopt, f.ago(24));
    // Its owner has no record, so it counts among agents and connected agents but adds no active
    // or connected account. It is also the one codex agent in agents_by_kind, since agt_3 is
    // disabled and agt_4 was never seen.
    f.agent(st, "agt_5", "usr_gone", "codex", true, f.ago(1), f.ago(24 * 50));
    // Pairs: tavo-marlo twice (one pair), self, undelivered and inbound make none.
    f.note(st, "msg_1", "usr_tavo", "usr_marlo", f.ago(5), true);
    f.note(st, "msg_2", "usr_marlo", "usr_tavo", f.ago(4), true).readAt = f.ago(3);
    f.note(st, "msg_3", "usr_tavo", "usr_tavo", f.ago(6), true);
    f.note(st, "msg_4", "usr_tavo", "usr_nia", f.ago(7), false);
    f.note(st, "msg_5", "usr_nia", "usr_tavo", f.ago(8), true, "inbound").readAt = f.ago(2);
    // Tavo's first note was long ago, so he is no first note of this window.
    f.note(st, "msg_6", "usr_tavo", "usr_marlo", f.ago(24 * 60), true);
    auto invite = [&](const std::string& id, const std::string& status, Time expires, std::optional<Time> claimed) {
      model::Invite& inv = st.invites[id];
      inv.id = id;
      inv.status = status;
      inv.expiresAt = expires;
      inv.claimedAt = claimed;
    };
    // This invite expires in five hours and counts as open. The next one has the same status but a
    // past expiry, so it does not.
    invite("inv_open", "open", f.ago(-5), std::nullopt);
    invite("inv_expired", "open", f.ago(5), std::nullopt);
    invite("inv_claimed", "claimed", f.ago(-5), f.ago(24 * 2));
    model::Connection& c = st.connections["c1"];
    c.status = "active";
    st.connections["c2"].status = "removed";
    // The document's invites_accepted adds this counter to the invites still stored as claimed: 4
    // + 1 = 5. The funnel's figure counts claims dated within the window, so it is 1.
    st.counters["invites_accepted_swept"] = 4;
    // Deliberately different from the six stored notes: messages_sent comes from this counter and
    // messages_stored from the records.
    st.counters["messages_sent"] = 11;
    st.counters["installer_fetch:install_sh"] = 3;
    st.counters["installer_fetch:join_ps1"] = 1;
    st.counters["download:vask-mcp.tar.gz"] = 2;
    // The name lacks the "download:" prefix, so it must stay out of the downloads object, which is
    // checked below to hold one member.
    st.counters["downloads_total"] = 99;
  });
  const base::JsonValue d = f.doc(7);
  std::vector<std::string> names = keys(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                         "accounts_active_30d", "accounts_active_7d", "accounts_connected", "activity",
                         "agents", "agents_by_kind", "agents_connected", "connections", "days", "downloads",
                         "feedback_received", "funnel", "generated_at", "installer_fetches", "invites_accepted",
                         "invites_open", "messages_opened", "messages_sent", "messages_stored", "note",
                         "open_signup_accounts", "open_signup_invitee_accounts", "orgs", "pairs_with_messages",
                         "projects", "replies", "series", "signup", "signups_open_mode", "users", "version", "web"}));
  EXPECT_EQ(d.size(), 32u);
  // A path of member names leading into nested objects, with the integer expected at its end.
  struct Want {
    std::vector<std::string_view> path;
    int64_t value;
  };
  const std::vector<Want> wants = {
      {{"users"}, 3},
      {{"accounts_active_7d"}, 2},  // tavo, nia (disabled agent); agt_5's owner is gone
      {{"accounts_active_30d"}, 3},
      {{"agents"}, 4},
      {{"agents_connected"}, 3},
      {{"agents_by_kind", "claude"}, 1},
      {{"agents_by_kind", "other"}, 1},
      {{"agents_by_kind", "codex"}, 1},
      {{"accounts_connected"}, 2},
      {{"connections"}, 1},
      {{"pairs_with_messages"}, 1},
      {{"messages_stored"}, 6},
      {{"messages_sent"}, 11},
      {{"messages_opened"}, 0},
      {{"invites_open"}, 1},
      {{"invites_accepted"}, 5},
      {{"open_signup_accounts"}, 1},
      {{"open_signup_invitee_accounts"}, 1},
      {{"installer_fetches", "install_sh"}, 3},
      {{"installer_fetches", "join_ps1"}, 1},
      {{"downloads", "vask-mcp.tar.gz"}, 2},
      {{"funnel", "join_views"}, 0},
      {{"funnel", "invites_accepted"}, 1},
      {{"funnel", "accounts_created"}, 1},  // marlo; nia was created 8 days ago
      {{"funnel", "agents_connected"}, 2},  // agt_1, agt_2
      {{"funnel", "first_notes"}, 1},       // marlo; nia's only note is inbound
      {{"funnel", "notes_opened"}, 2},
  };
  for (const auto& w : wants) {
    std::string path;
    for (auto k : w.path) path += std::string(k) + ".";
    EXPECT_EQ(StatsDoc::num(d, w.path), w.value) << path;
  }
  EXPECT_EQ(d.find("downloads")->size(), 1u);
  EXPECT_EQ(base::encodeJson(*d.find("web")), R"({"enabled":false})");
  // Without a web report the funnel is marked as not enabled, yet its other counts are still
  // filled in from the state.
  EXPECT_FALSE(d.find("funnel")->find("enabled")->asBool());
  EXPECT_EQ(d.find("signup")->text(), "invite_only");
  EXPECT_EQ(d.find("version")->text(), kVersion);

  const base::JsonValue& series = *d.find("series");
  EXPECT_EQ(base::encodeJson(*series.find("dates")),
            R"(["2027-01-14","2027-01-15","2027-01-16","2027-01-17","2027-01-18","2027-01-19","2027-01-20"])");
  // Position 4 is 18 January, when marlo was created 48 hours before now. Nia dates from 12
  // January, before the window.
  EXPECT_EQ(base::encodeJson(*series.find("signups")), "[0,0,0,0,1,0,0]");
  // agt_4 was never seen; agt_3 and agt_5 were made before the window.
  EXPECT_EQ(base::encodeJson(*series.find("agents_connected")), "[0,0,0,1,1,0,0]");
  // Notes msg_1 to msg_5 were created between 04:00 and 08:00 today. The series counts the self,
  // undelivered and inbound ones too, though they make no pair.
  EXPECT_EQ(base::encodeJson(*series.find("messages_sent")), "[0,0,0,0,0,0,5]");
  EXPECT_EQ(base::encodeJson(*series.find("notes_opened")), "[0,0,0,0,0,0,2]");
}

TEST(ComputeStats, ActivityKeepsTheTwelveNewestInTheWindow) {
  StatsDoc f;
  f.update([&](model::State& st) {
    f.person(st, "usr_tavo", f.ago(24 * 40));
    // 30 notes an hour apart, the newest an hour ago; one the day before the window.
    for (int i = 1; i <= 30; ++i) f.note(st, "msg_" + std::to_string(i), "usr_tavo", "usr_x", f.ago(i), true);
    f.note(st, "msg_old", "usr_tavo", "usr_x", Time::fromCivil(2027, 1, 13, 23, 59, 59), true);
    // Created at 11:59:58.5, which the list shows as 11:59:58 with the fraction dropped. Being
    // disabled does not keep the agent out of the activity, since it has been seen.
    f.agent(st, "agt_1", "usr_tavo", "Cursor", false, f.ago(100), f.ago(0).add(-std::chrono::milliseconds(1500)));
  });
  const base::JsonValue d = f.doc(7);
  const base::JsonValue& activity = *d.find("activity");
  ASSERT_EQ(activity.size(), 12u);
  EXPECT_EQ(base::encodeJson(activity.at(0)),
            R"({"agent_kind":"cursor","at":"2027-01-20T11:59:58Z","kind":"agent_connected"})");
  EXPECT_EQ(base::encodeJson(activity.at(1)), R"({"at":"2027-01-20T11:00:00Z","kind":"note_sent"})");
  // The agent takes place 0 and the notes follow hourly from 11:00, so place 11 holds the eleventh
  // note, from 01:00.
  EXPECT_EQ(activity.at(11).find("at")->text(), "2027-01-20T01:00:00Z");

  // A one-day window: events of the day before never show.
  const base::JsonValue oneDay = f.doc(1);
  for (const auto& e : oneDay.find("activity")->members()) {
    EXPECT_EQ(e.value.find("at")->text().substr(0, 10), "2027-01-20");
  }
  EXPECT_EQ(StatsDoc::num(f.doc(90), {"days"}), 90);
}

TEST(ComputeStats, EventsOfOneSecondListInAFixedOrderOfKinds) {
  StatsDoc f;
  const Time at = f.ago(1);
  f.update([&](model::State& st) {
    // Keys chosen so that the order of the records is not the order listed.
    f.person(st, "usr_z", at.add(std::chrono::milliseconds(900)));
    f.agent(st, "agt_a", "usr_z", "other", true, at, at);
    f.agent(st, "agt_b", "usr_z", "codex", true, at, at);
    f.note(st, "msg_a", "usr_z", "usr_y", at, true).readAt = at;
    model::Invite& inv = st.invites["inv_a"];
    inv.status = "claimed";
    inv.claimedAt = at;
    for (int i = 0; i < 10; ++i) f.note(st, "msg_b" + std::to_string(i), "usr_z", "usr_y", at, true);
  });
  const base::JsonValue d = f.doc(7);
  const base::JsonValue& activity = *d.find("activity");
  ASSERT_EQ(activity.size(), 12u);
  std::vector<std::string> kinds;
  for (const auto& e : activity.members()) {
    const auto* agentKind = e.value.find("agent_kind");
    kinds.push_back(e.value.find("kind")->text() + (agentKind != nullptr ? ":" + agentKind->text() : ""));
  }
  // Sixteen events share the second; the twelve listed first are kept.
  std::vector<std::string> want = {"account_created", "agent_connected:codex", "agent_connected:other"};
  // Eleven notes were sent, but three places are already taken, so nine fit. The remaining two,
  // the opening and the accepted invite fall off the end.
  want.resize(12, "note_sent");
  EXPECT_EQ(kinds, want);
}

TEST(ComputeStats, WebReportIsCopiedWithJoinViews) {
  StatsDoc f;
  analytics::Report r;
  r.days = 7;
  r.from = "2027-01-14";
  r.to = "2027-01-20";
  r.pageViews = 40;
  r.topPages = {{"/", 30, 9}, {"/join/*", 10, 4}};
  // The window's own count, which holds even when the row was cut from the top list.
  r.joinViews = 11;
  r.series = {{"visitors", {1, 2}}};
  const base::JsonValue d = f.doc(7, r);
  const base::JsonValue& web = *d.find("web");
  EXPECT_EQ(web.size(), 17u) << base::encodeJson(web);
  EXPECT_TRUE(web.find("enabled")->asBool());
  EXPECT_EQ(web.find("top_pages")->at(1).find("views")->asInt64(), 10);
  // A list the report leaves empty is written as an empty array, not left out or null.
  EXPECT_EQ(base::encodeJson(*web.find("top_ai")), "[]");
  EXPECT_EQ(StatsDoc::num(d, {"funnel", "join_views"}), 11);
  EXPECT_TRUE(d.find("funnel")->find("enabled")->asBool());
}

TEST(StatsRoutes, OperatorsOnlyAndTheAdminKey) {
  StatsDoc f;
  f.update([&](model::State& st) {
    f.person(st, "usr_tavo", f.ago(1));
    f.person(st, "usr_marlo", f.ago(1));
    // Three sessions separate identity from scope: an operator limited to statistics, a member
    // with no scope, and a member who has the statistics scope but is no operator.
    for (const auto& [id, user, scope] : {std::tuple{"s1", "usr_tavo", "stats"}, std::tuple{"s2", "usr_marlo", ""},
                                          std::tuple{"s3", "usr_marlo", "stats"}}) {
      model::Session s;
      s.id = id;
      s.userId = user;
      s.scope = scope;
      // The session stores the hash of its token, while the requests below send the plain token,
      // "vask_sess_s1" for the first.
      s.tokenHash = cryptox::HashToken(std::string("vask_sess_") + id);
      s.createdAt = f.clock.now();
      s.expiresAt = f.ago(-24);
      f.server->accounts().addSessionLocked(st, f.clock.now(), s);
    }
  });
  // Bumped through the server's counters instead of being written into the state, so the number
  // reaches the document only if pending counts are flushed first.
  f.server->counters().bump("installer_fetch:install_sh");
  // Sends a GET straight into the server without a socket. The target is split at the question
  // mark into path and raw query, and the same bearer header carries either a session token or the
  // admin key.
  auto call = [&](const std::string& path, const std::string& token) {
    base::http::Request r;
    r.method = "GET";
    r.target = path;
    r.rawPath = r.path = path.substr(0, path.find('?'));
    if (path.find('?') != std::string::npos) r.rawQuery = path.substr(path.find('?') + 1);
    r.remoteAddr = "198.51.100.7:1234";
    r.headers.set("Authorization", "Bearer " + token);
    base::http::Recorder w;
    f.server->serveHTTP(w, r);
    return w;
  };
  // The %2B decodes to a plus sign, so the day count arrives as "+7" and reads as 7.
  const auto mine = call("/api/v1/me/stats?days=%2B7", "vask_sess_s1");
  ASSERT_EQ(mine.status(), 200) << mine.body();
  auto v = base::parseJson(mine.body());
  ASSERT_TRUE(v);
  EXPECT_EQ(StatsDoc::num(*v, {"days"}), 7);
  // Pending counts were flushed before the document was read.
  EXPECT_EQ(StatsDoc::num(*v, {"installer_fetches", "install_sh"}), 1);

  // Both of marlo's sessions get the answer of a route that does not exist, so the statistics
  // scope alone opens nothing and the reply does not reveal the route.
  const std::string missing = R"(404 route_not_found: API route not found.)";
  EXPECT_EQ(testing::errorOf(call("/api/v1/me/stats", "vask_sess_s2")), missing);
  EXPECT_EQ(testing::errorOf(call("/api/v1/me/stats", "vask_sess_s3")), missing);
  // The scope also restricts its holder: the operator's statistics session is refused on another
  // route with a 401.
  EXPECT_EQ(testing::errorOf(call("/api/v1/me", "vask_sess_s1")),
            "401 unauthorized: This session can only read statistics.");

  const auto admin = call("/api/v1/admin/stats?days=120", "operator-key-operator-key");
  ASSERT_EQ(admin.status(), 200) << admin.body();
  EXPECT_EQ(StatsDoc::num(*base::parseJson(admin.body()), {"days"}), 90);
  // A wrong key on the admin route gets a 401, unlike the 404 that members get on the session
  // route.
  EXPECT_EQ(call("/api/v1/admin/stats", "wrong").status(), 401);
}

}  // namespace
}  // namespace vask::relay
