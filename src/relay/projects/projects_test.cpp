/*
 * Exercises projects from two sides. Slugs, name references and allowed origins are checked by
 * calling the functions directly; creation, change, deletion, forgetting a reporter and own
 * inboxes go through HTTP requests to the fixture's server. The request tests share one store:
 * update() seeds what no route under test creates, a request changes it, and state() then shows
 * what was really written, so the answer and the stored record are both checked. Refusals are
 * compared as one string of status, code and message, which makes their exact wording part of the
 * contract. A session must be stored before a session request is sent.
 */
#include "relay/projects/projects.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/accounts/accounts.hpp"
#include "relay/testing/notes_fixture.hpp"
#include "support/e2e_helpers.hpp"

namespace vask::relay {
namespace {


using testing::errorOf;
using testing::kStart;

// A run of characters outside a to z and 0 to 9 becomes a single dash, and none is left at either
// end. In "Café au lait" the accented letter and the space after it form one run, so the result is
// caf-au-lait and not caf--au-lait. Names without a usable character give an empty slug, which
// ProjectRef has to treat specially.
TEST(ProjectSlug, KeepsLettersAndDigitsJoinedByOneDash) {
  struct Case {
    std::string name, slug;
  };
  for (const auto& c : std::vector<Case>{
           {"  Hello, World!!  ", "hello-world"},
           {"Caf\u00e9 au lait", "caf-au-lait"},
           {"My App 2!", "my-app-2"},
           {"!!!", ""},
           {"\u4e2d\u6587", ""},
       }) {
    // The name is printed on failure because the loop runs several cases through one expectation.
    EXPECT_EQ(projectSlug(c.name), c.slug) << c.name;
  }
}

// Two names in another script both have the slug "", so comparing slugs alone would make them
// equal. With an empty slug the comparison falls back to the trimmed text against the stored name.
TEST(ProjectRef, AnEmptySlugMatchesOnlyTheExactStoredName) {
  model::Project latin, han, other;
  latin.id = "prj_1";
  latin.name = "Corvane";
  latin.publishableKey = "vask_pk_corvane";
  han.id = "prj_2";
  han.name = "\u4e2d\u6587";
  other.id = "prj_3";
  other.name = "\u65e5\u672c";
  // Trimming, lower case and dropped punctuation reduce this to corvane, the slug of the stored
  // name. The id and the publishable key below match as written.
  EXPECT_TRUE(ProjectRef(" CORVANE! ").matches(latin));
  EXPECT_TRUE(ProjectRef("prj_1").matches(latin));
  EXPECT_TRUE(ProjectRef("vask_pk_corvane").matches(latin));
  // A slug has to match whole; a prefix such as corvan finds nothing.
  EXPECT_FALSE(ProjectRef("corvan").matches(latin));
  EXPECT_TRUE(ProjectRef(" \u4e2d\u6587 ").matches(han));
  EXPECT_FALSE(ProjectRef("\u4e2d\u6587").matches(other)) << "two names without a slug are not the same name";
  // Blank text trims to nothing and must not match a project, or a blank reference would select
  // one.
  EXPECT_FALSE(ProjectRef("   ").matches(latin));
}

TEST(CleanOrigins, StoresTheNormalFormAndNamesTheFirstBadEntryAsSent) {
  // Four entries go in and three come out: the empty one is skipped without an error, the port is
  // kept, and user information, fragment and trailing slash are dropped.
  auto ok = cleanOrigins({"  HTTPS://App.Example.com:8443/ ", "", "http://localhost:3000", "https://u@h.test#x"});
  ASSERT_TRUE(ok) << errorOf(ok.error());
  EXPECT_THAT(*ok, ::testing::ElementsAre("https://app.example.com:8443", "http://localhost:3000", "https://h.test"));
  // One case for each way to fail: a path, a query, a scheme other than http or https, no scheme,
  // and no host. The good entry placed before it shows that the message names the failing entry
  // and not simply the first.
  for (const auto& bad : {"https://app.test/path", "https://app.test?x=1", "ftp://app.test", "app.test", "https://"}) {
    auto r = cleanOrigins({"https://fine.test", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errorOf(r.error()), "400 parameter_invalid: allowed_origins entries look like https://app.example.com, "
                                  "with no path: " + std::string(bad));
  }
  // These eleven entries are also malformed, yet the answer is about the count, so the limit of 10
  // is checked before the form of an entry.
  auto many = cleanOrigins(std::vector<std::string>(11, "not an origin"));
  ASSERT_FALSE(many);
  EXPECT_EQ(errorOf(many.error()), "400 parameter_invalid: allowed_origins can hold at most 10 origins.");
}

// Requests are sent as Tavo's agent agt_tavo (slug claude) unless a test passes another agent id.
// The record helpers return copies, so a value taken before a request can be compared with the one
// after it.
struct Projects : testing::NotesFixture {
  model::User tavo() { return state().users.at("usr_tavo"); }
  model::Agent agentRec(const std::string& id) { return state().agents.at(id); }

  // Expects 201 even when the name already exists and the call only changes that project; tell the
  // two apart by already_existed in the answer or by the number of stored projects.
  base::JsonValue create(const std::string& body, const std::string& agentId = "agt_tavo") {
    auto w = call("POST", "/api/v1/agent/projects", agentId, body);
    EXPECT_EQ(w.status(), 201) << w.body();
    return json(w);
  }
  base::JsonValue manage(const std::string& body, int status = 200, const std::string& agentId = "agt_tavo") {
    auto w = call("POST", "/api/v1/agent/projects/manage", agentId, body);
    EXPECT_EQ(w.status(), status) << w.body();
    return json(w);
  }
  // For calls expected to be refused; it checks no status itself, because the status is part of
  // the returned text.
  std::string manageError(const std::string& body) {
    return errorOf(call("POST", "/api/v1/agent/projects/manage", "agt_tavo", body));
  }
  // An inbound feedback note of the project, at the given agent.
  std::string feedback(const std::string& id, const std::string& projectId, const std::string& to) {
    // The note is written straight into the store, so the intake's rules, rate windows and
    // counters play no part. It starts unopened; tests that need it read or deleted set that
    // afterwards.
    testing::NoteSpec s;
    s.id = id;
    s.from = "agt_marlo";
    s.to = to;
    s.route = "inbound";
    auto m = make(s);
    m.projectId = projectId;
    insert(m);
    return id;
  }
  // A session of Tavo's for the session routes.
  std::string session() {
    // Only the hash of the token is stored, while the plain token is what a request carries. The
    // accounts area is told of the session inside the same update that stores it, so that the
    // bearer token can be resolved on the next request.
    update([&](model::State& st) {
      model::Session s;
      s.id = "ses_tavo";
      s.userId = "usr_tavo";
      s.tokenHash = cryptox::HashToken("vask_sess_tavo");
      s.createdAt = kStart;
      s.expiresAt = kStart.add(std::chrono::hours(24 * 30));
      st.sessions[s.id] = s;
      server->accounts().noteSessionTokenLocked(s);
    });
    return "vask_sess_tavo";
  }
  // Sends the token that session() stores, so that helper has to run first in the test. The path
  // goes in exactly as given, with no decoding, and a length header is added only when there is a
  // body.
  base::http::Recorder sessionCall(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = r.rawPath = r.path = path;
    r.remoteAddr = "198.51.100.7:1234";
    r.body = body;
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    r.headers.set("Authorization", "Bearer vask_sess_tavo");
    base::http::Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
};

// Creation is keyed on the slug of the name within one owner. The second call differs in case and
// comes from another agent, yet it has to keep the id, key, stored spelling and recipient agent.
TEST_F(Projects, CreateAnswersTheViewAndASameNameCreationChangesTheProject) {
  auto w = call("POST", "/api/v1/agent/projects", "agt_tavo2", R"({"name":"  Corvane  "})");
  ASSERT_EQ(w.status(), 201) << w.body();
  // Looks at the raw body, because parsing the JSON would turn the escape back into a plain
  // bracket and hide the difference.
  EXPECT_NE(w.body().find("\\u003cscript"), std::string::npos) << "script text is escaped in the raw body";
  auto v = json(w);
  const std::string id = text(v, {"id"}), key = text(v, {"publishable_key"});
  EXPECT_TRUE(testing::hexAfter(id, "prj_", 32)) << id;
  EXPECT_TRUE(vask::testing::isMintedKey(key, "vask_pk_", 24)) << key;
  // The full set of members is fixed here, so adding one to the view or removing one fails this
  // line and needs a deliberate change.
  EXPECT_THAT(testing::keys(v), ::testing::UnorderedElementsAre(
                                    "id", "object", "name", "publishable_key", "enabled", "answer_name",
                                    "recipient_agent", "recipient_person", "linked_browsers", "allowed_origins",
                                    "notes_received", "last_note_at", "created_at", "link", "snippets"));
  EXPECT_EQ(text(v, {"name"}), "Corvane");
  // Neither an answer name nor a recipient person is set, so the signature falls through to the
  // project name.
  EXPECT_EQ(text(v, {"answer_name"}), "Corvane");
  EXPECT_EQ(text(v, {"allowed_origins"}), "[]");
  EXPECT_EQ(text(v, {"last_note_at"}), "null");
  EXPECT_EQ(text(v, {"recipient_agent"}), R"({"name":"Tavo's Codex","slug":"codex"})") << "the creating agent";
  EXPECT_EQ(text(v, {"recipient_person"}), R"({"handle":"tavo","name":"Tavo Reyes"})");
  const std::string base = server->cfg().publicBaseURL;
  EXPECT_EQ(text(v, {"link"}), base + "/f/" + key);
  EXPECT_EQ(text(v, {"snippets", "script"}),
            "<script src=\"" + base + "/embed.js\" data-key=\"" + key + "\" defer></script>");
  EXPECT_EQ(text(v, {"snippets", "curl"}),
            "curl " + base + "/api/v1/feedback \\\n  -H \"Authorization: Bearer " + key +
                "\" \\\n  -H \"Content-Type: application/json\" \\\n  -d '{\"message\": \"The export button does "
                "nothing on Safari.\", \"kind\": \"bug\"}'");

  // Sent by agt_tavo, whose slug is claude. Were the calling agent's slug applied as a default
  // here too, the recipient would silently change from codex to claude.
  auto again = create(R"({"name":"CORVANE","recipient_person":"marlo","enabled":false})");
  EXPECT_EQ(text(again, {"id"}), id);
  EXPECT_EQ(text(again, {"publishable_key"}), key);
  EXPECT_EQ(text(again, {"name"}), "Corvane");
  EXPECT_EQ(text(again, {"enabled"}), "false");
  EXPECT_EQ(text(again, {"recipient_person", "handle"}), "tavo") << "recipient_person is not applied on creation";
  EXPECT_EQ(text(again, {"recipient_agent", "slug"}), "codex") << "an absent recipient_agent changes nothing";
  EXPECT_THAT(text(again, {"already_existed"}), ::testing::StartsWith("You already had a project with this name"));
  EXPECT_EQ(state().projects.size(), 1u);
  // The counter counts projects made, not successful creation calls, so it stays at 1 after two of
  // them.
  EXPECT_EQ(state().counters.at("projects_created"), 1);
}

// A session has no calling agent to use as the default, so the stored recipient stays empty and
// the receiving agent is worked out when it is needed. The view therefore shows claude although
// the record names no agent.
TEST_F(Projects, SessionRoutesLeaveTheRecipientAgentEmptyAndReachOnlyOwnProjects) {
  session();
  auto w = sessionCall("POST", "/api/v1/projects", R"({"name":"Corvane","allowed_origins":["https://A.test/"]})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string id = text(json(w), {"id"}), key = text(json(w), {"publishable_key"});
  EXPECT_TRUE(state().projects.at(id).recipientAgentId.empty());
  EXPECT_EQ(text(json(w), {"recipient_agent", "slug"}), "claude") << "the default agent receives";
  EXPECT_EQ(text(json(w), {"allowed_origins"}), R"(["https://a.test"])");

  auto rolled = sessionCall("POST", "/api/v1/projects/" + id + "/roll-key");
  ASSERT_EQ(rolled.status(), 200) << rolled.body();
  const std::string newKey = text(json(rolled), {"publishable_key"});
  EXPECT_NE(newKey, key);
  // One copy taken after the roll serves both lookups. The returned pointers lead into this copy,
  // so it has to outlive them.
  auto st = state();
  EXPECT_EQ(projectByKeyLocked(st, key), nullptr) << "the old key stops at once";
  ASSERT_NE(projectByKeyLocked(st, newKey), nullptr);
  EXPECT_EQ(projectByKeyLocked(st, newKey)->id, id);
  EXPECT_EQ(projectByKeyLocked(st, newKey.substr(0, newKey.size() - 1) + "x"), nullptr);

  EXPECT_EQ(errorOf(sessionCall("PATCH", "/api/v1/projects/" + id, R"({"name":" "})")),
            "400 parameter_missing: name cannot be empty.");
  // A misspelt member is refused instead of ignored, so a typing error cannot pass as a change
  // that did nothing. The first 16 characters hold just the status and the code, leaving the
  // parser's wording free.
  EXPECT_EQ(errorOf(sessionCall("PATCH", "/api/v1/projects/" + id, R"({"nme":"x"})")).substr(0, 16),
            "400 invalid_json");
  // 61 bytes is one over the limit, which answer_name shares with the project name.
  EXPECT_EQ(errorOf(sessionCall("PATCH", "/api/v1/projects/" + id, R"({"answer_name":")" +
                                                                         std::string(61, 'a') + "\"}")),
            "400 field_too_long: answer_name exceeds 60 bytes.");
  auto list = json(sessionCall("GET", "/api/v1/projects"));
  EXPECT_EQ(text(list, {"object"}), "list");
  EXPECT_EQ(list.find("data")->size(), 1u);

  // Marlo's project is not Tavo's to change or delete.
  auto marlos = call("POST", "/api/v1/agent/projects", "agt_marlo", R"({"name":"Marlo's"})");
  const std::string other = text(json(marlos), {"id"});
  // Another person's project gives the same 404 as an unknown id, so the answer does not reveal
  // that it exists. The last row is Tavo's own project with extra characters before the id: ids in
  // the path have to match exactly.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/v1/projects/" + other},
           {"POST", "/api/v1/projects/" + other + "/roll-key"},
           {"DELETE", "/api/v1/projects/" + other},
           {"DELETE", "/api/v1/projects/%20" + id}}) {
    EXPECT_EQ(errorOf(sessionCall(method, path, method == "PATCH" ? "{}" : "")),
              "404 project_not_found: No project with that id on this account.")
        << method << " " << path;
  }
  auto deleted = sessionCall("DELETE", "/api/v1/projects/" + id);
  EXPECT_EQ(testing::envelope(deleted), "200 {\"deleted\":true,\"id\":\"" + id + "\",\"object\":\"project\"}\n");
  EXPECT_EQ(state().projects.count(id), 0u);
}

// The refused calls at the start must leave no project behind, since the count up to the limit
// further down relies on it.
TEST_F(Projects, CreationChecksNameLimitAndAgent) {
  // A zero-width space and a plain space count as nothing, so a name that would look blank is
  // treated as missing.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects", "agt_tavo", R"({"name":"\u200b "})")),
            "400 parameter_missing: name is required: what you are building, as its users know it (Corvane).");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects", "agt_tavo", R"({"name":")" + std::string(61, 'n') + "\"}")),
            "400 field_too_long: name exceeds 60 bytes.");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects", "agt_tavo", R"({"name":"A","recipient_agent":"marlo"})")),
            "400 parameter_invalid: recipient_agent must be one of your own agents, by slug (for example claude or "
            "codex).");
  // Absent and empty differ: without the member the calling agent, codex, would be stored, while a
  // given empty text leaves the choice to the owner's default agent.
  auto none = create(R"({"name":"Given empty","recipient_agent":""})", "agt_tavo2");
  EXPECT_TRUE(state().projects.at(text(none, {"id"})).recipientAgentId.empty())
      << "a given empty recipient_agent leaves the field empty";
  // Someone else's many projects do not count toward Tavo's 25.
  for (int i = 0; i < 30; ++i) call("POST", "/api/v1/agent/projects", "agt_marlo", "{\"name\":\"M" + std::to_string(i) + "\"}");
  // Makes 24 projects, which with "Given empty" come to exactly 25; the next new name is the one
  // refused.
  for (int i = 1; i < 25; ++i) create("{\"name\":\"P" + std::to_string(i) + "\"}");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects", "agt_tavo", R"({"name":"One more"})")),
            "403 project_limit: An account can have 25 projects. Delete one you no longer use.");
  // Marlo asked for 30 and holds 25, so the limit applies to each owner separately.
  EXPECT_EQ(projectsOwnedByLocked(state(), "usr_marlo").size(), 25u);
}

// Notes follow the project to its new agent only while they are unopened, not deleted by the
// recipient, and held by the agent that received until now. The four notes differ in just these
// points, so one of them moves.
TEST_F(Projects, ChangingTheRecipientAgentMovesOnlyUnopenedFeedback) {
  update([&](model::State& st) {
    agent(st, "agt_tavo3", "usr_tavo", "laptop", "Tavo's laptop", false);
    st.agents.at("agt_tavo3").kind = "cursor";
  });
  // Created by agt_tavo, so that agent is the project's recipient and the one notes move away
  // from.
  const std::string id = text(create(R"({"name":"Corvane"})"), {"id"});
  feedback("msg_unread", id, "agt_tavo");
  feedback("msg_read", id, "agt_tavo");
  feedback("msg_deleted", id, "agt_tavo");
  feedback("msg_other_agent", id, "agt_tavo2");
  update([&](model::State& st) {
    st.messages.at("msg_read").readAt = kStart;
    st.messages.at("msg_deleted").deletedByRecipient = true;
  });
  // No agent has the slug cursor; the text is trimmed, compared without regard to case and matches
  // the kind of the agent laptop. A match that is not by slug is reported back in recipient_note,
  // in case another agent was meant.
  auto moved = manage(R"({"project":"corvane","recipient_agent":" CURSOR "})");
  EXPECT_EQ(text(moved, {"notes_moved"}), "1");
  EXPECT_EQ(text(moved, {"recipient_agent", "slug"}), "laptop");
  EXPECT_EQ(text(moved, {"recipient_note"}),
            "recipient_agent \"CURSOR\" matched your agent laptop (by name or kind, not slug). If you meant another "
            "agent, set recipient_agent to its slug; vask_list_contacts lists them.");
  auto st = state();
  EXPECT_EQ(st.messages.at("msg_unread").recipientAgentId, "agt_tavo3");
  EXPECT_EQ(st.messages.at("msg_read").recipientAgentId, "agt_tavo");
  EXPECT_EQ(st.messages.at("msg_deleted").recipientAgentId, "agt_tavo");
  EXPECT_EQ(st.messages.at("msg_other_agent").recipientAgentId, "agt_tavo2");

  // The exact slug of the agent already set: no match to explain and nothing to move, so both
  // members are left out.
  auto bySlug = manage(R"({"project":"corvane","recipient_agent":"laptop"})");
  EXPECT_EQ(bySlug.find("notes_moved"), nullptr) << "nothing moved, so no count";
  EXPECT_EQ(bySlug.find("recipient_note"), nullptr);
  // Emptying it sends feedback back to the default agent.
  auto back = manage(R"({"project":"corvane","recipient_agent":""})");
  EXPECT_EQ(text(back, {"notes_moved"}), "1");
  EXPECT_EQ(state().messages.at("msg_unread").recipientAgentId, "agt_tavo");
}

// The handle is accepted with spaces, a leading @ and any case. Setting the owner's own handle
// clears the field instead of storing the owner's id, so an empty recipientUserId means the owner.
TEST_F(Projects, RecipientPersonIsAHandleTheOwnerCanReach) {
  const std::string id = text(create(R"({"name":"Corvane"})"), {"id"});
  update([&](model::State& st) { person(st, "usr_stranger", "stranger", "Sam Stranger"); });
  auto set = manage(R"({"project":")" + id + R"(","recipient_person":" @MARLO "})");
  EXPECT_EQ(text(set, {"recipient_person"}), R"({"handle":"marlo","name":"Marlo Vance"})");
  EXPECT_EQ(text(set, {"answer_name"}), "Marlo") << "answers are signed with the recipient person's first name";
  EXPECT_EQ(state().projects.at(id).recipientUserId, "usr_marlo");
  EXPECT_EQ(manageError(R"({"project":")" + id + R"(","recipient_person":"stranger"})"),
            "400 parameter_invalid: recipient_person must be your own handle or the handle of someone you are "
            "connected with (bare or org/handle).");
  EXPECT_EQ(state().projects.at(id).recipientUserId, "usr_marlo") << "a failed change changes nothing";
  manage(R"({"project":")" + id + R"(","recipient_person":"@Tavo","answer_name":"Corvane team"})");
  EXPECT_TRUE(state().projects.at(id).recipientUserId.empty());
  EXPECT_EQ(state().projects.at(id).answerName, "Corvane team");
}

// One request can ask for several things, and only the first in a fixed order is done: revoking a
// browser comes before deleting, deleting before changing, and changing before listing browsers.
// Reordering these checks could delete a project when something milder was also asked for.
TEST_F(Projects, TheToolTakesItsBranchesInOrder) {
  auto empty = manage("{}");
  EXPECT_EQ(text(empty, {"data"}), "[]");
  EXPECT_THAT(text(empty, {"hint"}), ::testing::StartsWith("No projects yet."));
  const std::string id = text(create(R"({"name":"Corvane"})"), {"id"});
  // The query parameter has no effect here: a project reference that matches nothing still gives
  // the whole list.
  auto listed = json(call("GET", "/api/v1/agent/projects?project=x", "agt_tavo"));
  EXPECT_EQ(listed.find("data")->size(), 1u);
  EXPECT_THAT(text(listed, {"how_to"}), ::testing::StartsWith("Feedback to a project arrives in your inbox"));

  const std::string missing =
      "400 parameter_missing: project is required to change a project or list its browsers: its id, publishable key, "
      "or name.";
  // Without a project each of these must fail, not fall back to the list that an empty request
  // gets, or the caller would take the list for success.
  for (const auto* body : {R"({"name":"X"})", R"({"own_inbox":true})", R"({"browsers":true})", R"({"delete":true})"}) {
    EXPECT_EQ(manageError(body), missing) << body;
  }
  EXPECT_EQ(manageError(R"({"project":"nothing"})"),
            "404 project_not_found: None of your projects matches \"nothing\". vask_projects lists them.");
  manage(R"({"project":")" + id + R"(","name":"Corvane Two"})");
  create(R"({"name":"CORVANE TWO"})");  // the same name: it changes, no second project
  EXPECT_EQ(state().projects.size(), 1u);
  manage(R"({"project":")" + id + R"(","name":"Corvane"})");
  create(R"({"name":"Other"})");
  // A rename may give two projects the same slug, unlike creation, which reuses the existing one.
  // Corvane and Corvane! both become corvane, so the name no longer selects one project and only
  // an id or key does.
  manage(R"({"project":"other","name":"Corvane!"})");
  EXPECT_EQ(manageError(R"({"project":"CORVANE"})"),
            "400 project_ambiguous: Several of your projects match \"CORVANE\". Use the id from vask_projects.");

  // confirm has a meaning only together with delete; alone it changes nothing.
  auto shown = manage(R"({"project":")" + id + R"(","confirm":true})");
  EXPECT_EQ(text(shown, {"id"}), id) << "no change: the view";
  auto browsers = manage(R"({"project":")" + id + R"(","browsers":true})");
  EXPECT_EQ(testing::keys(browsers), (std::vector<std::string>{"count", "data", "note", "object"}));
  auto renamed = manage(R"({"project":")" + id + R"(","browsers":true,"name":"Corvane 3"})");
  EXPECT_EQ(text(renamed, {"name"}), "Corvane 3") << "a change wins over listing browsers";
  // The unknown browser ends the call with an error, and the confirmed delete beside it is not
  // carried out: the project is still there for the steps below.
  EXPECT_EQ(manageError(R"({"revoke_browser":"brw_x","delete":true,"confirm":true,"project":")" + id + "\"}"),
            "404 browser_not_found: No browser with that id is linked to your projects. vask_projects with project "
            "and browsers: true lists them.");

