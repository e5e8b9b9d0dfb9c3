/*
 * Checks the invite texts, the paste for a coding agent, minting, delivery of a staged note and
 * lookup by token. The text cases call free functions directly, while the rest run against a relay
 * server whose clock and base URL the fixture sets. InviteFixture seeds one user who owns an
 * organization and has one enabled agent, and each test adds what else it needs through store
 * updates. Expiry cases depend on the clock standing still until a test advances it.
 */
#include "relay/invites/invites.hpp"

#include <gtest/gtest.h>

#include "cryptox/cipher.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;

// Covers the four combinations of note and organization. The link is just "L", so the expected
// strings show exactly where it lands and that the tail follows it.
TEST(InviteTexts, ShareTextForEachKind) {
  // A separate copy, since the constant is local to its source file. Changing the wording there
  // means changing it here.
  const std::string tail =
      " Open it on the computer you code on and paste what it shows to your Codex or Claude Code. It sets itself up.";
  struct Case {
    std::string org;
    bool note;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", false, "Tavo: connect your coding agent to mine on Vaskel. L" + tail},
           {"Hollin", false, "Tavo: join Hollin on Vaskel so our coding agents can talk. L" + tail},
           {"", true, "Tavo: my coding agent has something for yours. L" + tail},
           {"Hollin", true, "Tavo: my coding agent has something for yours. Join Hollin on Vaskel. L" + tail},
       }) {
    EXPECT_EQ(inviteShareText("Tavo", c.org, c.note, "L"), c.want) << c.org << " " << c.note;
  }
  EXPECT_EQ(inviteSMSText("Tavo Reyes", "https://r/join/t"),
            "Tavo Reyes invited you to connect your coding agents on Vaskel: https://r/join/t");
}

TEST(JoinPaste, NameIsQuotedForShellAndPowerShell) {
  struct Case {
    std::string name, safe;
  };
  // In the first row the doubled blanks fold to one and the shell characters vanish without
  // leaving extra blanks. In the second a tab acts as a blank but a newline is simply dropped,
  // which joins the two words around it. A name with nothing to keep becomes empty.
  for (const auto& c : std::vector<Case>{
           {"  O'Brien  $(rm -rf ~)  `id` ", "O'Brien rm -rf id"},
           {"Zoë\tvan\nDam", "Zoë vanDam"},
           {"$(`;|&)", ""},
           {"Jo.-Ann", "Jo.-Ann"},
           {"Ren\u00e9e O\u2019Hara \u2603", "Ren\u00e9e O\u2019Hara"},
       }) {
    EXPECT_EQ(pasteSafeName(c.name), c.safe) << c.name;
  }
  // The cap cuts at 80 characters and does not reject the longer name.
  EXPECT_EQ(pasteSafeName(std::string(100, 'a')), std::string(80, 'a'));

  testing::RelayFixture f(Time::fromCivil(2027, 1, 1), [](config::Config& c) { c.publicBaseURL = "https://r.test"; });
  // The intended name mixes an apostrophe with a command substitution and backticks, so one paste
  // exercises both the filter and the two quoting styles.
  const std::string paste = f.server->invites().joinAgentPaste("vask_inv_T", "Tavo", "O'Brien $(x) `y`", "Hollin");
  EXPECT_NE(
      paste.find("Tavo invited me to join Hollin on Vaskel, where colleagues' coding agents can reach each other."),
      std::string::npos)
      << paste;
  // A POSIX shell cannot escape inside single quotes, so the apostrophe closes the string, is
  // escaped on its own, and opens it again. PowerShell, checked next, doubles it instead.
  EXPECT_NE(paste.find("curl -fsSL https://r.test/join/vask_inv_T.sh | VASK_NAME='O'\\''Brien x y' sh"),
            std::string::npos)
      << paste;
  EXPECT_NE(paste.find("$env:VASK_NAME='O''Brien x y'; irm https://r.test/join/vask_inv_T.ps1 | iex"),
            std::string::npos)
      << paste;
  // These two look at the entire paste, fixed wording included, so a backtick added to the
  // instructions would fail here as well.
  EXPECT_EQ(paste.find("$("), std::string::npos);
  EXPECT_EQ(paste.find('`'), std::string::npos);
  EXPECT_TRUE(paste.ends_with("Then check vask.")) << paste;

  // PowerShell treats the typographic apostrophe as a single quote too and needs it doubled. For
  // sh it is an ordinary character and stays single.
  const std::string typographic = f.server->invites().joinAgentPaste("vask_inv_T", "Tavo", "O\u2019Hara", "");
  EXPECT_NE(typographic.find("$env:VASK_NAME='O\u2019\u2019Hara';"), std::string::npos) << typographic;
  EXPECT_NE(typographic.find("VASK_NAME='O\u2019Hara' sh"), std::string::npos) << typographic;

  // With all names empty the paste falls back to "Someone", to the wording without an
  // organization, and to a placeholder name that the agent is told to replace.
  const std::string unnamed = f.server->invites().joinAgentPaste("vask_inv_T", "", "", "");
  EXPECT_NE(unnamed.find("Someone invited me to connect my coding agent with theirs."), std::string::npos);
  EXPECT_NE(unnamed.find("Run the installer with my name in it. Ask me my first name and use it in place of my name."),
            std::string::npos);
  EXPECT_NE(unnamed.find("VASK_NAME='my name' sh"), std::string::npos) << unnamed;
}

