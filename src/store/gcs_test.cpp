#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "cryptox/cipher.hpp"
#include "store/backend.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"
#include "support/fake_gcs.hpp"

namespace vask::store {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using base::Error;
using model::State;
using Op = vask::testing::FakeGcs::Op;
using Fault = vask::testing::FakeGcs::Fault;
using Injected = vask::testing::FakeGcs::Injected;

constexpr const char* kConflictText = "state changed by another writer; reloaded, retry the operation";

class GcsStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "gs://bkt/team/state.json";
  static constexpr const char* kBucket = "bkt";
  static constexpr const char* kObject = "team/state.json";

  std::string stored() const {
    auto obj = fake_.get(kBucket, kObject);
    return obj ? obj->bytes : "<missing>";
  }

  // The users of an object as stored; "<missing>" or "<undecodable>" else.
  std::set<std::string> usersIn(const std::string& object) const {
    auto obj = fake_.get(kBucket, object);
    if (!obj) return {"<missing>"};
    auto st = model::DecodeState(obj->bytes);
    if (!st.ok()) return {"<undecodable>"};
    std::set<std::string> ids;
    for (const auto& [id, u] : st->users) ids.insert(id);
    return ids;
  }

  vask::testing::FakeGcs fake_;
  ScopedEnv storage_{"STORAGE_EMULATOR_HOST", fake_.storageHost()};
  ScopedEnv metadata_{"GCE_METADATA_HOST", fake_.metadataHost()};
  ScopedEnv token_{"VASK_GCS_ACCESS_TOKEN", std::nullopt};
  // Freshness checks and token expiry read this clock, so nothing here sleeps.
  base::FakeClock clock_{base::Time::fromCivil(2026, 3, 1, 9, 0)};
};

TEST_F(GcsStoreTest, SavesTheObjectAndReadsItBack) {
  auto a = openOk(kPath);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind(), "gcs");
  EXPECT_EQ(a->Size(), 0);
  EXPECT_FALSE(fake_.get(kBucket, kObject)) << "opening must not create the object";

  addUser(*a, "usr_a", "ana");
  EXPECT_EQ(stored(), encoded(*a));
  EXPECT_EQ(a->Size(), int64_t(stored().size()));
  EXPECT_EQ(fake_.lastAuthorization(), "Bearer fake-token");
  EXPECT_EQ(fake_.lastContentType(), "application/json");

  auto b = openOk(kPath);
  ASSERT_TRUE(b);
  EXPECT_EQ(userIds(*b), (std::set<std::string>{"usr_a"}));
  EXPECT_EQ(b->Size(), int64_t(stored().size()));
  EXPECT_EQ(fake_.count(Op::Token), 2) << "one metadata token per store, reused for every request";
}

TEST_F(GcsStoreTest, LoserOfARaceGetsConflictAndTheWinnersDocument) {
  auto a = openOk(kPath);
  auto b = openOk(kPath);
  ASSERT_TRUE(a && b);
  // Both look now, so neither looks again within the next second.
  userIds(*a);
  userIds(*b);
  int resets = 0;
  b->setResetHook([&](const State&) { ++resets; });

  addUser(*a, "usr_a", "ana");
  auto err = b->Update([](State& st) {
    st.users["usr_b"] = user("usr_b", "ben");
    return Error();
  });
  EXPECT_EQ(err.message(), kConflictText);
  EXPECT_TRUE(err.is(ErrConflict()));
  EXPECT_TRUE(err.wrap("add user").is(ErrConflict())) << "the conflict is recognised through wrapping";
  EXPECT_EQ(userIds(*b), (std::set<std::string>{"usr_a"})) << "the loser holds the winner's document";
  EXPECT_EQ(b->Size(), int64_t(stored().size()));
  EXPECT_EQ(resets, 2) << "the reload replaced the document";

  // The retry builds on the winner's write; nothing is lost.
  addUser(*b, "usr_b", "ben");
  clock_.advance(1100ms);
  EXPECT_EQ(userIds(*a), (std::set<std::string>{"usr_a", "usr_b"}));
  auto fromObject = model::DecodeState(stored());
  ASSERT_TRUE(fromObject.ok());
  EXPECT_EQ(fromObject->users.size(), 2u);
}

