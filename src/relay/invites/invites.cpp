// Invitations: the session and agent routes, lookups by token, revoking, and the first note on accept.

#include "relay/invites/invites.hpp"

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

// Goes straight behind the link in inviteShareText, so the leading blank is what separates the URL
// from the sentence. The SMS text does not use it.
constexpr const char* kShareLinkTail =
    " Open it on the computer you code on and paste what it shows to your Codex or Claude Code. It sets itself up.";

struct claimInviteRequest {
  std::string token;
  static constexpr auto jsonFields() { return std::tuple{base::field("token", &claimInviteRequest::token)}; }
};

}  // namespace

// Preview and accept are registered as plain, so their handlers receive no user and limit by
// client key instead. The two creating routes raise the body limit to a whole message plus
// kNoteRoom, because the request may carry a first note besides the invite's own fields.
void Invites::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/invites/preview/{token}", RouteTable::plain(this, &Invites::handlePreviewInvite)});
  t.add({"POST /api/v1/invites/accept", RouteTable::plain(this, &Invites::handleAcceptInvite), kFormBody});
  t.add({"GET /api/v1/invites", t.session(this, &Invites::handleListInvites)});
  t.add({"POST /api/v1/invites", t.session(this, &Invites::handleCreateInvite), ctx_.cfg.maxMessageBytes + kNoteRoom});
  t.add({"POST /api/v1/invites/claim", t.session(this, &Invites::handleClaimInvite), kSmallBody});
  // Texts the invite: an outside call.
  t.add({"POST /api/v1/invites/{inviteID}/send-sms", t.session(this, &Invites::handleSendInviteSMS), kSmallBody, false,
         Work::Outbound});
  t.add({"DELETE /api/v1/invites/{inviteID}", t.session(this, &Invites::handleRevokeInvite)});
}

void Invites::addAgentRoute(RouteTable& t) {
  t.add({"POST /api/v1/agent/invites", t.agent(this, &Invites::handleAgentCreateInvite),
         ctx_.cfg.maxMessageBytes + kNoteRoom});
}

base::Error tooManyInvitesError() {
  return base::apiError(429, "rate_limited", "Too many invites created. Try again later.");
}

// The null test comes first, so a lookup result can be passed in unchecked. A true answer also
// tells the caller that inv may be dereferenced.
bool inviteHashMatches(const model::Invite* inv, std::string_view hash) {
  return inv != nullptr && cryptox::ConstantTimeHexEqual(inv->tokenHash, hash);
}

// Both halves are needed, since an invite whose time has run out can still be stored as "open".
// With an expiry of 12:00:00 the invite is open at 12:00:00 exactly and closed one nanosecond
// later.
bool inviteOpen(const model::Invite& inv, base::Time now) { return inv.status == "open" && !inv.expiresAt.before(now); }

// Picks one of four sentences, first by whether a note is attached and then by whether there is an
// organization. The link and its tail come last in all four, so a new variant should end in L as
// well.
std::string inviteShareText(std::string_view n, std::string_view orgName, bool hasNote, std::string_view link) {
  const std::string N(n), O(orgName), L = std::string(link) + kShareLinkTail;
  if (hasNote) {
    if (O.empty()) return N + ": my coding agent has something for yours. " + L;
    return N + ": my coding agent has something for yours. Join " + O + " on Vaskel. " + L;
  }
  if (O.empty()) return N + ": connect your coding agent to mine on Vaskel. " + L;
  return N + ": join " + O + " on Vaskel so our coding agents can talk. " + L;
}

// The link ends the text with nothing after it, and this takes the inviter's name as given, where
// the share text expects a short one.
std::string inviteSMSText(std::string_view inviterName, std::string_view link) {
  return std::string(inviterName) + " invited you to connect your coding agents on Vaskel: " + std::string(link);
}


// Limits, stages the note, resolves the organization and mints, in that order, so a bad note or
// organization returns before an invite exists. The note is written by the calling agent a;
// req.fromAgent is not consulted here. This request type has no phone field, so invites made this
// way start unrestricted.
Result<base::JsonValue> Invites::opInvite(const model::User& u, const model::Agent& a,
                                         const inviteWithMessageRequest& req) {
  // The key is the same one handleCreateInvite charges: 20 invites made in a session leave 10 for
  // the person's agents within the hour. The charge stands even if a later step fails.
  if (!ctx_.limiter.Allow("invite-create:" + u.id, kInvitesPerHour, kInviteRateWindow)) return tooManyInvitesError();
  std::optional<model::StagedMessage> staged;
  if (req.message) {
    auto s = orgs_.stageFirstMessage(a, *req.message);
    if (!s) return s.error();
    staged = std::move(*s);
  }
  auto org = orgs_.orgForInvite(req.org, u);
  if (!org) return org.error();
  return orgs_.mintInvite(req.expiresHours, staged, *org, req.role, req.name, u);
}

