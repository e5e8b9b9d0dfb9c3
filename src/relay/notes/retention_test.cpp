#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "relay/notes/notes.hpp"
#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;
using testing::kStart;
using testing::NoteSpec;

constexpr auto kDay = std::chrono::hours(24);

struct Retention : testing::NotesFixture {};

TEST_F(Retention, PurgeNowClearsThePayloadOnce) {
  auto m = make({.id = "msg_1"});
  m.closeReasonEncrypted = seal("done", "msg_1", "close_reason");
  m.reporterEncrypted = seal("{}", "msg_1", "reporter");
  m.readAt = kStart;
  insert(m);
  const base::Time now = kStart.add(std::chrono::minutes(1));
  bool first = false, second = true, missing = true;
  update([&](model::State& st) {
    first = purgeNowLocked(st, "msg_1", now);
    second = purgeNowLocked(st, "msg_1", now.add(std::chrono::hours(1)));
    missing = purgeNowLocked(st, "msg_none", now);
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(missing);
  const auto after = stored("msg_1");
  EXPECT_EQ(after.status, "purged");
  EXPECT_EQ(after.purgedAt, now) << "a second purge keeps the first time";
  EXPECT_EQ(after.readAt, kStart);
  for (const std::string* f : {&after.subjectEncrypted, &after.bodyEncrypted, &after.contextEncrypted,
                               &after.closeReasonEncrypted, &after.reporterEncrypted}) {
    EXPECT_TRUE(f->empty());
  }
  EXPECT_EQ(state().counters["notes_purged"], 1);
}

TEST_F(Retention, OpenMessageFieldKnowsFiveNames) {
  auto m = make({.id = "msg_1"});
  m.closeReasonEncrypted = seal("reason", "msg_1", "close_reason");
  m.reporterEncrypted = seal("reporter", "msg_1", "reporter");
  struct Case {
    std::string field, want;
  };
  for (const auto& c : std::vector<Case>{{"subject", "Build is green"},
                                         {"body", "Merged the fix."},
                                         {"context", R"({"summary":"fix merged"})"},
                                         {"reporter", "reporter"},
                                         {"close_reason", "reason"}}) {
    auto v = server->notes().openMessageField(c.field, m);
    ASSERT_TRUE(v) << c.field << ": " << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  auto wrong = server->notes().openMessageField("Subject", m);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unknown message field \"Subject\"");
}

TEST_F(Retention, SentencesFollowTheSettings) {
  struct Case {
    int64_t read, unread;
    std::string sentence, purged;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0, "Vaskel keeps this note until you or the recipient deletes it.",
            "This note's content is no longer stored."},
           {5, 0, "This server deletes this note's content 5 days after the recipient opens it.",
            "This note's content was deleted 5 days after it was opened, as this server's retention setting says."},
           {0, 9,
            "This server deletes this note unopened after 9 days; once opened, it is kept until you or the recipient "
            "deletes it.",
            "This note's content is no longer stored."},
           {2, 9,
            "This server deletes this note's content 2 days after the recipient opens it, and deletes it unopened "
            "after 9 days.",
            "This note's content was deleted 2 days after it was opened, as this server's retention setting says."}}) {
    config::Config cfg;
    cfg.noteRetentionReadDays = c.read;
    cfg.noteRetentionUnreadDays = c.unread;
    start(cfg);
    EXPECT_EQ(server->notes().retentionSentence(), c.sentence) << c.read << "/" << c.unread;
    const Error plain = server->notes().purgedError(false);
    const auto* e = base::asApiError(plain);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::to_string(e->status) + " " + e->code + " " + e->message, "410 note_purged " + c.purged);
    const Error zero = server->notes().purgedError(true);
    EXPECT_EQ(base::asApiError(zero)->message,
              "This note's content was deleted the moment it was opened, as Vaskel's retention policy says.");
  }
}

struct Sweep : testing::NotesFixture {
  // A note created ageDays before now, read readDaysAgo before now (never
  // when negative), purged purgedDaysAgo before now (never when negative).
  void put(const std::string& id, double ageDays, double readDaysAgo, double purgedDaysAgo, bool zero = false) {
    const base::Time now = base::nowUTC();
    auto ago = [&](double days) { return now.add(-std::chrono::duration_cast<base::Duration>(days * kDay)); };
    auto m = make({.id = id});
    m.createdAt = ago(ageDays);
    if (readDaysAgo >= 0) m.readAt = ago(readDaysAgo);
    if (purgedDaysAgo >= 0) {
      m.purgedAt = ago(purgedDaysAgo);
      m.status = "purged";
      m.subjectEncrypted = m.bodyEncrypted = m.contextEncrypted = "";
    }
    m.zeroRetention = zero;
    insert(m);
  }
  std::optional<std::map<std::string, int64_t>> sweep() {
    std::optional<std::map<std::string, int64_t>> out;
    update([&](model::State& st) { out = server->notes().sweepRetentionLocked(st, base::nowUTC()); });
    return out;
  }
};

