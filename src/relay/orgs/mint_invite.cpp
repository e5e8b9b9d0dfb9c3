// Minting an invitation in a person's name: the organization it brings the
// invitee into, the staged first note, the token, the view and the share text.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/invites/invites.hpp"
#include "relay/notes/notes.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

constexpr const char* kInviteNote =
    "Send the link privately to one person. It works once and expires; whoever taps it becomes your contact.";
constexpr const char* kRoleNote = "Invite links grant member only. Promote them to admin after they join.";
// Thirty days, the longest life an invitation can be given, whether the hours come from the caller
// or the configuration.
constexpr int64_t kMaxInviteHours = 720;

// Names the inviter by first name, or by handle when the display name yields none. Without an
// organization an empty name is passed on.
std::string shareText(const model::User& inviter, const std::optional<model::Org>& org, bool staged,
                      const std::string& url) {
  std::string who = firstName(inviter.displayName);
  if (who.empty()) who = inviter.handle;
  return inviteShareText(who, org ? displayName(org->name) : std::string(), staged, url);
}

}  // namespace

base::JsonValue inviteView(const model::Invite& inv, base::Time now) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", inv.id);
  // Expiry is worked out when the view is made and the stored status stays "open". At exactly
  // expiresAt the invitation still reads as open, and a status other than open is shown unchanged
  // even after that time.
  v.set("status", inv.status == "open" && inv.expiresAt.before(now) ? std::string("expired") : inv.status);
  // Only the fact that a phone restriction exists is shown, not the hash. The first note is
  // likewise reduced to a yes or no below.
  v.set("restricted_to_phone", !inv.intendedPhoneHash.empty());
  v.set("created_at", inv.createdAt);
  v.set("expires_at", inv.expiresAt);
  v.set("claimed_by_user_id", inv.claimedByUserId);
  v.set("claimed_at", timeOrNull(inv.claimedAt));
  v.set("has_first_message", inv.firstMessage.has_value());
  v.set("org_id", inv.orgId);
  v.set("org_role", inv.orgRole);
  v.set("intended_name", inv.intendedDisplayName);
  return v;
}

// A blank slug is a success without an organization, so callers must test the optional as well as
// the result. mintInvite does not check membership itself and relies on an organization obtained
// under these rules.
Result<std::optional<model::Org>> Orgs::orgForInvite(std::string_view slug, const model::User& inviter) {
  const std::string wanted = base::lowerTrimmed(slug);
  if (wanted.empty()) return std::optional<model::Org>();
  std::optional<model::Org> org;
  std::optional<model::Membership> member;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    org = orgBySlugLocked(wanted, st);
    if (org) member = membershipLocked(st, org->id, inviter.id);
    return {};
  });
  if (readErr) return readErr;
  // An unknown slug and an organization the person is not in get the same answer, so the reply
  // does not reveal which slugs exist.
  if (!org || !member) return base::notFound("org_not_found", "You are not in an organization with that slug.");
  // Owners and admins rank 3 and 2 and pass at once; a member ranks 1 and passes only when the
  // organization lets members invite.
  if (rank(member->role) < rank("admin") && !org->membersCanInvite) {
    return base::forbidden("cannot_invite", "You cannot invite people into that organization.");
  }
  return org;
}

std::optional<model::Agent> Orgs::resolveOwnAgent(std::string_view personId, std::string_view wanted) {
  model::Agent agent;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // An unknown person still goes into the lookup as a record holding just the id. A failed read
    // and an agent without an id both come back as nothing.
    model::User person;
    person.id = std::string(personId);
    if (auto it = st.users.find(person.id); it != st.users.end()) person = it->second;
    agent = recipientAgentLocked(wanted, st, person, person);
    return {};
  });
  if (readErr) return std::nullopt;
  if (agent.id.empty()) return std::nullopt;
  return agent;
}

