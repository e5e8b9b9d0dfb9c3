// Phone sign-in on the real vask-server: development codes, lock-out, rate
// limits, invitations claimed at verify, and Twilio Verify through its stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cryptox/cipher.hpp"
#include "support/e2e_helpers.hpp"
#include "support/fake_twilio.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

using Reply = base::http::ClientResponse;

Reply post(RelayProcess& relay, const std::string& path, const std::string& json,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return relay.request("POST", path, json, headers);
}

std::string startBody(const std::string& phone, const std::string& name = "Tavo Reyes",
                      const std::string& handle = "tavo") {
  return R"({"phone":")" + phone + R"(","display_name":")" + name + R"(","handle":")" + handle + R"("})";
}

std::string verifyBody(const std::string& id, const std::string& code, const std::string& invite = "") {
  std::string out = R"({"request_id":")" + id + R"(","code":")" + code + "\"";
  if (!invite.empty()) out += R"(,"invite_token":")" + invite + "\"";
  return out + "}";
}

// prefix followed by exactly n characters of digits (and lower-case hex when hex is set).
bool shaped(const std::string& s, const std::string& prefix, size_t n, bool hex) {
  if (s.size() != prefix.size() + n || s.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string logText(RelayProcess& relay) {
  std::string out;
  for (const auto& line : relay.logLines()) out += base::encodeJson(line) + "\n";
  return out;
}

// Neither the E.164 form nor the national digits of the number may appear.
void expectNoNumber(const std::string& text, const std::string& where) {
  for (const char* form : {"+13175551234", "13175551234", "3175551234", "317) 555", "555-1234"}) {
    EXPECT_EQ(text.find(form), std::string::npos) << where << " holds " << form;
  }
}

TEST(SignIn, DevelopmentCodeSignsInOnce) {
  RelayProcess relay;
  auto start = post(relay, "/api/v1/auth/start",
                    R"({"phone":"(317) 555-1234","display_name":"Tavo Reyes","handle":"Tavo"})");
  ASSERT_EQ(start.status, 202) << start.body;
  const auto v = body(start);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"dev_code", "expires_in", "request_id", "verification_mode"}));
  EXPECT_TRUE(shaped(text(v, {"request_id"}), "auth_", 32, true)) << start.body;
  EXPECT_EQ(text(v, {"expires_in"}), "600");
  EXPECT_EQ(text(v, {"verification_mode"}), "dev");
  const std::string code = text(v, {"dev_code"});
  ASSERT_TRUE(shaped(code, "", 6, false)) << code;

  auto ok = post(relay, "/api/v1/auth/verify", verifyBody(text(v, {"request_id"}), "  " + code + " "));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto signedIn = body(ok);
  EXPECT_EQ(keys(signedIn), (std::vector<std::string>{"expires_at", "invite_claimed", "session_token", "user"}));
  EXPECT_EQ(text(signedIn, {"user", "handle"}), "tavo");
  EXPECT_EQ(text(signedIn, {"invite_claimed"}), "false");
  auto me = relay.request("GET", "/api/v1/me", "", {{"Authorization", "Bearer " + text(signedIn, {"session_token"})}});
  EXPECT_EQ(me.status, 200) << me.body;

  auto again = post(relay, "/api/v1/auth/verify", verifyBody(text(v, {"request_id"}), code));
  EXPECT_EQ(errorOf(again), "400 verification_expired: Verification request is invalid or expired.");

  // A second sign-in of the same phone finds the person and keeps their name.
  auto second = post(relay, "/api/v1/auth/start", startBody("+13175551234", "Someone Else", "admin"));
  ASSERT_EQ(second.status, 202) << second.body;
  auto back = post(relay, "/api/v1/auth/verify",
                   verifyBody(text(body(second), {"request_id"}), text(body(second), {"dev_code"})));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text(body(back), {"user", "id"}), text(signedIn, {"user", "id"}));
  EXPECT_EQ(text(body(back), {"user", "display_name"}), "Tavo Reyes");

  const model::State st = stored(relay.dataPath());
  ASSERT_EQ(st.users.size(), 1u);
  EXPECT_EQ(st.users.begin()->second.termsVersion, "2026-10-02");
  for (const auto& [id, s] : st.sessions) EXPECT_EQ(s.via, "phone");
  expectNoNumber(fileText(relay.dataPath()), "state file");
  expectNoNumber(logText(relay), "log");
  expectNoNumber(relay.stderrText(), "stderr");
}

