// Phone sign-in: start records an attempt and has a code sent (or, in
// development, hands it back); verify checks it and opens a session, creating
// the person on a first sign-in and claiming an invitation in the same step.

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/accounts/verify_provider.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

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

const model::User* Accounts::personByPhoneLocked(const model::State& st, std::string_view phone) const {
  for (const std::string& hash : ctx_.cipher.BlindIndexes(phone)) {
    for (const std::string& id : phones_.find(hash)) {
      auto it = st.users.find(id);
      if (it != st.users.end() && it->second.phoneHash == hash) return &it->second;
    }
  }
  return nullptr;
}

namespace {

// The names a code is asked for under: a known person keeps their own; a new
// account brings a display name and a handle nobody holds.
struct signInName {
  std::string displayName, handle;
};

Result<signInName> signInNameOf(Accounts& srv, const authStartRequest& req, const std::string& phone) {
  std::optional<model::User> known;
  if (Error err = srv.context().store.View([&](const model::State& st) -> Error {
        if (const model::User* u = srv.personByPhoneLocked(st, phone)) known = *u;
        return {};
      })) {
    return err;
  }
  // Checked for a known person too, who sends it all the same.
  auto name = cleanLine(req.displayName, 80, "display_name");
  if (!name) return name.error();
  if (known) return signInName{known->displayName, known->handle};
  if (name->empty()) return base::badRequest("display_name_required", "Display name is required for a new account.");
  auto h = normalizeHandle(req.handle);
  if (!h) return h.error();
  if (isReservedName(*h)) return base::badRequest("handle_reserved", "That handle is reserved.");
  bool taken = false;
  if (Error err = srv.context().store.View([&](const model::State& st) -> Error {
        taken = nameTakenLocked(*h, st) || srv.context().cfg.IsOperator(*h);
        return {};
      })) {
    return err;
  }
  if (taken) return base::conflict("handle_taken", "That handle is already in use.");
  return signInName{std::move(*name), std::move(*h)};
}

// An attempt ready to store, and its code when the relay makes the codes
// itself (development); a provider makes and keeps its own.
struct newAttempt {
  model::AuthAttempt attempt;
  std::string code;
};

Result<newAttempt> makeAttempt(Accounts& srv, const std::string& phone, signInName name) {
  auto id = randomID("auth_");
  if (!id) return id.error().wrap("make attempt id");
  auto sealed = srv.context().cipher.EncryptField(phone, *id, "phone");
  if (!sealed) return sealed.error().wrap("seal phone");
  newAttempt out;
  model::AuthAttempt& attempt = out.attempt;
  const std::string mode = srv.verifier().Mode();
  if (mode == "dev") {
    auto drawn = randomSixDigitCode();
    if (!drawn) return drawn.error();
    out.code = std::move(*drawn);
    attempt.codeHash = cryptox::HashCode(*id, out.code);
  }
  const base::Time now = nowUTC();
  attempt.id = *id;
  attempt.phoneHash = srv.context().cipher.BlindIndex(phone);
  attempt.phoneEncrypted = std::move(*sealed);
  attempt.displayName = std::move(name.displayName);
  attempt.handle = std::move(name.handle);
  attempt.provider = mode;
  attempt.createdAt = now;
  attempt.expiresAt = now.add(srv.context().cfg.otpValidity);
  return out;
}

base::JsonValue startReceipt(const config::Config& cfg, const newAttempt& made) {
  const std::string& mode = made.attempt.provider;
  base::JsonValue v = base::JsonValue::object();
  v.set("request_id", made.attempt.id);
  v.set("expires_in", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(cfg.otpValidity).count()));
  v.set("verification_mode", mode);
  if (mode == "dev") v.set("dev_code", made.code);
  return v;
}

