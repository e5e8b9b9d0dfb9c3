/*
 * Tests the Twilio wire helpers, both verification providers, the SMS sender and the sign-in code
 * generator. FakeTwilio records requests and can fail or delay the next one, so the tests compare
 * what was sent as well as what came back. StallingStandIn holds connections open, which lets the
 * slot test keep calls in flight. An Error converts to true when there is a failure, so
 * EXPECT_FALSE on a send means it succeeded.
 */
#include <gtest/gtest.h>

#include <future>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/accounts/sms.hpp"
#include "relay/accounts/twilio.hpp"
#include "relay/accounts/verify_provider.hpp"
#include "support/fake_twilio.hpp"
#include "support/stalling_stand_in.hpp"

namespace vask::relay {
namespace {

using base::Error;
using vask::testing::FakeTwilio;
using namespace std::chrono_literals;

TEST(TwilioWire, FormsAndPathsAreEscapedAsTwilioClientsDo) {
  // The keys go in unsorted and come out as Body, Channel, To. A space becomes "+", so a literal
  // "+" has to become "%2B".
  EXPECT_EQ(formEncode({{"To", "+1 317/555"}, {"Channel", "sms"}, {"Body", "a&b=c~d"}}),
            "Body=a%26b%3Dc~d&Channel=sms&To=%2B1+317%2F555");
  EXPECT_EQ(escapePathSegment("VA01"), "VA01");
  // In a path a space is "%20", not "+" as in a form.
  EXPECT_EQ(escapePathSegment("VA/../x?y#z %"), "VA%2F..%2Fx%3Fy%23z%20%25");
}

TEST(TwilioWire, PossiblePhoneNumbersAreRedacted) {
  // The cases sit on both sides of the limit: seven digits go, six stay. In the JSON case the
  // comma, quotes and letters break the runs, so 21211 and 400 are never joined into one long
  // number.
  const std::pair<std::string, std::string> cases[] = {
      {"The 'To' number +13175551234 is not valid", "The 'To' number [redacted] is not valid"},
      {"call (317) 555-1234.", "call [redacted]."},
      {"call 317.555.1234 now", "call [redacted] now"},
      {"+44 20 7946 0958", "[redacted]"},
      {"local 5551234", "local [redacted]"},
      {"twilio returned 400 Bad Request: {\"code\":21211,\"status\":400}",
       "twilio returned 400 Bad Request: {\"code\":21211,\"status\":400}"},
      {"six digits 123456 stay", "six digits 123456 stay"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactPhoneNumbers(in), want) << in;
}

TEST(VerificationProviders, DevelopmentSendsNothingAndApprovesNothing) {
  devVerificationProvider dev;
  EXPECT_EQ(dev.Mode(), "dev");
  EXPECT_FALSE(dev.Start("+13175551234"));
  auto checked = dev.Check("+13175551234", "123456");
  // The check itself succeeds and its answer is no; the two are tested apart.
  ASSERT_TRUE(checked);
  EXPECT_FALSE(*checked);
}

TEST(VerificationProviders, TwilioVerifyAnswersAndFailures) {
  FakeTwilio twilio;
  // The trailing slash is dropped by the client, so the path does not start with two. The slash in
  // the service SID is sent as "%2F", and the expected path below shows it decoded.
  twilioVerificationProvider p(twilio.url() + "/", twilio.accountSID(), twilio.authToken(), "VA/01");
  EXPECT_FALSE(p.Start("+13175551234"));
  EXPECT_EQ(twilio.requests().back().path, "/v2/Services/VA/01/Verifications");
  EXPECT_EQ(twilio.requests().back().body, "Channel=sms&To=%2B13175551234");
  // A wrong code is a successful call with the answer false, not an error.
  auto pending = p.Check("+13175551234", "000000");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(*pending);
  auto approved = p.Check("+13175551234", "123456");
  ASSERT_TRUE(approved);
  EXPECT_TRUE(*approved);

  // A refused status must come back as an error, so callers can tell it from a wrong code.
  twilio.failNext(FakeTwilio::Api::VerificationCheck, 404, 20404, "The requested resource was not found");
  auto missing = p.Check("+13175551234", "123456");
  ASSERT_FALSE(missing);
  // The whole body survives, since 20404 is only five digits and falls short of the redaction
  // rule.
  EXPECT_EQ(missing.error().message(),
            "twilio returned 404 Not Found: {\"code\":20404,\"message\":\"The requested resource was not found\","
            "\"more_info\":\"https://www.twilio.com/docs/errors/20404\",\"status\":404}");

  twilioVerificationProvider wrongToken(twilio.url(), twilio.accountSID(), "not-the-token", "VA01");
  const Error refused = wrongToken.Start("+13175551234");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(refused.message().rfind("twilio returned 401 Unauthorized: {\"code\":20003", 0), 0u) << refused.message();
  EXPECT_EQ(refused.message().find("not-the-token"), std::string::npos);

  twilio.failNext(FakeTwilio::Api::Verifications, 429, 20429, "Too Many Requests");
  EXPECT_EQ(p.Start("+13175551234").message().rfind("twilio returned 429 Too Many Requests: ", 0), 0u);
  twilio.delayNext(FakeTwilio::Api::Verifications, std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Start("+13175551234"));  // slow, but well inside the time limit
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));

