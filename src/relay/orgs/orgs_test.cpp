/*
 * Runs the claim, join, delete and lineage functions against small hand-made documents. The claim
 * tests go through a whole server: the fixture seeds two people and one organization, stores an
 * invite, and calls the claim inside a store write, returning its error code as text. The join,
 * delete and lineage tests need no server and work on a bare state. Time matters only through the
 * fixture's clock, which moves when a test advances it.
 */
#include <gtest/gtest.h>

#include "cryptox/cipher.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;

const std::string kOldKey(32, 'o');
const std::string kNewKey(32, 'n');
// The plain token is what a claimer presents; the stored invite holds only its hash.
constexpr const char* kToken = "vask_inv_claimthisinvitetoken00000000000";

// Marlo invites; the ring's primary key is new and the old one still opens.
struct ClaimFixture : testing::RelayFixture {
  ClaimFixture()
      : RelayFixture(Time::fromCivil(2027, 2, 1, 9), [](config::Config& cfg) {
          cfg.dataKey = kNewKey;
          cfg.oldDataKeys = {kOldKey};
        }) {
    update([&](model::State& st) {
      for (const char* id : {"usr_marlo", "usr_tavo"}) {
        st.users[id].id = id;
        // Dropping the four characters of "usr_" gives the handle, so "usr_marlo" becomes "marlo".
        st.users[id].handle = std::string(id).substr(4);
      }
      model::Org& org = st.orgs["org_team"];
      org.id = "org_team";
      org.slug = "team";
    });
  }
  model::User user(const std::string& id) { return snapshot().users.at(id); }
  // Rewrites inv_1 from a blank invite, so a second call reopens one that was already claimed. The
  // tweak runs last and can override any default set here. The expiry equals the present clock
  // time, so even the smallest advance ends the invite until this is called again.
  void invite(std::function<void(model::Invite&)> tweak = {}) {
    update([&](model::State& st) {
      model::Invite& inv = st.invites["inv_1"];
      inv = model::Invite{};
      inv.id = "inv_1";
      inv.inviterUserId = "usr_marlo";
      inv.tokenHash = cryptox::HashToken(kToken);
      inv.status = "open";
      inv.expiresAt = clock.now();
      if (tweak) tweak(inv);
    });
  }
  // The claim's error code, or "ok".
  std::string claim(const std::string& claimer, std::string_view phone = {}, std::string_view token = kToken) {
    std::string out = "ok";
    // Read before the write begins, so the claim gets a copy of the person and not a reference
    // into the document it changes. An unknown id throws here.
    const model::User who = user(claimer);
    (void)server->store().Update([&](model::State& st) -> Error {
      auto r = server->orgs().claimInviteLocked(st, token, clock.now(), who, phone);
      if (!r) out = base::asApiError(r.error())->code;
      // The callback hands the claim's error back to the store as a route would, while out carries
      // the code to the test.
      return r ? Error() : r.error();
    });
    return out;
  }
};

TEST(ClaimInvite, ChecksInOrder) {
  ClaimFixture f;
  f.invite();
  EXPECT_EQ(f.claim("usr_tavo", {}, "  "), "invite_token_required");
  EXPECT_EQ(f.claim("usr_tavo", {}, "vask_inv_other"), "invalid_invite");
  // The clock still stands exactly at the expiry, so reaching this error also shows that the token
  // was found and not yet expired.
  EXPECT_EQ(f.claim("usr_marlo"), "self_invite");
  f.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(f.claim("usr_tavo"), "invalid_invite");  // valid up to the instant it expires, not after
  f.invite();
  // Spaces around the token are ignored, which matters for tokens pasted by hand.
  EXPECT_EQ(f.claim("usr_tavo", {}, std::string(" ") + kToken + " "), "ok");
  const model::State st = f.snapshot();
  EXPECT_EQ(st.invites.at("inv_1").status, "claimed");
  EXPECT_EQ(st.invites.at("inv_1").claimedByUserId, "usr_tavo");
  EXPECT_EQ(st.connections.count(model::ConnectionKey("usr_marlo", "usr_tavo")), 1u);
  // One claim leaves a single connection record for the pair but two policies.
  EXPECT_EQ(st.policies.size(), 2u);
  // The clock has not moved since the invite was renewed, so this refusal comes from the claimed
  // status and not from the expiry.
  EXPECT_EQ(f.claim("usr_tavo"), "invalid_invite");
}

TEST(ClaimInvite, PhoneRestrictionMatchesUnderEveryRingKey) {
  ClaimFixture f;
  // This cipher knows the old key alone, so its index stands for one written before the key
  // changed. A claim that hashed the phone under the primary key only would miss it.
  auto old = cryptox::Cipher::New(kOldKey, {});
  ASSERT_TRUE(old);
  f.invite([&](model::Invite& inv) { inv.intendedPhoneHash = old->BlindIndex("+13175551234"); });
  EXPECT_EQ(f.claim("usr_tavo"), "invite_recipient_mismatch");  // no phone at all
  EXPECT_EQ(f.claim("usr_tavo", "+13175550000"), "invite_recipient_mismatch");
  EXPECT_EQ(f.claim("usr_tavo", "+13175551234"), "ok");

  // Without a phone just verified, the claimer's own stored phone counts.
  f.invite([&](model::Invite& inv) { inv.intendedPhoneHash = old->BlindIndex("+13175551234"); });
  f.update([&](model::State& st) {
    // The phone is stored under the server's own cipher while the invite's index was made with the
    // old key, so the match must work across both.
    st.users["usr_marlo"].phoneEncrypted = *f.server->cipher().EncryptField("+13175551234", "usr_marlo", "phone");
  });
  // Marlo is the default inviter and would be stopped by self_invite, so the invite is handed to
  // tavo first.
  f.update([&](model::State& st) { st.invites["inv_1"].inviterUserId = "usr_tavo"; });
  EXPECT_EQ(f.claim("usr_marlo"), "ok");
}

