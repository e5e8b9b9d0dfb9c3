// The operator API on the real vask-server: its guard, people, sessions and organizations.

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {
namespace {

// Runs the operator routes of a real server process over HTTP and checks the exact replies, and in
// places the log lines and the stored state as well. Each test starts its own RelayProcess, so
// nothing carries over between tests, but within a test the calls build on each other and their
// order matters. Requests go out through `admin` with the operator key, or through `asPerson` with
// a session token, which `linkToken` can cut from a sign-in link. People are created first,
// because the sessions, organizations, invites and notes made later name them by handle.
constexpr const char* kKey = "e2e-operator-key-0123456789abcdef";

// The tests depend on these values: ops and tavo are operator handles while marlo, nia and pax are
// not, and the one proxy hop lets a test pose as another client through X-Forwarded-For. Extra
// settings are appended after these three.
RelayOptions operatorRelay(std::vector<std::string> extra = {}) {
  RelayOptions o;
  o.env = {std::string("VASK_ADMIN_KEY=") + kKey, "VASK_OPERATOR_HANDLES=ops,tavo", "VASK_TRUSTED_PROXY_HOPS=1"};
  for (auto& e : extra) o.env.push_back(std::move(e));
  return o;
}

// The headers are taken by value so that the key can be added to the caller's own. The default key
// is the one `operatorRelay` configures; pass another to be refused. Content-Type is sent only
// with a body, so a call with empty `json` goes out without one.
base::http::ClientResponse admin(RelayProcess& relay, const std::string& method, const std::string& path,
                                 const std::string& json = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 const std::string& key = kKey) {
  headers.emplace_back("Authorization", "Bearer " + key);
  if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
  return relay.request(method, path, json, headers);
}

base::http::ClientResponse asPerson(RelayProcess& relay, const std::string& path, const std::string& token) {
  return relay.request("GET", path, "", {{"Authorization", "Bearer " + token}});
}

// The token of a sign-in link: what follows "#session=".
std::string linkToken(const base::http::ClientResponse& r) {
  // The 9 skips "#session=" itself. A url without that marker gives an empty token, so a later
  // request made with it would carry a bare "Bearer " header.
  const std::string url = text(body(r), {"url"});
  const auto at = url.find("#session=");
  return at == std::string::npos ? "" : url.substr(at + 9);
}

TEST(OperatorAPI, WithoutAKeyTheRoutesAreAbsentAndNeverLimited) {
  RelayProcess relay;
  // 70 calls go past the 60 an hour that a configured server allows, so a limiter running ahead of
  // the missing route would show up as a 429 from call 61.
  for (int i = 0; i < 70; ++i) {
    auto r = admin(relay, "GET", "/api/v1/admin/users");
    ASSERT_EQ(errorOf(r), "404 route_not_found: API route not found.") << "call " << i + 1;
  }
}

// The limit counts refused calls too, while the audit trail holds accepted ones only. The wrong
// key is call 1, the loop makes calls 2 to 60, and call 61 is limited.
TEST(OperatorAPI, SixtyCallsAnHourPerAddressAndWrongKeysLeaveNoTrail) {
  RelayProcess relay(operatorRelay());
  auto wrong = admin(relay, "GET", "/api/v1/admin/orgs", "", {}, "not-the-key");
  EXPECT_EQ(errorOf(wrong), "401 unauthorized: A valid admin key is required.");
  // The log comes from another process, so wait for the line before counting. The loop then skips
  // other messages and expects exactly one refusal.
  ASSERT_TRUE(relay.waitForLog("operator_access_refused"));
  int refusals = 0;
  for (const auto& line : relay.logLines()) {
    if (text(line, {"msg"}) != "operator_access_refused") continue;
    ++refusals;
    EXPECT_EQ(text(line, {"action"}), "GET /api/v1/admin/orgs");
    EXPECT_EQ(text(line, {"client_ip"}), "127.0.0.1");
  }
  EXPECT_EQ(refusals, 1);
  // This has to be read before the accepted calls below, since each of those adds an audit entry.
  EXPECT_TRUE(stored(relay.dataPath()).audit.empty());

  for (int i = 1; i < 60; ++i) ASSERT_EQ(admin(relay, "GET", "/api/v1/admin/users").status, 200) << "call " << i + 1;
  auto limited = admin(relay, "GET", "/api/v1/admin/users");
  EXPECT_EQ(errorOf(limited), "429 rate_limited: Too many requests.");
  EXPECT_FALSE(limited.headers.has("Retry-After"));
  EXPECT_EQ(admin(relay, "GET", "/api/v1/admin/users", "", {{"X-Forwarded-For", "203.0.113.9"}}).status, 200);
  // 59 calls from the loop and one from the second address make 60; the wrong key and the limited
  // call add nothing.
  EXPECT_EQ(stored(relay.dataPath()).audit.size(), 60u) << "one entry per accepted call";
}

// A handle in the path is decoded, trimmed, stripped of one leading @ and lowercased, so
// "%20%40MARLO%20" reads as " @MARLO " and finds marlo.
TEST(OperatorAPI, DeletingAPersonByAnyWrittenFormOfTheHandle) {
  RelayProcess relay(operatorRelay());
  auto made = admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Marlo Quill","handle":"marlo"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // "@@marlo" keeps its second @ and matches nobody. It must come before the real deletion, or the
  // 404 would prove nothing.
  EXPECT_EQ(admin(relay, "DELETE", "/api/v1/admin/users/%40%40marlo").status, 404);
  auto gone = admin(relay, "DELETE", "/api/v1/admin/users/%20%40MARLO%20");
  EXPECT_EQ(gone.status, 200);
  // Creating a person also made one agent, which is why both counts are 1.
  EXPECT_EQ(gone.body, "{\"deleted\":\"marlo\",\"removed\":{\"agents\":1,\"users\":1}}\n");
  EXPECT_EQ(errorOf(admin(relay, "DELETE", "/api/v1/admin/users/marlo")),
            "404 user_not_found: No person has that handle.");
  // The encoded slash stays inside the segment, so the server looks for a person called
  // "tavo/session". The user_not_found code, rather than route_not_found, shows that the delete
  // route took the call.
  auto slash = admin(relay, "DELETE", "/api/v1/admin/users/tavo%2Fsession");
  EXPECT_EQ(errorOf(slash), "404 user_not_found: No person has that handle.") << "one path segment, one name";
}

// Two kinds of link come from one route: scope "stats" is for operator handles and reads
// statistics only, while an empty scope signs in as the person and leaves a record they can see.
TEST(OperatorAPI, SessionLinksForStatisticsAndForSupport) {
  RelayProcess relay(operatorRelay());
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Ops","handle":"ops"})").status, 201);
  auto marlo = admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Marlo Quill","handle":"marlo"})");
  ASSERT_EQ(marlo.status, 201);

  // Days outside the range fall back to 30, which is 720 hours: 0, 31 and -5 all do so, while 7 is
  // kept and gives 168. They are strings because they are spliced into the JSON as bare numbers.
  for (const auto& [days, hours] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 720}, {"31", 720}, {"-5", 720}, {"7", 168}}) {
    auto r = admin(relay, "POST", "/api/v1/admin/users/ops/session", R"({"scope":"stats","days":)" + days + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto v = body(r);
    EXPECT_EQ(text(v, {"scope"}), "stats");
    const auto expires = base::Time::parseRFC3339(text(v, {"expires_at"}));
    ASSERT_TRUE(expires);
    // The cast drops part hours. A little time passes between minting and reading the clock, so a
    // 168-hour session usually measures 167, and both values are accepted.
    const auto lifetime = std::chrono::duration_cast<std::chrono::hours>(expires->sub(base::nowUTC())).count();
    EXPECT_TRUE(lifetime == hours || lifetime == hours - 1) << "days " << days << ": " << lifetime << "h";
    EXPECT_EQ(errorOf(asPerson(relay, "/api/v1/me", linkToken(r))),
              "401 unauthorized: This session can only read statistics.");
  }
  // The scope is matched by exact case, so "Stats" is an error and does not fall back to a support
  // link.
  EXPECT_EQ(errorOf(admin(relay, "POST", "/api/v1/admin/users/ops/session", R"({"scope":"Stats"})")),
            "400 invalid_scope: scope must be empty or \"stats\".");
  EXPECT_EQ(errorOf(admin(relay, "POST", "/api/v1/admin/users/marlo/session", R"({"scope":"stats"})")),
            "400 not_operator: A stats session is only for an operator handle.");
  // This reason is 9 characters with its padding and 5 without. It is refused although the
  // 8-character "support1" passes below, so the padding does not help it.
  EXPECT_EQ(admin(relay, "POST", "/api/v1/admin/users/marlo/session", R"({"reason":"  hello  "})").status, 400);
  // The body is not valid JSON, yet the reply is about the handle: the person is looked up before
  // the body is parsed.
  EXPECT_EQ(errorOf(admin(relay, "POST", "/api/v1/admin/users/nobody/session", "{bad")),
            "404 user_not_found: No person has that handle.");

  // With no body the scope is empty and the reason comes from the header, which gives a support
  // link.
  auto support = admin(relay, "POST", "/api/v1/admin/users/marlo/session", "", {{"X-Vask-Reason", "support1"}});
  ASSERT_EQ(support.status, 201) << support.body;
  EXPECT_EQ(text(body(support), {"note"}),
            "This link signs in as Marlo Quill for one hour. They can see that Vaskel signed in, when, and why, under "
            "Vaskel access in their dashboard.");
  // Marlo's own session, issued when the account was created, is used here to see what the account
  // holder sees.
  auto access = asPerson(relay, "/api/v1/me/access", text(body(marlo), {"session_token"}));
  ASSERT_EQ(access.status, 200) << access.body;
  const auto seen = body(access);
  // `list` points into `seen`, so the parsed reply has to stay in a named variable while the list
  // is read.
  const auto& list = *seen.find("access");
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(text(list.at(0), {"what"}), "Vaskel signed in to your account.");
  EXPECT_EQ(text(list.at(0), {"reason"}), "support1");
  EXPECT_EQ(asPerson(relay, "/api/v1/me", linkToken(support)).status, 200);

  // Four stats links and one support link make 5; the refused requests are not counted.
  EXPECT_EQ(relay.waitForLogCount("admin_session_minted", 5), 5u);
}

