// Organizations on the real vask-server: creation and its limits, roles,
// leaving, hand-over and deletion.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/org_people.hpp"

namespace vask::testing {
namespace {

// Runs organizations through their life on a real server process, as the people in them see it.
// `signIn` and `call` act for different people by session token, and the checks compare exact
// error texts, roles and key lists. Each test has its own server, and its steps build on one
// another: people sign in, one creates an organization, others join by invite, and roles then
// change hands. Refused requests must leave the state as it was, because later steps rely on it.
RelayOptions orgRelay() {
  RelayOptions o;
  o.env = {"VASK_TRUSTED_PROXY_HOPS=1"};
  return o;
}

// Follows one owner up to the limit of three organizations. Slugs are trimmed and lowercased
// before they are checked, so the stored form differs from what was typed.
TEST(Orgs, CreationSlugRulesAndOwnerLimit) {
  RelayProcess relay(orgRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");

  auto made = call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"Hollin"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const base::JsonValue v = body(made);
  // The reply carries the new organization twice: a short form under "organization" and the
  // caller's full view, with role and members, under "organizations". Both key lists are exact, so
  // a new field must be added here.
  EXPECT_EQ(keys(*v.find("organization")),
            (std::vector<std::string>{"created_at", "id", "members_can_invite", "name", "slug"}));
  EXPECT_EQ(text(v, {"organization", "slug"}), "hollin");
  EXPECT_EQ(text(v, {"organization", "name"}), "Hollin");
  // A reference into `v`, which must therefore outlive it.
  const base::JsonValue& entry = v.find("organizations")->at(0);
  EXPECT_EQ(keys(entry),
            (std::vector<std::string>{"auto_connect", "created_at", "created_by", "created_by_handle", "member_changes",
                                      "member_count", "members", "members_can_invite", "name", "role", "slug"}));
  EXPECT_EQ(text(entry, {"role"}), "owner");
  EXPECT_EQ(text(entry, {"created_by_handle"}), "tavo");
  EXPECT_EQ(text(entry.find("members")->at(0), {"address"}), "tavo");
  EXPECT_EQ(text(entry.find("members")->at(0), {"is_you"}), "true");

  struct Case {
    std::string slug, want;
  };
  // "TAVO" is refused because tavo is a person's handle: people and organizations share one set of
  // names. " hollin " collides once trimmed. "team-" has 5 characters, within 3 to 32, and fails
  // for its trailing hyphen with the same message. "Support" is found reserved after lowercasing.
  for (const auto& c : std::vector<Case>{
           {"TAVO", "409 org_slug_taken: That organization slug is already in use."},
           {" hollin ", "409 org_slug_taken: That organization slug is already in use."},
           {"ab",
            "400 invalid_org_slug: Organization slug must be 3-32 characters using lowercase letters, "
            "numbers, underscores, or hyphens."},
           {"team-",
            "400 invalid_org_slug: Organization slug must be 3-32 characters using lowercase letters, "
            "numbers, underscores, or hyphens."},
           {"Support", "400 org_slug_reserved: That organization slug is reserved."},
       }) {
    EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":")" + c.slug + R"("})")), c.want)
        << c.slug;
  }
  // A blank name counts as no name, so one is made from the slug by capitalizing its first letter
  // only: "team-a" becomes "Team-a".
  auto teamA = call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"team-a","name":"   "})");
  ASSERT_EQ(teamA.status, 201) << teamA.body;
  EXPECT_EQ(text(body(teamA), {"organization", "name"}), "Team-a");
  // Hollin, team-a and this one make three; the refused attempts above used up no places.
  ASSERT_EQ(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"third"})").status, 201);
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"fourth"})")),
            "403 org_limit: You already own 3 organizations, the most one account may create.");
  // A deleted organization frees its slug and a place under the limit.
  EXPECT_EQ(call(relay, "DELETE", "/api/v1/orgs/third", tavo.session).status, 204);
  EXPECT_EQ(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"third"})").status, 201);
  // The list is copied into a value, so it does not depend on the temporary reply it was parsed
  // from.
  const base::JsonValue orgs = *body(call(relay, "GET", "/api/v1/orgs", tavo.session)).find("organizations");
  ASSERT_EQ(orgs.size(), 3u);
  // Creation order and alphabetical order are the same for hollin, team-a and third, so these
  // checks hold under either.
  EXPECT_EQ(text(orgs.at(0), {"slug"}), "hollin");
  EXPECT_EQ(text(orgs.at(2), {"slug"}), "third");
}

