// A person's own account: the view of it, its settings, the terms and signing out.

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {
namespace {

// The optionals keep an absent setting apart from false: {"zero_retention": false} switches
// retention back on and leaves the other setting as it was. The name has no such marker, so an
// absent name and an empty one look alike to handleUpdateMe.
struct updateMeRequest {
  std::string displayName;
  std::optional<bool> zeroRetention;
  std::optional<bool> allowSensitiveNotes;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("display_name", &updateMeRequest::displayName),
                      base::field("zero_retention", &updateMeRequest::zeroRetention),
                      base::field("allow_sensitive_notes", &updateMeRequest::allowSensitiveNotes)};
  }
};

}  // namespace

// The verifier comes as a reference to its owner's unique_ptr, so ownership stays with the caller
// and that pointer has to outlive this object.
Accounts::Accounts(const AreaContext& ctx, People& people, Browser& browser,
                   const std::unique_ptr<verificationProvider>& verifier, PhoneIndex& phones)
    : ctx_(ctx), people_(people), browser_(browser), verifier_(verifier), phones_(phones) {}

// The wrapper decides what a handler receives: t.session hands it the signed-in person and their
// session, while plain passes just the request, because starting, verifying and signing up happen
// before there is a session.
void Accounts::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/me", t.session(this, &Accounts::handleMe)});
  t.add({"PATCH /api/v1/me", t.session(this, &Accounts::handleUpdateMe), kSmallBody});
  t.add({"POST /api/v1/me/terms", t.session(this, &Accounts::handleAcceptTerms)});
  t.add({"POST /api/v1/logout", t.session(this, &Accounts::handleLogout)});
  t.add({"GET /api/v1/me/sessions", t.session(this, &Accounts::handleListSessions)});
  t.add({"DELETE /api/v1/me/sessions/{sessionID}", t.session(this, &Accounts::handleRevokeSession)});
  t.add({"POST /api/v1/me/sessions/sign-out-others", t.session(this, &Accounts::handleSignOutOthers)});
  t.add({"GET /api/v1/me/access", t.session(this, &Accounts::handleMyAccess)});
  // Both may call Twilio Verify.
  t.add({"POST /api/v1/auth/start", RouteTable::plain(this, &Accounts::handleAuthStart), kFormBody, false,
         Work::Outbound});
  t.add({"POST /api/v1/auth/verify", RouteTable::plain(this, &Accounts::handleAuthVerify), kFormBody, false,
         Work::Outbound});
  t.add({"POST /api/v1/signup", RouteTable::plain(this, &Accounts::handleSignup), kFormBody});
  t.add({"DELETE /api/v1/me", t.session(this, &Accounts::handleDeleteMe), kSmallBody});
}

// t.agent supplies the calling agent together with its person, which the handler needs to tie a
// sign-in link to that agent.
void Accounts::addAgentRoutes(RouteTable& t) {
  t.add({"POST /api/v1/agent/dashboard", t.agent(this, &Accounts::handleAgentDashboardLink), kSmallBody});
}

// Operator standing is worked out from the configuration by handle at each call, not read from the
// person's record. The service_notice key is left out altogether when no notice is configured.
void Accounts::handleMe(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  base::JsonValue v = base::JsonValue::object();
  v.set("user", ownUser(u));
  v.set("operator", ctx_.cfg.IsOperator(u.handle));
  v.set("zero_retention", u.zeroRetention);
  if (!ctx_.cfg.serviceNotice.empty()) v.set("service_notice", ctx_.cfg.serviceNotice);
  writeJSON(w, 200, v);
}

// Every check on the request runs before the transaction, so a refused field leaves the whole
// record unchanged, including other valid fields in the same body.
void Accounts::handleUpdateMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s) {
  updateMeRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // Whoever holds an agent's sign-in link must not be able to let credentials
  // through on the person's behalf: that takes the person's own sign-in.
  if (req.allowSensitiveNotes.value_or(false) && (s.via == "link" || !s.agentId.empty())) {
    // This refuses just the switch to true. Sending false, or leaving the setting out, passes from
    // a link session too, since that cannot loosen anything.
    writeError(w, base::forbidden("agent_link_session",
                                  "A session opened from an agent's sign-in link cannot allow notes that look like "
                                  "they contain a credential. Sign in with your phone number to change this setting."));
    return;
  }
  std::optional<std::string> name;
  // A blank name is ignored when another setting came along, so {"zero_retention": true} skips
  // this block. An empty object {} enters it and is refused, because it asks for no change at all.
  if (!base::trimSpace(req.displayName).empty() || (!req.zeroRetention && !req.allowSensitiveNotes)) {
    auto cleaned = cleanLine(req.displayName, 80, "display_name");
    if (!cleaned) {
      writeError(w, cleaned.error());
      return;
    }
    if (cleaned->empty()) {
      writeError(w, base::badRequest("display_name_required", "Display name cannot be empty."));
      return;
    }
    name = *cleaned;
  }
  // The copy is taken inside the transaction, so the reply shows the record as stored, with
  // settings this request did not touch, and needs no access to the state afterwards.
  model::User stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.users.find(u.id);
    // Never bring a person back who was deleted meanwhile.
    if (it == st.users.end()) return base::notFound("user_not_found", "This account no longer exists.");
    model::User& rec = it->second;
    if (name) rec.displayName = *name;
    if (req.zeroRetention) rec.zeroRetention = *req.zeroRetention;
    if (req.allowSensitiveNotes) rec.allowSensitiveNotes = *req.allowSensitiveNotes;
    rec.updatedAt = nowUTC();
    stored = rec;
    return {};
  });
  writeResult(w, 200, err, [&] {
    return replyObject({{"user", ownUser(stored)}, {"zero_retention", stored.zeroRetention}});
  });
}

// The person is looked up again by id inside the transaction, because u is a read-only view from
// sign-in and the account may have gone since.
void Accounts::handleAcceptTerms(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  const base::Time now = nowUTC();
  model::User stored;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.users.find(u.id);
    if (it == st.users.end()) return base::notFound("user_not_found", "Account not found.");
    acceptTerms(it->second, now);
    stored = it->second;
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"terms", termsView(stored)}}); });
}

// Erasing by id does nothing when the session is already gone, so a second logout racing the first
// still succeeds.
void Accounts::handleLogout(ResponseWriter& w, Request&, const model::User&, const model::Session& s) {
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    st.sessions.erase(s.id);
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
