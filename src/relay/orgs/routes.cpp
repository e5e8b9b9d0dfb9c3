// The organization routes of a signed-in person: list, create, change, hand over, delete, members.

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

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
  // Optional members tell an absent value from a false or empty one: {"members_can_invite": false}
  // switches the setting off, while {} leaves it as it was.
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

// The organization a managing route names, when the caller may manage it.
Result<model::Org> managedOrgLocked(const model::State& st, const Request& r,
                                    const model::User& caller) {
  // Must run inside a store call, since it reads the caller's document. A missing organization and
  // one the caller may not manage give the same error. The answer is a copy, so a handler that
  // changes it has to write it back to st.orgs.
  auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
  if (!org || !canManageLocked(st, *org, caller)) return errOrgNotManaged();
  return *org;
}

base::JsonValue orgsReply(base::JsonValue list) {
  base::JsonValue v = base::JsonValue::object();
  v.set("organizations", std::move(list));
  return v;
}

}  // namespace

// The context is copied, but the other four areas are held by reference and must outlive this
// object.
Orgs::Orgs(const AreaContext& ctx, People& people, Accounts& accounts, Notes& notes, AutoConnect& autoConnect)
    : ctx_(ctx), people_(people), accounts_(accounts), notes_(notes), autoConnect_(autoConnect) {}

// Each session route receives the signed-in person and their session. The routes that decode a
// JSON body name a size limit; the list and the delete take no body and name none.
void Orgs::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/orgs", t.session(this, &Orgs::handleListOrgs)});
  t.add({"POST /api/v1/orgs", t.session(this, &Orgs::handleCreateOrg), kSmallBody});
  t.add({"PATCH /api/v1/orgs/{orgSlug}", t.session(this, &Orgs::handleUpdateOrg), kSmallBody});
  t.add({"DELETE /api/v1/orgs/{orgSlug}", t.session(this, &Orgs::handleDeleteOrg)});
  t.add({"POST /api/v1/orgs/{orgSlug}/transfer", t.session(this, &Orgs::handleTransferOrg), kTinyBody});
  t.add({"PATCH /api/v1/orgs/{orgSlug}/members/{handle}", t.session(this, &Orgs::handleSetMemberRole), kTinyBody});
}

// DELETE on a member ends only the membership, while POST to .../delete goes to the separate
// account operation. The agent routes mirror the merge, delete and rename routes but authenticate
// an agent, so their handlers receive an agent in place of a session.
void Orgs::addMemberRoutes(RouteTable& t) {
  t.add({"DELETE /api/v1/orgs/{orgSlug}/members/{handle}", t.session(this, &Orgs::handleRemoveMember)});
  t.add({"POST /api/v1/orgs/{orgSlug}/members/{handle}/merge", t.session(this, &Orgs::handleMergeMember), kTinyBody});
  t.add({"POST /api/v1/orgs/{orgSlug}/members/{handle}/delete", t.session(this, &Orgs::handleDeleteMemberAccount),
         kTinyBody});
  t.add({"POST /api/v1/orgs/{orgSlug}/members/{handle}/rename", t.session(this, &Orgs::handleRenameMember), kTinyBody});
  t.add({"POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/merge", t.agent(this, &Orgs::handleAgentMergeMember),
         kTinyBody});
  t.add({"POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/delete",
         t.agent(this, &Orgs::handleAgentDeleteMemberAccount), kTinyBody});
  t.add({"POST /api/v1/agent/orgs/{orgSlug}/members/{handle}/rename", t.agent(this, &Orgs::handleAgentRenameMember),
         kTinyBody});
}

void Orgs::handleListOrgs(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  writeJSON(w, 200, orgsReply(people_.orgsForUser(u.id)));
}

void Orgs::handleCreateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  createOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // createOrg does its checks and its own store write, so nothing here runs in a transaction. The
  // list below is read afterwards and so already includes the new organization.
  auto org = createOrg(req.slug, req.name, req.membersCanInvite, u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("organization", orgView(*org));
  v.set("organizations", people_.orgsForUser(u.id));
  writeJSON(w, 201, v);
}

