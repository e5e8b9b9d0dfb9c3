#pragma once
// Who sends and checks one-time sign-in codes: Twilio Verify when its three
// settings are present, otherwise a development provider that sends nothing.
// Providers keep no state beyond their settings and are shared by concurrent
// requests; callers run them outside every store transaction.

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "config/config.hpp"
#include "relay/accounts/twilio.hpp"

namespace vask::relay {

class verificationProvider {
 public:
  virtual ~verificationProvider() = default;
  // Whether the code is right for the phone (E.164).
  virtual base::Result<bool> Check(std::string_view phone, std::string_view code) = 0;
  // "dev" or "twilio".
  virtual std::string Mode() const = 0;
  // Has a code sent to the phone (E.164).
  virtual base::Error Start(std::string_view phone) = 0;
};

// Development attempts are checked against their stored code hash, so Check
// is never asked for them and approves nothing.
class devVerificationProvider : public verificationProvider {
 public:
  base::Result<bool> Check(std::string_view, std::string_view) override { return false; }
  std::string Mode() const override { return "dev"; }
  base::Error Start(std::string_view) override { return {}; }
};

class twilioVerificationProvider : public verificationProvider {
 public:
  twilioVerificationProvider(std::string baseURL, std::string accountSID, std::string authToken,
                             std::string serviceSID, CallSlots* slots = nullptr);
  base::Result<bool> Check(std::string_view phone, std::string_view code) override;
  std::string Mode() const override { return "twilio"; }
  base::Error Start(std::string_view phone) override;

 private:
  twilioClient client_;
  std::string serviceSID_;
};

// The provider the settings call for; its calls take one of slots each.
std::unique_ptr<verificationProvider> newVerificationProvider(const config::Config& cfg, CallSlots& slots);

}  // namespace vask::relay
