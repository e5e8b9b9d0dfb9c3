// Invitations: minting with a staged first note, listing, claiming, revoking, and the note on accept.

#include "relay/invites/invites.hpp"

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

constexpr int64_t kMaxInviteHours = 720;
constexpr const char* kInviteNote =
    "Send the link privately to one person. It works once and expires; whoever taps it becomes your contact.";
constexpr const char* kRoleNote = "Invite links grant member only. Promote them to admin after they join.";
constexpr const char* kLinkTail =
    " Open it on the computer you code on and paste what it shows to your Codex or Claude Code. It sets itself up.";

struct claimInviteRequest {
  std::string token;
  static constexpr auto jsonFields() { return std::tuple{base::field("token", &claimInviteRequest::token)}; }
};

bool canInviteIntoLocked(const model::Org& org, const model::Membership& m) {
  return m.role == "owner" || m.role == "admin" || org.membersCanInvite;
}

std::string replaceEvery(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

base::Error tooManyInvitesError() {
  return base::apiError(429, "rate_limited", "Too many invites created. Try again later.");
}

const model::Invite* inviteByTokenHashLocked(const model::State& st, std::string_view hash) {
  for (const auto& [id, inv] : st.invites) {
    if (cryptox::ConstantTimeHexEqual(inv.tokenHash, hash)) return &inv;
  }
  return nullptr;
}

model::Invite* inviteByTokenHashLocked(model::State& st, std::string_view hash) {
  const model::Invite* found = inviteByTokenHashLocked(std::as_const(st), hash);
  if (found == nullptr) return nullptr;
  return &st.invites.find(found->id)->second;
}

bool inviteHashMatches(const model::Invite* inv, std::string_view hash) {
  return inv != nullptr && cryptox::ConstantTimeHexEqual(inv->tokenHash, hash);
}

std::vector<const model::Invite*> invitesByInviterLocked(const model::State& st, std::string_view userId) {
  std::vector<const model::Invite*> out;
  for (const auto& [id, inv] : st.invites) {
    if (inv.inviterUserId == userId) out.push_back(&inv);
  }
  return out;
}

bool inviteOpen(const model::Invite& inv, base::Time now) { return inv.status == "open" && !inv.expiresAt.before(now); }

base::JsonValue inviteView(const model::Invite& inv, base::Time now) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", inv.id);
  v.set("status", inv.status == "open" && inv.expiresAt.before(now) ? std::string("expired") : inv.status);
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

std::string inviteShareText(std::string_view n, std::string_view orgName, bool hasNote, std::string_view link) {
  const std::string N(n), O(orgName), L = std::string(link) + kLinkTail;
  if (hasNote) {
    if (O.empty()) return N + ": my coding agent has something for yours. " + L;
    return N + ": my coding agent has something for yours. Join " + O + " on Vaskel. " + L;
  }
  if (O.empty()) return N + ": connect your coding agent to mine on Vaskel. " + L;
  return N + ": join " + O + " on Vaskel so our coding agents can talk. " + L;
}

std::string inviteSMSText(std::string_view inviterName, std::string_view link) {
  return std::string(inviterName) + " invited you to connect your coding agents on Vaskel: " + std::string(link);
}

std::string shellSingleQuoted(std::string_view text) { return replaceEvery(std::string(text), "'", "'\\''"); }

Result<std::optional<model::Org>> Server::orgForInvite(std::string_view slug, const model::User& inviter) {
  const std::string wanted = base::lowerTrimmed(slug);
  if (wanted.empty()) return std::optional<model::Org>();
  std::optional<model::Org> found;
  const Error err = store_->View([&](const model::State& st) -> Error {
    auto org = orgBySlugLocked(wanted, st);
    auto m = org ? membershipLocked(st, org->id, inviter.id) : std::nullopt;
    if (!m) return base::notFound("org_not_found", "You are not in an organization with that slug.");
    if (!canInviteIntoLocked(*org, *m)) {
      return base::forbidden("cannot_invite", "You cannot invite people into that organization.");
    }
    found = std::move(org);
    return {};
  });
  if (err) return err;
  return found;
}

Result<model::StagedMessage> Server::stageFirstMessage(const model::Agent& author, const sendMessageRequest& req) {
  bool allowSensitive = false;
  (void)store_->View([&](const model::State& st) -> Error {
    auto it = st.users.find(author.userId);
    allowSensitive = it != st.users.end() && it->second.allowSensitiveNotes;
    return {};
  });
  auto prepared = prepareOutgoing(allowSensitive, req);
  if (!prepared) return prepared.error();
  auto id = randomID("stg_");
  if (!id) return id.error().wrap("new staged note id");
  model::StagedMessage s;
  s.id = *id;
  s.senderAgentId = author.id;
  s.intent = prepared->intent;
  s.importance = prepared->importance;
  s.sensitivity = prepared->sensitive ? "acknowledged_sensitive" : "normal";
  using Sealing = std::tuple<const std::string*, const char*, std::string*>;
  for (auto [plain, name, dest] :
       {Sealing{&prepared->subject, "subject", &s.subjectEncrypted}, Sealing{&prepared->body, "body", &s.bodyEncrypted},
        Sealing{&prepared->contextJSON, "context", &s.contextEncrypted}}) {
    auto sealed = cipher_.EncryptField(*plain, s.id, name);
    if (!sealed) return sealed.error().wrap(std::string("seal staged ") + name);
    *dest = std::move(*sealed);
  }
  const std::string source(base::trimSpace(req.approvalSource));
  s.approvalSource = source.empty() ? "invite_attachment" : source;
  return s;
}

std::optional<model::Agent> Server::resolveOwnAgent(const std::string& personId, std::string_view wanted) {
  model::Agent found;
  (void)store_->View([&](const model::State& st) -> Error {
    model::User person;
    person.id = personId;
    if (auto it = st.users.find(personId); it != st.users.end()) person = it->second;
    // The person as both sides: every enabled endpoint is theirs to write with.
    found = recipientAgentLocked(wanted, st, person, person);
    return {};
  });
  if (found.id.empty()) return std::nullopt;
  return found;
}

Result<base::JsonValue> Server::mintInvite(int64_t hours, const std::optional<model::StagedMessage>& staged,
                                           const std::optional<model::Org>& org, std::string_view role,
                                           std::string_view name, const model::User& inviter) {
  const std::string wantedRole = base::lowerTrimmed(role);
  auto intended = cleanLine(name, 80, "name");
  if (!intended) return intended.error();
  bool reduced = false;
  if (org) {
    if (!wantedRole.empty() && !validRole(wantedRole)) {
      return base::badRequest("invalid_role", "role must be member or admin.");
    }
    reduced = wantedRole == "admin";
  }
  if (hours == 0) hours = std::chrono::duration_cast<std::chrono::hours>(cfg_.inviteValidity).count();
  hours = clamp(hours, 1, kMaxInviteHours);
  auto token = cryptox::RandomToken("vask_inv_", 24);
  if (!token) return token.error().wrap("invite token");
  auto id = randomID("inv_");
  if (!id) return id.error().wrap("new invite id");
  const base::Time now = nowUTC();
  model::Invite inv;
  inv.id = *id;
  inv.inviterUserId = inviter.id;
  inv.tokenHash = cryptox::HashToken(*token);
  inv.status = "open";
  inv.createdAt = now;
  inv.expiresAt = now.add(std::chrono::hours(hours));
  inv.firstMessage = staged;
  if (org) {
    inv.orgId = org->id;
    inv.orgRole = "member";
  }
  inv.intendedDisplayName = *intended;

  const Error err = store_->Update([&](model::State& st) -> Error {
    if (staged) {
      const int64_t bytes = static_cast<int64_t>(staged->subjectEncrypted.size() + staged->bodyEncrypted.size() +
                                                 staged->contextEncrypted.size());
      if (Error e = checkStorageLocked(st, inviter.id, bytes)) return e;
    }
    st.invites[inv.id] = inv;
    return {};
  });
  if (err) return err;

  const std::string url = cfg_.publicBaseURL + "/join/" + *token;
  base::JsonValue orgEntry;
  if (org) {
    orgEntry = base::JsonValue::object();
    orgEntry.set("slug", org->slug);
    orgEntry.set("name", displayName(org->name));
    orgEntry.set("role", inv.orgRole);
  }
  std::string n = firstName(inviter.displayName);
  if (n.empty()) n = inviter.handle;
  base::JsonValue v = base::JsonValue::object();
  v.set("invite", inviteView(inv, now));
  v.set("inviter", publicUser(inviter));
  v.set("organization", std::move(orgEntry));
  v.set("url", url);
  v.set("text", inviteShareText(n, org ? displayName(org->name) : std::string(), staged.has_value(), url));
  v.set("has_first_message", staged.has_value());
  v.set("note", kInviteNote);
  if (reduced) v.set("role_note", kRoleNote);
  return v;
}

Result<base::JsonValue> Server::opInvite(const model::User& u, const model::Agent& a,
                                         const inviteWithMessageRequest& req) {
  if (!limiter_.Allow("invite-create:" + u.id, kInvitesPerHour, kInviteRateWindow)) return tooManyInvitesError();
  std::optional<model::StagedMessage> staged;
  if (req.message) {
    auto s = stageFirstMessage(a, *req.message);
    if (!s) return s.error();
    staged = std::move(*s);
  }
  auto org = orgForInvite(req.org, u);
  if (!org) return org.error();
  return mintInvite(req.expiresHours, staged, *org, req.role, req.name, u);
}

void Server::handleAgentCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  inviteWithMessageRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  writeResult(w, 201, opInvite(u, a, req));
}