// Revocation goes by the length a session was issued for, and only sessions longer than max_days
// end. Two exist here: the 30-day stats session and the 7-day one from creating ops. A limit of 30
// ends neither and a limit of 6 ends both.
TEST(OperatorAPI, RevokeLongSessions) {
  RelayProcess relay(operatorRelay());
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Ops","handle":"ops"})").status, 201);
  auto stats = admin(relay, "POST", "/api/v1/admin/users/ops/session", R"({"scope":"stats","days":30})");
  ASSERT_EQ(stats.status, 201);
  const std::string path = "/api/v1/admin/sessions/revoke-long";
  EXPECT_EQ(errorOf(admin(relay, "POST", path, R"({"max_days":0})")), "400 invalid_max_days: max_days must be at least 1.");
  // A fraction fails while the body is being decoded, so it gets the JSON error and not the range
  // error that 0 gets.
  EXPECT_EQ(errorOf(admin(relay, "POST", path, R"({"max_days":1.5})")),
            "400 invalid_json: Request body must be valid JSON with known fields.");
  // This is the largest signed 64-bit value. Turning that many days into a smaller unit would
  // overflow, and a wrapped negative limit could end every session, so the count must stay 0.
  EXPECT_EQ(admin(relay, "POST", path, R"({"max_days":9223372036854775807})").body,
            "{\"max_days\":9223372036854775807,\"revoked\":0}\n");
  EXPECT_EQ(admin(relay, "POST", path, R"({"max_days":30})").body, "{\"max_days\":30,\"revoked\":0}\n");
  // The person's own 7-day session from creation goes too.
  EXPECT_EQ(admin(relay, "POST", path, R"({"max_days":6})").body, "{\"max_days\":6,\"revoked\":2}\n");
  // The message has changed from the scope refusal to an invalid session, which shows that the
  // session itself is gone.
  EXPECT_EQ(errorOf(asPerson(relay, "/api/v1/me", linkToken(stats))), "401 unauthorized: Session is invalid or expired.");
}