TEST(ClaimInvite, OrganizationInviteJoinsWithoutConnecting) {
  ClaimFixture f;
  f.invite([](model::Invite& inv) { inv.orgId = "org_team"; });
  f.update([&](model::State& st) {
    // Tavo is already an admin, and the invite sets no role. Joining through it must leave the
    // higher role in place.
    joinOrgLocked(st, "admin", "", f.clock.now(), st.orgs["org_team"], st.users["usr_tavo"]);
  });
  EXPECT_EQ(f.claim("usr_tavo"), "ok");
  const model::State st = f.snapshot();
  EXPECT_EQ(st.memberships.at(model::MembershipKey("org_team", "usr_tavo")).role, "admin");
  EXPECT_TRUE(st.connections.empty());

  // An organization removed meanwhile: the claim stands, nothing is joined.
  f.invite([](model::Invite& inv) { inv.orgId = "org_gone"; });
  EXPECT_EQ(f.claim("usr_tavo"), "ok");
  // The one membership is the earlier one in org_team.
  EXPECT_EQ(f.snapshot().memberships.size(), 1u);
}

TEST(JoinOrg, RaisesButNeverLowers) {
  model::State st = model::NewState();
  model::Org org;
  org.id = "org_team";
  model::User u;
  u.id = "usr_a";
  const Time t1 = Time::fromCivil(2027, 1, 1, 0), t2 = Time::fromCivil(2027, 2, 1, 0);
  const std::string key = model::MembershipKey("org_team", "usr_a");
  joinOrgLocked(st, "", "usr_inviter", t1, org, u);
  EXPECT_EQ(st.memberships.at(key).role, "member");
  // Raising the role keeps the first inviter and the first joining time: t1 stays although this
  // call passes t2.
  joinOrgLocked(st, "admin", "usr_other", t2, org, u);
  EXPECT_EQ(st.memberships.at(key).role, "admin");
  EXPECT_EQ(st.memberships.at(key).invitedByUserId, "usr_inviter");
  EXPECT_EQ(st.memberships.at(key).joinedAt, t1);
  joinOrgLocked(st, "member", "", t2, org, u);
  EXPECT_EQ(st.memberships.at(key).role, "admin");
}

TEST(DeleteOrg, TakesMembershipsAndOpenInvitesOnly) {
  model::State st = model::NewState();
  st.orgs["org_a"].id = "org_a";
  st.orgs["org_b"].id = "org_b";
  st.memberships["org_a:u1"].orgId = "org_a";
  st.memberships["org_b:u1"].orgId = "org_b";
  // Only i1 is both open and in org_a. The others each miss one condition: i2 and i3 are closed,
  // i4 belongs to another organization and i5 to none.
  for (const auto& [id, org, status] : {std::tuple{"i1", "org_a", "open"}, std::tuple{"i2", "org_a", "claimed"},
                                        std::tuple{"i3", "org_a", "revoked"}, std::tuple{"i4", "org_b", "open"},
                                        std::tuple{"i5", "", "open"}}) {
    st.invites[id].orgId = org;
    st.invites[id].status = status;
  }
  // The argument refers to the very map entry being deleted, so the function must not read it once
  // that entry is erased.
  deleteOrgLocked(st, st.orgs.at("org_a"));
  EXPECT_EQ(st.orgs.count("org_a"), 0u);
  EXPECT_EQ(st.memberships.size(), 1u);
  std::vector<std::string> invites;
  for (const auto& [id, inv] : st.invites) invites.push_back(id);
  EXPECT_EQ(invites, (std::vector<std::string>{"i2", "i3", "i4", "i5"}));
}

TEST(TagLineage, OnlyFromOpenSignupInvitersAndOnlyUntagged) {
  model::State st = model::NewState();
  auto user = [&](const std::string& id, const std::string& source) {
    st.users[id].id = id;
    st.users[id].signupSource = source;
  };
  user("usr_open", "open_signup");
  user("usr_invitee", "open_signup_invitee");
  user("usr_plain", "");
  user("usr_new1", "");
  user("usr_new2", "");
  user("usr_new3", "");
  user("usr_auto", "auto_connect");
  model::Invite inv;
  // The rows run in order on one state. An invitee's own invitee is tagged as well, an existing
  // source such as "auto_connect" is kept, and an inviter who no longer exists tags nobody. The
  // last row can reuse usr_plain because no earlier row changes it.
  for (const auto& [inviter, person, want] :
       {std::tuple{"usr_open", "usr_new1", "open_signup_invitee"},
        std::tuple{"usr_invitee", "usr_new2", "open_signup_invitee"}, std::tuple{"usr_plain", "usr_new3", ""},
        std::tuple{"usr_open", "usr_auto", "auto_connect"}, std::tuple{"usr_gone", "usr_plain", ""}}) {
    inv.inviterUserId = inviter;
    tagLineageLocked(st, inv, person);
    EXPECT_EQ(st.users.at(person).signupSource, want) << inviter << " -> " << person;
  }
}

}  // namespace
}  // namespace vask::relay