// Admins may change the name and the invite setting, but a hand-over in the same request needs the
// owner. The changes are made on a copy that is stored only after every check has passed.
void Orgs::handleUpdateOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  updateOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  model::Org stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(st, r, u);
    if (!org) return org.error();
    if (req.name) {
      auto name = cleanLine(*req.name, 80, "name");
      if (!name) return name.error();
      // A name that is blank after cleaning is ignored, so the organization keeps the one it has;
      // a name that cleanLine refuses fails the whole request.
      if (!name->empty()) org->name = std::move(*name);
    }
    if (req.membersCanInvite) org->membersCanInvite = *req.membersCanInvite;
    // The whole request fails with the hand-over, so an admin who also
    // renamed the organization changes nothing.
    if (req.transferOwnerTo && !base::trimSpace(*req.transferOwnerTo).empty()) {
      if (Error e = requireOwnerLocked(st, *org, u)) return e;
      // The hand-over works on the memberships in st and takes the organization as const, so the
      // local copy stays valid for the write below.
      if (auto moved = transferOwnershipLocked(st, *req.transferOwnerTo, *org); !moved) return moved.error();
    }
    // The time moves on each successful request, even one that carries no changes.
    org->updatedAt = now;
    st.orgs[org->id] = *org;
    // Carries the result out of the transaction, so the reply shows exactly what was written
    // without a second read.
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

void Orgs::handleTransferOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  transferOrgRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(st, r, u);
    if (!org) return org.error();
    // managedOrgLocked also lets admins through, so ownership needs this check of its own.
    if (Error e = requireOwnerLocked(st, *org, u)) return e;
    // The handle goes on as it came, even when blank; in the PATCH route a blank one means that no
    // hand-over is wanted.
    if (auto moved = transferOwnershipLocked(st, req.handle, *org); !moved) return moved.error();
    org->updatedAt = now;
    st.orgs[org->id] = *org;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  // Read after the hand-over, so the former owner sees their new role of admin in the list.
  writeJSON(w, 200, orgsReply(people_.orgsForUser(u.id)));
}

void Orgs::handleDeleteOrg(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(st, r, u);
    if (!org) return org.error();
    if (Error e = requireOwnerLocked(st, *org, u)) return e;
    // Passes the handler's own copy, which stays valid while the stored entry is erased.
    deleteOrgLocked(st, *org);
    return {};
  });
  // The error is passed along too, so success and failure both end in this one call.
  writeNoContent(w, err);
}

void Orgs::handleSetMemberRole(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  memberRoleRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // setMemberRoleLocked compares with the stored handle exactly, so "Marlo" in the path has to
  // become "marlo" here.
  const std::string handle = base::toLower(r.pathValue("handle"));
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = managedOrgLocked(st, r, u);
    if (!org) return org.error();
    // There is no owner check: an admin may change roles too. The owner's own role is protected
    // inside the called function.
    return setMemberRoleLocked(st, handle, req.role, *org);
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeJSON(w, 200, orgsReply(people_.orgsForUser(u.id)));
}

// Serves both leaving and removing someone else. Leaving is tried first because it needs no right
// to manage: a plain member who names their own handle leaves, but one who names a colleague gets
// org_not_found.
void Orgs::handleRemoveMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string handle = base::toLower(r.pathValue("handle"));
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // managedOrgLocked would turn away plain members before they could leave, so the organization
    // is looked up without the management check.
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return errOrgNotManaged();
    const Error ownerFixed =
        base::forbidden("owner_fixed", "The owner cannot leave or be removed. Transfer ownership first.");
    // The handle is taken from the document and not from u, which was loaded before this
    // transaction and may be out of date after a rename.
    auto me = std::as_const(st.users).find(u.id);
    auto mine = membershipLocked(st, org->id, u.id);
    // Someone who names their own handle but is not a member falls through to the management check
    // and learns nothing about the organization.
    if (mine && me != st.users.end() && me->second.handle == handle) {
      if (mine->role == "owner") return ownerFixed;
      // Only the membership goes; the person's account stays.
      st.memberships.erase(model::MembershipKey(org->id, u.id));
      return {};
    }
    if (!canManageLocked(st, *org, u)) return errOrgNotManaged();
    const model::User* target = userByHandleLocked(st, handle);
    auto theirs = target == nullptr ? std::nullopt : membershipLocked(st, org->id, target->id);
    // An unknown handle and a person outside the organization give the same answer.
    if (!theirs) return base::notFound("member_not_found", "That person is not a member.");
    // Keeps an admin from removing the owner, which would leave the organization without one.
    if (theirs->role == "owner") return ownerFixed;
    st.memberships.erase(model::MembershipKey(org->id, theirs->userId));
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