TEST(OperatorAPI, OrganizationsMembersAndDeletion) {
  RelayProcess relay(operatorRelay());
  for (const char* who : {R"({"display_name":"Tavo","handle":"tavo"})", R"({"display_name":"Nia","handle":"nia"})"}) {
    ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/users", who).status, 201);
  }
  auto made = admin(relay, "POST", "/api/v1/admin/orgs", R"({"slug":"hollin","owner_handle":"tavo"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Folds a reply into one string, the role on a 200 and the error text otherwise, so that one
  // comparison covers both outcomes.
  auto roleOf = [](const base::http::ClientResponse& r) {
    return r.status == 200 ? text(body(r).find("organizations")->at(0), {"role"}) : errorOf(r);
  };
  EXPECT_EQ(roleOf(admin(relay, "POST", "/api/v1/admin/orgs/hollin/members", R"({"handle":"nia","role":" ADMIN "})")),
            "admin");
  // Adding someone who is already a member does not demote them: nia asks for member and stays
  // admin.
  EXPECT_EQ(roleOf(admin(relay, "POST", "/api/v1/admin/orgs/hollin/members", R"({"handle":"nia","role":"member"})")),
            "admin");
  // Ownership cannot be given as a role; it moves only through the transfer call below.
  EXPECT_EQ(roleOf(admin(relay, "POST", "/api/v1/admin/orgs/hollin/members", R"({"handle":"nia","role":"owner"})")),
            "400 invalid_role: role must be member or admin.");
  auto handed = admin(relay, "POST", "/api/v1/admin/orgs/hollin/transfer", R"({"handle":"nia"})");
  EXPECT_EQ(text(body(handed), {"owner", "handle"}), "nia");
  // Leaves an invite open so that the deletion has one to clear.
  auto invite = admin(relay, "POST", "/api/v1/admin/invites", R"({"handle":"nia","org":"hollin"})");
  ASSERT_EQ(invite.status, 201) << invite.body;
  auto list = admin(relay, "GET", "/api/v1/admin/orgs");
  // Tavo remains a member after handing over, and the open invite is not counted, hence 2.
  EXPECT_EQ(text(body(list).find("organizations")->at(0), {"member_count"}), "2");

  auto removed = admin(relay, "DELETE", "/api/v1/admin/orgs/hollin");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  const model::State st = stored(relay.dataPath());
  EXPECT_TRUE(st.orgs.empty());
  EXPECT_TRUE(st.memberships.empty());
  EXPECT_TRUE(st.invites.empty()) << "its open invite went with it";
}

// Creating and deleting tavo leaves the handle unused but still on the operator list. Signup,
// phone sign-in and invite acceptance must each keep it from the public, and only the admin route
// may give it out.
TEST(OperatorAPI, AFreedOperatorHandleIsTheOperatorsToGive) {
  RelayProcess relay(operatorRelay({"VASK_SIGNUP=open"}));
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Tavo","handle":"tavo"})").status, 201);
  ASSERT_EQ(admin(relay, "DELETE", "/api/v1/admin/users/tavo").status, 200);
  auto signup = relay.request("POST", "/api/v1/signup", R"({"name":"Tavo"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(signup.status, 201) << signup.body;
  EXPECT_EQ(text(body(signup), {"person", "handle"}), "tavo2") << "a made-up handle passes over an operator handle";
  auto start = relay.request("POST", "/api/v1/auth/start",
                             R"({"phone":"+13175550123","display_name":"Tavo","handle":"tavo"})",
                             {{"Content-Type", "application/json"}});
  EXPECT_EQ(errorOf(start), "409 handle_taken: That handle is already in use.");
  // Pax exists only to be the person the invite is made for.
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Pax","handle":"pax"})").status, 201);
  auto invite = admin(relay, "POST", "/api/v1/admin/invites", R"({"handle":"pax"})");
  ASSERT_EQ(invite.status, 201) << invite.body;
  const std::string url = text(body(invite), {"url"});
  // The token is the last path segment of the invite link.
  const std::string token = url.substr(url.rfind('/') + 1);
  auto accepted = relay.request("POST", "/api/v1/invites/accept",
                                R"({"token":")" + token + R"(","display_name":"Tavo","handle":"tavo"})",
                                {{"Content-Type", "application/json"}});
  EXPECT_EQ(accepted.status, 409) << accepted.body;
  EXPECT_EQ(text(body(accepted), {"error", "code"}), "handle_taken");
  // Success here also shows that the handle was free all along, so the refusals above came from
  // the operator list.
  auto made = admin(relay, "POST", "/api/v1/admin/users", R"({"display_name":"Tavo","handle":"tavo"})");
  EXPECT_EQ(made.status, 201) << made.body;
}

