/*
 * Runs a complete relay in process and checks how contacts are listed, how receiving policies are
 * edited and what removing a contact does to reach. The fixture writes people, connections,
 * policies, agents and one organization in a single transaction. Each test then sends requests as
 * one of those people and compares the reply with a fresh copy of the stored document. Steps
 * inside a test build on each other, and the clock is moved forward by hand wherever a new
 * timestamp has to be told apart from the starting one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "relay/accounts/accounts.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay {
namespace {

// prefix followed by exactly n lower-case hex digits.
using testing::hexAfter;
using base::http::Recorder;

// This is 2027-01-15T08:00:00Z, so Aaron's connection, made one hour later, is listed as connected
// at 09:00:00Z.
const base::Time kStart = base::Time::fromUnix(1800000000);

using testing::envelope;

// A body that does not parse comes back as a default JsonValue, not as an error.
base::JsonValue parsed(const Recorder& w) {
  auto v = base::parseJson(w.body());
  return v ? std::move(*v) : base::JsonValue();
}

// Keeps the order in which members() yields them, so comparing with a vector checks the order of
// the keys as well as their presence.
std::vector<std::string> keys(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

// Tavo (usr_3) is connected to Marlo (usr_1) and Aaron (usr_2), and to usr_9
// whose account is gone; his connection with Zed was removed. Noor is his
// colleague in kestrel, Sol a stranger. Marlo has five agents, three of which
// contacts may see.
struct Contacts : ::testing::Test {
  // Server::New is not handed this clock, yet the tests expect stored times to equal clock.now().
  // Declared before server, clock and log are also destroyed after it.
  base::FakeClock clock{kStart};
  std::ostringstream log;
  std::unique_ptr<Server> server;
  config::Config cfg;

  void SetUp() override {
    cfg.devMode = true;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    auto s = Server::New(cfg, log);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // Update returns an Error that tests true on failure, hence ASSERT_FALSE; the lambda reports
    // success by returning an empty one.
    ASSERT_FALSE(server->store().Update([&](model::State& st) -> Error {
      for (const auto& [id, handle] : std::vector<std::pair<std::string, std::string>>{
               {"usr_1", "marlo"}, {"usr_2", "aaron"}, {"usr_3", "tavo"},
               {"usr_4", "noor"},  {"usr_5", "zed"},   {"usr_6", "sol"}}) {
        model::User u;
        u.id = id;
        u.handle = handle;
        u.displayName = handle + " Example";
        u.createdAt = u.verifiedAt = u.updatedAt = kStart;
        st.users[id] = u;
        model::Session s;
        s.id = "sess_" + handle;
        s.userId = id;
        // The session holds only the hash while call() sends the plain token, so both must get it
        // from token() or every request would fail to sign in.
        s.tokenHash = cryptox::HashToken(token(handle));
        s.createdAt = kStart;
        // The tests advance the clock by seven minutes at most, well within this lifetime.
        s.expiresAt = kStart.add(std::chrono::hours(24));
        server->accounts().addSessionLocked(st, kStart, s);
      }
      connect(st, "usr_3", "usr_1", "active", kStart);
      connect(st, "usr_3", "usr_2", "active", kStart.add(std::chrono::hours(1)));
      // No user record exists for usr_9, so this active connection has nobody at its other end.
      connect(st, "usr_3", "usr_9", "active", kStart);
      connect(st, "usr_3", "usr_5", "removed", kStart);
      // A policy is keyed owner:peer and says what the owner accepts from the peer: usr_1:usr_3
      // governs Tavo writing to Marlo, usr_3:usr_1 the reverse. createdAt is left unset in both,
      // which the patch test relies on to see that an edit does not fill it in.
      model::Policy fromTavo = server->people().defaultPolicy();
      fromTavo.id = "pol_marlo_tavo";
      fromTavo.ownerUserId = "usr_1";
      fromTavo.peerUserId = "usr_3";
      fromTavo.allowInlineDiffs = true;
      st.policies["usr_1:usr_3"] = fromTavo;
      model::Policy fromMarlo = fromTavo;
      fromMarlo.id = "pol_tavo_marlo";
      fromMarlo.ownerUserId = "usr_3";
      fromMarlo.peerUserId = "usr_1";
      fromMarlo.canReceive = false;
      fromMarlo.allowInlineDiffs = false;
      st.policies["usr_3:usr_1"] = fromMarlo;
      struct A {
        std::string id, name;
        bool isDefault, enabled;
        std::string visibility;
      };
      // The names are chosen so that orderings differ: by id the visible agents run m1, m2, m5, by
      // name alone m5, m1, m2, and with the default first then by name m1, m5, m2.
      for (const auto& a : std::vector<A>{{"agt_m1", "Marlo's Codex", true, true, "friends"},
                                          {"agt_m2", "Zulu", false, true, "friends"},
                                          {"agt_m3", "Beta", false, false, "friends"},
                                          {"agt_m4", "Aardvark", false, true, "private"},
                                          {"agt_m5", "Alpha", false, true, "friends"}}) {
        model::Agent ag;
        ag.id = a.id;
        ag.userId = "usr_1";
        ag.slug = a.id;
        ag.publicName = a.name;
        ag.isDefault = a.isDefault;
        ag.enabled = a.enabled;
        ag.visibility = a.visibility;
        ag.createdAt = ag.updatedAt = kStart;
        st.agents[a.id] = ag;
      }
      model::Org org;
      org.id = "org_kestrel";
      org.slug = "kestrel";
      st.orgs[org.id] = org;
      for (const auto* user : {"usr_3", "usr_4"}) {
        model::Membership m;
        m.orgId = org.id;
        m.userId = user;
        m.role = "member";
        st.memberships[model::MembershipKey(org.id, user)] = m;
      }
      return {};
    }));
  }

  static std::string token(const std::string& handle) { return "vask_sess_" + handle + "_token"; }

  // The lower id becomes user A whichever way round the pair is given, so connecting usr_3 to
  // usr_1 is later found under usr_1:usr_3. The argument a still counts as the creator.
  static void connect(model::State& st, const std::string& a, const std::string& b, const std::string& status,
                      base::Time at) {
    model::Connection c;
    c.id = "con_" + a + "_" + b;
    c.userAId = std::min(a, b);
    c.userBId = std::max(a, b);
    c.createdByUserId = a;
    c.status = status;
    c.createdAt = c.updatedAt = at;
    st.connections[model::ConnectionKey(a, b)] = c;
  }

  // Hands the request straight to serveHTTP, with no socket between. who is a handle such as
  // "tavo", not a user id, because the token is built from the handle.
  Recorder call(const std::string& method, const std::string& path, const std::string& who,
                const std::string& body = "") {
    Request r;
    r.method = method;
    r.rawPath = r.path = r.target = path;
    r.remoteAddr = "198.51.100.7:1234";
    r.headers.set("Authorization", "Bearer " + token(who));
    r.body = body;
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }

  // Returns a snapshot that later requests do not alter, so a test must call it again after each
  // change it wants to see.
  model::State state() {
    model::State copy;
    (void)server->store().View([&](const model::State& st) -> Error {
      copy = st;
      return {};
    });
    return copy;
  }

  // reachableLocked works on a document held by a transaction, so it is called inside View and its
  // answer copied out.
  Reach reach(const std::string& sender, const std::string& recipient) {
    Reach out;
    (void)server->store().View([&](const model::State& st) -> Error {
      out = server->people().reachableLocked(sender, recipient, st);
      return {};
    });
    return out;
  }
};

TEST_F(Contacts, ListHoldsActiveConnectionsSortedByHandle) {
  auto w = call("GET", "/api/v1/contacts", "tavo");
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto v = parsed(w);
  EXPECT_EQ(keys(v), std::vector<std::string>{"contacts"});
  const auto& list = *v.find("contacts");
  ASSERT_EQ(list.size(), 2u) << "removed connections, gone accounts and mere colleagues are not contacts: "
                             << w.body();

  const auto& aaron = list.at(0);
  EXPECT_EQ(keys(aaron), (std::vector<std::string>{"address", "agents", "allow_inline_diffs", "can_message_them",
                                                   "can_receive_from_them", "connected_at", "user"}));
  EXPECT_EQ(aaron.find("address")->text(), "aaron");
  EXPECT_EQ(aaron.find("agents")->size(), 0u);
  // Aaron and Tavo have no policy in either direction, so all three flags are false. Comparing the
  // encoded text pins the key order and time format too.
  EXPECT_EQ(base::encodeJson(aaron), "{\"address\":\"aaron\",\"agents\":[],\"allow_inline_diffs\":false,"
                                     "\"can_message_them\":false,\"can_receive_from_them\":false,"
                                     "\"connected_at\":\"2027-01-15T09:00:00Z\",\"user\":" +
                                         base::encodeJson(publicUser(state().users.at("usr_2"))) + "}")
      << "missing policies read as false";

  const auto& marlo = list.at(1);
  EXPECT_EQ(marlo.find("user")->find("handle")->text(), "marlo");
  EXPECT_EQ(marlo.find("address")->text(), "marlo");
  // can_message_them and allow_inline_diffs come from Marlo's policy for Tavo,
  // can_receive_from_them from Tavo's for Marlo. The two policies differ in both fields, so
  // reading the wrong direction would fail all three checks.
  EXPECT_TRUE(marlo.find("can_message_them")->asBool()) << "Marlo receives from Tavo";
  EXPECT_FALSE(marlo.find("can_receive_from_them")->asBool()) << "Tavo blocked Marlo";
  EXPECT_TRUE(marlo.find("allow_inline_diffs")->asBool()) << "Marlo accepts Tavo's diffs";
  EXPECT_EQ(marlo.find("connected_at")->text(), kStart.rfc3339());
  std::vector<std::string> agents;
  for (const auto& a : marlo.find("agents")->members()) agents.push_back(a.value.find("id")->text());
  EXPECT_EQ(agents, (std::vector<std::string>{"agt_m1", "agt_m5", "agt_m2"}))
      << "the default first, then by name; disabled and private agents are left out";

  auto noor = call("GET", "/api/v1/contacts", "noor");
  EXPECT_EQ(noor.body(), "{\"contacts\":[]}\n");
}

TEST_F(Contacts, PolicyPatchClampsAndAnswersTheWholeRecord) {
  struct Case {
    std::string body;
    int64_t wantMax;
  };
  // The cases edit one record in turn, so each starts from the limit the last one left. 100 is
  // raised to 4096 and 999999999 lowered to 262144; the last three keep 262144, since an absent
  // field, a null field and a null body all leave the limit alone.
  for (const auto& c : std::vector<Case>{{R"({"max_message_bytes":100})", 4096},
                                         {R"({"max_message_bytes":4096})", 4096},
                                         {R"({"max_message_bytes":70000})", 70000},
                                         {R"({"max_message_bytes":999999999})", 262144},
                                         {R"({"can_receive":true})", 262144},
                                         {R"({"max_message_bytes":null,"allow_inline_diffs":true})", 262144},
                                         {"null", 262144}}) {
    // Gives each case its own updated_at, which shows that even the null body, changing no
    // setting, stamps the record.
    clock.advance(std::chrono::minutes(1));
    auto w = call("PATCH", "/api/v1/contacts/usr_1/policy", "tavo", c.body);
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    const auto v = parsed(w);
    EXPECT_EQ(keys(v), std::vector<std::string>{"policy"});
    const auto& p = *v.find("policy");
    EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "owner_user_id", "peer_user_id", "can_receive",
                                                 "allow_agent_routing", "allow_inline_diffs", "max_message_bytes",
                                                 "require_sender_prompt", "created_at", "updated_at"}));
    EXPECT_EQ(p.find("max_message_bytes")->asInt64(), c.wantMax) << c.body;
    EXPECT_EQ(p.find("updated_at")->text(), clock.now().rfc3339()) << c.body;
    // Taken by value because state() returns a temporary; a reference into it would dangle after
    // this statement.
    const model::Policy stored = state().policies.at("usr_3:usr_1");
    EXPECT_EQ(w.body(), "{\"policy\":" + base::toJson(stored) + "}\n") << "the answer is the stored record";
  }
  // Both flags began as false and were set by separate cases, so finding both true shows that a
  // patch leaves the fields it does not name as they were.
  const model::Policy p = state().policies.at("usr_3:usr_1");
  EXPECT_EQ(p.id, "pol_tavo_marlo");
  EXPECT_TRUE(p.canReceive);
  EXPECT_TRUE(p.allowInlineDiffs);
  EXPECT_TRUE(p.allowAgentRouting && p.requireSenderPrompt) << "fields no route can change stay";
  EXPECT_EQ(p.createdAt, base::Time()) << "an existing record keeps its creation time";
}

// Tavo and Noor share only kestrel and have no policy yet, so the patch has to start from the
// defaults, with 65536 as the limit, and apply its one field on top.
TEST_F(Contacts, PolicyForAColleagueIsMadeOnFirstEdit) {
  auto w = call("PATCH", "/api/v1/contacts/usr_4/policy", "tavo", R"({"can_receive":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const model::Policy p = state().policies.at("usr_3:usr_4");
  EXPECT_TRUE(hexAfter(p.id, "pol_", 32)) << p.id;
  EXPECT_EQ(p.ownerUserId, "usr_3");
  EXPECT_EQ(p.peerUserId, "usr_4");
  EXPECT_FALSE(p.canReceive);
  EXPECT_EQ(p.maxMessageBytes, 65536);
  EXPECT_TRUE(p.allowAgentRouting && p.requireSenderPrompt && !p.allowInlineDiffs);
  EXPECT_EQ(p.createdAt, kStart);
  EXPECT_EQ(w.body(), "{\"policy\":" + base::toJson(p) + "}\n");
  // Noor writing to Tavo is decided by Tavo's policy for Noor, the one just made, and it outweighs
  // their shared organization.
  EXPECT_FALSE(reach("usr_4", "usr_3").reachable) << "the colleague is now blocked";
  EXPECT_EQ(state().policies.count("usr_4:usr_3"), 0u) << "only the editor's own direction is written";
}

TEST_F(Contacts, PolicyRefusals) {
  const std::string notContact =
      "404 {\"error\":{\"code\":\"contact_not_found\",\"message\":\"No connected person or colleague with that "
      "id.\"}}\n";
  const std::string invalid =
      "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"Request body must be valid JSON with known "
      "fields.\"}}\n";
  struct Case {
    std::string peer, body, want;
  };
  // Oneself, a missing account, a stranger and a removed contact all get the same 404, even though
  // usr_9 still has an active connection. For a real contact, fields that exist in the record but
  // cannot be patched are refused like unknown ones, and the limit must be a whole number.
  for (const auto& c : std::vector<Case>{
           {"usr_3", "{}", notContact},
           {"usr_9", "{}", notContact},
           {"usr_6", "{}", notContact},
           {"usr_5", "{}", notContact},
           {"usr_1", R"({"allow_agent_routing":false})", invalid},
           {"usr_1", R"({"require_sender_prompt":false})", invalid},
           {"usr_1", R"({"max_message_bytes":"big"})", invalid},
           {"usr_1", R"({"max_message_bytes":4096.5})", invalid},
           {"usr_1", "", "400 {\"error\":{\"code\":\"empty_body\",\"message\":\"Request body is required.\"}}\n"},
           {"usr_1", "{} {}",
            "400 {\"error\":{\"code\":\"invalid_json\",\"message\":\"Request body must contain exactly one JSON "
            "value.\"}}\n"},
       }) {
    // Encoding the whole document catches a stray write to any record, not just to the policy
    // named in the path.
    const auto before = base::toJson(state());
    EXPECT_EQ(envelope(call("PATCH", "/api/v1/contacts/" + c.peer + "/policy", "tavo", c.body)), c.want)
        << c.peer << " " << c.body;
    EXPECT_EQ(base::toJson(state()), before) << "a refusal changes nothing";
  }
}

TEST_F(Contacts, RemovingAContactEndsReachEvenThroughAnOrganization) {
  // Marlo joins kestrel too, so the organization alone would join them.
  ASSERT_FALSE(server->store().Update([](model::State& st) -> Error {
    model::Membership m;
    m.orgId = "org_kestrel";
    m.userId = "usr_1";
    st.memberships[model::MembershipKey("org_kestrel", "usr_1")] = m;
    return {};
  }));
  // Moves time off kStart so that the removal's updatedAt differs from the one the fixture wrote.
  clock.advance(std::chrono::minutes(5));
  auto w = call("DELETE", "/api/v1/contacts/usr_1", "tavo");
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");

  auto list = parsed(call("GET", "/api/v1/contacts", "tavo"));
  ASSERT_EQ(list.find("contacts")->size(), 1u);
  EXPECT_EQ(list.find("contacts")->at(0).find("address")->text(), "aaron");

  model::State st = state();
  // Removal keeps the connection record and only changes its status, which lets a later
  // connectLocked bring it back.
  EXPECT_EQ(st.connections.at("usr_1:usr_3").status, "removed");
  EXPECT_EQ(st.connections.at("usr_1:usr_3").updatedAt, clock.now());
  // Both directions are blocked, not just the remover's. Without that, the shared membership in
  // kestrel would still let them reach each other.
  for (const auto* key : {"usr_1:usr_3", "usr_3:usr_1"}) {
    EXPECT_FALSE(st.policies.at(key).canReceive) << key;
    EXPECT_EQ(st.policies.at(key).updatedAt, clock.now()) << key;
  }
  EXPECT_FALSE(reach("usr_3", "usr_1").reachable);
  EXPECT_FALSE(reach("usr_1", "usr_3").reachable);

  EXPECT_EQ(envelope(call("DELETE", "/api/v1/contacts/usr_1", "tavo")),
            "404 {\"error\":{\"code\":\"contact_not_found\",\"message\":\"Active contact not found.\"}}\n");
  EXPECT_EQ(call("DELETE", "/api/v1/contacts/usr_4", "tavo").status(), 404) << "a colleague is not a contact";

  // A removed peer with no policies gets blocking records all the same.
  ASSERT_EQ(call("DELETE", "/api/v1/contacts/usr_3", "aaron").status(), 204);
  st = state();
  // The blocking records equal a default Policy with only updatedAt set, so nothing else, such as
  // an id or creation time, is filled in.
  for (const auto* key : {"usr_2:usr_3", "usr_3:usr_2"}) {
    model::Policy want;
    want.updatedAt = clock.now();
    EXPECT_EQ(base::toJson(st.policies.at(key)), base::toJson(want)) << key;
  }

  // A later invite between them connects them again with their settings kept.
  ASSERT_FALSE(server->store().Update(
      [&](model::State& s) -> Error { return server->people().connectLocked(s, "usr_1", "usr_3", clock.now()); }));
  // The earlier snapshot predates the reconnection, so it is taken again.
  st = state();
  EXPECT_EQ(st.connections.at("usr_1:usr_3").status, "active");
  EXPECT_TRUE(st.policies.at("usr_1:usr_3").canReceive);
  EXPECT_TRUE(st.policies.at("usr_1:usr_3").allowInlineDiffs);
  // Tavo had blocked Marlo from the start; reconnecting turns receiving on in both directions,
  // overriding that block as well as the removal's.
  EXPECT_TRUE(st.policies.at("usr_3:usr_1").canReceive);
  // Both are still members of kestrel, so this also shows that a connection is reported ahead of a
  // shared organization.
  EXPECT_EQ(reach("usr_3", "usr_1").via, "connection");
  list = parsed(call("GET", "/api/v1/contacts", "tavo"));
  ASSERT_EQ(list.find("contacts")->size(), 1u) << "Aaron is gone, Marlo is back";
  EXPECT_EQ(list.find("contacts")->at(0).find("address")->text(), "marlo");
}

}  // namespace
}  // namespace vask::relay