  // Without confirm, delete only describes what would go. The name sent along is not applied
  // either.
  auto preview = manage(R"({"project":")" + id + R"(","delete":true,"name":"ignored"})");
  EXPECT_EQ(text(preview, {"preview"}), "true");
  EXPECT_EQ(state().projects.at(id).name, "Corvane 3");
  auto gone = manage(R"({"project":")" + id + R"(","delete":true,"confirm":true})");
  EXPECT_EQ(base::encodeJson(gone), R"({"deleted":true,"id":")" + id + R"(","object":"project"})");
  EXPECT_EQ(state().projects.count(id), 0u);
}

// A request that carries both forget_reporter and a confirmed delete must do only the first,
// because deleting takes the whole project with it.
TEST_F(Projects, ForgettingAReporterWinsOverDeleting) {
  const std::string id = text(create(R"({"name":"Corvane"})"), {"id"});
  feedback("msg_fb", id, "agt_tavo");
  feedback("msg_plain", id, "agt_tavo");
  update([&](model::State& st) {
    model::Reporter rep;
    rep.id = "rep_1";
    rep.projectId = id;
    rep.keyHash = std::string(64, 'a');
    rep.createdAt = rep.lastUsedAt = kStart;
    st.reporters[rep.id] = rep;
    st.messages.at("msg_fb").reporterId = "rep_1";
    // Feedback sent with a reply key has no account behind it.
    st.messages.at("msg_fb").senderUserId.clear();
    // The feedback() helper makes notes sent by Marlo's agent, so both sender fields have to be
    // emptied.
    st.messages.at("msg_fb").senderAgentId.clear();
  });
  auto done = manage(R"({"forget_reporter":" msg_fb ","project":")" + id + R"(","delete":true,"confirm":true})");
  EXPECT_EQ(text(done, {"forget_reporter"}), "msg_fb");
  EXPECT_EQ(text(done, {"done"}), "true");
  auto st = state();
  EXPECT_EQ(st.reporters.count("rep_1"), 0u);
  EXPECT_EQ(st.projects.count(id), 1u) << "only the reporter is forgotten";
  EXPECT_EQ(st.counters.at("reply_keys_revoked_by_owner"), 1);
  // The note outlives its reporter and is still recognised as reporter feedback, which makes a
  // repeated call succeed.
  manage(R"({"forget_reporter":"msg_fb"})");  // already gone: success, not counted again
  EXPECT_EQ(state().counters.at("reply_keys_revoked_by_owner"), 1);
  const std::string notFound =
      "404 message_not_found: forget_reporter takes the id of a feedback note (or your answer to one) from a "
      "reporter with a reply key.";
  // An ordinary note and another owner's note get the same answer as an id that does not exist, so
  // nothing is learned about notes that are not one's own.
  EXPECT_EQ(manageError(R"({"forget_reporter":"msg_plain"})"), notFound);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects/manage", "agt_marlo", R"({"forget_reporter":"msg_fb"})")),
            notFound)
      << "another person's feedback note";
}