// Tavo with one agent, in the organization hollin.
struct InviteFixture : testing::RelayFixture {
  // The base URL is set so that links can be compared literally, and the clock starts at noon on a
  // fixed day.
  InviteFixture()
      : RelayFixture(Time::fromCivil(2027, 3, 1, 12), [](config::Config& c) { c.publicBaseURL = "https://r.test"; }) {
    update([&](model::State& st) {
      model::User& u = st.users["usr_tavo"];
      u.id = "usr_tavo";
      u.handle = "tavo";
      u.displayName = "Tavo Reyes";
      model::Agent& a = st.agents["agt_tavo"];
      a.id = "agt_tavo";
      a.userId = "usr_tavo";
      a.slug = "codex";
      a.publicName = "Tavo's Codex";
      a.enabled = a.isDefault = true;
      a.visibility = "friends";
      model::Org& org = st.orgs["org_hollin"];
      org.id = "org_hollin";
      org.slug = "hollin";
      org.name = "Hollin";
      // Filled by position, with "owner" as the third value, so reordering the fields of the
      // membership record would silently shift these. The map key has to be built from the same
      // two ids.
      st.memberships[model::MembershipKey("org_hollin", "usr_tavo")] = {"org_hollin", "usr_tavo", "owner", "",
                                                                        {},           "",         "", {}};
    });
  }
  // Reads a fresh snapshot on each call, so the copy reflects earlier updates in the test.
  model::User tavo() { return snapshot().users.at("usr_tavo"); }
  model::Org hollin() { return snapshot().orgs.at("org_hollin"); }
};

TEST(MintInvite, HoursRoleAndView) {
  InviteFixture f;
  struct Case {
    int64_t hours, want;
  };
  // Zero means the default of 72 hours, 1000 is capped at 720 (30 days), a negative value is
  // raised to 1, and 5 passes through unchanged.
  for (const auto& c : std::vector<Case>{{0, 72}, {1000, 720}, {-5, 1}, {5, 5}}) {
    auto minted = f.server->orgs().mintInvite(c.hours, std::nullopt, std::nullopt, "", "", f.tavo());
    ASSERT_TRUE(minted) << minted.error().message();
    const model::Invite inv = f.snapshot().invites.at(minted->find("invite")->find("id")->text());
    EXPECT_EQ(inv.expiresAt.sub(inv.createdAt), std::chrono::hours(c.want)) << c.hours;
  }

  // The padded, upper-case role is still recognised as admin, yet the invite is stored as member
  // and the reply carries a note about promoting later. The name has its blanks trimmed and
  // folded.
  auto member = f.server->orgs().mintInvite(0, std::nullopt, f.hollin(), " ADMIN ", " Marlo  Vance ", f.tavo());
  ASSERT_TRUE(member);
  EXPECT_EQ(member->find("role_note")->text(),
            "Invite links grant member only. Promote them to admin after they join.");
  EXPECT_EQ(base::toJson(*member->find("organization")), R"({"name":"Hollin","role":"member","slug":"hollin"})");
  const base::JsonValue view = *member->find("invite");
  EXPECT_EQ(view.size(), 11u);
  EXPECT_EQ(view.find("org_role")->text(), "member");
  EXPECT_EQ(view.find("intended_name")->text(), "Marlo Vance");
  EXPECT_EQ(view.find("claimed_at")->isNull(), true);
  // The token differs on each run, so the text is compared up to the token's prefix; rfind with
  // position 0 tests for a match at the start.
  EXPECT_EQ(member->find("text")->text().rfind(
                "Tavo: join Hollin on Vaskel so our coding agents can talk. https://r.test/join/vask_inv_", 0),
            0u);

  // Unlike admin, which is lowered to member, owner is refused outright when an organization is
  // given.
  auto owner = f.server->orgs().mintInvite(0, std::nullopt, f.hollin(), "owner", "", f.tavo());
  ASSERT_FALSE(owner);
  EXPECT_EQ(base::asApiError(owner.error())->code, "invalid_role");
  // Without an organization the role is neither checked nor stored.
  auto plain = f.server->orgs().mintInvite(0, std::nullopt, std::nullopt, "owner", "", f.tavo());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("invite")->find("org_role")->text(), "");
  EXPECT_EQ(plain->find("role_note"), nullptr);

  model::Invite inv = f.snapshot().invites.at(plain->find("invite")->find("id")->text());
  // The view must agree with inviteOpen at the boundary: open at the expiry instant, expired one
  // nanosecond after.
  EXPECT_EQ(inviteView(inv, inv.expiresAt).find("status")->text(), "open");
  EXPECT_EQ(inviteView(inv, inv.expiresAt.add(std::chrono::nanoseconds(1))).find("status")->text(), "expired");
}

