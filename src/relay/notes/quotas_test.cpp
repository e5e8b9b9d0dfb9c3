#include <gtest/gtest.h>

#include "relay/notes/notes.hpp"
#include "relay/testing/relay_fixture.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

using base::Time;

constexpr int64_t kOverhead = 1043;

// A memory server with Tavo (connected to Marlo) and Rosa (connected to nobody).
struct QuotaFixture : testing::RelayFixture {
  int next = 0;

  explicit QuotaFixture(std::function<void(config::Config&)> tweak = {})
      : RelayFixture(Time::fromCivil(2027, 2, 1), tweak) {
    update([](model::State& st) {
      for (const char* id : {"usr_tavo", "usr_marlo", "usr_rosa"}) st.users[id].id = id;
      model::Connection& c = st.connections[model::ConnectionKey("usr_tavo", "usr_marlo")];
      c.userAId = "usr_marlo";
      c.userBId = "usr_tavo";
      c.status = "active";
    });
  }

  // count notes sent by the person, each with a body ciphertext of bodyBytes.
  void sentNotes(const std::string& userId, int count, size_t bodyBytes = 0) {
    update([&](model::State& st) {
      for (int i = 0; i < count; ++i) {
        model::Message m;
        m.id = "msg_" + std::to_string(next++);
        m.senderUserId = userId;
        m.bodyEncrypted.assign(bodyBytes, 'x');
        st.messages[m.id] = m;
      }
    });
  }
  std::string check(const std::string& userId, int64_t newBytes = 0) {
    Error got;
    EXPECT_FALSE(server->store().View([&](const model::State& st) -> Error {
      got = server->notes().checkStorageLocked(st, userId, newBytes);
      return {};
    }));
    if (!got) return "ok";
    const auto* e = base::asApiError(got);
    return e ? std::to_string(e->status) + " " + e->code + ": " + e->message : got.message();
  }
};

TEST(Quotas, ByteSizeAndOverhead) {
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {1048576, "1 MB"}, {1048575, "1023 KB"}, {524288, "512 KB"}, {16777216 + 5, "16 MB"}, {1023, "0 KB"}}) {
    EXPECT_EQ(byteSize(n), want) << n;
  }
  EXPECT_EQ(Notes::perNoteOverhead(), kOverhead);
}

TEST(Quotas, FiveThousandthNoteAcceptedNextRefused) {
  QuotaFixture f;
  f.sentNotes("usr_tavo", 4999);
  // A purged note still counts: tombstones are notes.
  f.update([](model::State& st) { st.messages.edit(st.messages.begin()).purgedAt = Time::fromUnix(1); });
  EXPECT_EQ(f.check("usr_tavo", 100), "ok");
  f.sentNotes("usr_tavo", 1);
  EXPECT_EQ(f.check("usr_tavo", 100),
            "403 message_limit: This account has reached its 5000-message limit on the relay. Delete old threads to "
            "free space.");
  EXPECT_EQ(f.check("usr_marlo", 100), "ok");
}

TEST(Quotas, OpenInvitesWithAStagedNoteCount) {
  struct Case {
    std::string status;
    bool staged;
    std::string want;
  };
  const std::string refused =
      "403 message_limit: This account has reached its 3-message limit on the relay. Delete old threads to free "
      "space.";
  for (const auto& c : std::vector<Case>{{"open", true, refused}, {"open", false, "ok"}, {"claimed", true, "ok"},
                                         {"revoked", true, "ok"}}) {
    QuotaFixture f([](config::Config& cfg) { cfg.maxMessagesPerUser = 3; });
    f.sentNotes("usr_tavo", 2);
    f.update([&](model::State& st) {
      model::Invite& inv = st.invites["inv_1"];
      inv.id = "inv_1";
      inv.inviterUserId = "usr_tavo";
      inv.status = c.status;
      // Expiry is not looked at.
      inv.expiresAt = Time::fromUnix(1);
      if (c.staged) inv.firstMessage = model::StagedMessage{};
    });
    EXPECT_EQ(f.check("usr_tavo"), c.want) << c.status << " staged=" << c.staged;
  }
}

TEST(Quotas, ByteLimitsUnconnectedThenConnected) {
  const std::string unconnected =
      "403 storage_limit: This account can store 1 MB of notes until it connects with someone. Invite a contact, or "
      "delete old threads to free space.";
  QuotaFixture f;
  // One stored note plus the new one's overhead reach the limit exactly: still allowed.
  f.sentNotes("usr_rosa", 1, 1048576 - 2 * kOverhead - 10);
  EXPECT_EQ(f.check("usr_rosa", 10), "ok");
  EXPECT_EQ(f.check("usr_rosa", 11), unconnected);
  // A removed connection still counts as connected for choosing the limit.
  f.update([](model::State& st) {
    model::Connection& c = st.connections[model::ConnectionKey("usr_rosa", "usr_marlo")];
    c.userAId = "usr_marlo";
    c.userBId = "usr_rosa";
    c.status = "removed";
  });
  EXPECT_EQ(f.check("usr_rosa", 11), "ok");
  f.sentNotes("usr_rosa", 1, 16 << 20);
  EXPECT_EQ(f.check("usr_rosa"),
            "403 storage_limit: This account has reached its 16 MB storage limit on the relay. Delete old threads to "
            "free space.");

  // A membership connects as well; equal limits give the plain message.
  QuotaFixture same([](config::Config& cfg) { cfg.maxStoredBytesPerUser = cfg.maxStoredBytesUnconnected = 1 << 20; });
  same.sentNotes("usr_rosa", 1, 1 << 20);
  EXPECT_EQ(same.check("usr_rosa"),
            "403 storage_limit: This account has reached its 1 MB storage limit on the relay. Delete old threads to "
            "free space.");
  QuotaFixture member([](config::Config& cfg) { cfg.maxStoredBytesUnconnected = 512 << 10; });
  member.sentNotes("usr_rosa", 1, 600 << 10);
  EXPECT_EQ(member.check("usr_rosa"),
            "403 storage_limit: This account can store 512 KB of notes until it connects with someone. Invite a "
            "contact, or delete old threads to free space.");
  member.update([](model::State& st) { st.memberships["org_1:usr_rosa"].userId = "usr_rosa"; });
  EXPECT_EQ(member.check("usr_rosa"), "ok");
}

TEST(Quotas, DocumentCeilingComesFirstAndIsLogged) {
  QuotaFixture f([](config::Config& cfg) { cfg.maxStateBytes = 1; cfg.maxMessagesPerUser = 1; });
  f.sentNotes("usr_tavo", 3);
  EXPECT_EQ(f.check("usr_tavo"),
            "507 storage_full: Vaskel cannot store new notes right now. Nothing was sent. Try again later.");
  const std::string line = f.log.str();
  EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"msg\":\"state_ceiling_reached\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"ceiling\":1"), std::string::npos) << line;
}

}  // namespace
}  // namespace vask::relay