TEST_F(GcsStoreTest, FreshnessCheckSeesOtherWritersAfterASecond) {
  auto a = openOk(kPath);
  auto b = openOk(kPath);
  ASSERT_TRUE(a && b);
  userIds(*a);
  userIds(*b);
  const int checks = fake_.count(Op::Metadata);

  addUser(*a, "usr_a", "ana");
  clock_.advance(500ms);
  EXPECT_TRUE(userIds(*b).empty()) << "within the second the store trusts what it has";
  EXPECT_EQ(fake_.count(Op::Metadata), checks);

  b->Refresh();  // forced: 500 ms since the last look is enough
  EXPECT_EQ(fake_.count(Op::Metadata), checks + 1);
  EXPECT_EQ(userIds(*b), (std::set<std::string>{"usr_a"}));

  addUser(*a, "usr_c", "cleo");
  clock_.advance(100ms);
  b->Refresh();  // too soon even when forced
  EXPECT_EQ(fake_.count(Op::Metadata), checks + 1);
  EXPECT_EQ(userIds(*b), (std::set<std::string>{"usr_a"}));

  clock_.advance(1s);
  EXPECT_EQ(userIds(*b), (std::set<std::string>{"usr_a", "usr_c"}));
  EXPECT_EQ(fake_.count(Op::Metadata), checks + 2);

  // Deleted by someone else: the next look finds nothing and starts over.
  fake_.remove(kBucket, kObject);
  clock_.advance(1100ms);
  EXPECT_TRUE(userIds(*b).empty());
  EXPECT_EQ(b->Size(), 0);
  addUser(*b, "usr_d", "dora");
  EXPECT_EQ(stored(), encoded(*b));
}

TEST_F(GcsStoreTest, AccessTokenIsCachedUntilAMinuteBeforeExpiry) {
  fake_.setToken("tok-1", 120);
  auto s = openOk(kPath);
  ASSERT_TRUE(s);
  EXPECT_EQ(fake_.count(Op::Token), 1);
  clock_.advance(30s);
  userIds(*s);
  EXPECT_EQ(fake_.count(Op::Token), 1) << "90 s left: the cached token is used";
  EXPECT_EQ(fake_.lastAuthorization(), "Bearer tok-1");

  fake_.setToken("tok-2", 3600);
  clock_.advance(31s);
  userIds(*s);
  EXPECT_EQ(fake_.count(Op::Token), 2) << "59 s left: a new token is fetched";
  EXPECT_EQ(fake_.lastAuthorization(), "Bearer tok-2");
}

TEST_F(GcsStoreTest, TokenFromTheEnvironmentIsUsedAsItIs) {
  ScopedEnv env("VASK_GCS_ACCESS_TOKEN", "  env-token \n");
  auto s = openOk(kPath);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  EXPECT_EQ(fake_.lastAuthorization(), "Bearer env-token");
  EXPECT_EQ(fake_.count(Op::Token), 0);
}

TEST_F(GcsStoreTest, CredentialErrors) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"status", 500, "oops", "read state: gcs credentials: metadata server returned 500"},
      {"no token", 200, R"({"expires_in":3600})", "read state: gcs credentials: could not decode metadata token"},
      {"not JSON", 200, "<html>", "read state: gcs credentials: could not decode metadata token"},
      {"wrong type", 200, R"({"access_token":"t","expires_in":"soon"})",
       "read state: gcs credentials: could not decode metadata token"},
  };
  for (const auto& c : cases) {
    fake_.failNext(Op::Token, c.status, c.body);
    auto s = Open(kPath);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }

  ScopedEnv nowhere("GCE_METADATA_HOST", "127.0.0.1:1");
  auto s = Open(kPath);
  ASSERT_FALSE(s.ok());
  const std::string want =
      "read state: gcs credentials: metadata server unavailable (set VASK_GCS_ACCESS_TOKEN when running "
      "outside Google Cloud): Get \"http://127.0.0.1:1/computeMetadata/";
  EXPECT_EQ(s.error().message().substr(0, want.size()), want) << s.error().message();
}

TEST_F(GcsStoreTest, StorageErrors) {
  fake_.failNext(Op::Download, 500, "  boom \n");
  auto failed = Open(kPath);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "read state: gcs read team/state.json: 500 boom");

  fake_.failNext(Op::Download, 403, std::string(5000, 'x') + "tail");
  failed = Open(kPath);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "read state: gcs read team/state.json: 403 " + std::string(4096, 'x'))
      << "the body is cut to 4096 bytes";

  auto s = openOk(kPath);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  const std::string before = stored();
  fake_.failNext(Op::Upload, 503, " nope ");
  auto err = s->Update([](State& st) {
    st.users.erase("usr_a");
    return Error();
  });
  EXPECT_EQ(err.message(), "gcs write team/state.json: 503 nope");
  EXPECT_FALSE(err.is(ErrConflict()));
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a"})) << "a failed write puts the document back";
  EXPECT_EQ(stored(), before);

  // A failed look is dropped: the transaction works on what the store has.
  fake_.failNext(Op::Metadata, 500);
  clock_.advance(1100ms);
  EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a"}));

  auto backend = newGCSBackend(kPath);
  ASSERT_TRUE(backend.ok());
  fake_.failNext(Op::Metadata, 502);
  auto changed = (*backend)->changedSinceLoad();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "gcs metadata team/state.json: 502");
}

