#pragma once
// Organizations and the invitations that bring people into them: roles and
// their order, joining, deleting an organization, and the lineage of
// open-signup accounts. Functions ending in Locked run on the document the
// caller holds inside a store write transaction and never fail.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/indexes.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

// The bodies of a hand-over and of a role change, from a person or the operator.
struct transferOrgRequest {
  std::string handle;
  static constexpr auto jsonFields() { return std::tuple{base::field("handle", &transferOrgRequest::handle)}; }
};
struct memberRoleRequest {
  std::string role;
  static constexpr auto jsonFields() { return std::tuple{base::field("role", &memberRoleRequest::role)}; }
};

// 3 for "owner", 2 for "admin", 1 for "member", 0 for anything else.
int rank(std::string_view role);
// "member" or "admin": the roles anyone may be given other than by creation or hand-over.
bool validRole(std::string_view role);

// The organization with this slug, trimmed and lower-cased.
std::optional<model::Org> orgBySlugLocked(std::string_view slug, const model::State& st);

std::optional<model::Membership> membershipLocked(const model::State& st, std::string_view orgId,
                                                  std::string_view userId);

// Whether the person is the organization's owner or an admin.
bool canManageLocked(const model::State& st, const model::Org& org, const model::User& person);
// 403 owner_only unless the person owns the organization.
base::Error requireOwnerLocked(const model::State& st, const model::Org& org, const model::User& person);
// 404 org_not_found: whoever may not manage an organization learns no more
// than that it is not there for them.
base::Error errOrgNotManaged();

// Adds the person to the organization, or raises their role; a join never
// lowers a role. An empty role joins as "member".
void joinOrgLocked(model::State& st, std::string_view role, std::string_view inviterId, base::Time at,
                   const model::Org& org, const model::User& person);

// Removes the organizations with these ids, every membership in them and
// their open invites; claimed and revoked invites, redirects, change-log
// entries and notes that name them stay. Answers how many organizations went.
int64_t deleteOrgsLocked(model::State& st, const std::set<std::string>& orgIds);
void deleteOrgLocked(model::State& st, const model::Org& org);

// The short entry of an organization: id, slug, name, members_can_invite, created_at.
base::JsonValue orgView(const model::Org& org);

// Sets the role ("member" or "admin", any case) of the member whose stored
// handle is exactly handle; the owner's role is not changed here. Fails
// with nothing changed.
base::Error setMemberRoleLocked(model::State& st, std::string_view handle, std::string_view role,
                                const model::Org& org);
// Makes the member named by handle ("@" and case allowed) the owner and every
// other owner an admin; answers the new owner.
base::Result<model::User> transferOwnershipLocked(model::State& st, std::string_view handle, const model::Org& org);

// How an invite is shown to its inviter; an open invite past its expiry shows "expired".
base::JsonValue inviteView(const model::Invite& inv, base::Time now);

// A person created through an invitation from an open-signup account counts
// as one too, so the idle sweep treats both alike.
void tagLineageLocked(model::State& st, const model::Invite& claimed, std::string_view personId);

class People;
class Accounts;
class Notes;
class AutoConnect;
struct sendMessageRequest;
struct memberChangeRequest;
struct memberPlan;

// The organization routes, the member changes, and the operations invites,
// joining and the operator share: creating, minting, claiming.
class Orgs {
 public:
  Orgs(const AreaContext& ctx, People& people, Accounts& accounts, Notes& notes, AutoConnect& autoConnect);

  // The routes up to the role change; the member routes come after the
  // organization settings in the table, so they are added apart.
  void addRoutes(RouteTable& t);
  void addMemberRoutes(RouteTable& t);

  void handleListOrgs(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleTransferOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSetMemberRole(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRemoveMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  // Checks slug and name, then in one Update the namespace and the owner's
  // limit; stores the organization with the owner's membership.
  base::Result<model::Org> createOrg(std::string_view slug, std::string_view name, bool membersCanInvite,
                                     const model::User& owner);
  // No organization for a blank slug; otherwise one the inviter may invite into.
  base::Result<std::optional<model::Org>> orgForInvite(std::string_view slug, const model::User& inviter);
  // The person's own enabled endpoint that wanted names, or the preferred one when blank.
  std::optional<model::Agent> resolveOwnAgent(std::string_view personId, std::string_view wanted);
  // Checks the note as a send would and seals it under a new staged id; stores nothing.
  base::Result<model::StagedMessage> stageFirstMessage(const model::Agent& author, const sendMessageRequest& msg);
  // Stores an open invite of the inviter and answers the invite creation response.
  base::Result<base::JsonValue> mintInvite(int64_t hours, const std::optional<model::StagedMessage>& staged,
                                           const std::optional<model::Org>& org, std::string_view role,
                                           std::string_view name, const model::User& inviter);
  // Claims the invite for claimer: connects the two or joins the organization.
  // A phone restriction is matched against verifiedPhone, or else the
  // claimer's own stored phone.
  base::Result<model::Invite> claimInviteLocked(model::State& st, std::string_view token, base::Time now,
                                                const model::User& claimer, std::string_view verifiedPhone = {});

  // Merge, rename or delete a never-used member account: a preview unless
  // confirmed. agentId is the acting agent ("" on the session routes).
  base::Result<base::JsonValue> changeMember(const std::string& agentId, std::string_view orgSlug,
                                             std::string_view handle, const std::string& action,
                                             const model::User& actor, const memberChangeRequest& req);
  base::Result<memberPlan> planMemberChangeLocked(std::string_view orgSlug, std::string_view handle,
                                                  const std::string& action, const model::State& st,
                                                  const model::User& actor, const memberChangeRequest& req) const;
  void memberChangeHandler(ResponseWriter& w, Request& r, const std::string& action, const std::string& agentId,
                           const model::User& actor);
  void handleMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAgentMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

 private:
  AreaContext ctx_;
  People& people_;
  Accounts& accounts_;
  Notes& notes_;
  AutoConnect& autoConnect_;
};

}  // namespace vask::relay
