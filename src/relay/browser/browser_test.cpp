// Linked browsers end to end through the server's handler: making links,
// claiming them, the token guard and its cross-origin answers, what a browser
// reads and writes, ending links, and the clock-bound rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "relay/people/people.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/indexes.hpp"
#include "relay/testing/notes_fixture.hpp"
#include "support/e2e_helpers.hpp"

namespace vask::relay {
namespace {

using testing::errorOf;
using testing::NoteSpec;
using namespace std::chrono_literals;

// Written in normal form, lower case and without a trailing slash, because the tests compare it
// directly with stored origins and response headers.
constexpr const char* kShopOrigin = "http://localhost:5001";

// Every test starts with one project, owned by Tavo, and with Marlo, Tavo and Cy connected to each
// other. The helpers build on one another: code asks an agent for a link, claim spends the code,
// linked returns the token, and get reads with it. State is changed directly only where no request
// would produce it.
struct BrowserTest : testing::NotesFixture {
  void SetUp() override {
    NotesFixture::SetUp();
    update([&](model::State& st) {
      project(st, "prj_shop", "usr_tavo", "Shop", "pk_shop", {kShopOrigin});
      person(st, "usr_cy", "cy", "Cy Okafor");
      agent(st, "agt_cy", "usr_cy", "claude", "Cy's Claude", true);
    });
    // Connected as people connect, with the policies that let notes through.
    ASSERT_FALSE(server->store().Update([&](model::State& st) -> Error {
      // Covers all three pairs of people. The first element spells out std::pair so that the
      // braces after it take the same type. An error ends the setup, since later refusals would
      // otherwise have the wrong cause.
      for (const auto& [a, b] : {std::pair{"usr_marlo", "usr_tavo"}, {"usr_cy", "usr_marlo"}, {"usr_cy", "usr_tavo"}}) {
        if (Error err = server->people().connectLocked(st, a, b, testing::kStart)) return err;
      }
      return {};
    }));
  }

  // recipientUserId stays unset, so the owner is the person that linked browsers talk to until a
  // test sets another.
  void project(model::State& st, const std::string& id, const std::string& owner, const std::string& name,
               const std::string& key, std::vector<std::string> origins) {
    model::Project p;
    p.id = id;
    p.ownerUserId = owner;
    p.name = name;
    p.publishableKey = key;
    p.enabled = true;
    p.allowedOrigins = std::move(origins);
    p.createdAt = p.updatedAt = testing::kStart;
    st.projects[id] = p;
  }

  // Goes through the server's whole handler, not one method. An empty bearer, origin or body
  // leaves its header out altogether. The target is copied into the path unparsed, so pass no
  // query string.
  base::http::Recorder send(const std::string& method, const std::string& target, const std::string& bearer,
                            const std::string& origin, const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = target;
    r.rawPath = r.path = target;
    // Every request has the same remote address, so a test with many claims or reads has to keep
    // the per-address limits in mind.
    r.remoteAddr = "198.51.100.7:1234";
    r.body = body;
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    if (!bearer.empty()) r.headers.set("Authorization", "Bearer " + bearer);
    if (!origin.empty()) r.headers.set("Origin", origin);
    r.headers.set("User-Agent", "TestBrowser/1.0");
    base::http::Recorder w;
    server->serveHTTP(w, r);
    return w;
  }

  // The default of 201 serves for listing and revoking browsers as well as for making a link. A
  // wrong status is reported with the answer's body, and the test goes on.
  base::JsonValue dashboard(const std::string& agentId, const std::string& body, int want = 201) {
    auto w = call("POST", "/api/v1/agent/dashboard", agentId, body);
    EXPECT_EQ(w.status(), want) << testing::envelope(w);
    return json(w);
  }