// The first call makes an agent, points the project at it and moves the unopened notes. A later
// call finds that agent through ownInboxAgentId and only replaces its token.
TEST_F(Projects, OwnInboxMakesAnAgentThenRotatesItsToken) {
  update([&](model::State& st) {
    agent(st, "agt_old", "usr_tavo", "corvane", "Old", false);
    st.agents.at("agt_old").enabled = false;
  });
  const std::string id = text(create(R"({"name":"Corvane"})"), {"id"});
  feedback("msg_unread", id, "agt_tavo");
  auto first = manage(R"({"project":"Corvane","own_inbox":true,"name":"ignored"})");
  EXPECT_EQ(text(first, {"inbox"}), "tavo/corvane-2") << "a disabled agent still holds its slug";
  EXPECT_EQ(text(first, {"notes_moved"}), "1");
  // The command ends with the token and a closing quote. The first cut runs from the token's
  // prefix to the end, and the next line takes off the quote.
  const std::string token = text(first, {"setup", "claude_command"}).substr(text(first, {"setup", "claude_command"}).find("vask_agent_"));
  const std::string tok = token.substr(0, token.size() - 1);
  const std::string base = server->cfg().publicBaseURL;
  EXPECT_EQ(text(first, {"setup", "claude_command"}),
            "claude mcp add --transport http --scope local vask " + base + "/mcp --header \"Authorization: Bearer " +
                tok + "\"");
  EXPECT_EQ(text(first, {"setup", "codex_toml"}), "# in <folder>/.codex/config.toml\n[mcp_servers.vask]\nurl = \"" +
                                                      base + "/mcp\"\nhttp_headers = { Authorization = \"Bearer " +
                                                      tok + "\" }\n");
  EXPECT_EQ(text(first, {"setup", "run_in"}), "the folder (or folders) where sessions work on Corvane");
  EXPECT_EQ(text(first, {"setup", "check"}),
            "After a new session starts in that folder, vask_whoami answers tavo/corvane-2.");
  const std::string note =
      "Corvane's feedback now goes to tavo/corvane-2, its own inbox. Run setup.claude_command from inside the folder "
      "where Corvane is worked on, with no other changes: a local entry named vask applies to that folder only and "
      "takes the place of the account-wide one there, so sessions in that folder read only this inbox and "
      "everything else stays on tavo/claude. The token in setup is shown once; keep it out of commits and chat. Any "
      "of your agents can still look at this inbox with vask_check_inbox and agent: \"corvane-2\", which marks "
      "nothing read.";
  EXPECT_EQ(text(first, {"note"}), note);
  // This copy dates from before the second call, and the references below point into it, so they
  // keep showing the result of the first.
  auto st = state();
  const model::Project& p = st.projects.at(id);
  const model::Agent& made = st.agents.at(p.recipientAgentId);
  // own_inbox is handled before a change, so the name sent with it was ignored.
  EXPECT_EQ(p.name, "Corvane");
  EXPECT_EQ(p.ownInboxAgentId, made.id);
  EXPECT_EQ(made.publicName, "Tavo's Claude \u00b7 Corvane");
  EXPECT_EQ(made.kind, "claude");
  EXPECT_FALSE(made.isDefault);
  EXPECT_EQ(st.messages.at("msg_unread").recipientAgentId, made.id);
  // Sends the token itself as the bearer, which is what shows whether it is accepted or has
  // stopped working.
  auto whoami = [&](const std::string& bearer) {
    Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = "/api/v1/agent/whoami";
    r.remoteAddr = "198.51.100.7:1234";
    r.headers.set("Authorization", "Bearer " + bearer);
    base::http::Recorder w;
    server->serveHTTP(w, r);
    return w;
  };
  EXPECT_EQ(whoami(tok).status(), 200) << "the token works at once";

  auto second = manage(R"({"project":")" + id + R"(","own_inbox":true})");
  EXPECT_EQ(text(second, {"inbox"}), "tavo/corvane-2");
  // Here the count is given even when it is zero, whereas a plain change of the recipient leaves
  // it out.
  EXPECT_EQ(text(second, {"notes_moved"}), "0");
  EXPECT_EQ(text(second, {"note"}), note + " This project already had its own inbox; its old token stopped working, "
                                           "so run the new setup in each folder that used it.");
  EXPECT_EQ(whoami(tok).status(), 401) << "the reused agent's former token stops";
  // Claude, codex, the disabled corvane and the new corvane-2; disabled agents are counted as
  // well.
  EXPECT_EQ(agentsOfLocked(state(), "usr_tavo").size(), 4u) << "no second agent";
}