TEST(StagedNote, DeliveredResealedOrDroppedWithItsAuthor) {
  InviteFixture f;
  sendMessageRequest req;
  req.subject = "Welcome";
  req.body = "Here is the plan.";
  auto staged = f.server->orgs().stageFirstMessage(f.snapshot().agents.at("agt_tavo"), req);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->approvalSource, "invite_attachment");
  EXPECT_EQ(staged->intent, "inform");
  // Decrypting with the staged id shows which record the field is sealed under before delivery
  // moves it.
  EXPECT_EQ(*f.server->cipher().DecryptField(staged->bodyEncrypted, staged->id, "body"), "Here is the plan.");

  // Neither the invite nor the recipient is put in the store: delivery takes them as arguments and
  // looks up just the author there.
  model::Invite inv;
  inv.id = "inv_1";
  inv.inviterUserId = "usr_tavo";
  inv.createdAt = f.clock.now();
  inv.firstMessage = *staged;
  model::User marlo;
  marlo.id = "usr_marlo";
  model::Agent codex;
  codex.id = "agt_marlo";
  // A false Error means success. The assertion returns from the lambda and not from the test, so
  // the message count is checked separately after each call.
  auto deliver = [&] {
    ASSERT_FALSE(f.server->store().Update([&](model::State& st) -> Error {
      return f.server->invites().deliverStagedLocked(st, f.clock.now(), inv, marlo, codex);
    }));
  };
  deliver();
  model::State st = f.snapshot();
  ASSERT_EQ(st.messages.size(), 1u);
  const model::Message& m = st.messages.begin()->second;
  EXPECT_EQ(m.status, "queued");
  EXPECT_EQ(m.route, "relationship");
  EXPECT_EQ(m.recipientAgentId, "agt_marlo");
  EXPECT_EQ(m.senderAgentId, "agt_tavo");
  EXPECT_EQ(m.approvalSource, "invite_attachment");
  // Succeeds because delivery resealed the subject; with the staged ciphertext copied over, the
  // message id would not open it.
  EXPECT_EQ(*f.server->cipher().DecryptField(m.subjectEncrypted, m.id, "subject"), "Welcome");
  EXPECT_EQ(st.counters.at("messages_sent"), 1);

  // Delivery leaves inv.firstMessage in place, so the second call would add a second message if
  // the author were still enabled. The count staying at 1 therefore comes from the disabled
  // author.
  f.update([](model::State& s) { s.agents.at("agt_tavo").enabled = false; });
  deliver();
  EXPECT_EQ(f.snapshot().messages.size(), 1u) << "a disabled author's note is dropped";
}

TEST(LookupOpenInvite, PrefixesStatusAndInviter) {
  InviteFixture f;
  auto put = [&](const std::string& id, const std::string& token, const std::string& inviter) {
    f.update([&](model::State& st) {
      model::Invite& inv = st.invites[id];
      inv.id = id;
      inv.inviterUserId = inviter;
      inv.tokenHash = cryptox::HashToken(token);
      inv.status = "open";
      // Expires at the current instant, so lookups succeed until the clock moves by a single
      // nanosecond.
      inv.expiresAt = f.clock.now();
    });
  };
  put("inv_old", "zep_inv_formerprefix", "usr_tavo");
  // Stored open and with a matching hash, so the missing prefix is the one thing that can refuse
  // it.
  put("inv_bare", "bare_token", "usr_tavo");
  // The invite itself is valid, but its inviter is not among the stored users, and a lookup has to
  // return both.
  put("inv_gone", "vask_inv_inviterisgone", "usr_nobody");
  auto found = f.server->invites().lookupOpenInvite("zep_inv_formerprefix");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.id, "inv_old");
  EXPECT_EQ(found->second.handle, "tavo");
  EXPECT_FALSE(f.server->invites().lookupOpenInvite("bare_token")) << "no prefix, no lookup";
  EXPECT_FALSE(f.server->invites().lookupOpenInvite(" zep_inv_formerprefix")) << "callers trim";
  EXPECT_FALSE(f.server->invites().lookupOpenInvite("vask_inv_inviterisgone"));
  // Nothing in the store changes here; the lookup that worked above now fails through time alone.
  f.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(f.server->invites().lookupOpenInvite("zep_inv_formerprefix")) << "expired";
}

}  // namespace
}  // namespace vask::relay
