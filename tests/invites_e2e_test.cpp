// Invitations and joining on the real vask-server: a link with a first note,
// the rules of minting and claiming, texting through the Twilio stand-in,
// phone restrictions, and the limits of the public routes.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "support/e2e_helpers.hpp"
#include "support/fake_twilio.hpp"
#include "support/org_people.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

// The fixed end of the share text. It starts with a space because the test joins it straight onto
// the URL. The whole text is compared, so new wording in the relay has to be copied here.
const std::string kTail =
    " Open it on the computer you code on and paste what it shows to your Codex or Claude Code. It sets itself up.";

// Extra settings are appended after the two defaults, so a test can add Twilio variables without
// repeating the key. The one trusted proxy hop goes with the client addresses that tests hand to
// signIn and call.
RelayOptions inviteRelay(std::vector<std::string> env = {}) {
  RelayOptions o;
  o.env = {"VASK_TRUSTED_PROXY_HOPS=1", std::string("VASK_DATA_KEY=") + kTestDataKey};
  o.env.insert(o.env.end(), env.begin(), env.end());
  return o;
}

std::string tokenOf(const Reply& r) { return text(body(r), {"token"}); }

// ^vask_inv_[A-Za-z0-9_-]{32}$
bool inviteTokenShaped(const std::string& t) {
  // The prefix has 9 characters and the rest 32, which makes 41. With length and prefix settled
  // first, the loop from index 9 looks at exactly those 32 characters.
  if (t.size() != 41 || t.rfind("vask_inv_", 0) != 0) return false;
  for (size_t i = 9; i < t.size(); ++i) {
    const char c = t[i];
    // isalnum is undefined for a negative char, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Follows one link from minting through the public preview to the new agent's inbox, then tries it
// a second time. Accepting creates the person and the agent, and the note is delivered to that
// agent.
TEST(Invites, FirstNoteTravelsWithTheLinkOnce) {
  RelayProcess relay(inviteRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  // The agent has to exist before the mint: a first message from a person without one is refused
  // with no_agent, as the next test shows.
  addAgent(relay, tavo, "Tavo's Codex");

  auto made = call(relay, "POST", "/api/v1/invites", tavo.session,
                   R"({"name":"Marlo Vance","message":{"subject":"Welcome","body":"Here is the plan."}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const base::JsonValue v = body(made);
  // The full key list is compared, so an added field fails here just as a dropped one does.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"has_first_message", "invite", "inviter", "note", "organization", "text",
                                               "token", "url"}));
  const std::string token = tokenOf(made);
  EXPECT_TRUE(inviteTokenShaped(token)) << token;
  const std::string url = "http://localhost:8787/join/" + token;
  EXPECT_EQ(text(v, {"url"}), url);
  EXPECT_EQ(text(v, {"text"}), "Tavo: my coding agent has something for yours. " + url + kTail);
  // The nested invite holds neither the token nor the phone number, just the flag
  // restricted_to_phone. The token sits beside it at the top level of the reply.
  EXPECT_EQ(keys(*v.find("invite")), (std::vector<std::string>{"claimed_at", "claimed_by_user_id", "created_at",
                                                               "expires_at", "has_first_message", "id", "intended_name",
                                                               "org_id", "org_role", "restricted_to_phone", "status"}));

  auto preview = relay.get("/api/v1/invites/preview/" + token);
  ASSERT_EQ(preview.status, 200);
  const base::JsonValue p = body(preview);
  EXPECT_EQ(keys(p),
            (std::vector<std::string>{"agent_kinds", "agent_paste", "expires_at", "first_message", "intended_name",
                                      "inviter", "inviter_agent", "organization", "phone_restricted", "status"}));
  // Comparing the encoded object shows that the subject and the sending agent are visible to
  // whoever holds the link, while the body of the note is not part of the preview.
  EXPECT_EQ(base::toJson(*p.find("first_message")),
            R"({"from_agent":"Tavo's Codex","importance":"normal","intent":"inform","subject":"Welcome"})");
  // The preview gives the inviter's first name. The full display name appears in the accept reply
  // further down.
  EXPECT_EQ(base::toJson(*p.find("inviter")), R"({"display_name":"Tavo","handle":"tavo"})");
  EXPECT_EQ(text(p, {"intended_name"}), "Marlo Vance");
  EXPECT_EQ(text(p, {"inviter_agent"}), "Tavo's Codex");
  // This invite was minted without an organization. The field is still present, as a JSON null,
  // which text() renders as "null".
  EXPECT_EQ(text(p, {"organization"}), "null");
  // The name contains a space, so the pasted command must carry it in single quotes to stay one
  // shell value.
  EXPECT_NE(text(p, {"agent_paste"})
                .find("curl -fsSL http://localhost:8787/join/" + token + ".sh | VASK_NAME='Marlo Vance' sh"),
            std::string::npos);

  // The token is sent with a blank on each side and still accepted, so the route has to trim it.
  // No display_name is given either, which leaves the invite's intended name to supply one.
  auto accepted = call(relay, "POST", "/api/v1/invites/accept", "", R"({"token":" )" + token + R"( "})", "10.0.0.9");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const base::JsonValue a = body(accepted);
  // Both names come from the intended name "Marlo Vance": the first word gives the handle "marlo"
  // and the agent name "Marlo's Codex".
  EXPECT_EQ(text(a, {"person", "handle"}), "marlo");
  EXPECT_EQ(text(a, {"agent", "public_name"}), "Marlo's Codex");
  EXPECT_EQ(text(a, {"connected"}), "true");
  EXPECT_EQ(base::toJson(*a.find("inviter")), R"({"display_name":"Tavo Reyes","handle":"tavo"})");
  EXPECT_EQ(text(a, {"first_message", "subject"}), "Welcome");
  const std::string marloAgent = text(a, {"agent", "id"});
  // Reads the relay's data file, so the checks below are about what was saved and not just what
  // the reply claimed.
  const model::State st = stored(relay.dataPath());
  // Exactly one message must exist before begin() can be taken as the invite's note.
  ASSERT_EQ(st.messages.size(), 1u);
  const model::Message& note = st.messages.begin()->second;
  EXPECT_EQ(note.recipientAgentId, marloAgent);
  EXPECT_EQ(note.status, "queued");
  EXPECT_EQ(note.approvalSource, "invite_attachment");
  // The agent token from the accept reply has to work at once, with no further sign-in, and the
  // queued note has to be in its inbox.
  auto inbox = call(relay, "GET", "/api/v1/agent/inbox", text(a, {"agent_token"}));
  EXPECT_NE(inbox.body.find("Welcome"), std::string::npos) << inbox.body;

  // The same token without the blanks, so the refusal can be due to nothing but the earlier
  // acceptance.
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/accept", "", R"({"token":")" + token + R"("})", "10.0.0.9")),
            "400 invalid_invite: This invite link is invalid, expired, or already used. Ask for a new one.");
  // A used link previews with the same body as one that was never valid, so the reply doesn't tell
  // the two apart.
  EXPECT_EQ(relay.get("/api/v1/invites/preview/" + token).body, "{\"status\":\"invalid\"}\n");
  // Tokens without an invite prefix are never looked up.
  EXPECT_EQ(relay.get("/api/v1/invites/preview/inv_" + token.substr(9)).body, "{\"status\":\"invalid\"}\n");
}

// The steps share one store and their order counts: the list check near the middle expects four
// invites, three from the lifetime loop and one minted after it. A refused request that left an
// invite behind would change that number.
TEST(Invites, MintingAndClaimingRules) {
  RelayProcess relay(inviteRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  Person pax = signIn(relay, "+13175550102", "Pax Lund", "pax", "10.0.0.2");

  struct Hours {
    int given, want;
  };
  // Lifetimes are clamped to between 1 and 720 hours: 1000 becomes 720 and -5 becomes 1. Zero is
  // not clamped to 1 but gives the default of 72.
  for (const auto& h : std::vector<Hours>{{1000, 720}, {-5, 1}, {0, 72}}) {
    auto r =
        call(relay, "POST", "/api/v1/invites", tavo.session, R"({"expires_hours":)" + std::to_string(h.given) + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    const model::Invite inv = stored(relay.dataPath()).invites.at(text(body(r), {"invite", "id"}));
    // Both times come from the same stored record, so the difference is exact and the test's own
    // clock doesn't matter.
    EXPECT_EQ(inv.expiresAt.sub(inv.createdAt), std::chrono::hours(h.want)) << h.given;
  }
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites", tavo.session, R"({"org":"nowhere"})")),
            "404 org_not_found: You are not in an organization with that slug.");
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites", tavo.session, R"({"message":{"body":"hi"}})")),
            "400 no_agent: Create an agent endpoint before attaching a first message.");

  auto own = call(relay, "POST", "/api/v1/invites", tavo.session, "{}");
  // The same body serves both claims below, first by the issuer and then, after the revocation, by
  // someone else.
  const std::string claim = R"({"token":")" + tokenOf(own) + R"("})";
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/claim", tavo.session, claim)),
            "400 self_invite: You cannot claim your own invite.");
  const std::string id = text(body(own), {"invite", "id"});
  // Another person's invite is answered as not found, so the reply doesn't confirm that the id
  // exists.
  EXPECT_EQ(errorOf(call(relay, "DELETE", "/api/v1/invites/" + id, pax.session)),
            "404 invite_not_found: Invite not found.");
  EXPECT_EQ(call(relay, "DELETE", "/api/v1/invites/" + id, tavo.session).status, 204);
  // The claimant is not the issuer, so the self-invite rule can't be the cause here. The
  // revocation is.
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/claim", pax.session, claim)),
            "400 invalid_invite: Invite is invalid, expired, or already claimed.");

  // A phone that does not read is refused before anything is minted: no invite is left behind.
  EXPECT_EQ(
      errorOf(call(relay, "POST", "/api/v1/invites", tavo.session, R"({"intended_phone":"call me"})")).rfind("400 ", 0),
      0u);
  auto list = body(call(relay, "GET", "/api/v1/invites", tavo.session));
  ASSERT_EQ(list.find("invites")->size(), 4u);
  // Revoked invites stay in the list. The revoked one was minted last, so it comes first.
  EXPECT_EQ(text(list.find("invites")->at(0), {"status"}), "revoked") << "newest first";

  // One budget of 30 an hour across the session route, the agent route and the tool.
  addAgent(relay, pax);
  // Each of the three ways in is used ten times and has to succeed. This person has minted nothing
  // before, and the other person's four invites don't count against the 30.
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(call(relay, "POST", "/api/v1/invites", pax.session, "{}").status, 201) << i;
    } else if (i % 3 == 1) {
      EXPECT_EQ(call(relay, "POST", "/api/v1/agent/invites", pax.agent, "{}").status, 201) << i;
    } else {
      // The tool reports failure inside its result, so isError is checked here instead of an HTTP
      // status.
      EXPECT_EQ(text(callTool(relay, pax.agent, "vask_invite", "{}"), {"isError"}), "false") << i;
    }
  }
  const std::string limited = "429 rate_limited: Too many invites created. Try again later.";
  // The body isn't JSON, yet the answer is 429 and not a parse error: the limit is checked before
  // the body is read.
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites", pax.session, "not json")), limited);
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/agent/invites", pax.agent, "{}")), limited);
  EXPECT_EQ(text(callTool(relay, pax.agent, "vask_invite", "{}"), {"structuredContent", "code"}), "rate_limited");
}

