// Operator routes on invitations and organizations: invites in a person's
// name, creation, members, roles, hand-over, deletion and the list.

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/operator/operator.hpp"

namespace vask::relay {
namespace {

// Body for handleAdminCreateInvite. fromAgent counts only when message is present; without a
// message it is read from the body and then left unused. The optional keeps "no message" apart
// from a message with empty fields.
struct adminCreateInviteRequest {
  std::string handle;
  int64_t expiresHours = 0;
  std::string fromAgent;
  std::optional<sendMessageRequest> message;
  std::string org, role, name;
  static constexpr auto jsonFields() {
    using base::field;
    using R = adminCreateInviteRequest;
    return std::tuple{field("handle", &R::handle),       field("expires_hours", &R::expiresHours),
                      field("from_agent", &R::fromAgent), field("message", &R::message),
                      field("org", &R::org),             field("role", &R::role),
                      field("name", &R::name)};
  }
};

struct adminCreateOrgRequest {
  std::string slug, name, ownerHandle;
  bool membersCanInvite = false;
  static constexpr auto jsonFields() {
    using base::field;
    using R = adminCreateOrgRequest;
    return std::tuple{field("slug", &R::slug), field("name", &R::name), field("owner_handle", &R::ownerHandle),
                      field("members_can_invite", &R::membersCanInvite)};
  }
};

// An empty role is allowed here; handleAdminAddMember turns it into "member" before checking it.
struct adminAddMemberRequest {
  std::string handle, role;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("handle", &adminAddMemberRequest::handle),
                      base::field("role", &adminAddMemberRequest::role)};
  }
};

base::Error userNotFound() { return base::notFound("user_not_found", "No person has that handle."); }
base::Error orgNotFound() { return base::notFound("org_not_found", "Organization not found."); }

// Reads the body, or answers its refusal and says so.
template <class T>
bool decoded(ResponseWriter& w, Request& r, T& req) {
  // By the time this returns false the refusal has been written, so the caller must return at once
  // and write nothing more to w.
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return false;
  }
  return true;
}

}  // namespace

// Resolves the person, then the optional first message, then the organization, and mints only when
// each has succeeded. The first failure writes its own error and ends the request, so the order
// decides which error a body with several faults gets.
void Operator::handleAdminCreateInvite(ResponseWriter& w, Request& r) {
  adminCreateInviteRequest req;
  if (!decoded(w, r, req)) return;
  const auto person = accounts_.userByHandle(req.handle);
  if (!person) {
    writeError(w, userNotFound());
    return;
  }
  // Stays empty when the body has no message, and mintInvite is handed that empty value.
  std::optional<model::StagedMessage> staged;
  if (req.message) {
    // The author is looked up by the person's id together with fromAgent, so the message is
    // written by an agent of the person the invite is made for, not by the operator.
    const auto agent = orgs_.resolveOwnAgent(person->id, req.fromAgent);
    if (!agent) {
      writeError(w, base::badRequest("no_agent", "That person has no enabled agent to author the first message."));
      return;
    }
    auto made = orgs_.stageFirstMessage(*agent, *req.message);
    if (!made) {
      writeError(w, made.error());
      return;
    }
    staged = std::move(*made);
  }
  auto org = orgs_.orgForInvite(req.org, *person);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  writeResult(w, 201, orgs_.mintInvite(req.expiresHours, staged, *org, req.role, req.name, *person));
}

// Collects the views inside the store read, then sorts and writes them once the read has ended.
void Operator::handleAdminListOrgs(ResponseWriter& w, Request&) {
  // The slug travels beside each view as the sort key, so the sort need not read it back out of
  // the JSON.
  std::vector<std::pair<std::string, base::JsonValue>> entries;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // Members are counted in one pass over the memberships instead of one pass per organization.
    // Three memberships with the same orgId leave 3 under that id.
    std::unordered_map<std::string, int64_t> members;
    for (const auto& [key, m] : st.memberships) ++members[m.orgId];
    for (const auto& [id, org] : st.orgs) {
      base::JsonValue v = orgView(org);
      auto n = members.find(id);
      // An organization without memberships has no entry in the map, so the missing case has to be
      // reported as 0.
      v.set("member_count", n == members.end() ? int64_t{0} : n->second);
      entries.emplace_back(org.slug, std::move(v));
    }
    return {};
  });
  if (readErr) {
    writeError(w, readErr);
    return;
  }
  // The order is that of the slug's bytes. Sorting must come before the loop below, which moves
  // the views out of entries.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  base::JsonValue list = base::JsonValue::array();
  for (auto& [slug, v] : entries) list.push(std::move(v));
  base::JsonValue v = base::JsonValue::object();
  v.set("organizations", std::move(list));
  writeJSON(w, 200, v);
}