// Tavo owns the organization, Nia joins as a new account through an invite and stays a member, and
// Pax joins with an existing account and becomes admin. That gives one person in each role for the
// refusals, before ownership passes to Pax.
TEST(Orgs, RolesLeavingAndHandOver) {
  RelayProcess relay(orgRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  Person pax = signIn(relay, "+13175550102", "Pax Lund", "pax", "10.0.0.2");
  ASSERT_EQ(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"hollin"})").status, 201);

  // An admin role asked for becomes member, with a note saying so.
  auto asked = call(relay, "POST", "/api/v1/invites", tavo.session, R"({"org":"hollin","role":" ADMIN "})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  EXPECT_EQ(text(body(asked), {"role_note"}), "Invite links grant member only. Promote them to admin after they join.");
  EXPECT_EQ(text(body(asked), {"organization", "role"}), "member");
  // Accepting needs no session: the token and a display name create the account, and the reply
  // brings its session token. No handle is sent, so the server picks one.
  auto accepted = call(relay, "POST", "/api/v1/invites/accept", "",
                       R"({"token":")" + text(body(asked), {"token"}) + R"(","display_name":"Nia Park"})", "10.0.0.3");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  EXPECT_EQ(text(body(accepted), {"connected"}), "true");
  EXPECT_EQ(text(body(accepted), {"organization", "slug"}), "hollin");
  const std::string nia = text(body(accepted), {"session_token"});
  // The accept reply says connected, yet sharing an organization adds nobody to the contact list.
  EXPECT_EQ(call(relay, "GET", "/api/v1/contacts", nia).body, "{\"contacts\":[]}\n") << "a member, not a contact";
  EXPECT_EQ(text(body(call(relay, "GET", "/api/v1/orgs", nia)).find("organizations")->at(0), {"role"}), "member");

  // Pax joins through the claim route and is made admin.
  auto forPax = call(relay, "POST", "/api/v1/invites", tavo.session, R"({"org":"hollin"})");
  // Claiming adds an account that is already signed in, so the reply holds no new session.
  auto claimed = call(relay, "POST", "/api/v1/invites/claim", pax.session,
                      R"({"token":")" + text(body(forPax), {"token"}) + R"("})");
  EXPECT_EQ(claimed.body, "{\"claimed\":true}\n");
  // Invites grant member only, so becoming admin takes this separate step by the owner. The role's
  // case is ignored.
  EXPECT_EQ(call(relay, "PATCH", "/api/v1/orgs/hollin/members/pax", tavo.session, R"({"role":"Admin"})").status, 200);

  // `who` is a session token, not a handle, and `want` is the full error text.
  struct Case {
    std::string who, method, path, json, want;
  };
  // A plain member gets the same answer as for an organization that does not exist, while an admin
  // who tries an owner's action gets a 403 that names the rule.
  const std::string notManaged = "404 org_not_found: Organization not found or you cannot manage it.";
  // Every case is refused, so the rows do not affect one another. Pax's PATCH joins a rename to a
  // hand-over; the hand-over is refused and the rename must fall with it, which the name check
  // after the loop confirms.
  for (const auto& c : std::vector<Case>{
           {nia, "PATCH", "/api/v1/orgs/hollin", R"({"name":"Mine"})", notManaged},
           {nia, "DELETE", "/api/v1/orgs/hollin", "", notManaged},
           {nia, "POST", "/api/v1/orgs/hollin/transfer", R"({"handle":"nia"})", notManaged},
           {nia, "DELETE", "/api/v1/orgs/hollin/members/pax", "", notManaged},
           {tavo.session, "DELETE", "/api/v1/orgs/hollin/members/tavo", "",
            "403 owner_fixed: The owner cannot leave or be removed. Transfer ownership first."},
           {tavo.session, "PATCH", "/api/v1/orgs/hollin/members/tavo", R"({"role":"member"})",
            "403 owner_fixed: The owner's role cannot be changed here. Transfer ownership instead."},
           {tavo.session, "PATCH", "/api/v1/orgs/hollin/members/pax", R"({"role":"owner"})",
            "400 invalid_role: role must be member or admin."},
           {pax.session, "PATCH", "/api/v1/orgs/hollin", R"({"name":"Renamed","transfer_owner_to":"pax"})",
            "403 owner_only: Only the owner can hand the organization to someone else or delete it."},
           {pax.session, "DELETE", "/api/v1/orgs/hollin", "",
            "403 owner_only: Only the owner can hand the organization to someone else or delete it."},
           {tavo.session, "POST", "/api/v1/orgs/hollin/transfer", R"({"handle":"ghost"})",
            "404 member_not_found: That person is not a member yet. Invite them first, then hand it over."},
       }) {
    EXPECT_EQ(errorOf(call(relay, c.method, c.path, c.who, c.json)), c.want) << c.method << " " << c.path;
  }
  auto list = body(call(relay, "GET", "/api/v1/orgs", tavo.session));
  EXPECT_EQ(text(list.find("organizations")->at(0), {"name"}), "Hollin") << "the refused PATCH stored nothing";

  // " @PAX " is trimmed, loses its @ and is lowercased to find pax. Sent by the owner, both
  // changes in the one request take effect.
  auto handed = call(relay, "PATCH", "/api/v1/orgs/hollin", tavo.session,
                     R"({"transfer_owner_to":" @PAX ","members_can_invite":true})");
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(text(body(handed), {"organization", "members_can_invite"}), "true");
  // The former owner stays on as admin rather than leaving or dropping to member.
  EXPECT_EQ(text(body(call(relay, "GET", "/api/v1/orgs", tavo.session)).find("organizations")->at(0), {"role"}),
            "admin");
  EXPECT_EQ(text(body(call(relay, "GET", "/api/v1/orgs", pax.session)).find("organizations")->at(0), {"role"}),
            "owner");
  // Tavo is an admin now, so he meets the same refusal Pax met before the hand-over.
  EXPECT_EQ(errorOf(call(relay, "DELETE", "/api/v1/orgs/hollin", tavo.session)),
            "403 owner_only: Only the owner can hand the organization to someone else or delete it.");

  // A member leaves by naming their own handle.
  EXPECT_EQ(call(relay, "DELETE", "/api/v1/orgs/hollin/members/nia-park", nia).status, 404);
  // The server chose this handle, so it is read from the accept reply; "nia-park" above, a guess
  // from the display name, matches no member.
  const std::string niaHandle = text(body(accepted), {"person", "handle"});
  // Nia could not remove Pax earlier, but removing herself needs no managing role.
  EXPECT_EQ(call(relay, "DELETE", "/api/v1/orgs/hollin/members/" + niaHandle, nia).status, 204);
  // Leaving ends the membership only; her session still works and lists no organizations.
  EXPECT_EQ(call(relay, "GET", "/api/v1/orgs", nia).body, "{\"organizations\":[]}\n");
  EXPECT_EQ(call(relay, "DELETE", "/api/v1/orgs/hollin", pax.session).status, 204);
  // Pax and Tavo were still members when the organization was deleted, so both memberships had to
  // go with it.
  EXPECT_TRUE(stored(relay.dataPath()).memberships.empty());
}

}  // namespace
}  // namespace vask::testing