  // The code of a fresh link Marlo's agent made for the shop.
  std::string code(const std::string& agentId = "agt_marlo") {
    auto v = dashboard(agentId, R"({"url":"http://localhost:5001/orders/7#tab=2"})");
    const std::string url = text(v, {"url"});
    const auto at = url.find("vask=");
    // "vask=" is five characters long, so the code starts at at + 5. An answer without a link
    // gives "", which a claim then refuses for its missing prefix.
    return at == std::string::npos ? "" : url.substr(at + 5);
  }

  // The body is joined by hand without escaping, so the code and key must not contain quotes or
  // backslashes. An empty key is left out, which skips the key check.
  base::http::Recorder claim(const std::string& c, const std::string& origin = kShopOrigin,
                             const std::string& key = "") {
    std::string body = "{\"code\":\"" + c + "\"";
    if (!key.empty()) body += ",\"key\":\"" + key + "\"";
    return send("POST", "/api/v1/browser/claim", "", origin, body + "}");
  }

  // A linked browser's token for Marlo (or whoever's agent makes the link).
  std::string linked(const std::string& agentId = "agt_marlo") {
    auto w = claim(code(agentId));
    EXPECT_EQ(w.status(), 201) << testing::envelope(w);
    // The claim's answer is the one place to get the token from, as the store holds its hash only.
    return text(json(w), {"token"});
  }

  base::JsonValue get(const std::string& token, const std::string& path, int want = 200) {
    auto w = send("GET", path, token, kShopOrigin);
    EXPECT_EQ(w.status(), want) << testing::envelope(w);
    return json(w);
  }

  // Finds the link by the token's hash and writes the time directly, past the rule that a use is
  // recorded at most once an hour.
  void setLastUsed(const std::string& browserToken, base::Time at) {
    update([&](model::State& st) {
      const model::BrowserLink* link = browserLinkByTokenHashLocked(st, cryptox::HashToken(browserToken));
      ASSERT_NE(link, nullptr);
      // The lookup gives a read-only link, so the change goes through the map by its id.
      st.browserLinks.at(link->id).lastUsedAt = at;
    });
  }

  // Replaces the whole list. An empty one takes the site away from the project, which stops its
  // linked browsers.
  void setOrigins(const std::string& projectId, std::vector<std::string> origins) {
    update([&](model::State& st) { st.projects.at(projectId).allowedOrigins = std::move(origins); });
  }
};

// The page's own fragment has to survive, since the page may use it to find its place. The code is
// joined to it with "&", or follows "#" directly when there was none.
TEST_F(BrowserTest, MakingALinkKeepsThePageFragmentBeforeTheCode) {
  auto v = dashboard("agt_marlo", R"({"url":"http://localhost:5001/orders/7#tab=2"})");
  EXPECT_EQ(text(v, {"browser_link"}), "true");
  EXPECT_EQ(text(v, {"with", "handle"}), "tavo");
  EXPECT_EQ(text(v, {"with", "person"}), "Tavo Reyes");
  EXPECT_EQ(text(v, {"project", "id"}), "prj_shop");
  const std::string url = text(v, {"url"});
  const std::string head = "http://localhost:5001/orders/7#tab=2&vask=";
  // The code is 18 random bytes written as 24 characters, four for every three bytes, after its
  // prefix.
  EXPECT_TRUE(url.starts_with(head) && vask::testing::isMintedKey(url.substr(head.size()), "vask_bc_", 24)) << url;
  EXPECT_NE(text(v, {"note"}).find("make links only for sites your person trusts."), std::string::npos);
  // Scheme and host are matched in any case, so this address still finds the project that lists
  // the lower-case origin.
  auto bare = dashboard("agt_marlo", R"({"url":"HTTP://LocalHost:5001/a?b=1"})");
  const std::string bareURL = text(bare, {"url"});
  const std::string bareHead = "HTTP://LocalHost:5001/a?b=1#vask=";  // the address as given
  EXPECT_TRUE(bareURL.starts_with(bareHead) && vask::testing::isMintedKey(bareURL.substr(bareHead.size()), "vask_bc_", 24))
      << bareURL;
  // Only the code's hash is kept.
  auto st = state();
  for (const auto& [id, link] : st.browserLinks) {
    // A code is 8 + 24 = 32 characters long, so a length of 64 shows that the plain code was not
    // stored.
    EXPECT_EQ(link.codeHash.size(), 64u);
    EXPECT_EQ(link.origin, kShopOrigin);
  }
  // One code for each of the two dashboard calls above.
  EXPECT_EQ(st.counters["browser_codes_issued"], 2);
}

// Covers the answers that make no link: those that explain why in a note and still succeed, and
// addresses refused with an error. Neither kind may use up the allowance of new links.
TEST_F(BrowserTest, UnchangedAnswersAndRefusedAddresses) {
  // This project and the next list the same origin under different owners, so the address alone
  // can't decide between them.
  update([&](model::State& st) { project(st, "prj_a_other", "usr_marlo", "Other", "pk_other", {"http://both:1"}); });
  update([&](model::State& st) { project(st, "prj_b_both", "usr_tavo", "Both", "pk_both", {"http://both:1"}); });
  // notePrefix holds only the start of the expected note, so wording after it can change without
  // breaking the test.
  struct Case {
    std::string name, agent, body, notePrefix;
  } cases[] = {
      {"unlisted origin", "agt_marlo", R"({"url":"http://elsewhere:9/x"})", "No project of yours"},
      {"two projects", "agt_marlo", R"({"url":"http://both:1/"})",
       "Several projects list http://both:1: prj_a_other (Other), prj_b_both (Both)."},
      {"the recipient himself", "agt_tavo", R"({"url":"http://localhost:5001/"})",
       "You are the person this project's linked browsers talk to"},
  };
  for (const auto& c : cases) {
    auto v = dashboard(c.agent, c.body);
    EXPECT_EQ(text(v, {"browser_link"}), "false") << c.name;
    // rfind with position 0 can match only at the very start, so a result of 0 means the note
    // begins with the prefix.
    EXPECT_EQ(text(v, {"note"}).rfind(c.notePrefix, 0), 0u) << c.name << ": " << text(v, {"note"});
  }
  // project picks one of two by its key or name.
  EXPECT_EQ(text(dashboard("agt_marlo", R"({"url":"http://both:1/","project":"both"})"), {"project", "id"}),
            "prj_b_both");
  // One address for each refused form: a scheme other than http or https, user information before
  // the host, and no scheme at all.
  for (const char* body : {R"({"url":"ftp://localhost:5001/"})", R"({"url":"http://u:p@localhost:5001/"})",
                           R"({"url":"localhost:5001/x"})"}) {
    auto w = call("POST", "/api/v1/agent/dashboard", "agt_marlo", body);
    EXPECT_EQ(errorOf(w),
              "400 parameter_invalid: url must be a full address of a page, like http://host:5001/orders/7.")
        << body;
  }
  // Unchanged answers spent nothing: 19 more links, then the 21st is refused.
  for (int i = 0; i < 19; ++i) code();
  // The link picked by project key was the first, and 19 more make 20. Had any of the three
  // unlinked answers or three refused addresses counted, the loop would have met the limit early.
  auto w = call("POST", "/api/v1/agent/dashboard", "agt_marlo", R"({"url":"http://localhost:5001/"})");
  EXPECT_EQ(w.status(), 429) << testing::envelope(w);
  EXPECT_EQ(w.headers().get("Retry-After"), "");
}

// One code goes through two refusals and then succeeds, which shows that a refused claim does not
// spend it.
TEST_F(BrowserTest, ClaimTradesTheCodeOnceOnItsOwnSite) {
  const std::string c = code();
  auto wrong = claim(c, "http://localhost:5000");
  EXPECT_EQ(errorOf(wrong),
            "403 origin_not_allowed: This link was made for http://localhost:5001; it can only be used on that site.");
  // A second project on the same origin, so that pk_z is a real key that passes the origin check
  // and fails on the key alone.
  update([&](model::State& st) { project(st, "prj_z", "usr_tavo", "Z", "pk_z", {kShopOrigin}); });
  EXPECT_EQ(errorOf(claim(c, kShopOrigin, "pk_z")),
            "403 key_mismatch: This link was made for another project on this site.");
  // Upper case and a trailing slash are accepted because the header is normalised before it is
  // compared. The answer's header then carries the normal form.
  auto ok = claim(c, "HTTP://LOCALHOST:5001/", "pk_shop");
  ASSERT_EQ(ok.status(), 201) << testing::envelope(ok);
  EXPECT_EQ(ok.headers().get("Access-Control-Allow-Origin"), kShopOrigin);
  auto v = json(ok);
  // A token is 24 random bytes, which make 32 characters.
  EXPECT_TRUE(vask::testing::isMintedKey(text(v, {"token"}), "vask_brw_", 32)) << text(v, {"token"});
  EXPECT_EQ(text(v, {"person", "first_name"}), "Marlo");
  EXPECT_EQ(text(v, {"with", "name"}), "Tavo Reyes");
  EXPECT_EQ(errorOf(claim(c)),
            "401 unauthorized: This link was already used or has expired. Ask your agent for a new link to this page.");
  EXPECT_EQ(errorOf(claim("x")), "400 parameter_invalid: code must be the vask_bc_... code from the link.");
  // The text around the padding is 19 bytes: 9 up to the code's opening quote, 8 for the prefix
  // and 2 to close. The whole body is therefore exactly 4097 bytes.
  auto big = send("POST", "/api/v1/browser/claim", "", kShopOrigin,
                  "{\"code\":\"vask_bc_" + std::string(4097 - 19, 'a') + "\"}");
  EXPECT_EQ(errorOf(big), "400 body_too_large: Request body is too large.");
  auto st = state();
  const model::BrowserLink& link = st.browserLinks.at(text(v, {"id"}));
  // The stored hash must be that of the token just handed out, or the browser could never use it.
  EXPECT_EQ(link.tokenHash, cryptox::HashToken(text(v, {"token"})));
  EXPECT_TRUE(link.codeHash.empty());
  EXPECT_EQ(link.userAgent, "TestBrowser/1.0");
}

// Checks the guard's refusals one after another against a single token, which has to work again at
// the end.
TEST_F(BrowserTest, GuardAcceptsOnlyALiveTokenFromItsSite) {
  const std::string browser = linked();
  const std::string required =
      "401 unauthorized: A browser token is required: Authorization: Bearer vask_brw_... The Feedback button gets one "
      "when its page is opened from a link your agent made.";
  EXPECT_EQ(errorOf(send("GET", "/api/v1/browser/threads", "", kShopOrigin)), required);
  // An agent's token is valid elsewhere but has another prefix, so it gets the same answer as no
  // token.
  EXPECT_EQ(errorOf(send("GET", "/api/v1/browser/threads", token("agt_marlo"), kShopOrigin)), required);
  // The separation holds the other way too: a browser token opens no agent route.
  EXPECT_EQ(send("GET", "/api/v1/agent/inbox", browser, "").status(), 401);
  EXPECT_EQ(errorOf(send("GET", "/api/v1/browser/threads", browser, "http://localhost:5000")),
            "403 origin_not_allowed: This browser was linked on http://localhost:5001; requests from other pages are "
            "refused.");
  // Taking the origin off the project stops the browser on its next request. The link itself is
  // kept, so listing the origin again brings the same token back to life.
  setOrigins("prj_shop", {});
  auto gone = send("GET", "/api/v1/browser/threads", browser, kShopOrigin);
  EXPECT_EQ(gone.status(), 401) << testing::envelope(gone);
  setOrigins("prj_shop", {kShopOrigin});
  get(browser, "/api/v1/browser/threads");
}

// Looks at the headers a browser needs before it lets a page's script read an answer from another
// origin.
TEST_F(BrowserTest, CrossOriginHeadersOnlyForListedOrigins) {
  // A preflight carries no token, so the answer can depend on the origin alone.
  auto pre = send("OPTIONS", "/api/v1/browser/threads", "", kShopOrigin);
  EXPECT_EQ(pre.status(), 204);
  const std::pair<const char*, const char*> want[] = {
      {"Access-Control-Allow-Origin", kShopOrigin},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Vask-Source"},
      {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
      {"Access-Control-Expose-Headers", "X-Request-ID, Retry-After"},
      {"Access-Control-Max-Age", "86400"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(pre.headers().get(name), value) << name;
  auto other = send("OPTIONS", "/api/v1/browser/threads", "", "http://evil.example");
  // The status is the same for an unlisted origin. The missing allow headers are what make the
  // browser block the request.
  EXPECT_EQ(other.status(), 204);
  for (const auto& [name, value] : want) {
    // This one header is present in both cases with different values, so it is checked separately
    // below.
    if (std::string_view(name) != "Cross-Origin-Resource-Policy") {
      EXPECT_EQ(other.headers().get(name), "") << name;
    }
  }
  EXPECT_EQ(other.headers().get("Cross-Origin-Resource-Policy"), "same-origin");
  // Without a token the guard stops before it sets the header itself, so the header has to come
  // from the check in front of it. A page could not read the 401 otherwise.
  auto refused = send("GET", "/api/v1/browser/threads", "", kShopOrigin);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.headers().get("Access-Control-Allow-Origin"), kShopOrigin);
}

// Opening a thread in the browser is recorded apart from the agent's own reading. It ends "unread"
// for both notes but "waiting" only for the one that asks nothing.
TEST_F(BrowserTest, ReadingMarksOpenedInTheBrowserOnly) {
  const std::string token = linked();
  // A question keeps waiting after it is opened, until it is answered; the plain note after it is
  // the contrast.
  note({.id = "msg_q", .from = "agt_tavo", .to = "agt_marlo", .subject = "Ship it?", .intent = "question"});
  note({.id = "msg_n", .from = "agt_tavo", .to = "agt_marlo", .subject = "FYI", .minutes = 1});
  auto list = get(token, "/api/v1/browser/threads");
  EXPECT_EQ(text(list, {"waiting"}), "2");
  EXPECT_EQ(text(list, {"unread"}), "2");
  EXPECT_EQ(text(list, {"with", "first_name"}), "Tavo");
  // Newest first: msg_n was sent one minute after msg_q.
  EXPECT_EQ(testing::ids(*list.find("data")), (std::vector<std::string>{"thr_msg_n", "thr_msg_q"}));

  auto notice = get(token, "/api/v1/browser/threads/thr_msg_n");
  const base::JsonValue& n0 = notice.find("notes")->members().front().value;
  EXPECT_EQ(text(n0, {"unread"}), "false");
  EXPECT_EQ(text(n0, {"waiting"}), "false");
  EXPECT_EQ(text(n0, {"body"}), "Merged the fix.");
  // The totals are taken after the opening is recorded, so both have gone from 2 to 1 in this same
  // answer.
  EXPECT_EQ(text(notice, {"waiting"}), "1");
  EXPECT_EQ(text(notice, {"unread"}), "1");
  // The agent has not read the note, so its read time must stay empty.
  EXPECT_FALSE(stored("msg_n").readAt.has_value());
  EXPECT_TRUE(stored("msg_n").browserOpenedAt.has_value());
  auto sent = json(call("GET", "/api/v1/agent/sent", "agt_tavo"));
  EXPECT_NE(base::encodeJson(sent).find("opened_in_browser"), std::string::npos) << base::encodeJson(sent);

  auto question = get(token, "/api/v1/browser/threads/thr_msg_q");
  // Now opened, the question no longer counts as unread but still waits for an answer.
  EXPECT_EQ(text(question, {"waiting"}), "1");
  EXPECT_EQ(text(question, {"unread"}), "0");
  // One count for each of the two notes opened so far.
  EXPECT_EQ(state().counters["browser_notes_opened"], 2);
  // Nothing new to mark: the document is not written again.
  get(token, "/api/v1/browser/threads/thr_msg_q");
  EXPECT_EQ(state().counters["browser_notes_opened"], 2);
  EXPECT_EQ(errorOf(send("GET", "/api/v1/browser/threads/thr_nope", token, kShopOrigin)),
            "404 thread_not_found: No thread with that id for this browser.");
  // HEAD is refused because opening a thread changes state, which a HEAD request must not do.
  EXPECT_EQ(send("HEAD", "/api/v1/browser/threads/thr_msg_q", token, kShopOrigin).status(), 405);
}

// Three cases of what a thread shows when a note's text is withheld or blank, or when there are
// too many notes.
TEST_F(BrowserTest, ZeroRetentionBlankBodiesAndLongThreads) {
  const std::string token = linked();
  auto zero = testing::NotesFixture::make({.id = "msg_z", .from = "agt_tavo", .to = "agt_marlo"});
  zero.zeroRetention = true;
  insert(zero);
  note({.id = "msg_blank", .from = "agt_tavo", .to = "agt_marlo", .body = "  ", .minutes = 1});
  auto z = get(token, "/api/v1/browser/threads/thr_msg_z");
  const base::JsonValue& zv = z.find("notes")->members().front().value;
  // A zero-retention note shows null for its body. It also stays unread after the thread is
  // opened, because the text has not been seen here.
  EXPECT_EQ(text(zv, {"body"}), "null");
  EXPECT_EQ(text(zv, {"zero_retention"}), "true");
  EXPECT_EQ(text(zv, {"unread"}), "true");
  auto blank = get(token, "/api/v1/browser/threads/thr_msg_blank");
  EXPECT_EQ(text(blank.find("notes")->members().front().value, {"body"}), "fix merged");

  // Even numbers come from Marlo and odd ones from Tavo, a minute apart. Starting the ids at 1000
  // keeps them at four digits, so they sort as text in the order they were sent.
  for (int i = 0; i < 120; ++i) {
    note({.id = "msg_l" + std::to_string(1000 + i), .from = i % 2 ? "agt_tavo" : "agt_marlo",
          .to = i % 2 ? "agt_marlo" : "agt_tavo", .thread = "thr_long", .minutes = 10 + i});
  }
  auto longThread = get(token, "/api/v1/browser/threads/thr_long");
  // Of 120 notes only the newest 50 are shown, i = 70 to 119. That leaves 70 not shown and makes
  // msg_l1070 the first.
  EXPECT_EQ(longThread.find("notes")->size(), 50u);
  EXPECT_EQ(text(longThread, {"earlier_not_shown"}), "70");
  EXPECT_EQ(longThread.find("notes")->members().front().value.find("id")->text(), "msg_l1070");
  // Number 1001 is odd and so addressed to Marlo. Number 1000 is Marlo's own note and would prove
  // nothing about opening.
  EXPECT_TRUE(stored("msg_l1001").browserOpenedAt.has_value());  // one of the 70 not shown
}

// Four notes are stored and one may show. Each of the other three is hidden for a single reason,
// so a broken rule shows up as an extra thread.
TEST_F(BrowserTest, FeedbackSelfNotesAndDeletedNotesNeverShow) {
  const std::string token = linked();
  note({.id = "msg_fb", .from = "agt_tavo", .to = "agt_marlo", .route = "feedback_reply"});
  note({.id = "msg_self", .from = "agt_marlo", .to = "agt_marlo"});
  auto del = testing::NotesFixture::make({.id = "msg_del", .from = "agt_tavo", .to = "agt_marlo"});
  // Marlo received this note and deleted it, so it must not come back through the browser.
  del.deletedByRecipient = true;
  insert(del);
  auto theirs = testing::NotesFixture::make({.id = "msg_theirs", .from = "agt_marlo", .to = "agt_tavo"});
  theirs.deletedByRecipient = true;  // the other side's deletion hides nothing from Marlo
  insert(theirs);
  auto list = get(token, "/api/v1/browser/threads");
  EXPECT_EQ(testing::ids(*list.find("data")), (std::vector<std::string>{"thr_msg_theirs"}));
}

TEST_F(BrowserTest, WritingSendsAsThePersonToTheRecipient) {
  const std::string token = linked();
  // The doubled backslash sends \n inside the JSON, so the message has two lines: 90 letters, then
  // "second".
  const std::string body = std::string(90, 'x') + "\\nsecond";
  auto w = send("POST", "/api/v1/browser/notes", token, kShopOrigin, "{\"message\":\"" + body + "\"}");
  ASSERT_EQ(w.status(), 201) << testing::envelope(w);
  auto receipt = json(w);
  EXPECT_EQ(text(receipt, {"object"}), "browser_note");
  const model::Message m = stored(text(receipt, {"id"}));
  // Marks the note as written through a linked browser. The fields after it show that the
  // recipient, sender and project come from the link, not from the request.
  EXPECT_EQ(m.approvalSource, "browser_link");
  EXPECT_EQ(m.projectTagId, "prj_shop");
  EXPECT_EQ(m.recipientUserId, "usr_tavo");
  EXPECT_EQ(m.senderAgentId, "agt_marlo");
  // Read from Tavo's side, to check what the recipient is told about a note written in a browser.
  auto opened = json(call("GET", "/api/v1/agent/messages/" + m.id, "agt_tavo"));
  const std::string view = base::encodeJson(opened);
  EXPECT_NE(view.find("\"written_in_browser\":true"), std::string::npos) << view;
  EXPECT_NE(view.find("\"project\":{\"id\":\"prj_shop\",\"name\":\"Shop\"}"), std::string::npos) << view;
  // The long first line is cut to 80 characters with "..." after them, and the second line is left
  // out.
  EXPECT_NE(view.find(std::string(80, 'x') + "..."), std::string::npos) << view;

  // The browser can't choose whom to write to: a field naming another person is refused instead of
  // ignored.
  EXPECT_EQ(send("POST", "/api/v1/browser/notes", token, kShopOrigin, R"({"message":"hi","to_handle":"cy"})")
                .status(),
            400);
  EXPECT_EQ(errorOf(send("POST", "/api/v1/browser/notes", token, kShopOrigin, R"({"message":"  "})")),
            "400 parameter_missing: message is required.");

  // A reply on the browser's own thread goes to its other party, on that thread.
  auto answer = send("POST", "/api/v1/browser/threads/" + m.threadId + "/reply", token, kShopOrigin,
                     R"({"message":"and more"})");
  ASSERT_EQ(answer.status(), 201) << testing::envelope(answer);
  EXPECT_EQ(stored(text(json(answer), {"id"})).threadId, m.threadId);
  // One note and one reply have been sent, so 28 more, i = 2 to 29, make 30. Replies and new notes
  // share this count, and the two refused messages above did not add to it.
  for (int i = 2; i < 30; ++i) {
    ASSERT_EQ(send("POST", "/api/v1/browser/notes", token, kShopOrigin, R"({"message":"again"})").status(), 201) << i;
  }
  // The 31st message. The answer asks for a wait of 3600 seconds, which is one hour.
  auto over = send("POST", "/api/v1/browser/notes", token, kShopOrigin, R"({"message":"again"})");
  EXPECT_EQ(over.status(), 429);
  EXPECT_EQ(over.headers().get("Retry-After"), "3600");
}

// A reply attaches to the newest note whose receiving agent can still send, not simply to the
// newest note.
TEST_F(BrowserTest, ReplyAnswersTheNewestNoteWhoseAgentStillWorks) {
  const std::string token = linked();
  update([&](model::State& st) { agent(st, "agt_marlo2", "usr_marlo", "cursor", "Marlo's Cursor", false); });
  note({.id = "msg_1", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_r"});
  note({.id = "msg_2", .from = "agt_tavo", .to = "agt_marlo2", .thread = "thr_r", .minutes = 1});
  // Removing this agent rules out msg_2, the newer note, so the reply has to fall back to msg_1.
  update([&](model::State& st) { st.agents.at("agt_marlo2").deletedAt = testing::kStart; });
  auto w = send("POST", "/api/v1/browser/threads/thr_r/reply", token, kShopOrigin, R"({"message":"ok"})");
  ASSERT_EQ(w.status(), 201) << testing::envelope(w);
  EXPECT_EQ(stored(text(json(w), {"id"})).replyToMessageId, "msg_1");
  // With Marlo's other agent switched off as well, no note is left to answer. The link is still
  // live, so the result is 404 and not 401.
  update([&](model::State& st) { st.agents.at("agt_marlo").enabled = false; });
  EXPECT_EQ(errorOf(send("POST", "/api/v1/browser/threads/thr_r/reply", token, kShopOrigin, R"({"message":"ok"})")),
            "404 thread_not_found: No thread with that id for this browser, or none of its notes can be answered from "
            "here.");
}

// The project's owner, the linked person and the browser itself can each end a link, and each
// ending must stop the token at once.
TEST_F(BrowserTest, EndingALinkByOwnerPersonOrBrowser) {
  const std::string byOwner = linked(), byPerson = linked(), byBrowser = linked();
  auto listed = dashboard("agt_marlo", R"({"browsers":true})");
  EXPECT_EQ(text(listed, {"count"}), "3");
  auto st = state();
  std::map<std::string, std::string> idOf;
  // linked returns only the token, so the ids are found by comparing hashes. The order of the map
  // says nothing about which link was made first.
  for (const auto& [id, link] : st.browserLinks) {
    for (const auto& t : {byOwner, byPerson, byBrowser}) {
      if (link.tokenHash == cryptox::HashToken(t)) idOf[t] = id;
    }
  }
  // The owner sees the links to the project no matter whose they are. All three here belong to
  // Marlo.
  auto projects = call("POST", "/api/v1/agent/projects/manage", "agt_tavo",
                       "{\"project\":\"Shop\",\"browsers\":true}");
  EXPECT_EQ(text(json(projects), {"count"}), "3") << testing::envelope(projects);
  EXPECT_EQ(call("POST", "/api/v1/agent/projects/manage", "agt_tavo",
                 "{\"revoke_browser\":\"" + idOf[byOwner] + "\"}").status(),
            200);
  EXPECT_EQ(text(dashboard("agt_marlo", "{\"revoke_browser\":\"" + idOf[byPerson] + "\"}"), {"revoked"}), "true");
  // The browser names no id; its own token decides which link goes.
  EXPECT_EQ(send("DELETE", "/api/v1/browser/token", byBrowser, kShopOrigin).status(), 200);
  for (const auto& t : {byOwner, byPerson, byBrowser}) {
    EXPECT_EQ(send("GET", "/api/v1/browser/threads", t, kShopOrigin).status(), 401);
  }
  // An unknown id gets a different hint on each side, because the person and the owner list links
  // with different tools.
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/dashboard", "agt_marlo", R"({"revoke_browser":"brw_x"})")),
            "404 browser_not_found: No browser with that id is linked to your notes. vask_dashboard with browsers: "
            "true lists them.");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/agent/projects/manage", "agt_tavo", R"({"revoke_browser":"brw_x"})")),
            "404 browser_not_found: No browser with that id is linked to your projects. vask_projects with project "
            "and browsers: true lists them.");
  // Ending by the owner and by the person share one counter, and forgetting by the browser has its
  // own, so 2 + 1 covers all three links.
  EXPECT_EQ(state().counters["browser_links_revoked"], 2);
  EXPECT_EQ(state().counters["browser_links_forgotten"], 1);
}

// When the recipient person is not the owner, a note between the same two people must carry the
// project's tag to show. Their other correspondence stays out of the site.
TEST_F(BrowserTest, ARecipientOtherThanTheOwnerSeesOnlyTaggedThreads) {
  // Set before linking: Tavo still owns the project, but its browsers now talk to Marlo.
  update([&](model::State& st) { st.projects.at("prj_shop").recipientUserId = "usr_marlo"; });
  const std::string token = linked("agt_cy");
  // Same sender and receiver as the tagged note below, so the tag is the only thing that can
  // explain the difference.
  note({.id = "msg_plain", .from = "agt_marlo", .to = "agt_cy"});
  auto tagged = testing::NotesFixture::make({.id = "msg_tag", .from = "agt_marlo", .to = "agt_cy", .minutes = 1});
  tagged.projectTagId = "prj_shop";
  insert(tagged);
  auto list = get(token, "/api/v1/browser/threads");
  EXPECT_EQ(testing::ids(*list.find("data")), (std::vector<std::string>{"thr_msg_tag"}));
  EXPECT_EQ(text(list, {"with", "name"}), "Marlo Vance");
}

// Tests each time limit on both sides of its edge with the fixture's clock, then lets the janitor
// clear up what has ended.
TEST_F(BrowserTest, CodeLifeIdleLimitCapAndSweep) {
  const std::string early = code();
  clock.advance(9min + 59s);
  EXPECT_EQ(claim(early).status(), 201);
  const std::string late = code();
  // Exactly ten minutes is already too late for a code, while exactly 90 days is still in time for
  // a link.
  clock.advance(10min);
  EXPECT_EQ(claim(late).status(), 401);

  const std::string token = linked();
  clock.advance(std::chrono::duration_cast<base::Duration>(kBrowserLinkIdle));
  EXPECT_EQ(send("GET", "/api/v1/browser/threads", token, kShopOrigin).status(), 200);  // exactly 90 days: live
  // That use moved last_used_at forward; put it back just over the limit.
  setLastUsed(token, clock.now().add(-std::chrono::duration_cast<base::Duration>(kBrowserLinkIdle) - 1s));
  // One second over 90 days. The refusal comes from the age alone, as the same token worked just
  // before.
  EXPECT_EQ(send("GET", "/api/v1/browser/threads", token, kShopOrigin).status(), 401);
  EXPECT_EQ(text(dashboard("agt_marlo", R"({"browsers":true})"), {"count"}), "0");

  code();
  // Of the four links made here, the first claimed one has lapsed, the late code has expired and
  // the last token is a second over its limit. Only the code made just above may stay.
  server->runJanitor(clock.now());
  auto st = state();
  ASSERT_EQ(st.browserLinks.size(), 1u) << "expired codes and lapsed links go; a usable code stays";
  // A code hash still in place shows that the survivor is the unclaimed link.
  EXPECT_FALSE(st.browserLinks.begin()->second.codeHash.empty());
}

// At the cap, a new link pushes out the one used longest ago, whatever order the links were made
// in.
TEST_F(BrowserTest, TheTwentyFirstLinkEvictsTheLeastRecentlyUsed) {
  const std::string oldest = linked();
  clock.advance(1min);
  // With the link above, these 19 fill the cap of 20. They are never claimed, so they also show
  // that unclaimed codes count towards it.
  for (int i = 0; i < 19; ++i) {
    code();
    clock.advance(1s);
  }
  // Used now: no longer the least recently used. An hour on, the hourly
  // allowance of new links is back.
  setLastUsed(oldest, clock.now());
  clock.advance(1h);
  // The 21st link. Had eviction gone by age of creation, oldest would be the one to go and its
  // token would fail below.
  code();
  auto st = state();
  // The earlier codes have expired by now but still take up places, as the janitor has not run.
  // Exactly one link was evicted.
  EXPECT_EQ(st.browserLinks.size(), 20u);
  EXPECT_EQ(send("GET", "/api/v1/browser/threads", oldest, kShopOrigin).status(), 200);
}

}  // namespace
}  // namespace vask::relay
