// Texting an open invite through Twilio Messaging: a new link for one phone, stored once the text went out.

#include "cryptox/cipher.hpp"
#include "relay/accounts/sms.hpp"
#include "relay/frame/frame.hpp"
#include "relay/invites/invites.hpp"

namespace vask::relay {
namespace {

constexpr int kTextsPerPerson = 10;
constexpr int kTextsPerPhone = 3;

struct sendInviteSMSRequest {
  std::string phone;
  bool consent = false;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("phone", &sendInviteSMSRequest::phone), field("consent", &sendInviteSMSRequest::consent)};
  }
};

Error openInviteNotFound() { return base::notFound("invite_not_found", "Open invite not found."); }

// What both the first read and the commit demand of the invite: the caller's,
// open, unexpired, and not restricted to another phone.
Error textableLocked(const model::State& st, const cryptox::Cipher& cipher, const std::string& id,
                     const model::User& caller, const std::string& phone, base::Time now) {
  auto it = st.invites.find(id);
  if (it == st.invites.end() || it->second.inviterUserId != caller.id || !inviteOpen(it->second, now)) {
    return openInviteNotFound();
  }
  const model::Invite& inv = it->second;
  if (!inv.intendedPhoneHash.empty() && !cipher.BlindIndexMatches(inv.intendedPhoneHash, phone)) {
    return base::forbidden("invite_recipient_mismatch", "This invite is restricted to a different phone number.");
  }
  return {};
}

}  // namespace

void Invites::handleSendInviteSMS(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  if (sms_ == nullptr) {
    writeError(
        w, base::forbidden("sms_not_configured", "Twilio Messaging is not configured. Copy the invite link instead."));
    return;
  }
  // A texted link is restricted to the phone, and this relay could never
  // verify that phone to accept it.
  if (ctx_.cfg.VerificationMode() == "invite_only") {
    writeError(w, base::forbidden("phone_verification_unavailable",
                                  "This relay cannot verify phone numbers, so it cannot text an invite. Copy the "
                                  "invite link instead."));
    return;
  }
  sendInviteSMSRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  if (!req.consent) {
    writeError(
        w, base::badRequest("consent_required", "Confirm that the recipient consented to receive this setup message."));
    return;
  }
  auto phone = normalizePhone(req.phone);
  if (!phone) {
    writeError(w, phone.error());
    return;
  }
  const std::string index = ctx_.cipher.BlindIndex(*phone);
  const Error limited =
      base::apiError(429, "rate_limited", "Too many invite texts. Copy the invite link or try again later.");
  if (!ctx_.limiter.Allow("invite-sms-user:" + u.id, kTextsPerPerson, kInviteRateWindow) ||
      !ctx_.limiter.Allow("invite-sms-phone:" + index, kTextsPerPhone, kInviteRateWindow)) {
    writeError(w, limited);
    return;
  }
  const std::string id = r.pathValue("inviteID");
  Error err = ctx_.store.View(
      [&](const model::State& st) -> Error { return textableLocked(st, ctx_.cipher, id, u, *phone, nowUTC()); });
  if (err) {
    writeError(w, err);
    return;
  }
  auto token = cryptox::RandomToken("vask_inv_", 24);
  if (!token) {
    writeError(w, token.error().wrap("invite token"));
    return;
  }
  const std::string url = ctx_.cfg.publicBaseURL + "/join/" + *token;
  std::string inviterName = u.displayName;
  const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
    if (auto me = st.users.find(u.id); me != st.users.end()) inviterName = me->second.displayName;
    return {};
  });
  if (readErr) {
    writeError(w, readErr);
    return;
  }
  // The new link is stored only after the text went out: a failed send leaves
  // the shared link working and the invite unrestricted.
  if (Error sent = sms_->SendInvite(*phone, inviteSMSText(inviterName, url))) {
    ctx_.logger.error("invite_sms_failed", {{"error", sent.message()}});
    writeError(w, base::apiError(502, "sms_failed", "Could not send the invite text."));
    return;
  }
  const base::Time now = nowUTC();
  const base::Time expires = now.add(ctx_.cfg.inviteValidity);
  // The lock was released since the first read: the invite may have been
  // claimed, revoked, removed or restricted meanwhile.
  err = ctx_.store.Update([&](model::State& st) -> Error {
    if (Error e = textableLocked(st, ctx_.cipher, id, u, *phone, now)) return e;
    model::Invite& inv = st.invites.at(id);
    inv.tokenHash = cryptox::HashToken(*token);
    inv.intendedPhoneHash = index;
    inv.expiresAt = expires;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("sent", true);
  v.set("expires_at", expires);
  v.set("url", url);
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
