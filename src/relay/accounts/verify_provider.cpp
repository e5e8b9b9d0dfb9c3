/*
 * Starts and checks sign-in codes through Twilio Verify, and picks the provider the settings call
 * for. Start reports only whether the request was accepted; Check also reads the reply and
 * separates a failed call, which is an error, from a code that was not approved, which is false.
 */
#include "relay/accounts/verify_provider.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace vask::relay {

twilioVerificationProvider::twilioVerificationProvider(std::string baseURL, std::string accountSID,
                                                       std::string authToken, std::string serviceSID,
                                                       CallSlots* slots)
    : client_(std::move(baseURL), std::move(accountSID), std::move(authToken), "twilio", slots),
      serviceSID_(std::move(serviceSID)) {}

base::Error twilioVerificationProvider::Start(std::string_view phone) {
  auto resp = client_.postForm("/v2/Services/" + escapePathSegment(serviceSID_) + "/Verifications",
                               {{"To", std::string(phone)}, {"Channel", "sms"}});
  return resp ? base::Error() : resp.error();
}

base::Result<bool> twilioVerificationProvider::Check(std::string_view phone, std::string_view code) {
  auto resp = client_.postForm("/v2/Services/" + escapePathSegment(serviceSID_) + "/VerificationCheck",
                               {{"To", std::string(phone)}, {"Code", std::string(code)}});
  if (!resp) return resp.error();
  // An empty reply counts as not approved; parsing it would turn it into an error.
  if (base::trimSpace(resp->body).empty()) return false;
  auto v = base::parseJson(resp->body);
  // The parser's message may quote the reply, so it is scrubbed too.
  if (!v) return client_.scrubbed("decode twilio response: " + v.error().message());
  const base::JsonValue* status = v->isObject() ? v->find("status") : nullptr;
  // Only the exact string "approved" passes; "pending", a missing status or a reply that is no
  // object gives false.
  return status != nullptr && status->isString() && status->text() == "approved";
}

std::unique_ptr<verificationProvider> newVerificationProvider(const config::Config& cfg, CallSlots& slots) {
  if (cfg.VerificationMode() == "twilio") {
    return std::make_unique<twilioVerificationProvider>(cfg.twilioVerifyURL, cfg.twilioAccountSID,
                                                        cfg.twilioAuthToken, cfg.twilioVerifyService, &slots);
  }
  // Any other mode gets the development provider, so the result is never null, unlike
  // newSMSSender's.
  return std::make_unique<devVerificationProvider>();
}

}  // namespace vask::relay
