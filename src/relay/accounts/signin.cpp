// Phone sign-in: start records an attempt and has a code sent (or, in
// development, hands it back); verify checks it and opens a session, creating
// the person on a first sign-in and claiming an invitation in the same step.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/accounts/verify_provider.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

constexpr int kStartsPerClient = 10;
constexpr int kStartsPerPhone = 5;
constexpr int kVerifiesPerClient = 30;
constexpr int64_t kMaxWrongCodes = 8;

struct authStartRequest {
  std::string phone, displayName, handle;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("phone", &authStartRequest::phone),
                      base::field("display_name", &authStartRequest::displayName),
                      base::field("handle", &authStartRequest::handle)};
  }
};

struct authVerifyRequest {
  std::string requestId, code, inviteToken;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("request_id", &authVerifyRequest::requestId),
                      base::field("code", &authVerifyRequest::code),
                      base::field("invite_token", &authVerifyRequest::inviteToken)};
  }
};

Error expiredError() {
  return base::badRequest("verification_expired", "Verification request is invalid or expired.");
}

}  // namespace

Error signupClosedError() {
  return base::forbidden("invite_only", "This relay is invite-only. Ask someone who already uses it for a link.");
}

Result<std::string> randomSixDigitCode() {
  // Values at or above the largest multiple of 10^6 are drawn again, so every
  // code is equally likely.
  constexpr uint64_t kRange = 1000000;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kRange * kRange;
  for (;;) {
    auto bytes = cryptox::randomBytes(4);
    if (!bytes) return bytes.error().wrap("draw code");
    uint64_t v = 0;
    for (unsigned char b : *bytes) v = (v << 8) | b;
    if (v >= kLimit) continue;
    std::string code = std::to_string(v % kRange);
    return std::string(6 - code.size(), '0') + code;
  }
}

const model::User* Server::personByPhoneLocked(const model::State& st, std::string_view phone) const {
  for (const std::string& hash : cipher_.BlindIndexes(phone)) {
    for (const std::string& id : phones_.find(hash)) {
      auto it = st.users.find(id);
      if (it != st.users.end() && it->second.phoneHash == hash) return &it->second;
    }
  }
  return nullptr;
}

void Server::addFullSessionLocked(model::State& st, base::Time now, const std::string& sessionId,
                                  const std::string& userId, std::string_view token, std::string via) {
  model::Session s;
  s.id = sessionId;
  s.userId = userId;
  s.tokenHash = cryptox::HashToken(token);
  s.createdAt = now;
  s.expiresAt = now.add(cfg_.sessionTTL);
  s.via = std::move(via);
  addSessionLocked(st, now, s);
}

void Server::handleAuthStart(ResponseWriter& w, Request& r) {
  if (cfg_.VerificationMode() == "invite_only") {
    writeError(w, signupClosedError());
    return;
  }
  if (!limiter_.Allow("auth-start-ip:" + clientKey(r), kStartsPerClient, cfg_.otpValidity)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many verification attempts. Try again later."));
    return;
  }
  authStartRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  auto phone = normalizePhone(req.phone);
  if (!phone) {
    writeError(w, phone.error());
    return;
  }
  if (!limiter_.Allow("auth-start-phone:" + cipher_.BlindIndex(*phone), kStartsPerPhone, cfg_.otpValidity)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many verification attempts for this phone number."));
    return;
  }
  std::optional<model::User> known;
  if (Error err = store_->View([&](const model::State& st) -> Error {
        if (const model::User* u = personByPhoneLocked(st, *phone)) known = *u;
        return {};
      })) {
    writeError(w, err);
    return;
  }
  auto name = cleanLine(req.displayName, 80, "display_name");
  if (!name) {
    writeError(w, name.error());
    return;
  }
  std::string displayName, handle;
  if (known) {
    displayName = known->displayName;
    handle = known->handle;
  } else {
    if (name->empty()) {
      writeError(w, base::badRequest("display_name_required", "Display name is required for a new account."));
      return;
    }
    auto h = normalizeHandle(req.handle);
    if (!h) {
      writeError(w, h.error());
      return;
    }
    if (isReservedName(*h)) {
      writeError(w, base::badRequest("handle_reserved", "That handle is reserved."));
      return;
    }
    bool taken = false;
    if (Error err = store_->View([&](const model::State& st) -> Error {
          taken = nameTakenLocked(*h, st) || handleWithheld(*h);
          return {};
        })) {
      writeError(w, err);
      return;
    }
    if (taken) {
      writeError(w, base::conflict("handle_taken", "That handle is already in use."));
      return;
    }
    displayName = std::move(*name);
    handle = std::move(*h);
  }

  auto id = randomID("auth_");
  if (!id) {
    writeError(w, id.error().wrap("make attempt id"));
    return;
  }
  auto sealed = cipher_.EncryptField(*phone, *id, "phone");
  if (!sealed) {
    writeError(w, sealed.error().wrap("seal phone"));
    return;
  }
  const std::string mode = verifier_->Mode();
  std::string code;
  model::AuthAttempt attempt;
  if (mode == "dev") {
    auto drawn = randomSixDigitCode();
    if (!drawn) {
      writeError(w, drawn.error());
      return;
    }
    code = std::move(*drawn);
    attempt.codeHash = cryptox::HashCode(*id, code);
  }
  const base::Time now = nowUTC();
  attempt.id = *id;
  attempt.phoneHash = cipher_.BlindIndex(*phone);
  attempt.phoneEncrypted = std::move(*sealed);
  attempt.displayName = displayName;
  attempt.handle = handle;
  attempt.provider = mode;
  attempt.createdAt = now;
  attempt.expiresAt = now.add(cfg_.otpValidity);
  if (Error err = store_->Update([&](model::State& st) -> Error {
        st.authAttempts[attempt.id] = attempt;
        return {};
      })) {
    writeError(w, err);
    return;
  }
  // The attempt is stored first: a provider that fails leaves one that simply expires.
  if (Error err = verifier_->Start(*phone)) {
    logger_.error("verification_start_failed", {{"error", err.message()}});
    writeError(w, base::apiError(502, "verification_unavailable", "Could not send the verification code."));
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("request_id", attempt.id);
  v.set("expires_in", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(cfg_.otpValidity).count()));
  v.set("verification_mode", mode);
  if (mode == "dev") v.set("dev_code", code);
  writeJSON(w, 202, v);
}