void Invites::handleAgentCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  inviteWithMessageRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // opInvite does the charging. Calling the limiter in this handler too would count one creation
  // twice.
  writeResult(w, 201, opInvite(u, a, req));
}

// Everything that can be refused on the request alone is settled before mintInvite. After that the
// phone restriction is stored, and the reply is the minted JSON with its invite view refreshed and
// the bare token added.
void Invites::handleCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  // Charged before the body is read, so a stream of bad bodies spends the budget too.
  if (!ctx_.limiter.Allow("invite-create:" + u.id, kInvitesPerHour, kInviteRateWindow)) {
    writeError(w, tooManyInvitesError());
    return;
  }
  createInviteRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // A phone made of blanks counts as none, so "   " gives an ordinary link instead of a phone
  // error.
  const bool restricted = !base::trimSpace(req.intendedPhone).empty();
  // Such a link could never be accepted: accepting it needs a verified phone.
  if (restricted && ctx_.cfg.VerificationMode() == "invite_only") {
    writeError(w, base::forbidden("phone_verification_unavailable",
                                  "This relay cannot verify phone numbers, so an invite cannot be restricted to "
                                  "one. Share the link without a phone number."));
    return;
  }
  // Read before anything is minted, so a phone that cannot be read leaves no invite behind.
  std::string phone;
  if (restricted) {
    auto normalized = normalizePhone(req.intendedPhone);
    if (!normalized) {
      writeError(w, normalized.error());
      return;
    }
    phone = std::move(*normalized);
  }
  std::optional<model::StagedMessage> staged;
  if (req.message) {
    // A session has no calling agent, so the note's author is looked up among the person's own
    // agents from the from_agent field. This must succeed before staging, which needs an agent as
    // the sender.
    auto author = orgs_.resolveOwnAgent(u.id, req.fromAgent);
    if (!author) {
      writeError(w, base::badRequest("no_agent", "Create an agent endpoint before attaching a first message."));
      return;
    }
    auto s = orgs_.stageFirstMessage(*author, *req.message);
    if (!s) {
      writeError(w, s.error());
      return;
    }
    staged = std::move(*s);
  }
  auto org = orgs_.orgForInvite(req.org, u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  auto minted = orgs_.mintInvite(req.expiresHours, staged, *org, req.role, req.name, u);
  if (!minted) {
    writeError(w, minted.error());
    return;
  }
  base::JsonValue out = std::move(*minted);
  // mintInvite takes no phone, so the restriction is written onto the stored invite in a
  // transaction of its own, found again by the id in the minted JSON.
  if (restricted) {
    const std::string inviteId = out.find("invite")->find("id")->text();
    // The invite keeps a blind index of the normalized number and not the number itself. Preview
    // and accept just test whether this field is empty, so a restricted invite must end up with a
    // non-empty value here.
    const std::string hash = ctx_.cipher.BlindIndex(phone);
    const base::Time now = nowUTC();
    model::Invite updated;
    const Error err = ctx_.store.Update([&](model::State& st) -> Error {
      auto it = st.invites.find(inviteId);
      if (it == st.invites.end()) return base::notFound("invite_not_found", "Invite not found.");
      it->second.intendedPhoneHash = hash;
      // Copied out because the iterator belongs to the transaction and the view is built after it.
      updated = it->second;
      return {};
    });
    if (err) {
      writeError(w, err);
      return;
    }
    // The minted view was made before the phone hash was set, so it is replaced by one built from
    // the updated record.
    out.set("invite", inviteView(updated, now));
  }
  const std::string prefix = ctx_.cfg.publicBaseURL + "/join/";
  // The token is cut from the link: base URL + "/join/" + "vask_inv_X" leaves "vask_inv_X". The
  // prefix has to match the way mintInvite builds the url.
  std::string token = out.find("url")->text();
  if (token.starts_with(prefix)) token.erase(0, prefix.size());
  out.set("token", token);
  writeJSON(w, 201, out);
}

void Invites::handleListInvites(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  std::vector<model::Invite> mine;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // The index yields pointers into the document, so each invite is copied while the View is
    // still running.
    for (const model::Invite* inv : invitesByInviterLocked(st, u.id)) mine.push_back(*inv);
    return {};
  });
  if (readErr) {
    writeError(w, readErr);
    return;
  }
  // Newest first, and equal creation times fall back to ascending id, so the list keeps one order
  // between calls. Invites created at 10:00 (b), 10:00 (a) and 11:00 (c) come out as c, a, b.
  std::stable_sort(mine.begin(), mine.end(), [](const model::Invite& a, const model::Invite& b) {
    if (a.createdAt != b.createdAt) return b.createdAt.before(a.createdAt);
    return a.id < b.id;
  });
  // One reading of the clock serves the whole list, so two invites with the same expiry cannot
  // show different statuses.
  const base::Time now = nowUTC();
  base::JsonValue list = base::JsonValue::array();
  for (const auto& inv : mine) list.push(inviteView(inv, now));
  base::JsonValue v = base::JsonValue::object();
  v.set("invites", std::move(list));
  writeJSON(w, 200, v);
}