// The phone's own limit, the names, the attempt stored, then the code sent.
Result<base::JsonValue> startSignIn(Accounts& srv, const authStartRequest& req) {
  auto phone = normalizePhone(req.phone);
  if (!phone) return phone.error();
  if (!srv.context().limiter.Allow("auth-start-phone:" + srv.context().cipher.BlindIndex(*phone), kStartsPerPhone,
                           srv.context().cfg.otpValidity)) {
    return base::apiError(429, "rate_limited", "Too many verification attempts for this phone number.");
  }
  auto name = signInNameOf(srv, req, *phone);
  if (!name) return name.error();
  auto made = makeAttempt(srv, *phone, std::move(*name));
  if (!made) return made.error();
  if (Error err = srv.context().store.Update([&](model::State& st) -> Error {
        st.authAttempts[made->attempt.id] = made->attempt;
        return {};
      })) {
    return err;
  }
  // The attempt is stored first: a provider that fails leaves one that simply expires.
  if (Error err = srv.verifier().Start(*phone)) {
    srv.context().logger.error("verification_start_failed", {{"error", err.message()}});
    return base::apiError(502, "verification_unavailable", "Could not send the verification code.");
  }
  return startReceipt(srv.context().cfg, *made);
}

// The attempt a code is checked against, while it may still be: unused,
// unexpired (still valid at the very instant of its expiry), not locked.
Result<model::AuthAttempt> openAttempt(Accounts& srv, const std::string& requestId, base::Time now) {
  std::optional<model::AuthAttempt> attempt;
  if (Error err = srv.context().store.View([&](const model::State& st) -> Error {
        if (auto it = st.authAttempts.find(requestId); it != st.authAttempts.end()) attempt = it->second;
        return {};
      })) {
    return err;
  }
  if (!attempt || attempt->consumedAt || attempt->expiresAt.before(now)) return expiredError();
  if (attempt->attempts >= kMaxWrongCodes) {
    return base::forbidden("verification_locked", "Verification request has been locked after too many attempts.");
  }
  return std::move(*attempt);
}

// Whether the code is right: the relay's own hash in development, else the
// provider's answer. A wrong code is charged to the attempt; a provider that
// cannot answer is not the person's fault and charges nothing.
Error checkCode(Accounts& srv, const model::AuthAttempt& attempt, const std::string& phone, const std::string& code) {
  bool right = false;
  if (attempt.provider == "dev") {
    right = cryptox::ConstantTimeHexEqual(attempt.codeHash, cryptox::HashCode(attempt.id, code));
  } else {
    auto approved = srv.verifier().Check(phone, code);
    if (!approved) {
      srv.context().logger.error("verification_check_failed", {{"error", approved.error().message()}});
      return base::apiError(502, "verification_unavailable", "Could not check the verification code.");
    }
    right = *approved;
  }
  if (right) return {};
  (void)srv.context().store.Update([&](model::State& st) -> Error {
    if (auto it = st.authAttempts.find(attempt.id); it != st.authAttempts.end()) ++it->second.attempts;
    return {};
  });
  return base::badRequest("invalid_code", "Verification code is incorrect.");
}

// The phone the code proves: the attempt opened, its phone, the code checked.
Result<std::string> verifiedPhone(Accounts& srv, const std::string& requestId, const std::string& code,
                                  base::Time now) {
  auto attempt = openAttempt(srv, requestId, now);
  if (!attempt) return attempt.error();
  auto phone = srv.context().cipher.DecryptField(attempt->phoneEncrypted, attempt->id, "phone");
  if (!phone) return phone.error().wrap("open attempt phone");
  if (Error err = checkCode(srv, *attempt, *phone, code)) return err;
  return std::move(*phone);
}

// What a verified sign-in mints before its transaction.
struct sessionMint {
  std::string token, sessionId, userId, sealedPhone;
};

Result<sessionMint> mintSession(Accounts& srv, const std::string& phone) {
  auto token = cryptox::RandomToken("vask_sess_", 32);
  auto sessionId = randomID("sess_");
  auto userId = randomID("usr_");
  if (!token || !sessionId || !userId) return Error::make("make session: random source failed");
  auto sealed = srv.context().cipher.EncryptField(phone, *userId, "phone");
  if (!sealed) return sealed.error().wrap("seal phone");
  return sessionMint{std::move(*token), std::move(*sessionId), std::move(*userId), std::move(*sealed)};
}

