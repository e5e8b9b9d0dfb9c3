#pragma once
// The wire layer of the Twilio APIs: form POSTs with Basic authentication,
// read with a hard time limit and a cap, never redirected. Error texts are
// meant for the log only and carry no phone number and no credential.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/http_client.hpp"
#include "relay/core/outbound.hpp"

namespace vask::relay {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The form body as Twilio's own clients send it: keys sorted, spaces as "+",
// everything outside A-Z a-z 0-9 "-_.~" percent-escaped (so "+1317..."
// arrives as "%2B1317...").
std::string formEncode(FormFields fields);
// One path segment: a SID can never reach another path.
std::string escapePathSegment(std::string_view text);
// Every run that may be a phone number becomes "[redacted]": a "+" followed by
// digits, or seven or more digits, with spaces, dots, dashes or parentheses
// between them.
std::string redactPhoneNumbers(std::string_view text);

class twilioClient {
 public:
  // label names the API in error texts: "twilio" or "twilio messaging".
  // Calls take one of slots when given, shared with the other clients.
  twilioClient(std::string baseURL, std::string accountSID, std::string authToken, std::string label,
               CallSlots* slots = nullptr);

  // POSTs the form to baseURL + path. A transport failure, no free slot or a
  // status outside 200-299 is an error ("<label> request: ...", "<label>
  // returned 400 Bad Request: body"); otherwise the reply, at most 65,536
  // bytes of it.
  base::Result<base::http::ClientResponse> postForm(const std::string& path, FormFields fields) const;

  const std::string& accountSID() const { return accountSID_; }
  // The error text with phone numbers and the auth token taken out.
  base::Error scrubbed(std::string text) const;

 private:
  std::string baseURL_;
  std::string accountSID_;
  std::string authToken_;
  std::string label_;
  CallSlots* slots_;
};

}  // namespace vask::relay
