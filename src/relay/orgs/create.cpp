// Creating an organization, its short view, and the role changes and
// hand-over that the operator routes drive.

#include <cctype>

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
// Builds the short JSON form of an organization, stores new organizations, and changes who holds
// which role in them. Creation checks its input first, then tests the slug and the owner's limit
// and writes both records inside one store update, so the organization and its owner's membership
// appear together. The two role functions work on a state handed to them by the caller: one
// refuses to touch an owner's row, the other moves ownership from one member to another.
base::JsonValue orgView(const model::Org& org) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", org.id);
  v.set("slug", org.slug);
  v.set("name", displayName(org.name));
  v.set("members_can_invite", org.membersCanInvite);
  v.set("created_at", org.createdAt);
  return v;
}

Result<model::Org> Orgs::createOrg(std::string_view slug, std::string_view name, bool membersCanInvite,
                                     const model::User& owner) {
  auto normalized = normalizeHandle(slug);
  if (!normalized) {
    return base::badRequest("invalid_org_slug",
                            "Organization slug must be 3-32 characters using lowercase letters, numbers, "
                            "underscores, or hyphens.");
  }
  if (isReservedName(*normalized)) return base::badRequest("org_slug_reserved", "That organization slug is reserved.");
  auto cleaned = cleanLine(name, 80, "name");
  if (!cleaned) return cleaned.error();
  std::string shown = std::move(*cleaned);
  // A blank name falls back to the slug with its first letter raised, so acme is shown as Acme.
  if (shown.empty()) {
    shown = *normalized;
    shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
  }
  // Drawn before the update starts, so a failure here leaves the store untouched.
  auto id = randomID("org_");
  if (!id) return id.error().wrap("organization id");
  const base::Time now = nowUTC();
  model::Org org;
  org.id = *id;
  org.slug = *normalized;
  org.name = std::move(shown);
  org.createdByUserId = owner.id;
  org.membersCanInvite = membersCanInvite;
  org.createdAt = org.updatedAt = now;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Tested inside the update that writes, so the answer still holds when the row goes in.
    if (nameTakenLocked(org.slug, st)) {
      return base::conflict("org_slug_taken", "That organization slug is already in use.");
    }
    // With a limit of 3, an owner of 2 may create one more and an owner of 3 is refused.
    if (membershipsWithRoleLocked(st, owner.id, "owner") >= ctx_.cfg.maxOrgsPerUser) {
      return base::forbidden("org_limit", "You already own " + std::to_string(ctx_.cfg.maxOrgsPerUser) +
                                              " organizations, the most one account may create.");
    }
    st.orgs[org.id] = org;
    model::Membership m;
    m.orgId = org.id;
    m.userId = owner.id;
    m.role = "owner";
    m.joinedAt = now;
    st.memberships[model::MembershipKey(org.id, owner.id)] = std::move(m);
    return {};
  });
  if (err) return err;
  return org;
}

Error setMemberRoleLocked(model::State& st, std::string_view handle, std::string_view role, const model::Org& org) {
  const std::string wanted = base::lowerTrimmed(role);
  if (!validRole(wanted)) return base::badRequest("invalid_role", "role must be member or admin.");
  const model::User* person = userByHandleLocked(st, handle);
  auto it = st.memberships.find(person == nullptr ? std::string() : model::MembershipKey(org.id, person->id));
  if (it == st.memberships.end()) return base::notFound("member_not_found", "That person is not a member.");
  // Changing this row here could leave the organization without an owner, so it moves through
  // transferOwnershipLocked alone.
  if (it->second.role == "owner") {
    return base::forbidden("owner_fixed", "The owner's role cannot be changed here. Transfer ownership instead.");
  }
  it->second.role = wanted;
  return {};
}

Result<model::User> transferOwnershipLocked(model::State& st, std::string_view handle, const model::Org& org) {
  const std::string wanted = normalizedHandle(handle);
  if (wanted.empty()) {
    return base::badRequest("handle_required", "handle is required: the member who should own the organization.");
  }
  const model::User* person = userByHandleLocked(st, wanted);
  auto target = person == nullptr ? st.memberships.end() : st.memberships.find(model::MembershipKey(org.id, person->id));
  if (target == st.memberships.end()) {
    return base::notFound("member_not_found", "That person is not a member yet. Invite them first, then hand it over.");
  }
  // When the target already is an owner, nothing is written and the call still succeeds.
  if (target->second.role != "owner") {
    const std::string targetKey = target->first;
    // The owners are gathered first and changed afterwards, so the walk over the member keys ends
    // before a role changes.
    std::vector<std::string> owners;
    for (const std::string& key : memberKeysOfLocked(st, org.id)) {
      if (std::as_const(st.memberships).at(key).role == "owner") owners.push_back(key);
    }
    // Former owners stay on as admins. If A owns and B is the target, A becomes admin, then B
    // becomes owner.
    for (const auto& key : owners) st.memberships.find(key)->second.role = "admin";
    st.memberships.find(targetKey)->second.role = "owner";
  }
  return *person;
}

}  // namespace vask::relay