// The person a verified phone belongs to, made on a first sign-in under the
// names the attempt holds; created tells which.
Result<model::User> personForPhoneLocked(Accounts& srv, model::State& st, const model::AuthAttempt& attempt,
                                         const std::string& phone, const sessionMint& mint, base::Time now,
                                         bool& created) {
  created = false;
  if (const model::User* found = srv.personByPhoneLocked(st, phone)) return *found;
  // Start checked the handle, but another sign-up may have taken it since.
  if (nameTakenLocked(attempt.handle, st) || srv.context().cfg.IsOperator(attempt.handle)) {
    return base::conflict("handle_taken", "That handle is already in use.");
  }
  model::User person;
  person.id = mint.userId;
  person.handle = attempt.handle;
  person.displayName = attempt.displayName;
  person.phoneHash = srv.context().cipher.BlindIndex(phone);
  person.phoneEncrypted = mint.sealedPhone;
  person.verifiedAt = person.createdAt = person.updatedAt = now;
  acceptTerms(person, now);
  st.users[person.id] = person;
  created = true;
  return person;
}

// One Update: the attempt used up, the person (made on a first sign-in),
// the session, and the invitation claimed, or none of them.
Error completeSignInLocked(Accounts& srv, Orgs& orgs, model::State& st, const std::string& requestId,
                           const std::string& phone, const sessionMint& mint, const std::string& inviteToken,
                           base::Time now, model::User& person, bool& claimed) {
  auto at = st.authAttempts.find(requestId);
  if (at == st.authAttempts.end() || at->second.consumedAt || at->second.expiresAt.before(now)) {
    return expiredError();
  }
  bool created = false;
  auto found = personForPhoneLocked(srv, st, at->second, phone, mint, now, created);
  if (!found) return found.error();
  person = std::move(*found);
  at->second.consumedAt = now;
  srv.addFullSessionLocked(st, now, mint.sessionId, person.id, mint.token, "phone");
  if (!inviteToken.empty()) {
    auto invite = orgs.claimInviteLocked(st, inviteToken, now, person, phone);
    if (!invite) return invite.error();
    claimed = true;
    if (created) tagLineageLocked(st, *invite, person.id);
  }
  if (created) srv.notePhoneLocked(st.users[person.id]);
  return {};
}

}  // namespace

void Accounts::handleAuthStart(ResponseWriter& w, Request& r) {
  if (ctx_.cfg.VerificationMode() == "invite_only") {
    writeError(w, signupClosedError());
    return;
  }
  if (!ctx_.limiter.Allow("auth-start-ip:" + ctx_.clientKey(r), kStartsPerClient, ctx_.cfg.otpValidity)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many verification attempts. Try again later."));
    return;
  }
  authStartRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  writeResult(w, 202, startSignIn(*this, req));
}

void Accounts::handleAuthVerify(ResponseWriter& w, Request& r) {
  if (!ctx_.limiter.Allow("auth-verify-ip:" + ctx_.clientKey(r), kVerifiesPerClient, ctx_.cfg.otpValidity)) {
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
  auto phone = verifiedPhone(*this, requestId, code, now);
  if (!phone) {
    writeError(w, phone.error());
    return;
  }
  auto mint = mintSession(*this, *phone);
  if (!mint) {
    writeError(w, mint.error());
    return;
  }

  const std::string inviteToken(base::trimSpace(req.inviteToken));
  model::User person;
  bool claimed = false;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    return completeSignInLocked(*this, *orgs_, st, requestId, *phone, *mint, inviteToken, now, person, claimed);
  });
  writeResult(w, 200, err, [&] {
    return replyObject({{"session_token", mint->token},
                        {"expires_at", now.add(ctx_.cfg.sessionTTL)},
                        {"invite_claimed", claimed},
                        {"user", publicUser(person)}});
  });
}

}  // namespace vask::relay
