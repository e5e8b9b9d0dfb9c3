#pragma once
// A stand-in for Twilio Verify v2 and Twilio Messaging on 127.0.0.1 with a
// port of its own, speaking their wire protocol: form-encoded POSTs with
// Basic credentials (else 401 and Twilio's JSON error body), JSON resources
// (verification "pending", check "approved" or "pending", message "queued"),
// scripted Twilio errors, delays and held answers, and every request recorded. Relays reach
// it through VASK_TWILIO_VERIFY_URL and VASK_TWILIO_API_URL.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vask::testing {

class FakeTwilio {
 public:
  enum class Api { Verifications, VerificationCheck, Messages };

  struct Recorded {
    Api api = Api::Verifications;
    std::string method;
    std::string path;
    std::string contentType;
    std::string authorization;
    std::string body;                         // as sent
    std::map<std::string, std::string> form;  // decoded
  };

  // Accepts these credentials; listening once constructed.
  FakeTwilio(std::string accountSID = "ACtest0000000000000000000000000000",
             std::string authToken = "twilio-test-auth-token");
  ~FakeTwilio();
  FakeTwilio(const FakeTwilio&) = delete;
  FakeTwilio& operator=(const FakeTwilio&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& accountSID() const;
  const std::string& authToken() const;

  // The code a check approves (default "123456"); any other is "pending".
  void setCode(std::string code);
  // The next request to api is answered with Twilio's error body for this
  // status, error code and message (queued, one per request).
  void failNext(Api api, int status, int code, std::string message);
  // The next request to api waits this long before it is answered.
  void delayNext(Api api, std::chrono::milliseconds delay);
  // The next request to api is recorded, then waits for release() before it
  // is answered.
  void holdNext(Api api);
  void release();

  std::vector<Recorded> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vask::testing