// For someone who already has an account: the invite is claimed for the signed-in user and no
// person or agent is created. The handler does not judge the token itself; claimInviteLocked does,
// and its error becomes the reply.
void Invites::handleClaimInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  claimInviteRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const base::Time now = nowUTC();
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Prefers the user as stored now over the session's copy, which was read before this
    // transaction. The copy serves if the record is not found.
    auto me = std::as_const(st.users).find(u.id);
    auto claimed = orgs_.claimInviteLocked(st, req.token, now, me == st.users.end() ? u : me->second);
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

// Revoking twice, or revoking a claimed invite, succeeds without changing anything, so a client
// may repeat the call.
void Invites::handleRevokeInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string id = r.pathValue("inviteID");
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.invites).find(id);
    // Someone else's invite gets the same answer as an unknown id, so the reply does not reveal
    // that the id exists.
    if (found == st.invites.end() || found->second.inviterUserId != u.id) {
      return base::notFound("invite_not_found", "Invite not found.");
    }
    // Claimed and revoked are final; only an open invite (expired or not) changes.
    if (found->second.status == "open") st.invites.at(id).status = "revoked";
    return {};
  });
  writeNoContent(w, err);
}

// Runs inside the accepting transaction. An error from here fails the whole accept, while a
// missing note or author returns success and lets it go on.
Error Invites::deliverStagedLocked(model::State& st, base::Time now, const model::Invite& invite,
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
  // Set before the loop below, because the fields are sealed under this id.
  m.id = *id;
  m.threadId = *thread;
  using Moving = std::tuple<const std::string*, const char*, std::string*>;
  // Each sealed field is bound to its record id and field name. A staged field copied as it stands
  // would not decrypt under the message id, so all three are moved from staged.id to m.id with the
  // names unchanged.
  for (auto [sealed, name, dest] : {Moving{&staged.subjectEncrypted, "subject", &m.subjectEncrypted},
                                    Moving{&staged.bodyEncrypted, "body", &m.bodyEncrypted},
                                    Moving{&staged.contextEncrypted, "context", &m.contextEncrypted}}) {
    auto moved = ctx_.cipher.ResealFrom(*sealed, staged.id, name, m.id, name);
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
  // The two times differ on purpose: a note attached on Monday and accepted on Wednesday counts as
  // submitted on Monday and created on Wednesday.
  m.senderSubmittedAt = invite.createdAt;
  m.createdAt = now;
  // Stored after every field has been resealed, so a failed reseal leaves neither a half-filled
  // message nor a raised counter.
  st.messages[m.id] = m;
  bumpLocked(st, "messages_sent");
  return {};
}

// Gives null when there is no note, the store cannot be read or the subject does not decrypt, so
// the page can still show the invite. It opens its own View, and handleAcceptInvite calls it once
// its transaction has ended.
base::JsonValue Invites::firstMessagePreview(const model::Invite& invite) {
  if (!invite.firstMessage) return base::JsonValue();
  const model::StagedMessage& staged = *invite.firstMessage;
  model::Agent author;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    // If the author is gone, the default agent stays in place and the subject is still shown.
    if (auto it = st.agents.find(staged.senderAgentId); it != st.agents.end()) author = it->second;
    return {};
  });
  if (readErr) return base::JsonValue();
  // Decrypted under the staged note's id, not a message id, as the preview reads the copy held by
  // the invite. The body and context stay sealed and are not mentioned in the result.
  auto subject = ctx_.cipher.DecryptField(staged.subjectEncrypted, staged.id, "subject");
  if (!subject) return base::JsonValue();
  base::JsonValue v = base::JsonValue::object();
  v.set("from_agent", displayName(author.publicName));
  v.set("subject", displaySubject(*subject));
  v.set("intent", staged.intent);
  v.set("importance", staged.importance);
  return v;
}

// Null covers three cases alike: no organization on the invite, a failed read, and an organization
// that is no longer stored.
base::JsonValue Invites::inviteOrgPreview(const model::Invite& invite) {
  if (invite.orgId.empty()) return base::JsonValue();
  std::optional<model::Org> org;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    if (auto it = st.orgs.find(invite.orgId); it != st.orgs.end()) org = it->second;
    return {};
  });
  if (readErr) return base::JsonValue();
  if (!org) return base::JsonValue();
  base::JsonValue v = base::JsonValue::object();
  v.set("slug", org->slug);
  v.set("name", displayName(org->name));
  // Fixed, because invite links grant membership and no higher role.
  v.set("role", "member");
  return v;
}

}  // namespace vask::relay