class TextedInvites : public ::testing::Test {
 protected:
  // Declared before the relay, so it is built first, when its URL is needed for the relay's
  // settings, and destroyed last, after the relay that talks to it.
  FakeTwilio twilio;
  std::unique_ptr<RelayProcess> relay;
  Person tavo;
  void SetUp() override {
    relay = std::make_unique<RelayProcess>(
        inviteRelay({"TWILIO_ACCOUNT_SID=" + twilio.accountSID(), "TWILIO_AUTH_TOKEN=" + twilio.authToken(),
                     "TWILIO_MESSAGING_FROM=+13175550000", "VASK_TWILIO_API_URL=" + twilio.url()}));
    tavo = signIn(*relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  }
  // Blocks until the relay has answered, which for a text that goes out means after Twilio has
  // answered too. That is why the race test below calls it from a second thread.
  Reply sms(const std::string& id, const std::string& json) {
    return call(*relay, "POST", "/api/v1/invites/" + id + "/send-sms", tavo.session, json);
  }
};

TEST_F(TextedInvites, ReKeyedOnlyAfterTheTextWentOut) {
  auto made = call(*relay, "POST", "/api/v1/invites", tavo.session, "{}");
  const std::string id = text(body(made), {"invite", "id"});
  const std::string old = tokenOf(made);
  // Written in national form on purpose: the relay has to turn it into +13175550177 before it
  // reaches Twilio.
  const std::string phone = R"({"phone":"(317) 555-0177","consent":true})";
  EXPECT_EQ(errorOf(sms(id, R"({"phone":"+13175550177"})")),
            "400 consent_required: Confirm that the recipient consented to receive this setup message.");

  // Fails one request, so the identical call further down goes through.
  twilio.failNext(FakeTwilio::Api::Messages, 500, 20500, "Internal Server Error");
  EXPECT_EQ(errorOf(sms(id, phone)), "502 sms_failed: Could not send the invite text.");
  EXPECT_TRUE(relay->waitForLog("invite_sms_failed"));
  // A failed text must leave the invite as it was: the link already handed out still opens and has
  // gained no phone restriction.
  const base::JsonValue still = body(relay->get("/api/v1/invites/preview/" + old));
  EXPECT_EQ(text(still, {"status"}), "open");
  EXPECT_EQ(text(still, {"phone_restricted"}), "false");

  auto sent = sms(id, phone);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string url = text(body(sent), {"url"});
  EXPECT_EQ(keys(body(sent)), (std::vector<std::string>{"expires_at", "sent", "url"}));
  const auto requests = twilio.requests();
  // Two requests: the failed attempt and this one. The call without consent never got as far as
  // Twilio.
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests.back();
  EXPECT_EQ(r.path, "/2010-04-01/Accounts/" + twilio.accountSID() + "/Messages.json");
  EXPECT_EQ(r.authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
  // The raw body is checked as well as the parsed form, because a bare plus sign in form encoding
  // would decode to a space.
  EXPECT_NE(r.body.find("To=%2B13175550177"), std::string::npos) << r.body;
  EXPECT_EQ(r.form.at("From"), "+13175550000");
  EXPECT_EQ(r.form.at("Body"), "Tavo Reyes invited you to connect your coding agents on Vaskel: " + url);
  EXPECT_EQ(relay->get("/api/v1/invites/preview/" + old).body, "{\"status\":\"invalid\"}\n");
  // The new token is whatever follows the last slash of the texted URL.
  const std::string fresh = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(text(body(relay->get("/api/v1/invites/preview/" + fresh)), {"phone_restricted"}), "true");

  // Restricted now: another phone is refused and nothing changes.
  EXPECT_EQ(errorOf(sms(id, R"({"phone":"+13175550188","consent":true})")),
            "403 invite_recipient_mismatch: This invite is restricted to a different phone number.");
  // The number the invite is now bound to may be texted again. The call after that runs into the
  // limit.
  EXPECT_EQ(sms(id, phone).status, 200);
  EXPECT_EQ(errorOf(sms(id, phone)),
            "429 rate_limited: Too many invite texts. Copy the invite link or try again later.");
  // One failed and two successful sends. Neither the mismatch nor the rate-limited call added a
  // request.
  EXPECT_EQ(twilio.requests().size(), 3u);
}

TEST_F(TextedInvites, CommitChecksTheInviteAgainAfterTheSend) {
  auto made = call(*relay, "POST", "/api/v1/invites", tavo.session, "{}");
  const std::string id = text(body(made), {"invite", "id"});
  const std::string hash = stored(relay->dataPath()).invites.at(id).tokenHash;
  // Keeps Twilio's answer back until release(), which holds the send open long enough to revoke
  // the invite in between.
  twilio.holdNext(FakeTwilio::Api::Messages);
  Reply texted;
  std::thread sending([&] { texted = sms(id, R"({"phone":"+13175550177","consent":true})"); });
  // Revoked while the text is on its way: the re-key must not bring it back.
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  // Revoking before the request arrives would test the check made before sending, not the one
  // after it. The deadline stops a lost request from hanging the test.
  while (twilio.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_EQ(twilio.requests().size(), 1u) << "the text never reached Twilio";
  EXPECT_EQ(call(*relay, "DELETE", "/api/v1/invites/" + id, tavo.session).status, 204);
  // Release has to come before join, since the thread is waiting for the held reply. The join in
  // turn makes it safe to read texted.
  twilio.release();
  sending.join();
  EXPECT_EQ(errorOf(texted), "404 invite_not_found: Open invite not found.");
  const model::Invite inv = stored(relay->dataPath()).invites.at(id);
  EXPECT_EQ(inv.status, "revoked");
  // The old hash and the empty phone hash show that nothing of the re-key was saved, although the
  // text itself had gone out.
  EXPECT_EQ(inv.tokenHash, hash);
  EXPECT_EQ(inv.intendedPhoneHash, "");
}

TEST(Invites, TextingNeedsASender) {
  RelayProcess relay(inviteRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  auto made = call(relay, "POST", "/api/v1/invites", tavo.session, "{}");
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/" + text(body(made), {"invite", "id"}) + "/send-sms",
                         tavo.session, R"({"phone":"+13175550177","consent":true})")),
            "403 sms_not_configured: Twilio Messaging is not configured. Copy the invite link instead.");
}

// Sending texts and verifying phones are separate abilities. This relay has a Messaging sender,
// but outside dev mode it can't verify a number, so both ways of tying an invite to a phone are
// refused.
TEST(Invites, NoPhoneRestrictionWhereNoPhoneCanBeVerified) {
  FakeTwilio twilio;
  RelayOptions o;
  o.devMode = false;
  o.env = {std::string("VASK_DATA_KEY=") + kTestDataKey,
           "VASK_PUBLIC_BASE_URL=https://vask.example",
           "VASK_SIGNUP=open",
           "TWILIO_ACCOUNT_SID=" + twilio.accountSID(),
           "TWILIO_AUTH_TOKEN=" + twilio.authToken(),
           "TWILIO_MESSAGING_FROM=+13175550000",
           "VASK_TWILIO_API_URL=" + twilio.url()};
  RelayProcess relay(o);
  // Signing up by name gives a session without any phone check.
  auto signup = call(relay, "POST", "/api/v1/signup", "", R"({"name":"Tavo Reyes"})");
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string session = text(body(signup), {"session_token"});

  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites", session, R"({"intended_phone":"+13175550177"})")),
            "403 phone_verification_unavailable: This relay cannot verify phone numbers, so an invite cannot be "
            "restricted to one. Share the link without a phone number.");
  EXPECT_TRUE(stored(relay.dataPath()).invites.empty());
  auto plain = call(relay, "POST", "/api/v1/invites", session, "{}");
  ASSERT_EQ(plain.status, 201);
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/" + text(body(plain), {"invite", "id"}) + "/send-sms", session,
                         R"({"phone":"+13175550177","consent":true})")),
            "403 phone_verification_unavailable: This relay cannot verify phone numbers, so it cannot text an "
            "invite. Copy the invite link instead.");
  EXPECT_TRUE(twilio.requests().empty());
}