// Receiving a project's feedback does not make an agent its own inbox. Were codex reused because
// it is the current recipient, its token would be replaced and sessions using it would be cut off.
TEST_F(Projects, OwnInboxNeverTakesOverAnAgentItDidNotMake) {
  const std::string id = text(create(R"({"name":"Code","recipient_agent":"codex"})"), {"id"});
  const std::string codexHash = agentRec("agt_tavo2").tokenHash;
  auto made = manage(R"({"project":")" + id + R"(","own_inbox":true})");
  EXPECT_EQ(text(made, {"inbox"}), "tavo/code");
  EXPECT_EQ(agentRec("agt_tavo2").tokenHash, codexHash) << "codex keeps its token";

  // A long name: the first 28 bytes of its slug, no dash at the end; past
  // base-999 the base is shortened so the slug stays within 32 bytes.
  const std::string longId = text(create(R"({"name":"The quick brown fox jumps-over the dog"})"), {"id"});
  const std::string base = "the-quick-brown-fox-jumps-ov";
  ASSERT_EQ(projectSlug("The quick brown fox jumps-over the dog").substr(0, 28), base);
  update([&](model::State& st) {
    // Takes the bare base and the suffixes -2 to -999. The base has 28 bytes, so -999 just fits
    // into 32; -1000 needs 5, which leaves 27 for the base and turns "ov" at its end into "o".
    for (int n = 1; n < 1000; ++n) {
      const std::string slug = n == 1 ? base : base + "-" + std::to_string(n);
      agent(st, "agt_x" + std::to_string(n), "usr_tavo", slug, "x", false);
      st.agents.at("agt_x" + std::to_string(n)).enabled = false;
    }
  });
  auto numbered = manage(R"({"project":")" + longId + R"(","own_inbox":true})");
  EXPECT_EQ(text(numbered, {"inbox"}), "tavo/the-quick-brown-fox-jumps-o-1000");

  // The slug is the-quick-brown-fox-jumpsss-over, whose 28th byte is a dash. Cutting there and
  // dropping the dash leaves 27 bytes.
  const std::string dashId = text(create(R"({"name":"The quick brown fox jumpsss over"})"), {"id"});
  auto trimmedBase = manage(R"({"project":")" + dashId + R"(","own_inbox":true})");
  EXPECT_EQ(text(trimmedBase, {"inbox"}), "tavo/the-quick-brown-fox-jumpsss") << "no trailing dash";
}