void Server::handleCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  // Charged before the body is read, so a stream of bad bodies spends the budget too.
  if (!limiter_.Allow("invite-create:" + u.id, kInvitesPerHour, kInviteRateWindow)) {
    writeError(w, tooManyInvitesError());
    return;
  }
  createInviteRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const bool restricted = !base::trimSpace(req.intendedPhone).empty();
  // Such a link could never be accepted: accepting it needs a verified phone.
  if (restricted && cfg_.VerificationMode() == "invite_only") {
    writeError(w, base::forbidden("phone_verification_unavailable",
                                  "This relay cannot verify phone numbers, so an invite cannot be restricted to "
                                  "one. Share the link without a phone number."));
    return;
  }
  std::optional<model::StagedMessage> staged;
  if (req.message) {
    auto author = resolveOwnAgent(u.id, req.fromAgent);
    if (!author) {
      writeError(w, base::badRequest("no_agent", "Create an agent endpoint before attaching a first message."));
      return;
    }
    auto s = stageFirstMessage(*author, *req.message);
    if (!s) {
      writeError(w, s.error());
      return;
    }
    staged = std::move(*s);
  }
  auto org = orgForInvite(req.org, u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  auto minted = mintInvite(req.expiresHours, staged, *org, req.role, req.name, u);
  if (!minted) {
    writeError(w, minted.error());
    return;
  }
  base::JsonValue out = std::move(*minted);
  if (restricted) {
    auto phone = normalizePhone(req.intendedPhone);
    if (!phone) {
      writeError(w, phone.error());
      return;
    }
    const std::string inviteId = out.find("invite")->find("id")->text();
    const std::string hash = cipher_.BlindIndex(*phone);
    const base::Time now = nowUTC();
    model::Invite updated;
    const Error err = store_->Update([&](model::State& st) -> Error {
      auto it = st.invites.find(inviteId);
      if (it == st.invites.end()) return base::notFound("invite_not_found", "Invite not found.");
      it->second.intendedPhoneHash = hash;
      updated = it->second;
      return {};
    });
    if (err) {
      writeError(w, err);
      return;
    }
    out.set("invite", inviteView(updated, now));
  }
  const std::string prefix = cfg_.publicBaseURL + "/join/";
  std::string token = out.find("url")->text();
  if (token.starts_with(prefix)) token.erase(0, prefix.size());
  out.set("token", token);
  writeJSON(w, 201, out);
}

