/*
 * Carries form POSTs to Twilio for the SMS sender and the verification provider. postForm takes a
 * call slot, encodes the form, sends it with Basic authentication and sorts the outcome into a
 * reply or an error. Failures of the transport and refused statuses pass through scrubbed, which
 * removes the auth token and then anything that may be a phone number.
 */
#include "relay/accounts/twilio.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/http.hpp"
#include "base/text.hpp"
#include "cryptox/cipher.hpp"

namespace vask::relay {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr size_t kMaxReply = 65536;

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A plain char may be signed; without the cast a byte above 0x7F could index outside kHex. "/"
  // is 0x2F and gives "%2F".
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}


}  // namespace

std::string formEncode(FormFields fields) {
  // Stable, so repeated keys keep the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += base::http::escapeQuery(k);
    out += '=';
    out += base::http::escapeQuery(v);
  }
  return out;
}

std::string escapePathSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Sub-delimiters that stay literal inside a segment; "/", "?" and "#" never do.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
        c == '@') {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string redactPhoneNumbers(std::string_view text) {
  // The first alternative needs a "+" and one digit, the second one digit and at least six more.
  // Both end on a digit, so a full stop after the number survives.
  static const RE2 kPhone(R"(\+[ .()\-]*\d(?:[ .()\-]*\d)*|\(?\d(?:[ .()\-]*\d){6,})");
  std::string out(text);
  RE2::GlobalReplace(&out, kPhone, "[redacted]");
  return out;
}

twilioClient::twilioClient(std::string baseURL, std::string accountSID, std::string authToken, std::string label,
                           CallSlots* slots)
    : baseURL_(std::move(baseURL)),
      accountSID_(std::move(accountSID)),
      authToken_(std::move(authToken)),
      label_(std::move(label)),
      slots_(slots) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

base::Error twilioClient::scrubbed(std::string text) const {
  // An empty token would match at every position and the loop would never end.
  if (!authToken_.empty()) {
    for (size_t at = text.find(authToken_); at != std::string::npos; at = text.find(authToken_, at)) {
      text.replace(at, authToken_.size(), "[redacted]");
    }
  }
  // The token goes first: redacting a long run of digits inside it would leave the rest unmatched.
  return base::Error::make(redactPhoneNumbers(text));
}

base::Result<base::http::ClientResponse> twilioClient::postForm(const std::string& path, FormFields fields) const {
  // Held until the function returns, so the slot covers the whole exchange. With no slots given,
  // calls are not limited.
  const std::optional<CallSlots::Slot> slot = slots_ != nullptr ? slots_->tryTake() : std::nullopt;
  if (slots_ != nullptr && !slot) return base::Error::make(label_ + " request: every call slot is taken");
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"Authorization", "Basic " + cryptox::base64StdEncode(accountSID_ + ":" + authToken_)}};
  req.body = formEncode(std::move(fields));
  req.timeout = kTimeout;
  // A 3xx reply therefore reaches the status check below and becomes an error.
  req.followRedirects = false;
  req.maxBody = kMaxReply;
  auto resp = base::http::fetch(req);
  if (!resp) return scrubbed(label_ + " request: " + resp.error().message());
  if (resp->status < 200 || resp->status > 299) {
    // Twilio's error body can repeat the recipient's number, hence the scrubbing.
    return scrubbed(label_ + " returned " + base::http::statusLine(*resp) + ": " +
                    std::string(base::trimSpace(resp->body)));
  }
  return resp;
}

}  // namespace vask::relay
