/*
 * Checks that a person can be found by phone number through the phone index while the keyed hash
 * behind it changes. The fixture runs a relay with a current key and one older key. The test
 * stores a person under the older key, then fails a transaction that noted another, then rekeys,
 * and looks numbers up after each step. The order matters: the rekeying has to start from a record
 * still hashed under the older key.
 */
#include <gtest/gtest.h>

#include "cryptox/cipher.hpp"
#include "relay/notes/notes.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

// Shared by the fixture's key ring and the test's own cipher: with two different values the first
// lookup would find nobody.
const std::string kOldKey(32, 'o');

struct PhoneFixture : testing::RelayFixture {
  PhoneFixture()
      : RelayFixture(base::Time::fromCivil(2027, 3, 1, 9), [](config::Config& cfg) {
          cfg.dataKey = std::string(32, 'n');
          cfg.oldDataKeys = {kOldKey};
          cfg.adminKey = "operator-key-operator-key-000";
        }) {}
  // Returns an empty string when nobody matches. The id is copied out because the pointer belongs
  // to the viewed state.
  std::string found(const std::string& phone) {
    std::string id;
    (void)server->store().View([&](const model::State& st) -> Error {
      if (const model::User* u = server->accounts().personByPhoneLocked(st, phone)) id = u->id;
      return {};
    });
    return id;
  }
};

TEST(PhoneIndex, FollowsWritersRollbacksAndRekeying) {
  PhoneFixture f;
  auto old = *cryptox::Cipher::New(kOldKey, {});
  f.update([&](model::State& st) {
    model::User& u = st.users["usr_tavo"];
    u.id = "usr_tavo";
    u.phoneHash = old.BlindIndex("+13175551234");
    u.phoneEncrypted = *old.EncryptField("+13175551234", "usr_tavo", "phone");
    f.server->accounts().notePhoneLocked(u);
  });
  // Found under the older ring key, for one HMAC per key.
  EXPECT_EQ(f.found("+13175551234"), "usr_tavo");
  EXPECT_EQ(f.found("+13175550000"), "");

  // A transaction that noted a person and then failed leaves nobody to find.
  EXPECT_TRUE(f.server->store().Update([&](model::State& st) -> Error {
    model::User& u = st.users["usr_ghost"];
    u.id = "usr_ghost";
    u.phoneHash = f.server->cipher().BlindIndex("+13175550000");
    f.server->accounts().notePhoneLocked(u);
    return Error::make("refused");
  }));
  EXPECT_EQ(f.found("+13175550000"), "");

  base::http::Recorder w;
  base::http::Request r;
  f.server->notes().handleAdminRekey(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(f.snapshot().users.at("usr_tavo").phoneHash, f.server->cipher().BlindIndex("+13175551234"));
  EXPECT_EQ(f.found("+13175551234"), "usr_tavo");
}

}  // namespace
}  // namespace vask::relay
