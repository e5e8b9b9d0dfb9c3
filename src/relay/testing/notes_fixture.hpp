/*
 * Puts sealed notes into the store without the sending operations, then calls the server as one of
 * the agents and reads its JSON reply. SetUp starts a server with a default config; a test that
 * needs another config calls start again and gets the same people and agents. Bearer tokens follow
 * from agent ids, so a test names an agent and never handles a token. Notes are sealed with the
 * running server's own cipher, so they must be made after the start that will serve them.
 */
#pragma once
// A relay on a memory store with two connected people and three agents, and
// notes written straight into the document, for the tests of the receiving
// side. Tavo has agents "claude" (default) and "codex"; Marlo has "codex".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptox/cipher.hpp"
#include "relay/notes/notes.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay::testing {

inline const base::Time kStart = base::Time::fromUnix(1800000000);

// Each note needs its own id: insert stores by id, so a second note with the same one replaces the
// first.
struct NoteSpec {
  std::string id{};
  std::string from = "agt_marlo";  // sender agent; its person is looked up
  std::string to = "agt_tavo";     // recipient agent
  std::string subject = "Build is green";
  std::string body = "Merged the fix.";
  std::string context = "{\"summary\":\"fix merged\"}";
  std::string intent = "inform";
  std::string thread{};  // the note's id with thr_ when empty
  std::string route{};
  // Sets the order of notes in time: 5 gives a creation and submission time of kStart plus five
  // minutes.
  int64_t minutes = 0;  // created this many minutes after kStart
};

struct NotesFixture : ::testing::Test, RelayFixture {
  NotesFixture() : RelayFixture(kStart) {}

  void SetUp() override { start(config::Config{}); }

  // A fresh server under cfg (memory store, fixed data key).
  void start(config::Config cfg) {
    // A config without a data key keeps the fixture's. The last two settings come after the copy,
    // so cfg cannot change them.
    build([&](config::Config& made) {
      if (cfg.dataKey.empty()) cfg.dataKey = made.dataKey;
      made = cfg;
      made.devMode = true;
      made.dataPath = ":memory:";
    });
    update([&](model::State& st) {
      person(st, "usr_tavo", "tavo", "Tavo Reyes");
      person(st, "usr_marlo", "marlo", "Marlo Vance");
      model::Connection c;
      c.userAId = "usr_marlo";
      c.userBId = "usr_tavo";
      c.status = "active";
      c.createdAt = kStart;
      st.connections[model::ConnectionKey("usr_tavo", "usr_marlo")] = c;
      agent(st, "agt_tavo", "usr_tavo", "claude", "Tavo's Claude", true);
      agent(st, "agt_tavo2", "usr_tavo", "codex", "Tavo's Codex", false);
      agent(st, "agt_marlo", "usr_marlo", "codex", "Marlo's Codex", true);
    });
  }

  // Both the stored hash and the Authorization header in call come from here, so the two agree.
  static std::string token(const std::string& agentId) { return "vask_agent_test_" + agentId; }

  void person(model::State& st, const std::string& id, const std::string& handle, const std::string& name) {
    model::User u;
    u.id = id;
    u.handle = handle;
    u.displayName = name;
    u.createdAt = u.verifiedAt = u.updatedAt = kStart;
    st.users[id] = u;
  }

  void agent(model::State& st, const std::string& id, const std::string& userId, const std::string& slug,
             const std::string& name, bool isDefault) {
    model::Agent a;
    a.id = id;
    a.userId = userId;
    a.slug = slug;
    a.publicName = name;
    a.kind = slug;
    a.isDefault = isDefault;
    a.enabled = true;
    a.visibility = "friends";
    a.tokenHash = cryptox::HashToken(token(id));
    a.createdAt = a.updatedAt = kStart;
    st.agents[id] = a;
    // Runs inside the update that stores the agent, so the server learns of the token together
    // with the record.
    server->noteAgentTokenLocked(a);
  }

  model::State state() { return snapshot(); }

  // An unknown id gives a default message, so a test sees empty fields and not a crash.
  model::Message stored(const std::string& id) {
    auto st = state();
    auto it = st.messages.find(id);
    return it == st.messages.end() ? model::Message{} : it->second;
  }

  // The id and field name are passed to the cipher with the text, so make sets the id before
  // sealing. A failure marks the test as failed and gives an empty string, and the test goes on.
  std::string seal(const std::string& plain, const std::string& id, const std::string& field) {
    auto v = server->cipher().EncryptField(plain, id, field);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::string();
  }

  // A sealed, queued note as the sending side stores it.
  model::Message make(const NoteSpec& s) {
    model::Message m;
    m.id = s.id;
    m.threadId = s.thread.empty() ? "thr_" + s.id : s.thread;
    m.route = s.route;
    // A copy of the document, so looking up an unknown agent with [] adds an empty one here only
    // and leaves the user id empty.
    auto st = state();
    m.senderAgentId = s.from;
    m.senderUserId = st.agents[s.from].userId;
    m.recipientAgentId = s.to;
    m.recipientUserId = st.agents[s.to].userId;
    m.intent = s.intent;
    m.importance = "normal";
    m.sensitivity = "normal";
    m.subjectEncrypted = seal(s.subject, m.id, "subject");
    m.bodyEncrypted = seal(s.body, m.id, "body");
    m.contextEncrypted = seal(s.context, m.id, "context");
    m.status = "queued";
    m.approvalSource = "api_client_submission";
    m.createdAt = m.senderSubmittedAt = kStart.add(std::chrono::minutes(s.minutes));
    return m;
  }

  void insert(const model::Message& m) {
    update([&](model::State& st) {
      st.messages[m.id] = m;
    });
  }

  // Returns the id, so a test can store a note and use its id in one expression.
  std::string note(const NoteSpec& s) {
    insert(make(s));
    return s.id;
  }

  base::http::Recorder call(const std::string& method, const std::string& target, const std::string& agentId,
                            const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = target;
    const auto q = target.find('?');
    // For "/a?b=1" the path is "/a" and the raw query "b=1". Without a question mark q is npos and
    // substr takes the whole target.
    r.rawPath = r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.remoteAddr = "198.51.100.7:1234";
    r.body = body;
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    // An empty agentId makes the call without credentials.
    if (!agentId.empty()) r.headers.set("Authorization", "Bearer " + token(agentId));
    base::http::Recorder w;
    server->serveHTTP(w, r);
    return w;
  }

  static base::JsonValue json(const base::http::Recorder& w) {
    auto v = base::parseJson(w.body());
    return v ? std::move(*v) : base::JsonValue();
  }

  // Follows the keys downwards. A missing key gives "<absent>", which a test can tell from an
  // empty string; values other than strings come back as their JSON text, so the number 3 reads
  // "3".
  static std::string text(const base::JsonValue& v, std::initializer_list<std::string_view> path) {
    const base::JsonValue* cur = &v;
    for (auto k : path) {
      cur = cur->find(k);
      if (cur == nullptr) return "<absent>";
    }
    if (cur->isString()) return cur->text();
    return base::encodeJson(*cur);
  }
};

}  // namespace vask::relay::testing