void Server::handleListInvites(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  std::vector<model::Invite> mine;
  (void)store_->View([&](const model::State& st) -> Error {
    for (const model::Invite* inv : invitesByInviterLocked(st, u.id)) mine.push_back(*inv);
    return {};
  });
  std::stable_sort(mine.begin(), mine.end(), [](const model::Invite& a, const model::Invite& b) {
    if (a.createdAt != b.createdAt) return b.createdAt.before(a.createdAt);
    return a.id < b.id;
  });
  const base::Time now = nowUTC();
  base::JsonValue list = base::JsonValue::array();
  for (const auto& inv : mine) list.push(inviteView(inv, now));
  base::JsonValue v = base::JsonValue::object();
  v.set("invites", std::move(list));
  writeJSON(w, 200, v);
}

void Server::handleClaimInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  claimInviteRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto me = std::as_const(st.users).find(u.id);
    auto claimed = claimInviteLocked(st, req.token, now, me == st.users.end() ? u : me->second);
    return claimed ? Error{} : claimed.error();
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("claimed", true);
  writeJSON(w, 200, v);
}

void Server::handleRevokeInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string id = r.pathValue("inviteID");
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.invites).find(id);
    if (found == st.invites.end() || found->second.inviterUserId != u.id) {
      return base::notFound("invite_not_found", "Invite not found.");
    }
    // Claimed and revoked are final; only an open invite (expired or not) changes.
    if (found->second.status == "open") st.invites.at(id).status = "revoked";
    return {};
  });
  writeNoContent(w, err);
}

