// A person's own account: the view of it, its settings, the terms and signing out.

#include "relay/accounts/accounts.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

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

void Server::handleMe(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  base::JsonValue v = base::JsonValue::object();
  v.set("user", ownUser(u));
  v.set("operator", cfg_.IsOperator(u.handle));
  v.set("zero_retention", u.zeroRetention);
  if (!cfg_.serviceNotice.empty()) v.set("service_notice", cfg_.serviceNotice);
  writeJSON(w, 200, v);
}

void Server::handleUpdateMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s) {
  updateMeRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // Whoever holds an agent's sign-in link must not be able to let credentials
  // through on the person's behalf: that takes the person's own sign-in.
  if (req.allowSensitiveNotes.value_or(false) && (s.via == "link" || !s.agentId.empty())) {
    writeError(w, base::forbidden("agent_link_session",
                                  "A session opened from an agent's sign-in link cannot allow notes that look like "
                                  "they contain a credential. Sign in with your phone number to change this setting."));
    return;
  }
  std::optional<std::string> name;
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
  model::User stored;
  const Error err = store_->Update([&](model::State& st) -> Error {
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

void Server::handleAcceptTerms(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  const base::Time now = nowUTC();
  model::User stored;
  const Error err = store_->Update([&](model::State& st) -> Error {
    auto it = st.users.find(u.id);
    if (it == st.users.end()) return base::notFound("user_not_found", "Account not found.");
    acceptTerms(it->second, now);
    stored = it->second;
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"terms", termsView(stored)}}); });
}

void Server::handleLogout(ResponseWriter& w, Request&, const model::User&, const model::Session& s) {
  const Error err = store_->Update([&](model::State& st) -> Error {
    st.sessions.erase(s.id);
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