// The owner must exist before createOrg runs, since the whole user record is passed to it. The
// same record is used for the "owner" part of the answer.
void Operator::handleAdminCreateOrg(ResponseWriter& w, Request& r) {
  adminCreateOrgRequest req;
  if (!decoded(w, r, req)) return;
  const auto owner = accounts_.userByHandle(req.ownerHandle);
  if (!owner) {
    writeError(w, userNotFound());
    return;
  }
  auto org = orgs_.createOrg(req.slug, req.name, req.membersCanInvite, *owner);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("organization", orgView(*org));
  v.set("owner", publicUser(*owner));
  writeJSON(w, 201, v);
}

void Operator::handleAdminAddMember(ResponseWriter& w, Request& r) {
  adminAddMemberRequest req;
  if (!decoded(w, r, req)) return;
  // Normalized before the empty check, so "  " becomes "member" and " Admin " becomes "admin". The
  // role is settled before the person is looked up, so a bad role is answered as such even when
  // the handle is unknown too.
  std::string role = base::lowerTrimmed(req.role);
  if (role.empty()) role = "member";
  if (!validRole(role)) {
    writeError(w, base::badRequest("invalid_role", "role must be member or admin."));
    return;
  }
  const auto person = accounts_.userByHandle(req.handle);
  if (!person) {
    writeError(w, userNotFound());
    return;
  }
  // The organization is looked up in the same update that adds the membership, so it cannot be
  // deleted between the two. An error returned from the callback comes back as err and becomes the
  // answer.
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return orgNotFound();
    // The person was found in an earlier read and may have gone since.
    if (!st.users.contains(person->id)) return userNotFound();
    joinOrgLocked(st, role, "", nowUTC(), *org, *person);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  // Read after the update, so the list already shows the new membership.
  v.set("organizations", people_.orgsForUser(person->id));
  writeJSON(w, 200, v);
}

void Operator::handleAdminSetMemberRole(ResponseWriter& w, Request& r) {
  // Normalized here because the loop below compares it with stored handles by exact equality.
  const std::string handle = normalizedHandle(r.pathValue("handle"));
  memberRoleRequest req;
  if (!decoded(w, r, req)) return;
  // Filled inside the update and used after it, when the answer lists the person's organizations.
  std::string personId;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    const auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return orgNotFound();
    // This loop only finds the id for the answer; the role change itself goes by handle.
    for (const auto& [id, u] : std::as_const(st.users)) {
      if (u.handle == handle) personId = id;
    }
    return setMemberRoleLocked(st, handle, req.role, *org);
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("organizations", people_.orgsForUser(personId));
  writeJSON(w, 200, v);
}

void Operator::handleAdminTransferOrg(ResponseWriter& w, Request& r) {
  transferOrgRequest req;
  if (!decoded(w, r, req)) return;
  model::User owner;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return orgNotFound();
    auto made = transferOwnershipLocked(st, req.handle, *org);
    if (!made) return made.error();
    // Moved out of the callback because the answer needs the new owner after the update has ended.
    owner = std::move(*made);
    // Stamps the record in st.orgs, found by id, and only after the hand-over succeeded, so a
    // refused transfer leaves updatedAt as it was.
    st.orgs.at(org->id).updatedAt = nowUTC();
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("owner", publicUser(owner));
  v.set("organizations", people_.orgsForUser(owner.id));
  writeJSON(w, 200, v);
}

void Operator::handleAdminDeleteOrg(ResponseWriter& w, Request& r) {
  // Lookup and deletion share one update, so the slug still names the same organization when it is
  // deleted. writeNoContent receives the update's error and so answers both outcomes.
  writeNoContent(w, ctx_.store.Update([&](model::State& st) -> Error {
    const auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return orgNotFound();
    deleteOrgLocked(st, *org);
    return {};
  }));
}

}  // namespace vask::relay
