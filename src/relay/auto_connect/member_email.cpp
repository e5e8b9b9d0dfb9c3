// Members' work e-mail within an organization: sealed on the membership,
// found by blind index, set by a manager or confirmed by the member.

#include "base/dns.hpp"
#include "cryptox/cipher.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

struct memberEmailRequest {
  std::string email;
  static constexpr auto jsonFields() { return std::tuple{base::field("email", &memberEmailRequest::email)}; }
};

Error errNotInOrg() { return base::notFound("org_not_found", "Organization not found or you are not a member."); }
Error errNotMember() { return base::notFound("member_not_found", "That person is not a member."); }
Error errInvalidEmail() { return base::badRequest("invalid_email", "Enter a work email address."); }

// The body's address normalised, or an empty one for a blank body value.
Result<std::optional<normalizedEmail>> emailFromBody(ResponseWriter& w, const Request& r) {
  memberEmailRequest req;
  if (Error err = decodeJSON(w, r, req)) return err;
  if (base::trimSpace(req.email).empty()) return std::optional<normalizedEmail>{};
  auto email = normalizeEmail(req.email);
  if (!email) return errInvalidEmail();
  return email;
}

// The person a path handle names now, or through a redirect of a former handle.
const model::User* personByHandleLocked(const model::State& st, const std::string& handle) {
  if (const model::User* u = userByHandleLocked(st, handle)) return u;
  auto redirect = st.handleRedirects.find(handle);
  if (redirect == st.handleRedirects.end()) return nullptr;
  auto u = st.users.find(redirect->second.userId);
  return u == st.users.end() ? nullptr : &u->second;
}

}  // namespace

std::optional<model::Membership> AutoConnect::memberByEmailLocked(const model::State& st, std::string_view orgId,
                                                             std::string_view email) const {
  // One lookup per ring key, so an address indexed under an older key is found too.
  for (const std::string& hash : ctx_.cipher.BlindIndexes(email)) {
    for (const model::Membership* m : membershipsByEmailHashLocked(st, hash)) {
      if (m->orgId == orgId) return *m;
    }
  }
  return std::nullopt;
}

Error AutoConnect::setMemberEmailLocked(model::State& st, const std::string& membershipKey, std::string_view email) const {
  auto found = std::as_const(st.memberships).find(membershipKey);
  if (found == st.memberships.end()) return errNotMember();
  model::Membership m = found->second;
  const bool same = !email.empty() && !m.emailHash.empty() && ctx_.cipher.BlindIndexMatches(m.emailHash, email);
  if (email.empty()) {
    m.emailEncrypted.clear();
    m.emailHash.clear();
  } else {
    auto sealed = ctx_.cipher.EncryptField(email, membershipKey, "email");
    if (!sealed) return sealed.error();
    m.emailEncrypted = std::move(*sealed);
    m.emailHash = ctx_.cipher.BlindIndex(email);
  }
  // A confirmation holds for the address that was confirmed, never for another.
  if (!same) m.emailConfirmedAt.reset();
  st.memberships[membershipKey] = std::move(m);
  return {};
}

std::string AutoConnect::memberEmail(const model::Membership& m) const {
  if (m.emailEncrypted.empty()) return "";
  auto email = ctx_.cipher.DecryptField(m.emailEncrypted, model::MembershipKey(m.orgId, m.userId), "email");
  return email ? std::move(*email) : std::string();
}

void AutoConnect::carryMemberEmailLocked(model::State& st, const std::string& orgId, const std::string& fromUserId,
                                    const std::string& toUserId) const {
  const std::string toKey = model::MembershipKey(orgId, toUserId);
  auto from = std::as_const(st.memberships).find(model::MembershipKey(orgId, fromUserId));
  auto to = std::as_const(st.memberships).find(toKey);
  if (from == st.memberships.end() || to == st.memberships.end()) return;
  if (from->second.emailEncrypted.empty() || !to->second.emailEncrypted.empty()) return;
  const std::string email = memberEmail(from->second);
  // The kept account's person never confirmed this address, so it arrives unconfirmed.
  if (!email.empty()) (void)setMemberEmailLocked(st, toKey, email);
}

// Checks shared by a manager setting an address and a member setting their
// own: the domain verified here, and no other member holding it.
Error AutoConnect::checkMemberEmailLocked(const model::State& st, const model::Org& org, const std::string& userId,
                                     const normalizedEmail& email) const {
  if (!domainVerified(org, email.domain)) {
    return base::badRequest("domain_not_verified", "Verify " + email.domain + " for " + org.name + " first.");
  }
  if (auto holder = memberByEmailLocked(st, org.id, email.email); holder && holder->userId != userId) {
    return base::conflict("email_in_use", "Another member already has that address.");
  }
  return {};
}

void AutoConnect::handleSetMemberEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  auto email = emailFromBody(w, r);
  if (!email) {
    writeError(w, email.error());
    return;
  }
  std::string handle = r.pathValue("handle");
  if (handle.starts_with('@')) handle.erase(0, 1);
  handle = base::toLower(handle);
  const base::Time now = nowUTC();
  std::string orgId;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org || !canManageLocked(st, *org, u)) return errOrgNotManaged();
    const model::User* person = personByHandleLocked(st, handle);
    if (person == nullptr || !membershipLocked(st, org->id, person->id)) return errNotMember();
    const std::string key = model::MembershipKey(org->id, person->id);
    if (*email) {
      if (Error e = checkMemberEmailLocked(st, *org, person->id, **email)) return e;
    }
    if (Error e = setMemberEmailLocked(st, key, *email ? (*email)->email : "")) return e;
    // A manager recording their own address confirms it as its owner would.
    if (*email && person->id == u.id) st.memberships.at(key).emailConfirmedAt = now;
    orgId = org->id;
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeResult(w, 200, autoConnectView(orgId));
}

void AutoConnect::handleSetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  auto email = emailFromBody(w, r);
  if (!email) {
    writeError(w, email.error());
    return;
  }
  // Confirming is the point of this route, so there is nothing to confirm without an address.
  if (!*email) {
    writeError(w, errInvalidEmail());
    return;
  }
  const base::Time now = nowUTC();
  std::string slug;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org || !membershipLocked(st, org->id, u.id)) return errNotInOrg();
    if (Error e = checkMemberEmailLocked(st, *org, u.id, **email)) return e;
    const std::string key = model::MembershipKey(org->id, u.id);
    if (Error e = setMemberEmailLocked(st, key, (*email)->email)) return e;
    st.memberships.at(key).emailConfirmedAt = now;
    slug = org->slug;
    return {};
  });
  writeResult(w, 200, err, [&] {
    return replyObject({{"org", slug}, {"email", (*email)->email}, {"confirmed", true}});
  });
}

void AutoConnect::handleGetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  std::string slug, email;
  bool confirmed = false;
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    auto org = orgBySlugLocked(r.pathValue("orgSlug"), st);
    if (!org) return errNotInOrg();
    auto m = membershipLocked(st, org->id, u.id);
    if (!m) return errNotInOrg();
    email = memberEmail(*m);
    confirmed = !email.empty() && m->emailConfirmedAt.has_value();
    slug = org->slug;
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"org", slug}, {"email", email}, {"confirmed", confirmed}}); });
}

std::vector<std::string> AutoConnect::lookupTXT(const std::string& name) {
  if (txtLookup_) return txtLookup_(name);
  return base::dns::lookupTXT(name, ctx_.cfg.dnsServer, std::chrono::seconds(5));
}

}  // namespace vask::relay