  // Nothing is expected to listen on this port, so fetch fails without a status and the message
  // has the "request:" form.
  twilioVerificationProvider nobody("http://127.0.0.1:1", "AC", "tok", "VA01");
  const Error down = nobody.Start("+13175551234");
  EXPECT_EQ(down.message().rfind("twilio request: ", 0), 0u) << down.message();
}

TEST(SMSSender, SendsOneMessageAndNamesTheStatusOnRefusal) {
  FakeTwilio twilio;
  smsSender sms(twilio.url(), twilio.accountSID(), twilio.authToken(), "+13175550000");
  EXPECT_FALSE(sms.SendInvite("+13175551234", "Tavo invited you: https://vask.example/join/x"));
  const auto sent = twilio.requests().back();
  EXPECT_EQ(sent.path, "/2010-04-01/Accounts/" + twilio.accountSID() + "/Messages.json");
  EXPECT_EQ(sent.form.at("To"), "+13175551234");
  EXPECT_EQ(sent.form.at("From"), "+13175550000");
  EXPECT_EQ(sent.form.at("Body"), "Tavo invited you: https://vask.example/join/x");
  EXPECT_EQ(sent.authorization, "Basic " + cryptox::base64StdEncode(twilio.accountSID() + ":" + twilio.authToken()));

  // The fake's error text repeats the recipient's number, which must not reach the message; the
  // shorter 21211 stays readable.
  twilio.failNext(FakeTwilio::Api::Messages, 400, 21211, "The 'To' number +13175551234 is not a valid phone number.");
  const Error refused = sms.SendInvite("+13175551234", "hi");
  EXPECT_EQ(refused.message(),
            "twilio messaging returned 400 Bad Request: {\"code\":21211,\"message\":\"The 'To' number [redacted] is "
            "not a valid phone number.\",\"more_info\":\"https://www.twilio.com/docs/errors/21211\",\"status\":400}");
}

TEST(TwilioWire, CallsBeyondTheSharedSlotsFailAtOnceWithoutReachingTwilio) {
  vask::testing::StallingStandIn stalled;
  const std::string url = stalled.url("http", "");
  // Two slots shared by two clients: one stalled call from each uses them up.
  CallSlots slots(2);
  twilioVerificationProvider verify(url, "AC1", "tok", "VA01", &slots);
  smsSender sms(url, "AC1", "tok", "+13175550000", &slots);
  auto started = std::async(std::launch::async, [&] { return verify.Start("+13175551234"); });
  auto texted = std::async(std::launch::async, [&] { return sms.SendInvite("+13175551234", "hi"); });
  // Both calls must be holding their slots before the next ones are tried, or those could get
  // through.
  ASSERT_TRUE(stalled.waitForHeld(2, 10s));

  EXPECT_EQ(verify.Start("+13175551234").message(), "twilio request: every call slot is taken");
  auto checked = verify.Check("+13175551234", "123456");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "twilio request: every call slot is taken");
  EXPECT_EQ(sms.SendInvite("+13175551234", "hi").message(), "twilio messaging request: every call slot is taken");
  // Still two connections: the refusal comes before any request is made.
  EXPECT_EQ(stalled.accepted(), 2) << "a refused call reached the service";

  // Ends both held calls with an error, which also gives their slots back.
  stalled.release();
  EXPECT_TRUE(started.get()) << "the stalled call fails once the service hangs up";
  EXPECT_TRUE(texted.get());
  // The slots came back: the next call reaches the service again.
  const Error after = verify.Start("+13175551234");
  EXPECT_EQ(after.message().rfind("twilio request: ", 0), 0u) << after.message();
  EXPECT_EQ(after.message().find("slot"), std::string::npos) << after.message();
  // Two held calls plus the one just made.
  EXPECT_EQ(stalled.accepted(), 3);
}

TEST(SMSSender, ExistsOnlyWithAllThreeSettings) {
  CallSlots slots(1);
  config::Config cfg;
  cfg.twilioAccountSID = "AC1";
  cfg.twilioAuthToken = "tok";
  // Account and token alone are not enough; the sender number is still empty here.
  EXPECT_EQ(newSMSSender(cfg, slots), nullptr);
  cfg.twilioMessagingFrom = "+13175550000";
  EXPECT_NE(newSMSSender(cfg, slots), nullptr);
}

TEST(SignInCodes, SixDigitsEveryTime) {
  for (int i = 0; i < 200; ++i) {
    auto code = randomSixDigitCode();
    ASSERT_TRUE(code);
    // The length check would catch a code that lost its leading zeros, such as 42 in place of
    // 000042.
    ASSERT_EQ(code->size(), 6u);
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
  }
}

}  // namespace
}  // namespace vask::relay
