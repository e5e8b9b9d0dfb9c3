// The operator's route rows.

#include "relay/frame/frame.hpp"
#include "relay/operator/operator.hpp"

namespace vask::relay {

// Each row joins a method and path to a handler wrapped in its guard. The names in braces are what
// handlers pass to pathValue, so "messageID" must be spelled the same here and there. Rows for
// POST and PATCH carry a third value for their body; GET and DELETE rows have none.
void Operator::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/admin/stats", t.admin(this, &Operator::handleAdminStats)});
  // The one row behind the session guard: its handler also takes the user and the session, so it
  // does not fit the admin helper below.
  t.add({"GET /api/v1/me/stats", t.session(this, &Operator::handleMeStats)});
  auto admin = [&](void (Operator::*h)(ResponseWriter&, Request&)) { return t.admin(this, h); };
  t.add({"GET /api/v1/admin/users", admin(&Operator::handleAdminListUsers)});
  t.add({"POST /api/v1/admin/users", admin(&Operator::handleAdminCreateUser), kFormBody});
  t.add({"DELETE /api/v1/admin/users/{handle}", admin(&Operator::handleAdminDeleteUser)});
  // The session route reads its body leniently from the copy the audit keeps.
  t.add({"POST /api/v1/admin/users/{handle}/session", admin(&Operator::handleAdminUserSession),
         ctx_.cfg.maxMessageBytes + 65537});
  t.add({"POST /api/v1/admin/sessions/revoke-long", admin(&Operator::handleAdminRevokeLongSessions), kTinyBody});
  t.add({"GET /api/v1/admin/messages/{messageID}", admin(&Operator::handleAdminMessage)});
  t.add({"DELETE /api/v1/admin/messages/{messageID}", admin(&Operator::handleAdminDeleteMessage)});
  // An invite's body may carry a whole first note, hence a size derived from the message limit.
  t.add({"POST /api/v1/admin/invites", admin(&Operator::handleAdminCreateInvite),
         ctx_.cfg.maxMessageBytes + kNoteRoom});
  t.add({"GET /api/v1/admin/orgs", admin(&Operator::handleAdminListOrgs)});
  t.add({"POST /api/v1/admin/orgs", admin(&Operator::handleAdminCreateOrg), kSmallBody});
  t.add({"POST /api/v1/admin/orgs/{orgSlug}/members", admin(&Operator::handleAdminAddMember), kTinyBody});
  t.add({"PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}", admin(&Operator::handleAdminSetMemberRole), kTinyBody});
  t.add({"POST /api/v1/admin/orgs/{orgSlug}/transfer", admin(&Operator::handleAdminTransferOrg), kTinyBody});
  t.add({"DELETE /api/v1/admin/orgs/{orgSlug}", admin(&Operator::handleAdminDeleteOrg)});
}

}  // namespace vask::relay