TEST_F(Sweep, PurgesExpiredPayloadsAndRemovesOldTombstones) {
  config::Config cfg;
  cfg.noteRetentionReadDays = 2;
  cfg.noteTombstoneDays = 30;
  start(cfg);
  put("msg_read_3d", 10, 3, -1);
  put("msg_read_1d", 10, 1, -1);
  put("msg_unread_old", 100, -1, -1);
  put("msg_zero_read", 10, 1.0 / 24, -1, true);
  put("msg_tomb_31d", 60, 40, 31);
  put("msg_tomb_29d", 60, 40, 29);
  const base::Time sweptAt = base::nowUTC();
  EXPECT_EQ(sweep(), (std::map<std::string, int64_t>{
                         {"payloads_purged", 2}, {"tombstones_deleted", 1}, {"unread_expired", 0}}));
  auto st = state();
  EXPECT_EQ(st.messages.count("msg_tomb_31d"), 0u);
  EXPECT_EQ(st.messages.count("msg_tomb_29d"), 1u);
  EXPECT_EQ(st.messages.count("msg_unread_old"), 1u) << "no unread limit is set";
  EXPECT_EQ(st.messages["msg_read_1d"].status, "queued");
  for (const char* id : {"msg_read_3d", "msg_zero_read"}) {
    const auto& m = st.messages[id];
    EXPECT_EQ(m.status, "purged") << id;
    EXPECT_EQ(m.purgedAt, sweptAt) << id;
    EXPECT_TRUE(m.readAt.has_value()) << id;
    EXPECT_TRUE(m.bodyEncrypted.empty()) << id;
  }
  EXPECT_EQ(st.counters.count("notes_purged"), 0u) << "the sweep's purges are not openings";

  // A tombstone lives T days from its purge, not from its reading.
  clock.advance(30 * kDay);
  sweep();
  EXPECT_EQ(state().messages.count("msg_read_3d"), 1u);
  clock.advance(std::chrono::seconds(1));
  sweep();
  EXPECT_EQ(state().messages.count("msg_read_3d"), 0u);
  EXPECT_EQ(state().messages.count("msg_zero_read"), 0u);
}

TEST_F(Sweep, NothingDueGivesNothing) {
  put("msg_a", 400, 300, -1);
  put("msg_b", 400, -1, -1);
  EXPECT_EQ(sweep(), std::nullopt) << "without settings only tombstones ever go";
  EXPECT_EQ(state().messages.size(), 2u);
}

TEST_F(Sweep, UnreadNotesExpire) {
  struct Case {
    int64_t unreadDays;
    bool zero;
    double ageDays;
    bool deleted;
  };
  for (const auto& c : std::vector<Case>{{0, false, 100, false},
                                         {0, true, 8, true},
                                         {0, true, 6, false},
                                         {3, true, 4, true},
                                         {3, false, 4, true},
                                         {3, false, 2, false},
                                         {30, true, 8, true},
                                         {30, false, 8, false}}) {
    config::Config cfg;
    cfg.noteRetentionUnreadDays = c.unreadDays;
    start(cfg);
    put("msg_u", c.ageDays, -1, -1, c.zero);
    auto counts = sweep();
    EXPECT_EQ(state().messages.count("msg_u") == 0, c.deleted)
        << "U=" << c.unreadDays << " zero=" << c.zero << " age=" << c.ageDays;
    if (c.deleted) {
      EXPECT_EQ(counts->at("unread_expired"), 1);
    }
  }
}

// The re-key route over a file store that servers with different key rings open in turn.
struct Rekey : ::testing::Test {
  base::FakeClock clock{testing::kStart};
  std::ostringstream log;
  std::string dir;
  const std::string keyA = std::string(32, 'a'), keyB = std::string(32, 'b');
  const std::string admin = "admin-key-for-rekey-tests-0001";

