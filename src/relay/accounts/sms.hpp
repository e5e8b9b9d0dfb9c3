#pragma once
// One ordinary text message through Twilio Messaging: the invitation SMS.
// Present only when the account, the token and the sender number are set.

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "config/config.hpp"
#include "relay/accounts/twilio.hpp"

namespace vask::relay {

class smsSender {
 public:
  smsSender(std::string baseURL, std::string accountSID, std::string authToken, std::string from,
            CallSlots* slots = nullptr);
  // Sends text to the E.164 number to.
  base::Error SendInvite(std::string_view to, std::string_view text);

 private:
  twilioClient client_;
  std::string from_;
};

// The sender the settings allow, or null; its calls take one of slots each.
std::unique_ptr<smsSender> newSMSSender(const config::Config& cfg, CallSlots& slots);

}  // namespace vask::relay
