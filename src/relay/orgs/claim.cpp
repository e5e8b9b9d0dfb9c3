// Claiming an invite: connecting the two people or joining the organization.

#include "cryptox/cipher.hpp"
#include "relay/frame/frame.hpp"
#include "relay/invites/invites.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {

Result<model::Invite> Orgs::claimInviteLocked(model::State& st, std::string_view token, base::Time now,
                                                const model::User& claimer, std::string_view verifiedPhone) {
  const std::string_view raw = base::trimSpace(token);
  if (raw.empty()) return base::badRequest("invite_token_required", "Invite token is required.");
  const std::string hash = cryptox::HashToken(raw);
  // The index finds the record by hash; what it found is compared in constant
  // time before it counts, as a walk over every invite would have.
  model::Invite* invite = inviteByTokenHashLocked(st, hash);
  if (!inviteHashMatches(invite, hash)) invite = nullptr;
  if (invite == nullptr || invite->status != "open" || invite->expiresAt.before(now)) {
    return base::badRequest("invalid_invite", "Invite is invalid, expired, or already claimed.");
  }
  if (invite->inviterUserId == claimer.id) {
    return base::badRequest("self_invite", "You cannot claim your own invite.");
  }
  if (!invite->intendedPhoneHash.empty()) {
    // Matched under every ring key: a restriction made before a key rotation
    // still admits the person it names. Equal stored hashes need no HMAC.
    const bool sameHash = verifiedPhone.empty() && !claimer.phoneHash.empty() &&
                          cryptox::ConstantTimeHexEqual(claimer.phoneHash, invite->intendedPhoneHash);
    std::string phone(verifiedPhone);
    if (!sameHash && phone.empty() && !claimer.phoneEncrypted.empty()) {
      if (auto opened = ctx_.cipher.DecryptField(claimer.phoneEncrypted, claimer.id, "phone")) phone = *opened;
    }
    if (!sameHash && (phone.empty() || !ctx_.cipher.BlindIndexMatches(invite->intendedPhoneHash, phone))) {
      return base::forbidden("invite_recipient_mismatch", "This invite was issued to a different phone number.");
    }
  }
  if (!invite->orgId.empty()) {
    if (auto org = st.orgs.find(invite->orgId); org != st.orgs.end()) {
      joinOrgLocked(st, "member", invite->inviterUserId, now, org->second, claimer);
    }
  } else if (Error err = people_.connectLocked(st, invite->inviterUserId, claimer.id, now)) {
    return err;
  }
  invite->status = "claimed";
  invite->claimedByUserId = claimer.id;
  invite->claimedAt = now;
  return *invite;
}

}  // namespace vask::relay