  void SetUp() override {
    char tmpl[] = "/tmp/vask-rekey-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<Server> open(const std::string& primary, std::vector<std::string> older = {}) {
    config::Config cfg;
    cfg.devMode = true;
    cfg.dataPath = dir + "/state.json";
    cfg.dataKey = primary;
    cfg.oldDataKeys = std::move(older);
    cfg.adminKey = admin;
    auto s = Server::New(cfg, log);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  JsonValue rekey(Server& s) {
    Request r;
    r.method = "POST";
    r.target = r.rawPath = r.path = "/api/v1/admin/rekey";
    r.remoteAddr = "198.51.100.7:1234";
    r.body = "{}";
    r.headers.set("Authorization", "Bearer " + admin);
    base::http::Recorder w;
    s.serveHTTP(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    auto v = base::parseJson(w.body());
    return v ? *v : JsonValue();
  }

  static std::string counts(const JsonValue& v) {
    std::string out;
    for (const char* k : {"resealed", "already_current", "failed", "phone_indexes_updated", "done"}) {
      out += std::string(k) + "=" + base::encodeJson(*v.find(k)) + " ";
    }
    return out;
  }
};

TEST_F(Rekey, NewPrimaryResealsEverythingAndTheOldKeyCanGo) {
  {
    auto a = open(keyA);
    ASSERT_TRUE(a);
    const auto& c = a->cipher();
    ASSERT_FALSE(a->store().Update([&](model::State& st) -> Error {
      model::Message m;
      m.id = "msg_1";
      m.subjectEncrypted = *c.EncryptField("subject one", "msg_1", "subject");
      m.bodyEncrypted = *c.EncryptField("body one", "msg_1", "body");
      m.contextEncrypted = *c.EncryptField("{}", "msg_1", "context");
      m.closeReasonEncrypted = *c.EncryptField("closed", "msg_1", "close_reason");
      st.messages[m.id] = m;
      // Too damaged to name a key: no key opens it, and none is kept for it.
      model::Message lost;
      lost.id = "msg_lost";
      lost.bodyEncrypted = "v2.damaged";
      st.messages[lost.id] = lost;
      model::User u;
      u.id = "usr_1";
      u.phoneEncrypted = *c.EncryptField("+13175551234", "usr_1", "phone");
      u.phoneHash = c.BlindIndex("+13175551234");
      st.users[u.id] = u;
      model::Membership ms;
      ms.orgId = "org_1";
      ms.userId = "usr_1";
      const std::string key = model::MembershipKey("org_1", "usr_1");
      ms.emailEncrypted = *c.EncryptField("a@example.com", key, "email");
      ms.emailHash = c.BlindIndex("a@example.com");
      st.memberships[key] = ms;
      model::Draft d;
      d.id = "drf_1";
      d.requestEncrypted = *c.EncryptField("{\"subject\":\"s\"}", "drf_1", "draft");
      st.drafts[d.id] = d;
      model::Invite inv;
      inv.id = "inv_1";
      model::StagedMessage staged;  // written before staged notes had ids
      staged.subjectEncrypted = *c.EncryptField("hello", "", "subject");
      staged.bodyEncrypted = *c.EncryptField("first", "", "body");
      staged.contextEncrypted = *c.EncryptField("{}", "", "context");
      inv.firstMessage = staged;
      st.invites[inv.id] = inv;
      return {};
    }));
  }
  {
    auto b = open(keyB, {keyA});
    ASSERT_TRUE(b);
    const JsonValue first = rekey(*b);
    // 4 note fields, 3 staged, phone, email, draft; the damaged value fails.
    EXPECT_EQ(counts(first), "resealed=10 already_current=0 failed=1 phone_indexes_updated=2 done=false ");
    EXPECT_EQ(base::encodeJson(*first.find("keys_in_ring")),
              "[\"" + cryptox::KeyID(keyB) + "\",\"" + cryptox::KeyID(keyA) + "\"]");
    EXPECT_EQ(first.find("primary_key_id")->text(), cryptox::KeyID(keyB));
    EXPECT_EQ(first.find("note")->text(),
              "When failed is 0 and a second run reports resealed 0, every stored value is under the primary key and "
              "the older keys can be removed from VASK_DATA_KEYS_OLD.");
    EXPECT_EQ(counts(rekey(*b)), "resealed=0 already_current=10 failed=1 phone_indexes_updated=0 done=false ");
  }
  auto onlyB = open(keyB);
  ASSERT_TRUE(onlyB);
  model::State st;
  ASSERT_FALSE(onlyB->store().View([&](const model::State& s) -> Error {
    st = s;
    return {};
  }));
  for (const char* f : {"subject", "body", "context", "close_reason"}) {
    EXPECT_TRUE(onlyB->notes().openMessageField(f, st.messages["msg_1"])) << f << " no longer opens without the old key";
  }
  EXPECT_FALSE(onlyB->notes().openMessageField("body", st.messages["msg_lost"]));
  const auto& c = onlyB->cipher();
  EXPECT_EQ(st.users["usr_1"].phoneHash, c.BlindIndex("+13175551234"));
  EXPECT_TRUE(c.DecryptField(st.drafts["drf_1"].requestEncrypted, "drf_1", "draft"));
  const model::StagedMessage& staged = *st.invites["inv_1"].firstMessage;
  ASSERT_EQ(staged.id.rfind("stg_", 0), 0u) << staged.id;
  EXPECT_EQ(staged.id.size(), 36u);
  auto hello = c.DecryptField(staged.subjectEncrypted, staged.id, "subject");
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, "hello");
}

TEST_F(Rekey, StagedNoteKeepsItsBindingWhenAFieldCannotMove) {
  const auto sealA = cryptox::Cipher::New(keyA, {});
  ASSERT_TRUE(sealA);
  {
    auto a = open(keyA);
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->store().Update([&](model::State& st) -> Error {
      model::Invite inv;
      inv.id = "inv_1";
      model::StagedMessage staged;
      staged.subjectEncrypted = *sealA->EncryptField("hello", "", "subject");
      // Under the ring's key but bound to another record: it does not open here.
      staged.bodyEncrypted = *sealA->EncryptField("first", "stg_elsewhere", "body");
      inv.firstMessage = staged;
      st.invites[inv.id] = inv;
      return {};
    }));
  }
  auto partial = open(keyB, {keyA});
  ASSERT_TRUE(partial);
  EXPECT_EQ(counts(rekey(*partial)), "resealed=1 already_current=0 failed=1 phone_indexes_updated=0 done=false ");
  model::State st;
  ASSERT_FALSE(partial->store().View([&](const model::State& s) -> Error {
    st = s;
    return {};
  }));
  const model::StagedMessage& staged = *st.invites["inv_1"].firstMessage;
  EXPECT_EQ(staged.id, "") << "a new id would strand the body that could not move";
  EXPECT_TRUE(partial->cipher().DecryptField(staged.subjectEncrypted, "", "subject"));
  partial.reset();