Error Server::deliverStagedLocked(model::State& st, base::Time now, const model::Invite& invite,
                                  const model::User& recipient, const model::Agent& agent) {
  if (!invite.firstMessage) return {};
  const model::StagedMessage& staged = *invite.firstMessage;
  auto author = std::as_const(st.agents).find(staged.senderAgentId);
  // An author disabled since the invite was made drops the note, not the accept.
  if (author == st.agents.end() || !author->second.enabled) return {};
  auto thread = randomID("thr_");
  if (!thread) return thread.error().wrap("new thread id");
  auto id = randomID("msg_");
  if (!id) return id.error().wrap("new note id");
  model::Message m;
  m.id = *id;
  m.threadId = *thread;
  using Moving = std::tuple<const std::string*, const char*, std::string*>;
  for (auto [sealed, name, dest] : {Moving{&staged.subjectEncrypted, "subject", &m.subjectEncrypted},
                                    Moving{&staged.bodyEncrypted, "body", &m.bodyEncrypted},
                                    Moving{&staged.contextEncrypted, "context", &m.contextEncrypted}}) {
    auto moved = cipher_.ResealFrom(*sealed, staged.id, name, m.id, name);
    if (!moved) return moved.error().wrap(std::string("reseal staged ") + name);
    *dest = std::move(moved->value);
  }
  m.route = "relationship";
  m.senderUserId = invite.inviterUserId;
  m.senderAgentId = author->second.id;
  m.recipientUserId = recipient.id;
  m.recipientAgentId = agent.id;
  m.intent = staged.intent;
  m.importance = staged.importance;
  m.sensitivity = staged.sensitivity;
  m.approvalSource = staged.approvalSource;
  m.status = "queued";
  m.senderSubmittedAt = invite.createdAt;
  m.createdAt = now;
  st.messages[m.id] = m;
  noteMessageLocked(m);
  bumpLocked(st, "messages_sent");
  return {};
}

base::JsonValue Server::firstMessagePreview(const model::Invite& invite) {
  if (!invite.firstMessage) return base::JsonValue();
  const model::StagedMessage& staged = *invite.firstMessage;
  model::Agent author;
  (void)store_->View([&](const model::State& st) -> Error {
    if (auto it = st.agents.find(staged.senderAgentId); it != st.agents.end()) author = it->second;
    return {};
  });
  auto subject = cipher_.DecryptField(staged.subjectEncrypted, staged.id, "subject");
  if (!subject) return base::JsonValue();
  base::JsonValue v = base::JsonValue::object();
  v.set("from_agent", displayName(author.publicName));
  v.set("subject", displaySubject(*subject));
  v.set("intent", staged.intent);
  v.set("importance", staged.importance);
  return v;
}

base::JsonValue Server::inviteOrgPreview(const model::Invite& invite) {
  if (invite.orgId.empty()) return base::JsonValue();
  std::optional<model::Org> org;
  (void)store_->View([&](const model::State& st) -> Error {
    if (auto it = st.orgs.find(invite.orgId); it != st.orgs.end()) org = it->second;
    return {};
  });
  if (!org) return base::JsonValue();
  base::JsonValue v = base::JsonValue::object();
  v.set("slug", org->slug);
  v.set("name", displayName(org->name));
  v.set("role", "member");
  return v;
}

}  // namespace vask::relay