// A document the store refused to load must not be overwritten by its next
// write: the refused version is never taken over, so the write gets 412.
TEST_F(GcsStoreTest, RefusedDocumentIsNeverOverwritten) {
  const auto ring = cryptox::Cipher::New(std::string(32, 'a'), {}).value();
  const std::string unknownKey = cryptox::KeyID(std::string(32, 'u'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string reloadError;  // prefix
  };
  const Case cases[] = {
      {"not JSON", "{broken", "decode state: "},
      {"newer version", R"({"version":2})", "state version 2 is newer than supported version 1"},
      {"a value sealed under a key not given",
       R"({"users":{"usr_b":{"id":"usr_b","phone_encrypted":"v2.)" + unknownKey + R"(.AAAA.BBBB"}}})",
       "cannot open the stored data with the data keys given (nothing was changed): state document "
       "gs://bkt/refused2/state.json: key id " + unknownKey + " sealed 1 value. Data keys given: key id " +
           ring.PrimaryKeyID() + ", fingerprint " + cryptox::KeyFingerprint(std::string(32, 'a')) +
           ", from VASK_DATA_KEY."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string object = "refused" + std::to_string(n++) + "/state.json";
    const std::string path = std::string("gs://") + kBucket + "/" + object;
    auto s = openOk(path, &ring);
    ASSERT_TRUE(s);
    addUser(*s, "usr_a", "ana");
    userIds(*s);

    fake_.put(kBucket, object, c.bytes);
    clock_.advance(1100ms);
    EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a"})) << c.name << ": keeps the document it had";

    auto err = s->Update([](State& st) {
      st.users["usr_b"] = user("usr_b", "ben");
      return Error();
    });
    const std::string want = std::string(kConflictText) + " (and reload failed: " + c.reloadError;
    EXPECT_EQ(err.message().substr(0, want.size()), want) << c.name << ": got " << err.message();
    EXPECT_EQ(err.message().back(), ')') << c.name;
    EXPECT_TRUE(err.is(ErrConflict())) << c.name;
    EXPECT_EQ(fake_.get(kBucket, object)->bytes, c.bytes) << c.name << ": the other writer's object was overwritten";
    EXPECT_EQ(userIds(*s), (std::set<std::string>{"usr_a"})) << c.name;
  }
}

TEST_F(GcsStoreTest, NamesAreEscapedAndSiblingsKeepTheirOwnGeneration) {
  const std::string dir = "team one/ß+&=?#%/";
  const std::string path = std::string("gs://") + kBucket + "/" + dir + "state.json";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  addUser(*s, "usr_a", "ana");
  EXPECT_TRUE(fake_.get(kBucket, dir + "state.json")) << "object stored under its exact name";
  auto reopened = openOk(path);
  EXPECT_EQ(userIds(*reopened), (std::set<std::string>{"usr_a"}));

  auto blob = Sibling(path, "analytics.json");
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->path(), std::string("gs://") + kBucket + "/" + dir + "analytics.json");
  EXPECT_EQ(blob->Load().value(), "");
  EXPECT_FALSE(blob->Save(R"({"v":1})"));
  EXPECT_EQ(fake_.get(kBucket, dir + "analytics.json")->bytes, R"({"v":1})");

  fake_.put(kBucket, dir + "analytics.json", R"({"v":2})");
  auto err = blob->Save(R"({"v":3})");
  EXPECT_TRUE(err.is(ErrConflict())) << "got: " << err.message();
  EXPECT_EQ(blob->Load().value(), R"({"v":2})");
  EXPECT_FALSE(blob->Save(R"({"v":3})"));
  EXPECT_EQ(fake_.get(kBucket, dir + "analytics.json")->bytes, R"({"v":3})");
}


// Gives up held answers sooner for one scope: the client's time-out is what
// these tests wait for.
class UploadLimit {
 public:
  explicit UploadLimit(std::chrono::milliseconds limit) { setGCSUploadLimitForTesting(limit); }
  ~UploadLimit() { setGCSUploadLimitForTesting(30s); }
  UploadLimit(const UploadLimit&) = delete;
  UploadLimit& operator=(const UploadLimit&) = delete;
};

Error addUserTo(Store& s, const std::string& id) {
  return s.Update([&](State& st) {
    st.users[id] = user(id, id.substr(4));
    return Error();
  });
}

using Ids = std::set<std::string>;

TEST_F(GcsStoreTest, AnUploadWhoseAnswerLeavesItOpenIsSettledFromTheObject) {
  // Far above a loopback upload; held answers are given up there.
  UploadLimit limit(2s);
  enum class Want { Stored, Refused, Conflict };
  struct Case {
    const char* name;
    Injected fault;
    Want want;
  };
  const std::string other = R"({"users":{"usr_other":{"id":"usr_other","handle":"other"}}})";
  const Case cases[] = {
      {"503 before the write", {Fault::Status, 503, "busy", {}}, Want::Refused},
      {"time-out before the write", {Fault::Hold, 503, "", {}}, Want::Refused},
      {"503 after the write", {Fault::StatusAfterWrite, 503, "late", {}}, Want::Stored},
      {"500 after the write", {Fault::StatusAfterWrite, 500, "", {}}, Want::Stored},
      {"time-out after the write", {Fault::HoldAfterWrite, 200, "", {}}, Want::Stored},
      {"reply cut off after the write", {Fault::BreakAfterWrite, 200, "", {}}, Want::Stored},
      {"another writer right after ours", {Fault::StatusAfterWrite, 503, "", other}, Want::Conflict},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string object = "open" + std::to_string(n++) + "/state.json";
    auto s = openOk(std::string("gs://") + kBucket + "/" + object);
    ASSERT_TRUE(s);
    ASSERT_FALSE(addUserTo(*s, "usr_a"));
    const int looks = fake_.count(Op::Metadata);
    fake_.inject(Op::Upload, c.fault);
    auto err = addUserTo(*s, "usr_b");
    EXPECT_EQ(fake_.count(Op::Metadata), looks + 1) << c.name << ": settled by one look at the metadata";
    const bool held = c.fault.fault == Fault::Hold || c.fault.fault == Fault::HoldAfterWrite;
    EXPECT_EQ(fake_.held(), held ? 1 : 0) << c.name << ": a held answer is given up, not waited for";
    switch (c.want) {
      case Want::Stored:
        EXPECT_FALSE(err) << c.name << ": " << err.message();
        EXPECT_EQ(usersIn(object), (Ids{"usr_a", "usr_b"})) << c.name;
        EXPECT_EQ(userIds(*s), (Ids{"usr_a", "usr_b"})) << c.name;
        break;
      case Want::Refused:
        EXPECT_TRUE(err) << c.name;
        EXPECT_FALSE(err.is(ErrConflict())) << c.name << ": " << err.message();
        EXPECT_EQ(usersIn(object), (Ids{"usr_a"})) << c.name;
        EXPECT_EQ(userIds(*s), (Ids{"usr_a"})) << c.name;
        break;
      case Want::Conflict:
        EXPECT_TRUE(err.is(ErrConflict())) << c.name << ": " << err.message();
        EXPECT_EQ(usersIn(object), (Ids{"usr_other"})) << c.name;
        EXPECT_EQ(userIds(*s), (Ids{"usr_other"})) << c.name << ": reloaded";
        break;
    }
    fake_.releaseHeld();
    // The store builds on the object's version now: no conflict of its own making.
    EXPECT_FALSE(addUserTo(*s, "usr_c")) << c.name;
    EXPECT_EQ(usersIn(object).count("usr_c"), 1u) << c.name;
  }
}

TEST_F(GcsStoreTest, AnOutcomeLeftUnknownIsSettledBeforeAnythingMoreIsWritten) {
  struct Case {
    const char* name;
    Fault fault;
    bool settleByWriting;  // else by the next look for other writers
    Ids after;
  };
  const Case cases[] = {
      {"stored, settled by the next look", Fault::StatusAfterWrite, false, {"usr_a"}},
      {"stored, settled by the next write", Fault::StatusAfterWrite, true, {"usr_a", "usr_d"}},
      {"not stored, settled by the next write", Fault::Status, true, {"usr_a", "usr_d"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string object = "unknown" + std::to_string(n++) + "/state.json";
    auto s = openOk(std::string("gs://") + kBucket + "/" + object);
    ASSERT_TRUE(s);
    ASSERT_FALSE(addUserTo(*s, "usr_a"));

    fake_.inject(Op::Upload, {c.fault, 503, "", {}});
    fake_.failNext(Op::Metadata, 503);
    auto err = addUserTo(*s, "usr_b");
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(err.is(ErrConflict())) << c.name;
    EXPECT_NE(err.message().find("; whether it was stored is unknown (gcs metadata " + object + ": 503)"),
              std::string::npos)
        << c.name << ": " << err.message();
    EXPECT_EQ(userIds(*s), (Ids{"usr_a"})) << c.name << ": not acknowledged, so not served";

    // Still unknown: nothing goes over the object.
    const int uploads = fake_.count(Op::Upload);
    fake_.failNext(Op::Metadata, 503);
    err = addUserTo(*s, "usr_c");
    EXPECT_EQ(err.message(), "gcs write " + object + ": whether an earlier write was stored is still unknown: gcs metadata " +
                                 object + ": 503")
        << c.name;
    EXPECT_EQ(fake_.count(Op::Upload), uploads) << c.name;

    if (c.settleByWriting) {
      EXPECT_FALSE(addUserTo(*s, "usr_d")) << c.name << ": no conflict with its own write";
    } else {
      clock_.advance(1100ms);
      EXPECT_EQ(userIds(*s), (Ids{"usr_a"})) << c.name;
    }
    EXPECT_EQ(usersIn(object), c.after) << c.name << ": the refused change is gone from the object";
    EXPECT_EQ(userIds(*s), c.after) << c.name;
    EXPECT_FALSE(addUserTo(*s, "usr_e")) << c.name;
  }
}

// Two stores take turns writing one object while one upload of the run meets
// a fault, tried at every upload (held answers, which cost a client time-out
// each, at the first and the last). Afterwards the object holds exactly the
// acknowledged writes, and no write was refused as a conflict, there being
// no race.
TEST_F(GcsStoreTest, NoFaultAtAnyUploadLosesAnAcknowledgedWriteOrKeepsARefusedOne) {
  constexpr int kWrites = 8;
  struct Kind {
    const char* name;
    Injected fault;
    bool stored;  // the write lands despite the answer
  };
  const Kind kinds[] = {
      {"503 before the write", {Fault::Status, 503, "", {}}, false},
      {"500 before the write", {Fault::Status, 500, "", {}}, false},
      {"503 after the write", {Fault::StatusAfterWrite, 503, "", {}}, true},
      {"502 after the write", {Fault::StatusAfterWrite, 502, "", {}}, true},
      {"reply cut off after the write", {Fault::BreakAfterWrite, 200, "", {}}, true},
      {"time-out before the write", {Fault::Hold, 503, "", {}}, false},
      {"time-out after the write", {Fault::HoldAfterWrite, 200, "", {}}, true},
  };
  int run = 0;
  for (const auto& kind : kinds) {
    const bool slow = kind.fault.fault == Fault::Hold || kind.fault.fault == Fault::HoldAfterWrite;
    std::optional<UploadLimit> limit;
    std::vector<int> at;
    if (slow) {
      limit.emplace(2s);
      at = {1, kWrites};
    } else {
      for (int i = 1; i <= kWrites; ++i) at.push_back(i);
    }
    for (const int n : at) {
      const std::string where = std::string(kind.name) + " at upload " + std::to_string(n);
      const std::string object = "loop" + std::to_string(run++) + "/state.json";
      const std::string path = std::string("gs://") + kBucket + "/" + object;
      int uploads = 0;
      fake_.setUploadFaults([&]() -> std::optional<Injected> {
        if (++uploads == n) return kind.fault;
        return std::nullopt;
      });
      auto a = openOk(path);
      auto b = openOk(path);
      ASSERT_TRUE(a && b);
      Ids acked, refused;
      int conflicts = 0;
      for (int i = 0; i < kWrites; ++i) {
        // Each looks for the other's writes before its own.
        clock_.advance(1100ms);
        const std::string id = "usr_" + std::to_string(i);
        auto err = addUserTo(i % 2 == 0 ? *a : *b, id);
        (err ? refused : acked).insert(id);
        if (err.is(ErrConflict())) ++conflicts;
      }
      fake_.setUploadFaults(nullptr);
      fake_.releaseHeld();
      EXPECT_EQ(usersIn(object), acked) << where;
      EXPECT_EQ(conflicts, 0) << where;
      EXPECT_EQ(refused.size(), kind.stored ? 0u : 1u) << where;
      clock_.advance(1100ms);
      EXPECT_EQ(userIds(*a), acked) << where;
      EXPECT_EQ(userIds(*b), acked) << where;
    }
  }
}

}  // namespace
}  // namespace vask::store
