#include <gtest/gtest.h>

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;

std::vector<std::string> keysOf(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Tavo is deleted; Marlo and Nia stay. Tavo created org_made and org_passed
// (handed on to Marlo) and was handed org_handed by Marlo.
struct CascadeDoc : testing::RelayFixture {
  CascadeDoc() : RelayFixture(Time::fromCivil(2027, 1, 10, 9), {}) {
    const Time now = clock.now();
    update([&](model::State& st) {
      for (const char* id : {"usr_tavo", "usr_marlo", "usr_nia"}) {
        model::User& u = st.users[id];
        u.id = id;
        u.handle = std::string(id).substr(4);
        u.phoneHash = server->cipher().BlindIndex(std::string("+1317555") + (u.handle == "tavo" ? "0001" : "0002"));
        u.createdAt = now;
        server->accounts().notePhoneLocked(u);
      }
      auto org = [&](const std::string& id, const std::string& creator) {
        model::Org& o = st.orgs[id];
        o.id = id;
        o.slug = id.substr(4);
        o.createdByUserId = creator;
      };
      org("org_made", "usr_tavo");
      org("org_handed", "usr_marlo");
      org("org_passed", "usr_tavo");
      auto member = [&](const std::string& orgId, const std::string& userId, const std::string& role) {
        model::Membership& m = st.memberships[model::MembershipKey(orgId, userId)];
        m.orgId = orgId;
        m.userId = userId;
        m.role = role;
      };
      member("org_made", "usr_tavo", "owner");
      member("org_made", "usr_nia", "member");
      member("org_handed", "usr_tavo", "owner");
      member("org_handed", "usr_marlo", "admin");
      member("org_passed", "usr_marlo", "owner");
      member("org_passed", "usr_tavo", "admin");
      member("org_passed", "usr_nia", "member");
      auto invite = [&](const std::string& id, const std::string& inviter, const std::string& status,
                        const std::string& orgId, const std::string& claimer = "") {
        model::Invite& inv = st.invites[id];
        inv.id = id;
        inv.inviterUserId = inviter;
        inv.status = status;
        inv.orgId = orgId;
        inv.claimedByUserId = claimer;
        inv.expiresAt = now.add(std::chrono::hours(24));
      };
      invite("inv_tavo_sent", "usr_tavo", "open", "");
      invite("inv_made_open", "usr_nia", "open", "org_made");
      invite("inv_made_claimed", "usr_nia", "claimed", "org_made", "usr_marlo");
      invite("inv_handed_open", "usr_marlo", "open", "org_handed");
      invite("inv_passed_open", "usr_marlo", "open", "org_passed");
      invite("inv_unrelated", "usr_marlo", "open", "");
      model::Connection& c = st.connections[model::ConnectionKey("usr_tavo", "usr_marlo")];
      c.userAId = "usr_marlo";
      c.userBId = "usr_tavo";
      st.policies[model::PolicyKey("usr_marlo", "usr_tavo")].ownerUserId = "usr_marlo";
      st.policies[model::PolicyKey("usr_marlo", "usr_tavo")].peerUserId = "usr_tavo";
      st.policies[model::PolicyKey("usr_marlo", "usr_nia")].ownerUserId = "usr_marlo";
      st.policies[model::PolicyKey("usr_marlo", "usr_nia")].peerUserId = "usr_nia";
      for (const auto& [id, from, to] : {std::tuple{"msg_1", "usr_tavo", "usr_marlo"},
                                         std::tuple{"msg_2", "usr_marlo", "usr_tavo"},
                                         std::tuple{"msg_3", "usr_marlo", "usr_nia"}}) {
        model::Message& m = st.messages[id];
        m.id = id;
        m.senderUserId = from;
        m.recipientUserId = to;
        m.senderAgentId = std::string("agt_") + (from + 4);
        m.recipientAgentId = std::string("agt_") + (to + 4);
      }
      for (const char* id : {"agt_tavo", "agt_marlo"}) {
        model::Agent& a = st.agents[id];
        a.id = id;
        a.userId = std::string("usr_") + (id + 4);
      }
      st.sessions["sess_tavo"].userId = "usr_tavo";
      st.sessions["sess_marlo"].userId = "usr_marlo";
      st.projects["prj_tavo"].id = "prj_tavo";
      st.projects["prj_tavo"].ownerUserId = "usr_tavo";
      st.projects["prj_marlo"].id = "prj_marlo";
      st.projects["prj_marlo"].ownerUserId = "usr_marlo";
      st.drafts["drf_tavo"].userId = "usr_tavo";
      st.drafts["drf_marlo"].userId = "usr_marlo";
      st.browserLinks["brl_tavo"].userId = "usr_tavo";
      st.browserLinks["brl_marlo_on_tavo"] = {};
      st.browserLinks["brl_marlo_on_tavo"].userId = "usr_marlo";
      st.browserLinks["brl_marlo_on_tavo"].projectId = "prj_tavo";
      st.browserLinks["brl_marlo"].userId = "usr_marlo";
      st.browserLinks["brl_marlo"].projectId = "prj_marlo";
      st.reporters["rep_tavo"].projectId = "prj_tavo";
      st.reporters["rep_marlo"].projectId = "prj_marlo";
    });
  }
};

TEST(DeleteUser, CascadeLeavesNothingDangling) {
  CascadeDoc f;
  Accounts::RemovalCounts counts;
  f.update([&](model::State& st) { counts = f.server->accounts().deleteUserLocked(st, st.users.at("usr_tavo")); });
  // Only the person's own records count; other members' memberships and
  // invites that go with a removed organization do not.
  EXPECT_EQ(counts, (Accounts::RemovalCounts{{"agents", 1}, {"connections", 1}, {"invites", 1}, {"memberships", 3},
                                           {"messages", 2}, {"orgs", 2}, {"projects", 1}, {"users", 1}}));
  const model::State st = f.snapshot();
  EXPECT_EQ(keysOf(st.users), (std::vector<std::string>{"usr_marlo", "usr_nia"}));
  EXPECT_EQ(keysOf(st.orgs), std::vector<std::string>{"org_passed"});
  EXPECT_EQ(keysOf(st.memberships), (std::vector<std::string>{model::MembershipKey("org_passed", "usr_marlo"),
                                                               model::MembershipKey("org_passed", "usr_nia")}));
  // A removed organization's claimed invites stay, as deleting it by hand leaves them.
  EXPECT_EQ(keysOf(st.invites),
            (std::vector<std::string>{"inv_made_claimed", "inv_passed_open", "inv_unrelated"}));
  EXPECT_EQ(keysOf(st.messages), std::vector<std::string>{"msg_3"});
  EXPECT_EQ(keysOf(st.policies), std::vector<std::string>{model::PolicyKey("usr_marlo", "usr_nia")});
  EXPECT_EQ(keysOf(st.sessions), std::vector<std::string>{"sess_marlo"});
  EXPECT_EQ(keysOf(st.projects), std::vector<std::string>{"prj_marlo"});
  EXPECT_EQ(keysOf(st.drafts), std::vector<std::string>{"drf_marlo"});
  EXPECT_EQ(keysOf(st.browserLinks), std::vector<std::string>{"brl_marlo"});
  EXPECT_EQ(keysOf(st.reporters), std::vector<std::string>{"rep_marlo"});

  (void)f.server->store().View([&](const model::State& doc) -> Error {
    EXPECT_TRUE(notesSentByLocked(doc, "usr_tavo").empty());
    EXPECT_TRUE(notesReceivedByLocked(doc, "usr_tavo").empty());
    EXPECT_TRUE(notesOfAgentLocked(doc, "agt_tavo").empty());
    const auto left = notesSentByLocked(doc, "usr_marlo");
    EXPECT_TRUE(left.size() == 1 && left[0]->id == "msg_3");
    EXPECT_EQ(f.server->accounts().personByPhoneLocked(doc, "+13175550001"), nullptr);
    EXPECT_NE(f.server->accounts().personByPhoneLocked(doc, "+13175550002"), nullptr);
    return {};
  });
}

TEST(DeleteUser, KindsWithNothingRemovedAreLeftOut) {
  CascadeDoc f;
  Accounts::RemovalCounts counts;
  f.update([&](model::State& st) { counts = f.server->accounts().deleteUserLocked(st, st.users.at("usr_nia")); });
  EXPECT_EQ(counts, (Accounts::RemovalCounts{{"invites", 2}, {"memberships", 2}, {"messages", 1}, {"users", 1}}));
  EXPECT_EQ(f.snapshot().orgs.size(), 3u);
}

}  // namespace
}  // namespace vask::relay