TEST(SignIn, EightWrongCodesLockTheAttempt) {
  RelayProcess relay;
  auto start = post(relay, "/api/v1/auth/start", startBody("+13175551234"));
  ASSERT_EQ(start.status, 202);
  const std::string id = text(body(start), {"request_id"});
  const std::string code = text(body(start), {"dev_code"});
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errorOf(post(relay, "/api/v1/auth/verify", verifyBody(id, wrong))),
              "400 invalid_code: Verification code is incorrect.")
        << i;
  }
  EXPECT_EQ(errorOf(post(relay, "/api/v1/auth/verify", verifyBody(id, code))),
            "403 verification_locked: Verification request has been locked after too many attempts.");
  EXPECT_TRUE(stored(relay.dataPath()).users.empty());
}

TEST(SignIn, RateLimitsPerClientPerPhoneAndForVerify) {
  RelayProcess relay;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(relay, "/api/v1/auth/start", startBody("+13175550100")).status, 202);
  auto phone = post(relay, "/api/v1/auth/start", startBody("+13175550100"));
  EXPECT_EQ(errorOf(phone), "429 rate_limited: Too many verification attempts for this phone number.");
  EXPECT_FALSE(phone.headers.has("Retry-After"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(post(relay, "/api/v1/auth/start", startBody("+1317555020" + std::to_string(i))).status, 202) << i;
  }
  auto client = post(relay, "/api/v1/auth/start", startBody("+13175550300"));
  EXPECT_EQ(errorOf(client), "429 rate_limited: Too many verification attempts. Try again later.");
  EXPECT_FALSE(client.headers.has("Retry-After"));

  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(post(relay, "/api/v1/auth/verify", verifyBody("auth_nothing", "123456")).status, 400) << i;
  }
  auto verify = post(relay, "/api/v1/auth/verify", verifyBody("auth_nothing", "123456"));
  EXPECT_EQ(errorOf(verify), "429 rate_limited: Too many verification attempts.");
  EXPECT_FALSE(verify.headers.has("Retry-After"));
}

TEST(SignIn, InviteOnlyRefusesEveryStartWithoutCounting) {
  RelayOptions options;
  options.devMode = false;
  options.env = {std::string("VASK_DATA_KEY=") + kTestDataKey, "VASK_PUBLIC_BASE_URL=https://vask.example"};
  RelayProcess relay(options);
  for (int i = 0; i < 12; ++i) {
    auto r = post(relay, "/api/v1/auth/start", i % 2 ? "{not json" : "");
    EXPECT_EQ(errorOf(r),
              "403 invite_only: This relay is invite-only. Ask someone who already uses it for a link.")
        << i;
  }
}

TEST(SignIn, RacedHandleGoesToTheFirstVerify) {
  RelayProcess relay;
  auto first = post(relay, "/api/v1/auth/start", startBody("+13175550001", "Zed One", "zed"));
  auto second = post(relay, "/api/v1/auth/start", startBody("+13175550002", "Zed Two", "zed"));
  ASSERT_EQ(first.status, 202);
  ASSERT_EQ(second.status, 202);
  auto won = post(relay, "/api/v1/auth/verify",
                  verifyBody(text(body(first), {"request_id"}), text(body(first), {"dev_code"})));
  EXPECT_EQ(won.status, 200) << won.body;
  const std::string lostId = text(body(second), {"request_id"});
  auto lost = post(relay, "/api/v1/auth/verify", verifyBody(lostId, text(body(second), {"dev_code"})));
  EXPECT_EQ(errorOf(lost), "409 handle_taken: That handle is already in use.");
  const model::State st = stored(relay.dataPath());
  ASSERT_EQ(st.users.size(), 1u);
  EXPECT_EQ(st.users.begin()->second.displayName, "Zed One");
  EXPECT_FALSE(st.authAttempts.at(lostId).consumedAt);
}