// An operator may see a note's routing data but never its subject or text, and removing a note
// clears the link that an older note holds to it.
TEST(OperatorAPI, NoteHeadersShowMetadataAndRemovalClearsSupersededBy) {
  RelayProcess relay(operatorRelay());
  std::string tavoAgent;
  for (const char* who : {"tavo", "nia"}) {
    auto made = admin(relay, "POST", "/api/v1/admin/users",
                      std::string(R"({"display_name":")") + who + R"(","handle":")" + who + "\"}");
    ASSERT_EQ(made.status, 201) << made.body;
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses. Only tavo's token is kept, as he sends both notes.
    if (std::string(who) == "tavo") tavoAgent = text(body(made), {"agent_token"});
  }
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/orgs", R"({"slug":"hollin","owner_handle":"tavo"})").status, 201);
  ASSERT_EQ(admin(relay, "POST", "/api/v1/admin/orgs/hollin/members", R"({"handle":"nia"})").status, 200);
  // Uses EXPECT because ASSERT returns without a value, which does not compile in a lambda that
  // returns a string.
  auto send = [&](const std::string& json) {
    auto r = relay.request("POST", "/api/v1/agent/messages", json,
                           {{"Authorization", "Bearer " + tavoAgent}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return text(body(r), {"message", "id"});
  };
  const std::string first = send(R"({"to_handle":"hollin/nia","subject":"Private plan","body":"the secret body"})");
  const std::string second =
      send(R"({"to_handle":"nia","subject":"Newer plan","body":"newer","supersedes":[")" + first + "\"]}");

  auto header = admin(relay, "GET", "/api/v1/admin/messages/" + first);
  ASSERT_EQ(header.status, 200) << header.body;
  // Both subjects contain "plan", so this search of the raw body catches either one leaking. A new
  // field name containing that word would also trip it.
  EXPECT_EQ(header.body.find("plan"), std::string::npos);
  EXPECT_EQ(header.body.find("secret"), std::string::npos);
  const auto v = body(header);
  // The whole key list is compared, so any field added to the header must be added here, in
  // alphabetical order.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"browser_opened_at", "closed", "created_at", "from", "from_agent", "id",
                                               "project", "read_at", "reply_to", "route", "superseded_by", "thread",
                                               "thread_id", "to"}));
  EXPECT_EQ(text(v, {"from"}), "tavo");
  // The note was addressed to "hollin/nia", but the header gives the bare handle.
  EXPECT_EQ(text(v, {"to"}), "nia");
  EXPECT_EQ(text(v, {"superseded_by"}), second);
  // The sample is 20 characters long; fractional seconds would make the value longer.
  EXPECT_EQ(text(v, {"created_at"}).size(), std::string("2026-12-17T06:00:00Z").size()) << "whole seconds";

  auto removed = admin(relay, "DELETE", "/api/v1/admin/messages/" + second);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(text(body(removed), {"deleted", "id"}), second);
  EXPECT_EQ(text(body(admin(relay, "GET", "/api/v1/admin/messages/" + first)), {"superseded_by"}), "");
  EXPECT_EQ(errorOf(admin(relay, "GET", "/api/v1/admin/messages/" + second)),
            "404 message_not_found: No note has that id.");
}

}  // namespace
}  // namespace vask::testing