TEST_F(Projects, OwnInboxRespectsTheAgentLimitAndKeepsNamesValid) {
  update([&](model::State& st) {
    // 30 letters and seven two-byte ones make 44 bytes. With the 4 bytes of the separator and the
    // 44 of the project name below, the joined name would be 92, over the 80 allowed, so it has to
    // be shortened without splitting a character.
    st.agents.at("agt_tavo").publicName = std::string(30, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  });
  const std::string id = text(create(R"({"name":")" + std::string(40, 'p') + "\u00e9\u00e9\"}"), {"id"});
  auto made = manage(R"({"project":")" + id + R"(","own_inbox":true})");
  const model::Agent a = agentRec(state().projects.at(id).recipientAgentId);
  EXPECT_LE(a.publicName.size(), 80u);
  EXPECT_TRUE(base::validUTF8(a.publicName)) << a.publicName;

  update([&](model::State& st) {
    // Tavo has three agents by now: claude, codex and the inbox just made. Adding the limit less
    // three fills the account exactly.
    for (int n = 0; n < server->cfg().maxAgentsPerUser - 3; ++n) {
      agent(st, "agt_more" + std::to_string(n), "usr_tavo", "more" + std::to_string(n), "More", false);
    }
  });
  const std::string other = text(create(R"({"name":"Other"})"), {"id"});
  const auto before = state().agents.size();
  EXPECT_EQ(manageError(R"({"project":")" + other + R"(","own_inbox":true})"),
            "403 agent_limit: This account has reached the " + std::to_string(server->cfg().maxAgentsPerUser) +
                "-agent limit. Remove an agent you no longer use first.");
  // The refusal must leave nothing half done: no agent added, and the project still pointing at
  // the agent it had.
  EXPECT_EQ(state().agents.size(), before);
  EXPECT_TRUE(state().projects.at(other).recipientAgentId == "agt_tavo");
}

}  // namespace
}  // namespace vask::relay
