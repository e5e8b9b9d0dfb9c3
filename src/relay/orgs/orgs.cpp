// Roles, joining, hand-over, role changes and deletion: what every organization route and the operator share.

#include "relay/orgs/orgs.hpp"

#include "relay/frame/frame.hpp"

namespace vask::relay {

// Orders roles for comparison only. An empty or unknown role ranks 0, below member.
int rank(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "admin") return 2;
  if (role == "member") return 1;
  return 0;
}

// Roles that may be asked for; owner is left out on purpose of this check, and the comparison is
// exact, so callers lower the case first.
bool validRole(std::string_view role) { return role == "member" || role == "admin"; }

// Returns a copy, so the caller can keep using it after the state is released.
std::optional<model::Org> orgBySlugLocked(std::string_view slug, const model::State& st) {
  if (const model::Org* org = orgBySlugExactLocked(st, base::lowerTrimmed(slug))) return *org;
  return std::nullopt;
}

std::optional<model::Membership> membershipLocked(const model::State& st, std::string_view orgId,
                                                  std::string_view userId) {
  auto it = st.memberships.find(model::MembershipKey(orgId, userId));
  if (it == st.memberships.end()) return std::nullopt;
  return it->second;
}

bool canManageLocked(const model::State& st, const model::Org& org, const model::User& person) {
  auto m = membershipLocked(st, org.id, person.id);
  return m && (m->role == "owner" || m->role == "admin");
}

// An empty error means yes. Someone who is not a member at all gets the same refusal as an admin.
base::Error requireOwnerLocked(const model::State& st, const model::Org& org, const model::User& person) {
  auto m = membershipLocked(st, org.id, person.id);
  if (m && m->role == "owner") return {};
  return base::forbidden("owner_only", "Only the owner can hand the organization to someone else or delete it.");
}

base::Error errOrgNotManaged() {
  return base::notFound("org_not_found", "Organization not found or you cannot manage it.");
}

void joinOrgLocked(model::State& st, std::string_view role, std::string_view inviterId, base::Time at,
                   const model::Org& org, const model::User& person) {
  const std::string key = model::MembershipKey(org.id, person.id);
  if (auto it = st.memberships.find(key); it != st.memberships.end()) {
    // Joining again can raise a role but not lower it: a member joining as admin goes from 1 to 2,
    // an owner joining as member stays owner. The first inviter and join time are kept.
    if (rank(it->second.role) < rank(role)) it->second.role = std::string(role);
    return;
  }
  model::Membership m;
  m.orgId = org.id;
  m.userId = person.id;
  m.role = role.empty() ? "member" : std::string(role);
  m.invitedByUserId = std::string(inviterId);
  m.joinedAt = at;
  st.memberships[key] = std::move(m);
}

int64_t deleteOrgsLocked(model::State& st, const std::set<std::string>& orgIds) {
  if (orgIds.empty()) return 0;
  erase_if(st.memberships, [&](const auto& kv) { return orgIds.count(kv.second.orgId) > 0; });
  // Only open invitations go; claimed ones stay as a record. The test for an empty orgId protects
  // personal invitations.
  erase_if(st.invites, [&](const auto& kv) {
    return kv.second.status == "open" && !kv.second.orgId.empty() && orgIds.count(kv.second.orgId) > 0;
  });
  int64_t n = 0;
  // Counts organizations that were really there, so an unknown id adds 0.
  for (const auto& id : orgIds) n += static_cast<int64_t>(st.orgs.erase(id));
  return n;
}

void deleteOrgLocked(model::State& st, const model::Org& org) { deleteOrgsLocked(st, {org.id}); }

// Marks a person invited by someone from open signup. An existing signupSource is kept, and a
// missing account on either side means no change.
void tagLineageLocked(model::State& st, const model::Invite& claimed, std::string_view personId) {
  auto inviter = st.users.find(claimed.inviterUserId);
  if (inviter == st.users.end() || !inviter->second.FromOpenSignup()) return;
  auto person = st.users.find(std::string(personId));
  if (person == st.users.end() || !person->second.signupSource.empty()) return;
  person->second.signupSource = "open_signup_invitee";
}

}  // namespace vask::relay