void Server::handleAuthVerify(ResponseWriter& w, Request& r) {
  if (!limiter_.Allow("auth-verify-ip:" + clientKey(r), kVerifiesPerClient, cfg_.otpValidity)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many verification attempts."));
    return;
  }
  authVerifyRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const std::string requestId(base::trimSpace(req.requestId));
  const std::string code(base::trimSpace(req.code));
  if (requestId.empty() || code.empty()) {
    writeError(w, base::badRequest("missing_code", "request_id and code are required."));
    return;
  }
  const base::Time now = nowUTC();
  std::optional<model::AuthAttempt> attempt;
  if (Error err = store_->View([&](const model::State& st) -> Error {
        if (auto it = st.authAttempts.find(requestId); it != st.authAttempts.end()) attempt = it->second;
        return {};
      })) {
    writeError(w, err);
    return;
  }
  // Still valid at the very instant of its expiry.
  if (!attempt || attempt->consumedAt || attempt->expiresAt.before(now)) {
    writeError(w, expiredError());
    return;
  }
  if (attempt->attempts >= kMaxWrongCodes) {
    writeError(w, base::forbidden("verification_locked",
                                  "Verification request has been locked after too many attempts."));
    return;
  }
  auto phone = cipher_.DecryptField(attempt->phoneEncrypted, attempt->id, "phone");
  if (!phone) {
    writeError(w, phone.error().wrap("open attempt phone"));
    return;
  }
  bool right = false;
  if (attempt->provider == "dev") {
    right = cryptox::ConstantTimeHexEqual(attempt->codeHash, cryptox::HashCode(attempt->id, code));
  } else {
    auto approved = verifier_->Check(*phone, code);
    if (!approved) {
      // The provider's failure is not the person's: the attempt is not charged.
      logger_.error("verification_check_failed", {{"error", approved.error().message()}});
      writeError(w, base::apiError(502, "verification_unavailable", "Could not check the verification code."));
      return;
    }
    right = *approved;
  }
  if (!right) {
    (void)store_->Update([&](model::State& st) -> Error {
      if (auto it = st.authAttempts.find(requestId); it != st.authAttempts.end()) ++it->second.attempts;
      return {};
    });
    writeError(w, base::badRequest("invalid_code", "Verification code is incorrect."));
    return;
  }

  auto token = cryptox::RandomToken("vask_sess_", 32);
  auto sessionId = randomID("sess_");
  auto userId = randomID("usr_");
  if (!token || !sessionId || !userId) {
    writeError(w, Error::make("make session: random source failed"));
    return;
  }
  auto sealed = cipher_.EncryptField(*phone, *userId, "phone");
  if (!sealed) {
    writeError(w, sealed.error().wrap("seal phone"));
    return;
  }
  const std::string inviteToken(base::trimSpace(req.inviteToken));
  model::User person;
  bool claimed = false;
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto at = st.authAttempts.find(requestId);
    if (at == st.authAttempts.end() || at->second.consumedAt || at->second.expiresAt.before(now)) {
      return expiredError();
    }
    bool created = false;
    if (const model::User* found = personByPhoneLocked(st, *phone)) {
      person = *found;
    } else {
      // Start checked the handle, but another sign-up may have taken it since.
      if (nameTakenLocked(at->second.handle, st) || handleWithheld(at->second.handle)) {
        return base::conflict("handle_taken", "That handle is already in use.");
      }
      person = model::User{};
      person.id = *userId;
      person.handle = at->second.handle;
      person.displayName = at->second.displayName;
      person.phoneHash = cipher_.BlindIndex(*phone);
      person.phoneEncrypted = *sealed;
      person.verifiedAt = person.createdAt = person.updatedAt = now;
      acceptTerms(person, now);
      st.users[person.id] = person;
      created = true;
    }
    at->second.consumedAt = now;
    addFullSessionLocked(st, now, *sessionId, person.id, *token, "phone");
    if (!inviteToken.empty()) {
      auto invite = claimInviteLocked(st, inviteToken, now, person, *phone);
      if (!invite) return invite.error();
      claimed = true;
      if (created) tagLineageLocked(st, *invite, person.id);
    }
    if (created) notePhoneLocked(st.users[person.id]);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue v = base::JsonValue::object();
  v.set("session_token", *token);
  v.set("expires_at", now.add(cfg_.sessionTTL));
  v.set("invite_claimed", claimed);
  v.set("user", publicUser(person));
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