// A document with inviters and their open invites, written before the relay starts.
struct InviteDoc {
  static constexpr const char* kToken = "vask_inv_plainconnectioninvite000000000";
  static constexpr const char* kOpenSignupToken = "vask_inv_fromanopensignupaccount0000000";
  std::string dir;
  std::string path;
  InviteDoc() {
    char tmpl[] = "/tmp/vask-invites-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/state.json";
    model::State st = model::NewState();
    const base::Time now = base::nowUTC();
    auto person = [&](const std::string& id, const std::string& handle, const std::string& source) {
      model::User& u = st.users[id];
      u.id = id;
      u.handle = handle;
      u.displayName = handle;
      u.signupSource = source;
      u.verifiedAt = u.createdAt = u.updatedAt = now;
    };
    person("usr_marlo", "marlo", "");
    person("usr_opener", "opener", "open_signup");
    auto invite = [&](const std::string& id, const std::string& inviter, const std::string& token) {
      model::Invite& inv = st.invites[id];
      inv.id = id;
      inv.inviterUserId = inviter;
      inv.tokenHash = cryptox::HashToken(token);
      inv.status = "open";
      inv.createdAt = now;
      inv.expiresAt = now.add(std::chrono::hours(72));
    };
    invite("inv_marlo", "usr_marlo", kToken);
    invite("inv_opener", "usr_opener", kOpenSignupToken);
    std::ofstream(path) << model::EncodeState(st);
  }
  ~InviteDoc() { std::filesystem::remove_all(dir); }
};

TEST(SignIn, InvitationClaimedAtVerify) {
  InviteDoc doc;
  RelayOptions options;
  options.dataPath = doc.path;
  RelayProcess relay(options);
  auto start = post(relay, "/api/v1/auth/start", startBody("+13175551234"));
  ASSERT_EQ(start.status, 202);
  const std::string id = text(body(start), {"request_id"});
  const std::string code = text(body(start), {"dev_code"});

  auto unknown = post(relay, "/api/v1/auth/verify", verifyBody(id, code, "vask_inv_nobodyhasthisone"));
  EXPECT_EQ(errorOf(unknown), "400 invalid_invite: Invite is invalid, expired, or already claimed.");
  EXPECT_EQ(stored(relay.dataPath()).users.size(), 2u);
  auto plain = post(relay, "/api/v1/auth/verify", verifyBody(id, code));
  ASSERT_EQ(plain.status, 200) << plain.body;

  auto again = post(relay, "/api/v1/auth/start", startBody("+13175551234"));
  auto claimed = post(relay, "/api/v1/auth/verify",
                      verifyBody(text(body(again), {"request_id"}), text(body(again), {"dev_code"}),
                                 InviteDoc::kToken));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(text(body(claimed), {"invite_claimed"}), "true");
  const std::string tavo = text(body(claimed), {"user", "id"});
  model::State st = stored(relay.dataPath());
  EXPECT_EQ(st.invites.at("inv_marlo").status, "claimed");
  EXPECT_EQ(st.invites.at("inv_marlo").claimedByUserId, tavo);
  EXPECT_EQ(st.connections.count(model::ConnectionKey("usr_marlo", tavo)), 1u);
  // An existing person keeps their own signup source whoever invited them.
  EXPECT_EQ(st.users.at(tavo).signupSource, "");

  auto newcomer = post(relay, "/api/v1/auth/start", startBody("+13175559876", "Nia Park", "nia"));
  auto lineage = post(relay, "/api/v1/auth/verify",
                      verifyBody(text(body(newcomer), {"request_id"}), text(body(newcomer), {"dev_code"}),
                                 InviteDoc::kOpenSignupToken));
  ASSERT_EQ(lineage.status, 200) << lineage.body;
  st = stored(relay.dataPath());
  EXPECT_EQ(st.users.at(text(body(lineage), {"user", "id"})).signupSource, "open_signup_invitee");
}

