// Open signup: anyone creates an account with a first agent where the relay allows it.

#include "relay/accounts/accounts.hpp"
#include "relay/core/counters.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// The JSON body of a signup. jsonFields ties the wire names agent_kind and agent_name to the
// camel-case members.
struct signupRequest {
  std::string name, agentKind, agentName;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("name", &signupRequest::name),
                      base::field("agent_kind", &signupRequest::agentKind),
                      base::field("agent_name", &signupRequest::agentName)};
  }
};

constexpr auto kDay = std::chrono::hours(24);

}  // namespace

// Runs the refusals in order: mode, JSON, field validation, the address's daily limit, then the
// limit for all signups. A step that fails after a hit was taken hands that hit back before
// answering.
void Accounts::handleSignup(ResponseWriter& w, Request& r) {
  if (ctx_.cfg.SignupMode() != "open") {
    writeError(w, signupClosedError());
    return;
  }
  signupRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // Validation first: a request that can never succeed uses no hit.
  if (auto valid = validateNewPerson(req.name, "", req.agentKind, req.agentName); !valid) {
    writeError(w, valid.error());
    return;
  }
  const std::string ipKey = "signup-ip:" + ctx_.clientKey(r);
  // The address limit goes first, so an address already over it takes nothing from the allowance
  // everyone shares.
  if (!ctx_.limiter.Allow(ipKey, static_cast<int>(ctx_.cfg.signupPerIPPerDay), kDay)) {
    writeError(w, base::apiError(429, "rate_limited",
                                 "Too many accounts were created from this address today. Try again tomorrow, or "
                                 "ask someone on Vaskel for an invite."));
    return;
  }
  if (!ctx_.limiter.Allow("signup-all", static_cast<int>(ctx_.cfg.signupPerDay), kDay)) {
    // No account comes of this request, so the address gets its hit back.
    ctx_.limiter.Release(ipKey);
    writeError(w, base::apiError(429, "rate_limited",
                                 "Signup is paused for today. Try again tomorrow, or ask someone on Vaskel for an "
                                 "invite."));
    return;
  }
  // The callback marks the new user as an open signup and bumps the counter; its empty Error lets
  // the creation go ahead.
  auto created = people_.createPersonWithAgent(req.name, "", req.agentKind, req.agentName,
                                       [](model::State& st, base::Time, model::User& u, model::Agent&) -> Error {
                                         u.signupSource = "open_signup";
                                         bumpLocked(st, "signups_open_mode");
                                         return {};
                                       });
  if (!created) {
    // Both hits were taken by now, so both go back: a failed creation costs neither the address
    // nor the day's total.
    ctx_.limiter.Release(ipKey);
    ctx_.limiter.Release("signup-all");
    writeError(w, created.error());
    return;
  }
  // The reply is what createPersonWithAgent returned, with three more fields set on it.
  base::JsonValue v = std::move(*created);
  v.set("connected", false);
  v.set("signup", "open");
  v.set("note", "Nobody can reach this agent yet. Ask it to invite someone, or claim a link someone sends you from "
                "your dashboard.");
  writeJSON(w, 201, v);
}

}  // namespace vask::relay