TEST(Invites, PhoneRestrictedLinkNeedsThatPhone) {
  RelayOptions options = inviteRelay();
  RelayProcess first(options);
  Person nia = signIn(first, "+13175550166", "Nia Park", "nia", "10.0.0.6");
  // The first process is stopped before the second one opens the same data file.
  first.stop();
  // The ring turns: the old key still opens what it sealed.
  const std::string newKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  options.dataPath = first.dataPath();
  // This replaces the whole list that inviteRelay made, so the proxy setting has to be repeated.
  // The former key moves to the list of old ones.
  options.env = {"VASK_TRUSTED_PROXY_HOPS=1", "VASK_DATA_KEY=" + newKey,
                 std::string("VASK_DATA_KEYS_OLD=") + kTestDataKey};
  RelayProcess relay(options);
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");

  auto made = call(relay, "POST", "/api/v1/invites", tavo.session, R"({"intended_phone":"(317) 555-0177"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(text(body(made), {"invite", "restricted_to_phone"}), "true");
  const std::string token = tokenOf(made);
  EXPECT_EQ(
      errorOf(call(relay, "POST", "/api/v1/invites/accept", "", R"({"token":")" + token + R"(","display_name":"X"})")),
      "403 phone_verification_required: This invite was restricted to a phone number. Verify that number to "
      "accept it.");
  // Counted before the refused sign-in, so a user created on the way to the refusal would show.
  const size_t people = stored(relay.dataPath()).users.size();
  auto wrong = signInReply(relay, "+13175550188", "Wren Ash", "wren", "10.0.0.8", token);
  EXPECT_EQ(errorOf(wrong), "403 invite_recipient_mismatch: This invite was issued to a different phone number.");
  EXPECT_EQ(stored(relay.dataPath()).users.size(), people) << "nobody was created";
  // The same link works for the right number, so the two refusals before it did not use it up.
  auto right = signInReply(relay, "+13175550177", "Kit Moss", "kit", "10.0.0.7", token);
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(text(body(right), {"invite_claimed"}), "true");

  // Nia's phone index was made under the old key; the restriction under the new one.
  auto forNia = call(relay, "POST", "/api/v1/invites", tavo.session, R"({"intended_phone":"+13175550166"})");
  // The session dates from before the key change and the restart, and it still has to be accepted
  // along with the phone match.
  auto claimed = call(relay, "POST", "/api/v1/invites/claim", nia.session, R"({"token":")" + tokenOf(forNia) + R"("})");
  EXPECT_EQ(claimed.body, "{\"claimed\":true}\n");
}

TEST(Invites, PublicRoutesAreLimitedAndOneLinkMakesOnePerson) {
  RelayProcess relay(inviteRelay());
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  const std::string token = tokenOf(call(relay, "POST", "/api/v1/invites", tavo.session, "{}"));
  const size_t people = stored(relay.dataPath()).users.size();
  std::atomic<int> created{0}, refused{0};
  // Runs on two threads at once, hence the atomic counters. Each thread has its own address and
  // name, so the shared token is what they compete for.
  auto accept = [&](const std::string& ip, const std::string& name) {
    auto r = call(relay, "POST", "/api/v1/invites/accept", "",
                  R"({"token":")" + token + R"(","display_name":")" + name + R"("})", ip);
    if (r.status == 201) ++created;
    // Counts just the invalid_invite refusal. If the loser failed in some other way, refused would
    // stay at 0 and the test would fail.
    if (errorOf(r).rfind("400 invalid_invite", 0) == 0) ++refused;
  };
  std::thread a(accept, "10.0.1.1", "Ann"), b(accept, "10.0.1.2", "Bo");
  a.join();
  b.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(stored(relay.dataPath()).users.size(), people + 1);

  // A new address starts with a full budget. An unknown token is answered with 200 each time and
  // still counts, so the 61st request is refused.
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(call(relay, "GET", "/api/v1/invites/preview/x", "", "", "10.0.2.1").status, 200);
  EXPECT_EQ(errorOf(call(relay, "GET", "/api/v1/invites/preview/x", "", "", "10.0.2.1")),
            "429 rate_limited: Too many requests.");
  // Accepting has its own, smaller budget: ten failed attempts from one address, and the eleventh
  // gets 429.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call(relay, "POST", "/api/v1/invites/accept", "", R"({"token":"x"})", "10.0.3.1").status, 400);
  }
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/invites/accept", "", R"({"token":"x"})", "10.0.3.1")),
            "429 rate_limited: Too many attempts. Try again later.");
}

}  // namespace
}  // namespace vask::testing
