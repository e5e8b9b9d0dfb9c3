/*
 * Sends invitation texts as Twilio form POSTs. The sender number is fixed at construction, while
 * recipient and text come with each call; escaping, call slots, the time limit and error scrubbing
 * are left to twilioClient.
 */
#include "relay/accounts/sms.hpp"

namespace vask::relay {

smsSender::smsSender(std::string baseURL, std::string accountSID, std::string authToken, std::string from,
                     CallSlots* slots)
    : client_(std::move(baseURL), std::move(accountSID), std::move(authToken), "twilio messaging", slots),
      from_(std::move(from)) {}

base::Error smsSender::SendInvite(std::string_view to, std::string_view text) {
  auto resp = client_.postForm("/2010-04-01/Accounts/" + escapePathSegment(client_.accountSID()) + "/Messages.json",
                               {{"To", std::string(to)}, {"From", from_}, {"Body", std::string(text)}});
  return resp ? base::Error() : resp.error();
}

std::unique_ptr<smsSender> newSMSSender(const config::Config& cfg, CallSlots& slots) {
  // One empty setting is enough for null, so callers must test the pointer before sending.
  if (cfg.twilioAccountSID.empty() || cfg.twilioAuthToken.empty() || cfg.twilioMessagingFrom.empty()) return nullptr;
  return std::make_unique<smsSender>(cfg.twilioAPIURL, cfg.twilioAccountSID, cfg.twilioAuthToken,
                                     cfg.twilioMessagingFrom, &slots);
}

}  // namespace vask::relay