  // What a pass could not move keeps its key required.
  config::Config onlyB;
  onlyB.devMode = true;
  onlyB.dataPath = dir + "/state.json";
  onlyB.dataKey = keyB;
  auto refused = Server::New(onlyB, log);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("key id " + cryptox::KeyID(keyA) + " sealed 1 value."), std::string::npos)
      << refused.error().message();

  // Once the body is mended, the next run moves everything and names the note.
  auto fixed = open(keyB, {keyA});
  ASSERT_TRUE(fixed);
  ASSERT_FALSE(fixed->store().Update([&](model::State& s) -> Error {
    s.invites["inv_1"].firstMessage->bodyEncrypted = *sealA->EncryptField("first", "", "body");
    return {};
  }));
  EXPECT_EQ(counts(rekey(*fixed)), "resealed=2 already_current=0 failed=0 phone_indexes_updated=0 done=true ");
  ASSERT_FALSE(fixed->store().View([&](const model::State& s) -> Error {
    st = s;
    return {};
  }));
  const model::StagedMessage& named = *st.invites["inv_1"].firstMessage;
  EXPECT_EQ(named.id.rfind("stg_", 0), 0u) << named.id;
  EXPECT_TRUE(fixed->cipher().DecryptField(named.bodyEncrypted, named.id, "body"));
}

TEST_F(Retention, RekeyOfNothingIsDone) {
  config::Config cfg;
  cfg.adminKey = "admin-key-for-rekey-tests-0001";
  start(cfg);
  Request r;
  r.method = "POST";
  r.target = r.rawPath = r.path = "/api/v1/admin/rekey";
  r.remoteAddr = "198.51.100.7:1234";
  r.headers.set("Authorization", "Bearer admin-key-for-rekey-tests-0001");
  base::http::Recorder w;
  server->serveHTTP(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto v = base::parseJson(w.body());
  ASSERT_TRUE(v);
  EXPECT_EQ(Rekey::counts(*v), "resealed=0 already_current=0 failed=0 phone_indexes_updated=0 done=true ");
  r.headers.set("Authorization", "Bearer wrong");
  base::http::Recorder refused;
  server->serveHTTP(refused, r);
  EXPECT_EQ(refused.status(), 401);
}

}  // namespace
}  // namespace vask::relay