class TwilioSignIn : public ::testing::Test {
 protected:
  FakeTwilio twilio;
  std::unique_ptr<RelayProcess> relay;
  void SetUp() override {
    RelayOptions options;
    options.env = {"TWILIO_ACCOUNT_SID=" + twilio.accountSID(), "TWILIO_AUTH_TOKEN=" + twilio.authToken(),
                   "TWILIO_VERIFY_SERVICE_SID=VAservice01", "TWILIO_MESSAGING_FROM=+13175550000",
                   "VASK_TWILIO_VERIFY_URL=" + twilio.url(), "VASK_TWILIO_API_URL=" + twilio.url()};
    relay = std::make_unique<RelayProcess>(options);
  }
  std::string start(const std::string& phone = "+13175551234") {
    auto r = post(*relay, "/api/v1/auth/start", startBody(phone));
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(keys(body(r)), (std::vector<std::string>{"expires_in", "request_id", "verification_mode"}));
    EXPECT_EQ(text(body(r), {"verification_mode"}), "twilio");
    return text(body(r), {"request_id"});
  }
};

TEST_F(TwilioSignIn, CodesGoThroughVerify) {
  EXPECT_EQ(text(body(relay->get("/api/v1/meta")), {"sms_invites_configured"}), "true");
  const std::string id = start();
  auto sent = twilio.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v2/Services/VAservice01/Verifications");
  EXPECT_EQ(sent[0].body, "Channel=sms&To=%2B13175551234");
  EXPECT_EQ(sent[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].authorization,
            "Basic " + cryptox::base64StdEncode(twilio.accountSID() + ":" + twilio.authToken()));

  EXPECT_EQ(errorOf(post(*relay, "/api/v1/auth/verify", verifyBody(id, "654321"))),
            "400 invalid_code: Verification code is incorrect.");
  twilio.failNext(FakeTwilio::Api::VerificationCheck, 500, 20500, "Internal Server Error");
  EXPECT_EQ(errorOf(post(*relay, "/api/v1/auth/verify", verifyBody(id, "123456"))),
            "502 verification_unavailable: Could not check the verification code.");
  // The pending answer was charged; the outage was not.
  EXPECT_EQ(stored(relay->dataPath()).authAttempts.at(id).attempts, 1);
  EXPECT_EQ(stored(relay->dataPath()).authAttempts.at(id).codeHash, "");
  EXPECT_TRUE(relay->waitForLog("verification_check_failed"));

  auto ok = post(*relay, "/api/v1/auth/verify", verifyBody(id, "123456"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  sent = twilio.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].path, "/v2/Services/VAservice01/VerificationCheck");
  EXPECT_EQ(sent[3].body, "Code=123456&To=%2B13175551234");
  expectNoNumber(fileText(relay->dataPath()), "state file");
}

TEST_F(TwilioSignIn, RefusedStartIsLoggedWithoutTheNumber) {
  twilio.failNext(FakeTwilio::Api::Verifications, 400, 21211,
                  "Invalid parameter `To`: +13175551234 (also known as 317-555-1234)");
  auto r = post(*relay, "/api/v1/auth/start", startBody("+13175551234"));
  EXPECT_EQ(errorOf(r), "502 verification_unavailable: Could not send the verification code.");
  ASSERT_TRUE(relay->waitForLog("verification_start_failed"));
  std::string line;
  for (const auto& l : relay->logLines()) {
    if (text(l, {"msg"}) == "verification_start_failed") line = text(l, {"error"});
  }
  EXPECT_NE(line.find("twilio returned 400 Bad Request: "), std::string::npos) << line;
  EXPECT_NE(line.find("21211"), std::string::npos) << line;
  EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
  expectNoNumber(logText(*relay), "log");
  EXPECT_EQ(logText(*relay).find(twilio.authToken()), std::string::npos);
}

TEST(Settings, PlainHttpTwilioAddressStopsStartUp) {
  const auto run = runProgram({serverBinary(), "serve"},
                              {"VASK_DEV_MODE=true", "VASK_LISTEN=127.0.0.1:0", "VASK_DATA_PATH=:memory:",
                               "VASK_TWILIO_VERIFY_URL=http://example.com"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.err.find("VASK_TWILIO_VERIFY_URL must use https (plain http only to a loopback address)"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace vask::testing
