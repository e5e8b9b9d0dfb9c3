/*
 * Drives the sent list, thread view, close, delete and dashboard routes through the server and
 * compares the JSON and the stored notes with exact expectations. Most tests put notes straight
 * into the state with chosen marks and minutes, make a request as one agent, then check both the
 * reply and what the store holds afterwards. Tavo has two agents, agt_tavo and agt_tavo2, which
 * lets the tests tell rules that go by agent from rules that go by person. The dashboard route
 * needs a session token instead of an agent, so the fixture makes one first.
 */
#include <gtest/gtest.h>

#include "relay/accounts/accounts.hpp"
#include "relay/notes/notes.hpp"
#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;
using base::http::Recorder;
using testing::kStart;
using testing::NoteSpec;
using testing::envelope;
using testing::ids;
using testing::keys;

// Minutes after the fixture's start time, so that expected times can be written as small numbers.
base::Time at(int minutes) { return kStart.add(std::chrono::minutes(minutes)); }

struct Threads : testing::NotesFixture {
  // For replies that must succeed. A wrong status is reported with the target and body, but the
  // test goes on, so later failures may follow from the first.
  JsonValue get(const std::string& target, const std::string& agentId = "agt_tavo") {
    Recorder w = call("GET", target, agentId);
    EXPECT_EQ(w.status(), 200) << target << ": " << w.body();
    return json(w);
  }
  // A note from Tavo's claude to Marlo, changed by edit before it is stored.
  template <class F>
  std::string sent(const std::string& id, int minutes, F&& edit) {
    // No thread is given, and the tests rely on the note landing in "thr_" plus its id, such as
    // thr_msg_q for msg_q.
    model::Message m = make({.id = id, .from = "agt_tavo", .to = "agt_marlo", .minutes = minutes});
    // The edit must come before the insert, since it changes this local copy and not the stored
    // note.
    edit(m);
    insert(m);
    return id;
  }
  std::string sent(const std::string& id, int minutes) {
    return sent(id, minutes, [](model::Message&) {});
  }
  // A full session for the person, for the dashboard route.
  std::string session(const std::string& userId) {
    // The token is built from the user id, so each person gets a distinct one. The state receives
    // its hash, and the plain token goes back to the test for the header.
    const std::string token = "vask_sess_test_" + userId;
    update([&](model::State& st) {
      model::Session s;
      s.id = "sess_" + userId;
      s.userId = userId;
      s.tokenHash = cryptox::HashToken(token);
      s.createdAt = kStart;
      // The session lasts a day from the start time, so a test that moves the clock past that
      // would be refused.
      s.expiresAt = kStart.add(std::chrono::hours(24));
      server->accounts().addSessionLocked(st, kStart, s);
    });
    return token;
  }
  // Builds the request by hand because this route is called with a bearer session and not as an
  // agent.
  Recorder dashboard(const std::string& token, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = "/api/v1/messages";
    r.rawQuery = query;
    // The target carries the query while path does not, so both have to be filled in to match what
    // a parsed request would hold.
    if (!query.empty()) r.target += "?" + query;
    r.remoteAddr = "198.51.100.7:1234";
    r.headers.set("Authorization", "Bearer " + token);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
};

// Calls the two functions directly, without a server. Each row adds marks that a weaker standing
// would also accept, so a wrong order of tests shows up as a wrong word.
TEST(SentStanding, FirstRuleThatHoldsWins) {
  struct Case {
    std::string name;
    std::function<void(model::Message&)> set;
    bool answered;
    std::string standing, openedBy;
  };
  const auto now = kStart;
  // The last row is answered as well as closed and still expects "closed". It has no read mark, so
  // its opened_by is empty: closing a note does not count as opening it.
  const std::vector<Case> cases = {
      {"nothing", [](model::Message&) {}, false, "sent", ""},
      {"delivered", [&](model::Message& m) { m.deliveredAt = now; }, false, "delivered", ""},
      {"browser", [&](model::Message& m) { m.deliveredAt = m.browserOpenedAt = now; }, false, "opened_in_browser",
       "browser"},
      {"agent", [&](model::Message& m) { m.readAt = now; }, false, "opened", "agent"},
      {"both", [&](model::Message& m) { m.readAt = m.browserOpenedAt = now; }, false, "opened", "agent and browser"},
      {"acknowledged", [&](model::Message& m) { m.readAt = m.acknowledgedAt = now; }, false, "acknowledged", "agent"},
      {"answered", [&](model::Message& m) { m.readAt = m.acknowledgedAt = now; }, true, "answered", "agent"},
      {"closed", [&](model::Message& m) { m.closedAt = now; }, true, "closed", ""},
  };
  for (const auto& c : cases) {
    model::Message m;
    c.set(m);
    // The reply time is not part of the note, so it is handed in separately; its value does not
    // matter here, only whether there is one.
    const std::optional<base::Time> answered = c.answered ? std::optional(now) : std::nullopt;
    EXPECT_EQ(sentStanding(m, answered), c.standing) << c.name;
    EXPECT_EQ(openedBy(m), c.openedBy) << c.name;
  }
}

// One note per standing, each a minute later than the one before, so newest first lists them from
// closed down to sent.
TEST_F(Threads, SentListShowsEachStandingNewestFirst) {
  sent("msg_sent", 0);
  sent("msg_delivered", 1, [](model::Message& m) { m.deliveredAt = at(1); });
  sent("msg_browser", 2, [](model::Message& m) { m.deliveredAt = m.browserOpenedAt = at(2); });
  sent("msg_opened", 3, [](model::Message& m) {
    m.deliveredAt = m.browserOpenedAt = at(3);
    m.readAt = at(4);
  });
  sent("msg_acked", 4, [](model::Message& m) { m.deliveredAt = m.readAt = m.acknowledgedAt = at(5); });
  sent("msg_answered", 5, [](model::Message& m) { m.deliveredAt = m.readAt = at(6); });
  // A reply from the recipient in the same thread is what makes msg_answered answered; no mark on
  // the note itself says so.
  note({.id = "msg_reply", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_msg_answered", .minutes = 7});
  sent("msg_closed", 6, [](model::Message& m) {
    m.readAt = at(7);
    m.closedAt = at(8);
  });
  // The closed note is also answered, at minute 9. Its standing must stay "closed" while
  // answered_at still shows the reply time.
  note({.id = "msg_reply2", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_msg_closed", .minutes = 9});
  // Neither is this endpoint's to list.
  sent("msg_hidden", 7, [](model::Message& m) { m.deletedBySender = true; });
  // Sent by the same person from the other agent, so it proves that the list goes by agent.
  note({.id = "msg_other_agent", .from = "agt_tavo2", .to = "agt_marlo", .minutes = 8});

  const JsonValue doc = get("/api/v1/agent/sent");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"count", "matched", "meaning", "sent"}));
  EXPECT_EQ(ids(*doc.find("sent")), (std::vector<std::string>{"msg_closed", "msg_answered", "msg_acked", "msg_opened",
                                                             "msg_browser", "msg_delivered", "msg_sent"}));
  // Seven of the nine notes sent by Tavo count: the deleted one and the other agent's are left out
  // before matching, not merely hidden.
  EXPECT_EQ(text(doc, {"matched"}), "7");
  EXPECT_EQ(text(doc, {"count"}), "7");
  struct Want {
    std::string standing, openedBy, answeredAt;
  };
  // In the order of the list above, so row 0 belongs to msg_closed and row 6 to msg_sent.
  const std::vector<Want> want = {
      {"closed", "agent", at(9).rfc3339()}, {"answered", "agent", at(7).rfc3339()},
      {"acknowledged", "agent", "null"},    {"opened", "agent and browser", "null"},
      {"opened_in_browser", "browser", "null"}, {"delivered", "", "null"},
      {"sent", "", "null"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const JsonValue& item = doc.find("sent")->at(i);
    EXPECT_EQ(text(item, {"standing"}), want[i].standing) << text(item, {"id"});
    EXPECT_EQ(text(item, {"opened_by"}), want[i].openedBy) << text(item, {"id"});
    EXPECT_EQ(text(item, {"answered_at"}), want[i].answeredAt) << text(item, {"id"});
    EXPECT_NE(item.find("subject"), nullptr) << "items are header views";
  }
  // Item 2 is msg_acked, acknowledged at minute 5. Item 6 is msg_sent, whose missing delivery must
  // appear as null and not be left out.
  EXPECT_EQ(text(doc.find("sent")->at(2), {"acknowledged_at"}), at(5).rfc3339());
  EXPECT_EQ(text(doc.find("sent")->at(6), {"delivered_at"}), "null");

  // Of the seven, the closed, answered and acknowledged notes drop out, which leaves four. The
  // capitals show that the value is read without regard to case.
  const JsonValue waiting = get("/api/v1/agent/sent?waiting_only=TRUE");
  EXPECT_EQ(ids(*waiting.find("sent")),
            (std::vector<std::string>{"msg_opened", "msg_browser", "msg_delivered", "msg_sent"}));
  EXPECT_EQ(text(waiting, {"matched"}), "4");
  EXPECT_EQ(text(get("/api/v1/agent/sent?waiting_only=yes"), {"matched"}), "7") << "only \"true\" filters";
}

TEST_F(Threads, SentListLimitAndRecipientFilter) {
  update([&](model::State& st) {
    person(st, "usr_noor", "noor", "Noor Haddad");
    agent(st, "agt_noor", "usr_noor", "claude", "Noor's Claude", true);
    person(st, "usr_gone", "gone", "Gone Person");
    agent(st, "agt_gone", "usr_gone", "claude", "Gone's Claude", true);
  });
  // Creates msg_m100 to msg_m202, which is 103 notes to Marlo. With the two below the agent has
  // 105, more than the cap of 100.
  for (int i = 0; i < 103; ++i) sent("msg_m" + std::to_string(100 + i), i);
  note({.id = "msg_noor", .from = "agt_tavo", .to = "agt_noor", .minutes = 200});
  note({.id = "msg_gone", .from = "agt_tavo", .to = "agt_gone", .minutes = 201});
  // Removes the person but leaves the agent and the note, so the note has a recipient whose handle
  // can no longer be found.
  update([](model::State& st) { st.users.erase("usr_gone"); });

  struct Case {
    std::string query;
    size_t count;
    std::string matched;
  };
  // A limit that is no number falls back to 20, 0 rises to 1 and 500 drops to 100, while matched
  // keeps the full number. "%40" and "%20" are an encoded @ and space. "marlo/" has nothing after
  // its slash, so it filters on nothing and matches all 105.
  for (const auto& c : std::vector<Case>{{"", 20, "105"},
                                         {"?limit=abc", 20, "105"},
                                         {"?limit=0", 1, "105"},
                                         {"?limit=500", 100, "105"},
                                         {"?limit=100&to=%40marlo", 100, "103"},
                                         {"?to=MARLO", 20, "103"},
                                         {"?to=hollin/marlo", 20, "103"},
                                         {"?to=%20noor%20", 1, "1"},
                                         {"?to=marlo/", 20, "105"},
                                         {"?to=gone", 0, "0"},
                                         {"?to=nobody", 0, "0"}}) {
    const JsonValue doc = get("/api/v1/agent/sent" + c.query);
    EXPECT_EQ(doc.find("sent")->size(), c.count) << c.query;
    EXPECT_EQ(text(doc, {"matched"}), c.matched) << c.query;
  }
  // Minutes 201 and 200 make these two the newest, so a limit of 2 returns exactly them.
  EXPECT_EQ(ids(*get("/api/v1/agent/sent?limit=2").find("sent")), (std::vector<std::string>{"msg_gone", "msg_noor"}))
      << "a note to a person who is gone is still listed without a filter";
}

// Uses 150 notes, above the cap of 100, so each case has to cut something.
TEST_F(Threads, ThreadViewKeepsTheLatestNotesOldestFirst) {
  for (int i = 0; i < 150; ++i) {
    // Even numbers go from Tavo to Marlo and odd ones come back, so the caller sees both
    // directions in one thread.
    const bool fromTavo = i % 2 == 0;
    char id[16];
    // Padded to three digits so the ids line up with the minutes: the note of minute 50 is
    // msg_050.
    std::snprintf(id, sizeof id, "msg_%03d", i);
    model::Message m = make({.id = id,
                             .from = fromTavo ? "agt_tavo" : "agt_marlo",
                             .to = fromTavo ? "agt_marlo" : "agt_tavo",
                             .thread = "thr_long",
                             .minutes = i});
    m.readAt = at(i);
    insert(m);
  }
  struct Case {
    std::string query;
    std::string first;
    int64_t shown;
  };
  // The first note shown is 150 minus the number shown: 100 shown starts at msg_050, 10 at msg_140
  // and 1 at msg_149.
  for (const auto& c : std::vector<Case>{{"", "msg_050", 100}, {"?limit=abc", "msg_050", 100},
                                         {"?limit=0", "msg_149", 1}, {"?limit=500", "msg_050", 100},
                                         {"?limit=10", "msg_140", 10}}) {
    const JsonValue doc = get("/api/v1/agent/threads/thr_long" + c.query);
    const auto listed = ids(*doc.find("messages"));
    ASSERT_EQ(static_cast<int64_t>(listed.size()), c.shown) << c.query;
    EXPECT_EQ(listed.front(), c.first) << c.query;
    // The newest note closes the list at each limit, which proves that the cut falls on the oldest
    // notes.
    EXPECT_EQ(listed.back(), "msg_149") << c.query;
    EXPECT_EQ(text(doc, {"total_notes"}), "150");
    EXPECT_EQ(text(doc, {"truncated"}), "true");
    EXPECT_EQ(text(doc, {"earlier_not_shown"}), std::to_string(150 - c.shown));
    EXPECT_EQ(text(doc, {"truncation_note"}), "Showing the latest " + std::to_string(c.shown) +
                                                  " of 150 notes. Raise limit (up to 100), or use vask_notes with "
                                                  "this thread_id to page through all of them.");
  }
}

TEST_F(Threads, ThreadViewLabelsParticipantsAndLeavesUnopenedNotesClosed) {
  // Gives the second agent another kind, so the participant entries of Tavo's two agents differ.
  update([](model::State& st) { st.agents["agt_tavo2"].kind = "codex"; });
  note({.id = "msg_a", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_x", .minutes = 0});
  model::Message read = make({.id = "msg_b", .from = "agt_marlo", .to = "agt_tavo", .body = "Read this one.",
                              .thread = "thr_x", .minutes = 1});
  // Marked read so that the caller gets the full view of it. msg_d below stays unread to take the
  // other path.
  read.deliveredAt = read.readAt = at(2);
  insert(read);
  // The same person writing from another endpoint is a participant of its own.
  model::Message other = make({.id = "msg_c", .from = "agt_tavo2", .to = "agt_tavo", .thread = "thr_x", .minutes = 3});
  other.readAt = at(3);
  insert(other);
  note({.id = "msg_d", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_x", .minutes = 4});
  // Has no thread of its own choosing, so it must not turn up in thr_x.
  note({.id = "msg_elsewhere", .from = "agt_marlo", .to = "agt_tavo", .minutes = 5});

  const JsonValue doc = get("/api/v1/agent/threads/thr_x");
  // Nothing was cut, so the two keys that explain a cut are absent and not empty.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"messages", "participants", "security_notice", "thread_id",
                                                 "total_notes", "truncated"}));
  // The labels follow first appearance: msg_a brings in Tavo's first agent and then Marlo, and
  // msg_c brings in Tavo's second agent as p3. Only the calling agent carries "you", although p3
  // is the same person.
  EXPECT_EQ(encodeJson(*doc.find("participants")),
            R"({"p1":{"address":"tavo","agent":"Tavo's Claude","agent_kind":"claude","agent_slug":"claude",)"
            R"("handle":"tavo","person":"Tavo Reyes","you":true},)"
            R"("p2":{"address":"marlo","agent":"Marlo's Codex","agent_kind":"codex","agent_slug":"codex",)"
            R"("handle":"marlo","person":"Marlo Vance"},)"
            R"("p3":{"address":"tavo","agent":"Tavo's Codex","agent_kind":"codex","agent_slug":"codex",)"
            R"("handle":"tavo","person":"Tavo Reyes"}})");
  EXPECT_EQ(ids(*doc.find("messages")), (std::vector<std::string>{"msg_a", "msg_b", "msg_c", "msg_d"}));
  EXPECT_EQ(text(doc, {"total_notes"}), "4");
  EXPECT_EQ(text(doc, {"truncated"}), "false");

  // msg_a has not been read by Marlo, yet the sender may see the body of its own note.
  const JsonValue& own = doc.find("messages")->at(0);
  EXPECT_EQ(text(own, {"direction"}), "sent");
  EXPECT_EQ(text(own, {"from"}) + ">" + text(own, {"to"}), "p1>p2");
  EXPECT_EQ(text(own, {"body"}), "Merged the fix.") << "the caller's own note is a full view even while unread";
  EXPECT_EQ(own.find("security_notice"), nullptr);
  // Exactly two keys may remain after the provenance is cut down.
  EXPECT_EQ(text(own, {"provenance"}), R"({"grants_execution_authority":false,"relationship":"connected_person"})");

  const JsonValue& received = doc.find("messages")->at(1);
  EXPECT_EQ(text(received, {"direction"}), "received");
  EXPECT_EQ(text(received, {"body"}), "Read this one.");
  EXPECT_EQ(text(received, {"from"}) + ">" + text(received, {"to"}), "p2>p1");

  EXPECT_EQ(text(doc.find("messages")->at(2), {"from"}) + ">" + text(doc.find("messages")->at(2), {"to"}), "p3>p1");
  EXPECT_EQ(text(doc.find("messages")->at(2), {"direction"}), "received")
      << "another endpoint of the same person is not the caller";

  const JsonValue& unopened = doc.find("messages")->at(3);
  EXPECT_EQ(text(unopened, {"content"}), "unopened");
  EXPECT_EQ(text(unopened, {"note"}), "Not opened yet. Use vask_open_message with this id to read it.");
  // An unopened note must show its header and nothing of its body. The missing direction tells
  // that it took the short path, which ends before that key is set.
  EXPECT_EQ(unopened.find("body"), nullptr);
  EXPECT_EQ(unopened.find("direction"), nullptr);
  EXPECT_EQ(text(unopened, {"subject"}), "Build is green");
  // Reads the note back from the store, since the reply alone could not show that a mark was
  // changed.
  const model::Message after = stored("msg_d");
  EXPECT_FALSE(after.readAt.has_value()) << "listing a thread opens nothing";
  EXPECT_FALSE(after.deliveredAt.has_value()) << "listing a thread delivers nothing";
  EXPECT_EQ(call("HEAD", "/api/v1/agent/threads/thr_x", "agt_tavo").status(), 200) << "HEAD changes nothing here";

  // Marlo sees the same note as a full view of its own sent note.
  const JsonValue marlo = get("/api/v1/agent/threads/thr_x", "agt_marlo");
  // The same labels with another caller: msg_a still comes first, so Marlo stays p2 and "you"
  // moves there.
  EXPECT_EQ(text(marlo, {"participants", "p2", "you"}), "true");
  EXPECT_EQ(text(marlo, {"participants", "p1", "you"}), "<absent>");
  // msg_c passed between Tavo's two agents, so Marlo does not see it even though it belongs to the
  // same thread.
  EXPECT_EQ(ids(*marlo.find("messages")), (std::vector<std::string>{"msg_a", "msg_b", "msg_d"}));
  EXPECT_EQ(text(marlo.find("messages")->at(2), {"direction"}), "sent");
}

TEST_F(Threads, ThreadViewShowsFeedbackSendersAsTheirChannel) {
  model::Message m = make({.id = "msg_fb", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_fb"});
  m.route = "inbound";
  // Such a note has no person or agent as its sender, so the pair behind p1 is two empty ids.
  m.senderUserId = m.senderAgentId = "";
  // Matches no stored project, so the entry has to fall back to the fixed name for a deleted one.
  m.projectId = "prj_gone";
  m.approvalSource = "feedback_widget";
  m.readAt = kStart;
  insert(m);
  const JsonValue doc = get("/api/v1/agent/threads/thr_fb");
  // The whole entry is compared, which proves that the feedback form replaced the plain one: no
  // person, handle or agent key is left.
  EXPECT_EQ(text(doc, {"participants", "p1"}),
            R"({"address":"feedback","can_reply":false,"project":"Deleted project","via":"Feedback button"})");
  EXPECT_EQ(text(doc, {"participants", "p2", "you"}), "true");
}

TEST_F(Threads, UnknownOrHiddenThreadIsNotFound) {
  // Addressed to Tavo's other agent, so the same person calling from agt_tavo must not reach it.
  note({.id = "msg_theirs", .from = "agt_marlo", .to = "agt_tavo2", .thread = "thr_theirs"});
  sent("msg_dropped", 0, [](model::Message& m) { m.deletedBySender = true; });
  const std::string want = R"(404 {"error":{"code":"thread_not_found","message":"Thread not found."}})" "\n";
  // Three causes, namely no such thread, another agent's thread and one the caller deleted, must
  // give the same bytes for reading and for deleting.
  for (const std::string thread : {"thr_none", "thr_theirs", "thr_msg_dropped"}) {
    EXPECT_EQ(envelope(call("GET", "/api/v1/agent/threads/" + thread, "agt_tavo")), want) << thread;
    EXPECT_EQ(envelope(call("DELETE", "/api/v1/agent/threads/" + thread, "agt_tavo")), want) << thread;
  }
}

TEST_F(Threads, CloseTwiceKeepsTheFirstTimeAndReason) {
  sent("msg_q", 0);
  const std::string path = "/api/v1/agent/messages/msg_q/close";
  // The key is spelled with a capital and still accepted. The runs of spaces and the tab in the
  // value shrink to single spaces, and the ends are trimmed.
  Recorder w = call("POST", path, "agt_tavo", R"({"Reason":"  Sorted   it\tout  "})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string first = R"({"closed":{"at":")" + kStart.rfc3339() +
                            R"(","reason":"Sorted it out"},"id":"msg_q","thread_id":"thr_msg_q"})" "\n";
  EXPECT_EQ(w.body(), first);
  const model::Message m = stored("msg_q");
  EXPECT_EQ(m.closedAt, kStart);
  // Opens the stored reason with the note id and field name it was sealed with, which shows that
  // the cleaned text was stored, not the raw one.
  auto plain = server->cipher().DecryptField(m.closeReasonEncrypted, "msg_q", "close_reason");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "Sorted it out");

  // Without this step a second close would carry the same time, and the test could not tell
  // whether the first was kept.
  clock.advance(std::chrono::hours(1));
  // Any endpoint of the sending person may close; the first close stands.
  EXPECT_EQ(envelope(call("POST", path, "agt_tavo2", R"({"reason":"changed my mind"})")), "200 " + first);
  // A second close without any body must not clear the stored reason either.
  EXPECT_EQ(envelope(call("POST", path, "agt_tavo2")), "200 " + first);
  // Compares the sealed text itself, so even sealing the same reason again would be likely to
  // show.
  EXPECT_EQ(stored("msg_q").closeReasonEncrypted, m.closeReasonEncrypted);
}

TEST_F(Threads, CloseWithoutReasonAndOnAPurgedNote) {
  sent("msg_plain", 0);
  // A JSON null is a declared body that decodes to no reason, so the reply has no "reason" key.
  EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/msg_plain/close", "agt_tavo", "null")),
            R"(200 {"closed":{"at":")" + kStart.rfc3339() + R"("},"id":"msg_plain","thread_id":"thr_msg_plain"})" "\n");
  sent("msg_purged", 1, [](model::Message& m) {
    m.purgedAt = kStart;
    m.status = "purged";
    // Emptied by hand to look like a purged note, because no purge runs in this test.
    m.subjectEncrypted = m.bodyEncrypted = m.contextEncrypted = "";
  });
  Recorder w = call("POST", "/api/v1/agent/messages/msg_purged/close", "agt_tavo", R"({"reason":"done"})");
  EXPECT_EQ(w.status(), 200) << w.body();
  // The reason is dropped without an error: the close succeeds and shows its time alone.
  EXPECT_EQ(text(json(w), {"closed"}), R"({"at":")" + kStart.rfc3339() + R"("})");
  EXPECT_EQ(stored("msg_purged").closeReasonEncrypted, "") << "a purged note keeps no new text";
  EXPECT_EQ(stored("msg_purged").closedAt, kStart);
}

TEST_F(Threads, CloseRefusals) {
  // Tavo received this one, and being a participant is not enough to close it.
  note({.id = "msg_in", .from = "agt_marlo", .to = "agt_tavo"});
  sent("msg_gone", 0, [](model::Message& m) { m.deletedBySender = true; });
  sent("msg_ok", 1);
  const std::string notFound =
      R"(404 {"error":{"code":"message_not_found","message":"No note with that id was sent by you."}})" "\n";
  struct Case {
    std::string id, body, want;
  };
  // 301 letters are one byte over the limit of 300. A body of one space counts as sent and is
  // refused as empty, while the tests above close a note with no body at all.
  for (const auto& c : std::vector<Case>{
           {"msg_none", "", notFound},
           {"msg_in", "", notFound},
           {"msg_gone", "", notFound},
           {"msg_ok", R"({"reason":")" + std::string(301, 'a') + R"("})",
            R"(400 {"error":{"code":"field_too_long","message":"reason exceeds 300 bytes."}})" "\n"},
           {"msg_ok", R"({"why":"x"})",
            R"(400 {"error":{"code":"invalid_json","message":"Request body must be valid JSON with known fields."}})"
            "\n"},
           {"msg_ok", R"({"reason":"a"} {})",
            R"(400 {"error":{"code":"invalid_json","message":"Request body must contain exactly one JSON value."}})"
            "\n"},
           {"msg_ok", " ", R"(400 {"error":{"code":"empty_body","message":"Request body is required."}})" "\n"},
       }) {
    EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/" + c.id + "/close", "agt_tavo", c.body)), c.want)
        << c.id << " " << c.body.substr(0, 40);
  }
  // Four refused calls were aimed at this note, so any change made before the check would show
  // here.
  EXPECT_FALSE(stored("msg_ok").closedAt.has_value()) << "a refused close changes nothing";
  EXPECT_FALSE(stored("msg_in").closedAt.has_value());
}

TEST_F(Threads, DeletingFromOneSideHidesItThereOnlyAndFromBothRemovesIt) {
  note({.id = "msg_1", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_t", .minutes = 0});
  note({.id = "msg_2", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_t", .minutes = 1});
  // Goes to Tavo's second agent, which makes it the note that agt_tavo can neither see nor delete.
  note({.id = "msg_3", .from = "agt_marlo", .to = "agt_tavo2", .thread = "thr_t", .minutes = 2});

  Recorder w = call("DELETE", "/api/v1/agent/threads/thr_t", "agt_tavo");
  // Both of the caller's notes are hidden and none removed, because Marlo still holds the other
  // side. msg_3 is not counted.
  EXPECT_EQ(envelope(w),
            R"(200 {"deleted_thread":"thr_t","messages_hidden":2,"messages_removed":0,"note":"Deleted from your )"
            R"(side. The other participant keeps their copy until they delete the thread too; then it leaves the )"
            R"(relay."})" "\n");
  // Tavo sent msg_1 and received msg_2, so a different mark is set on each.
  EXPECT_TRUE(stored("msg_1").deletedBySender);
  EXPECT_TRUE(stored("msg_2").deletedByRecipient);
  EXPECT_FALSE(stored("msg_3").deletedByRecipient) << "another endpoint of the person keeps its side";
  EXPECT_EQ(call("GET", "/api/v1/agent/threads/thr_t", "agt_tavo").status(), 404);
  EXPECT_EQ(ids(*get("/api/v1/agent/threads/thr_t", "agt_marlo").find("messages")),
            (std::vector<std::string>{"msg_1", "msg_2", "msg_3"}));
  EXPECT_EQ(get("/api/v1/agent/sent", "agt_tavo").find("sent")->size(), 0u);

  // msg_1 and msg_2 now lack both sides and are removed. msg_3 is merely hidden, as agt_tavo2
  // still has its copy.
  w = call("DELETE", "/api/v1/agent/threads/thr_t", "agt_marlo");
  EXPECT_EQ(text(json(w), {"messages_removed"}), "2");
  EXPECT_EQ(text(json(w), {"messages_hidden"}), "1");
  const auto st = state();
  EXPECT_EQ(st.messages.count("msg_1") + st.messages.count("msg_2"), 0u) << "neither side holds them";
  EXPECT_EQ(st.messages.count("msg_3"), 1u);
  // msg_3 is still stored but hidden from Marlo, so the thread looks unknown from that side.
  EXPECT_EQ(call("DELETE", "/api/v1/agent/threads/thr_t", "agt_marlo").status(), 404) << "a side cannot delete twice";
}

TEST_F(Threads, DeletingWhenTheOtherSideIsGoneRemovesAtOnce) {
  update([&](model::State& st) {
    person(st, "usr_noor", "noor", "Noor Haddad");
    agent(st, "agt_noor", "usr_noor", "claude", "Noor's Claude", true);
    agent(st, "agt_old", "usr_noor", "codex", "Noor's Codex", false);
  });
  note({.id = "msg_to_noor", .from = "agt_tavo", .to = "agt_noor", .thread = "thr_n"});
  note({.id = "msg_to_old", .from = "agt_tavo", .to = "agt_old", .thread = "thr_n", .minutes = 1});
  // Sender and recipient are the same agent, so one delete has to set both marks.
  note({.id = "msg_self", .from = "agt_tavo", .to = "agt_tavo", .thread = "thr_self"});
  // Two ways for an agent to be gone: its record is missing, or it is there with a deletion time.
  // Both must free the sender from waiting for a second delete.
  update([](model::State& st) {
    st.agents.erase("agt_noor");
    st.agents["agt_old"].deletedAt = kStart;
  });
  EXPECT_EQ(text(json(call("DELETE", "/api/v1/agent/threads/thr_n", "agt_tavo")), {"messages_removed"}), "2");
  Recorder self = call("DELETE", "/api/v1/agent/threads/thr_self", "agt_tavo");
  EXPECT_EQ(text(json(self), {"messages_removed"}), "1") << "a note to oneself loses both sides at once";
  // Looks at the whole store, so a note that was hidden instead of removed would fail here.
  EXPECT_TRUE(state().messages.empty());
}

TEST_F(Threads, DashboardListWithholdsUnreadAndZeroRetentionBodies) {
  const std::string tavo = session("usr_tavo");
  model::Message read = make({.id = "msg_read", .from = "agt_marlo", .to = "agt_tavo", .minutes = 0});
  read.readAt = at(1);
  insert(read);
  // Sent to the second agent and still expected in the list, because the dashboard gathers the
  // notes of the person and not of one agent.
  note({.id = "msg_unread", .from = "agt_marlo", .to = "agt_tavo2", .minutes = 2});
  sent("msg_mine_unread", 3);
  sent("msg_mine_read", 4, [](model::Message& m) { m.readAt = at(5); });
  // Read, so that zero retention is the one reason left for withholding it.
  sent("msg_zero", 5, [](model::Message& m) {
    m.readAt = at(6);
    m.zeroRetention = true;
  });
  sent("msg_dropped", 6, [](model::Message& m) { m.deletedBySender = true; });
  update([&](model::State& st) {
    person(st, "usr_noor", "noor", "Noor Haddad");
    agent(st, "agt_noor", "usr_noor", "claude", "Noor's Claude", true);
  });
  // Between two other people, so it must stay out although it is the newest of all.
  note({.id = "msg_not_mine", .from = "agt_marlo", .to = "agt_noor", .minutes = 7});

  Recorder w = dashboard(tavo);
  ASSERT_EQ(w.status(), 200) << w.body();
  const JsonValue doc = json(w);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"messages"}));
  // Newest first by the minutes 5, 4, 3, 2 and 0. The deleted note of minute 6 is missing.
  EXPECT_EQ(ids(*doc.find("messages")),
            (std::vector<std::string>{"msg_zero", "msg_mine_read", "msg_mine_unread", "msg_unread", "msg_read"}));
  struct Want {
    std::string content, body;
  };
  // Rows follow the order of the list. Rows 1 and 4 were read and keep their bodies; row 0 has
  // zero retention, and rows 2 and 3 are unread.
  const std::vector<Want> want = {{"withheld", "<absent>"},
                                  {"<absent>", "Merged the fix."},
                                  {"withheld", "<absent>"},
                                  {"withheld", "<absent>"},
                                  {"<absent>", "Merged the fix."}};
  for (size_t i = 0; i < want.size(); ++i) {
    const JsonValue& v = doc.find("messages")->at(i);
    EXPECT_EQ(text(v, {"content"}), want[i].content) << text(v, {"id"});
    EXPECT_EQ(text(v, {"body"}), want[i].body) << text(v, {"id"});
    // The context must go together with the body: absent where content is withheld, present
    // otherwise.
    EXPECT_EQ(v.find("context") == nullptr, want[i].content == "withheld") << text(v, {"id"});
    EXPECT_NE(v.find("subject"), nullptr) << text(v, {"id"});
  }
  EXPECT_FALSE(stored("msg_unread").readAt.has_value()) << "listing opens nothing";
  // A token without a stored session is refused before any list is built.
  EXPECT_EQ(dashboard("vask_sess_nobody").status(), 401);
}

TEST_F(Threads, DashboardListLimit) {
  const std::string tavo = session("usr_tavo");
  // 201 notes, one more than the cap of 200, with ids from msg_1000 to msg_1200.
  for (int i = 0; i < 201; ++i) sent("msg_" + std::to_string(1000 + i), i);
  struct Case {
    std::string query;
    size_t want;
  };
  // An empty query and one that is no number both give 50; 0 rises to 1 and 500 drops to 200.
  for (const auto& c : std::vector<Case>{{"", 50}, {"limit=abc", 50}, {"limit=0", 1}, {"limit=7", 7},
                                         {"limit=500", 200}}) {
    Recorder w = dashboard(tavo, c.query);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(json(w).find("messages")->size(), c.want) << c.query;
  }
  // The single note kept has to be the latest, made at minute 200.
  EXPECT_EQ(text(json(dashboard(tavo, "limit=1")).find("messages")->at(0), {"id"}), "msg_1200");
}

}  // namespace
}  // namespace vask::relay
