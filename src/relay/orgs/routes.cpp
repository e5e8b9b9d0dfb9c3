// The organization routes of a signed-in person: list, create, change, hand over, delete, members.

#include "relay/accounts/accounts.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

struct createOrgRequest {
  std::string slug;
  std::string name;
  bool membersCanInvite = false;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("slug", &createOrgRequest::slug), field("name", &createOrgRequest::name),
                      field("members_can_invite", &createOrgRequest::membersCanInvite)};
  }
};

// Only the members a request carries change anything.
struct updateOrgRequest {
  std::optional<std::string> name;
  std::optional<bool> membersCanInvite;
  std::optional<std::string> transferOwnerTo;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("name", &updateOrgRequest::name),
                      field("members_can_invite", &updateOrgRequest::membersCanInvite),
                      field("transfer_owner_to", &updateOrgRequest::transferOwnerTo)};
  }
};

struct transferOrgRequest {
  std::string handle;
  static constexpr auto jsonFields() { return std::tuple{base::field("handle", &transferOrgRequest::handle)}; }
};

struct memberRoleRequest {
  std::string role;
  static constexpr auto jsonFields() { return std::tuple{base::field("role", &memberRoleRequest::role)}; }
};

// The organization a managing route names, when the caller may manage it.
Result<model::Org> managedOrgLocked(const Server& s, const model::State& st, const Request& r,
                                    const model::User& caller) {
  auto org = s.orgBySlugLocked(r.pathValue("orgSlug"), st);
  if (!org || !canManageLocked(st, *org, caller)) return errOrgNotManaged();
  return *org;
}

base::JsonValue orgsReply(base::JsonValue list) {
  base::JsonValue v = base::JsonValue::object();
  v.set("organizations", std::move(list));
  return v;
}

}  // namespace

Result<model::Org> Server::createOrg(std::string_view slug, std::string_view name, bool membersCanInvite,
                                     const model::User& owner) {
  auto normalized = normalizeHandle(base::lowerTrimmed(slug));
  if (!normalized) {
    return base::badRequest("invalid_org_slug",
                            "Organization slug must be 3-32 characters using lowercase letters, numbers, "
                            "underscores, or hyphens.");
  }
  if (isReservedName(*normalized)) return base::badRequest("org_slug_reserved", "That organization slug is reserved.");
  auto cleaned = cleanLine(name, 80, "name");
  if (!cleaned) return cleaned.error();
  std::string shownName = std::move(*cleaned);
  if (shownName.empty()) {
    shownName = *normalized;
    if (shownName[0] >= 'a' && shownName[0] <= 'z') shownName[0] = static_cast<char>(shownName[0] - 'a' + 'A');
  }
  auto id = randomID("org_");
  if (!id) return id.error().wrap("new organization id");
  const base::Time now = nowUTC();
  model::Org org;
  org.id = *id;
  org.slug = *normalized;
  org.name = shownName;
  org.createdByUserId = owner.id;
  org.membersCanInvite = membersCanInvite;
  org.createdAt = org.updatedAt = now;

  const Error err = store_->Update([&](model::State& st) -> Error {
    if (nameTakenLocked(org.slug, st)) {
      return base::conflict("org_slug_taken", "That organization slug is already in use.");
    }
    // Hand-overs count: the limit is on organizations owned, not created.
    int64_t owned = 0;
    for (const auto& [key, m] : std::as_const(st.memberships)) {
      if (m.userId == owner.id && m.role == "owner") ++owned;
    }
    if (owned >= cfg_.maxOrgsPerUser) {
      return base::forbidden("org_limit", "You already own " + std::to_string(cfg_.maxOrgsPerUser) +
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

void Server::handleListOrgs(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  writeJSON(w, 200, orgsReply(orgsForUser(u.id)));
}

void Server::handleCreateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  createOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  auto org = createOrg(req.slug, req.name, req.membersCanInvite, u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("organization", orgView(*org));
  v.set("organizations", orgsForUser(u.id));
  writeJSON(w, 201, v);
}

void Server::handleUpdateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  updateOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  model::Org stored;
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(*this, st, r, u);
    if (!org) return org.error();
    if (req.name) {
      auto name = cleanLine(*req.name, 80, "name");
      if (!name) return name.error();
      if (!name->empty()) org->name = std::move(*name);
    }
    if (req.membersCanInvite) org->membersCanInvite = *req.membersCanInvite;
    // The whole request fails with the hand-over, so an admin who also
    // renamed the organization changes nothing.
    if (req.transferOwnerTo && !base::trimSpace(*req.transferOwnerTo).empty()) {
      if (Error e = requireOwnerLocked(st, *org, u)) return e;
      if (auto moved = transferOwnershipLocked(st, *req.transferOwnerTo, *org); !moved) return moved.error();
    }
    org->updatedAt = now;
    st.orgs[org->id] = *org;
    stored = *org;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("organization", orgView(stored));
  writeJSON(w, 200, v);
}

void Server::handleTransferOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  transferOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(*this, st, r, u);
    if (!org) return org.error();
    if (Error e = requireOwnerLocked(st, *org, u)) return e;
    if (auto moved = transferOwnershipLocked(st, req.handle, *org); !moved) return moved.error();
    org->updatedAt = now;
    st.orgs[org->id] = *org;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeJSON(w, 200, orgsReply(orgsForUser(u.id)));
}

void Server::handleDeleteOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(*this, st, r, u);
    if (!org) return org.error();
    if (Error e = requireOwnerLocked(st, *org, u)) return e;
    deleteOrgLocked(st, *org);
    return {};
  });
  writeNoContent(w, err);
}

void Server::handleSetMemberRole(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  memberRoleRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const std::string handle = base::toLower(r.pathValue("handle"));
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(*this, st, r, u);
    if (!org) return org.error();
    return setMemberRoleLocked(st, handle, req.role, *org);
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeJSON(w, 200, orgsReply(orgsForUser(u.id)));
}

void Server::handleRemoveMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string handle = base::toLower(r.pathValue("handle"));
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return errOrgNotManaged();
    const Error ownerFixed =
        base::forbidden("owner_fixed", "The owner cannot leave or be removed. Transfer ownership first.");
    auto me = std::as_const(st.users).find(u.id);
    auto mine = membershipLocked(st, org->id, u.id);
    if (mine && me != st.users.end() && me->second.handle == handle) {
      if (mine->role == "owner") return ownerFixed;
      st.memberships.erase(model::MembershipKey(org->id, u.id));
      return {};
    }
    if (!canManageLocked(st, *org, u)) return errOrgNotManaged();
    const model::User* target = personWithHandleLocked(st, handle);
    auto theirs = target == nullptr ? std::nullopt : membershipLocked(st, org->id, target->id);
    if (!theirs) return base::notFound("member_not_found", "That person is not a member.");
    if (theirs->role == "owner") return ownerFixed;
    st.memberships.erase(model::MembershipKey(org->id, theirs->userId));
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
