// The operator's route rows, and its guard: the admin key, its rate limit
// and the log of refusals.

#include "cryptox/cipher.hpp"
#include "relay/operator/operator.hpp"
#include "relay/server.hpp"

namespace vask::relay {

void Operator::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/admin/stats", t.admin(this, &Operator::handleAdminStats)});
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
  t.add({"POST /api/v1/admin/invites", admin(&Operator::handleAdminCreateInvite),
         ctx_.cfg.maxMessageBytes + kNoteRoom});
  t.add({"GET /api/v1/admin/orgs", admin(&Operator::handleAdminListOrgs)});
  t.add({"POST /api/v1/admin/orgs", admin(&Operator::handleAdminCreateOrg), kSmallBody});
  t.add({"POST /api/v1/admin/orgs/{orgSlug}/members", admin(&Operator::handleAdminAddMember), kTinyBody});
  t.add({"PATCH /api/v1/admin/orgs/{orgSlug}/members/{handle}", admin(&Operator::handleAdminSetMemberRole), kTinyBody});
  t.add({"POST /api/v1/admin/orgs/{orgSlug}/transfer", admin(&Operator::handleAdminTransferOrg), kTinyBody});
  t.add({"DELETE /api/v1/admin/orgs/{orgSlug}", admin(&Operator::handleAdminDeleteOrg)});
}

bool Server::carriesAdminKey(const Request& r) const {
  if (cfg_.adminKey.empty()) return false;
  const std::string token = parseBearer(r);
  // Compare digests so the comparison takes the same time for any key length.
  return !token.empty() && cryptox::ConstantTimeHexEqual(cryptox::HashToken(token), cryptox::HashToken(cfg_.adminKey));
}

Server::PlainHandler Server::withAdmin(PlainHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (cfg_.adminKey.empty()) {
      writeError(w, base::notFound("route_not_found", "API route not found."));
      return;
    }
    if (!limiter_.Allow("admin-ip:" + clientKey(r), 60, std::chrono::hours(1))) {
      writeError(w, base::apiError(429, "rate_limited", "Too many requests."));
      return;
    }
    if (!carriesAdminKey(r)) {
      logger_.warn("operator_access_refused", {{"action", r.method + " " + r.pattern.substr(r.pattern.find(' ') + 1)},
                                               {"client_ip", clientKey(r)}});
      writeError(w, base::unauthorized("A valid admin key is required."));
      return;
    }
    auditAdmin(w, r, next);
  };
}

}  // namespace vask::relay