// Prepares and seals the note but stores nothing; it is saved only as part of the invitation in
// mintInvite. An author whose account is not found is treated as not allowing sensitive notes.
Result<model::StagedMessage> Orgs::stageFirstMessage(const model::Agent& author, const sendMessageRequest& msg) {
  bool allowSensitive = false;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    if (auto it = st.users.find(author.userId); it != st.users.end()) allowSensitive = it->second.allowSensitiveNotes;
    return {};
  });
  if (readErr) return readErr;
  auto prepared = notes_.prepareOutgoing(allowSensitive, msg);
  if (!prepared) return prepared.error();
  auto id = randomID("stg_");
  if (!id) return id.error().wrap("staged note id");
  model::StagedMessage s;
  s.id = *id;
  s.senderAgentId = author.id;
  s.intent = prepared->intent;
  s.importance = prepared->importance;
  s.sensitivity = prepared->sensitive ? "acknowledged_sensitive" : "normal";
  // Each text is sealed with the staged note's id and its own field name, which is why the id is
  // drawn before this loop. A failure on one field abandons the whole note.
  for (auto [field, text, dest] : {std::tuple{"subject", &prepared->subject, &s.subjectEncrypted},
                                   std::tuple{"body", &prepared->body, &s.bodyEncrypted},
                                   std::tuple{"context", &prepared->contextJSON, &s.contextEncrypted}}) {
    auto sealed = ctx_.cipher.EncryptField(*text, s.id, field);
    if (!sealed) return sealed.error().wrap(std::string("seal staged ") + field);
    *dest = std::move(*sealed);
  }
  s.approvalSource = std::string(base::trimSpace(msg.approvalSource));
  if (s.approvalSource.empty()) s.approvalSource = "invite_attachment";
  return s;
}

Result<base::JsonValue> Orgs::mintInvite(int64_t hours, const std::optional<model::StagedMessage>& staged,
                                           const std::optional<model::Org>& org, std::string_view role,
                                           std::string_view name, const model::User& inviter) {
  const std::string wantedRole = base::lowerTrimmed(role);
  auto intended = cleanLine(name, 80, "name");
  if (!intended) return intended.error();
  bool lowered = false;
  if (org) {
    // The role is looked at only with an organization. "owner" is refused, while "admin" is
    // accepted but lowered: the invitation is stored as member and the reply carries a role note.
    if (!wantedRole.empty() && !validRole(wantedRole)) {
      return base::badRequest("invalid_role", "role must be member or admin.");
    }
    lowered = wantedRole == "admin";
  }
  // Zero means the configured validity, cut to whole hours. The clamp comes afterwards so it
  // covers both sources: 1000 becomes 720, and -5 or a validity under an hour becomes 1.
  if (hours == 0) hours = std::chrono::duration_cast<std::chrono::hours>(ctx_.cfg.inviteValidity).count();
  hours = clamp(hours, 1, kMaxInviteHours);
  auto token = cryptox::RandomToken("vask_inv_", 24);
  if (!token) return token.error().wrap("invite token");
  auto id = randomID("inv_");
  if (!id) return id.error().wrap("invite id");
  const base::Time now = nowUTC();
  model::Invite inv;
  inv.id = *id;
  inv.inviterUserId = inviter.id;
  // Only the hash is stored. The token itself leaves in this reply's link and text, so the link
  // cannot be rebuilt from the stored invitation later.
  inv.tokenHash = cryptox::HashToken(*token);
  inv.status = "open";
  inv.createdAt = now;
  inv.expiresAt = now.add(std::chrono::hours(hours));
  inv.firstMessage = staged;
  if (org) {
    inv.orgId = org->id;
    inv.orgRole = "member";
  }
  inv.intendedDisplayName = std::move(*intended);
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    if (staged) {
      // The sealed sizes are counted, not the plain text, and charged to the inviter. Checking in
      // the same transaction that adds the invitation keeps another write from using up the space
      // in between.
      const int64_t bytes = static_cast<int64_t>(staged->subjectEncrypted.size() + staged->bodyEncrypted.size() +
                                                 staged->contextEncrypted.size());
      if (Error e = notes_.checkStorageLocked(st, inviter.id, bytes)) return e;
    }
    st.invites[inv.id] = inv;
    return {};
  });
  if (err) return err;

  // Built only after the update has succeeded, so no link is handed out for an invitation that was
  // not saved.
  const std::string url = ctx_.cfg.publicBaseURL + "/join/" + *token;
  base::JsonValue v = base::JsonValue::object();
  v.set("invite", inviteView(inv, now));
  v.set("inviter", publicUser(inviter));
  if (org) {
    base::JsonValue o = base::JsonValue::object();
    o.set("slug", org->slug);
    o.set("name", displayName(org->name));
    o.set("role", inv.orgRole);
    v.set("organization", std::move(o));
  } else {
    v.set("organization", nullptr);
  }
  v.set("url", url);
  v.set("text", shareText(inviter, org, staged.has_value(), url));
  v.set("has_first_message", staged.has_value());
  v.set("note", kInviteNote);
  if (lowered) v.set("role_note", kRoleNote);
  return v;
}

}  // namespace vask::relay
