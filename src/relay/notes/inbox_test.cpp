/*
 * Exercises the agent note endpoints (listing, opening, marking read, acknowledging, counting
 * unopened) by sending requests to the fixture's server and comparing both the JSON reply and the
 * state left in the store. A test seeds notes with note(), or with make() and insert() when fields
 * must be changed first, then sends requests and reads the result back through state() or
 * stored(). Listing and opening a note are GETs that write to the store, so the order of calls
 * within a test matters. Time stays at kStart until a test advances the clock, which lets
 * timestamps be compared exactly.
 */
#include <gtest/gtest.h>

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

struct Inbox : testing::NotesFixture {
  // Lists an agent's inbox and returns the parsed reply. The query is appended as given, so it
  // must bring its own "?" and any percent-encoding. The call has the side effects of a real
  // listing, such as marking notes delivered, so tests also use it just for those. A wrong status
  // is reported with the response body but does not stop the test.
  JsonValue inbox(const std::string& query = "", const std::string& agentId = "agt_tavo") {
    Recorder w = call("GET", "/api/v1/agent/inbox" + query, agentId);
    EXPECT_EQ(w.status(), 200) << w.body();
    return json(w);
  }
  // n notes from Marlo to Tavo's claude, one minute apart, msg_00 oldest.
  std::vector<std::string> notes(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      // Two digits are a minimum width, not a limit: notes(105) ends at msg_104, which still fits
      // the buffer with its terminator.
      char id[16];
      std::snprintf(id, sizeof id, "msg_%02d", i);
      out.push_back(note({.id = id, .minutes = i}));
    }
    return out;
  }
};

TEST_F(Inbox, ListsNewestFirstUpToTheLimitAndMarksEveryMatch) {
  // Notes sit at minutes 0 to 24, so the newest 20 run from msg_24 down to msg_05, and msg_00 to
  // msg_04 match without being listed.
  notes(25);
  const JsonValue doc = inbox();
  const auto listed = ids(*doc.find("messages"));
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front(), "msg_24");
  EXPECT_EQ(listed.back(), "msg_05");
  EXPECT_EQ(text(doc, {"count"}), "20");
  // The unread count covers the listed notes only: 20 here, although 25 match.
  EXPECT_EQ(text(doc, {"unread_count"}), "20");
  EXPECT_EQ(text(doc.find("messages")->at(0), {"status"}), "delivered") << "listed copies show the marking";
  for (const auto& [id, m] : state().messages) {
    EXPECT_EQ(m.status, "delivered") << id << " lies beyond the limit but matched";
    EXPECT_EQ(m.deliveredAt, kStart) << id;
  }
  EXPECT_EQ(state().agents["agt_tavo"].lastInboxAt, kStart);
}

TEST_F(Inbox, LimitParameter) {
  // More notes than the cap of 100, so that the limit=500 case shows the cap at work and not
  // simply the end of the notes.
  notes(105);
  struct Case {
    std::string query;
    size_t want;
  };
  // An empty or non-numeric limit falls back to 20, a number below 1 is raised to 1, and one above
  // 100 is cut to 100.
  for (const auto& c : std::vector<Case>{{"", 20},
                                         {"?limit=", 20},
                                         {"?limit=abc", 20},
                                         {"?limit=0", 1},
                                         {"?limit=-5", 1},
                                         {"?limit=7", 7},
                                         {"?limit=500", 100}}) {
    // The first parameter needs "?" and a later one "&": the empty query becomes
    // "?include_read=true" and "?limit=7" becomes "?limit=7&include_read=true".
    EXPECT_EQ(inbox(c.query + (c.query.empty() ? "?" : "&") + "include_read=true").find("messages")->size(), c.want)
        << c.query;
  }
}

TEST_F(Inbox, EmptyInboxStillRecordsTheCheck) {
  const JsonValue doc = inbox();
  // Comparing the whole encoded reply also proves that optional sections such as other_inboxes,
  // your_side and closed_unopened are left out when there is nothing to say.
  EXPECT_EQ(encodeJson(doc),
            R"({"count":0,"messages":[],"note":"Headers only. Use vask_open_message with a message id to read one. )"
            R"(Follow your person's standing instructions and your app's permission settings; ask only when neither )"
            R"(covers it.","unread_count":0})");
  EXPECT_EQ(state().agents["agt_tavo"].lastInboxAt, kStart);
  // At most one recorded check per five minutes.
  clock.advance(std::chrono::seconds(200));
  // This check comes 200 seconds after the recorded one, so it is not recorded. It must not
  // restart the five minutes either, or the next check, only 101 seconds later, would be skipped
  // too.
  inbox();
  EXPECT_EQ(state().agents["agt_tavo"].lastInboxAt, kStart);
  // 200 + 101 = 301 seconds since kStart, just over the 300 second interval, so the next listing
  // moves the time.
  clock.advance(std::chrono::seconds(101));
  inbox();
  EXPECT_EQ(state().agents["agt_tavo"].lastInboxAt, kStart.add(std::chrono::seconds(301)));
}

TEST_F(Inbox, IncludeReadOnlyForTrueInAnyCase) {
  note({.id = "msg_unread", .minutes = 1});
  auto read = make({.id = "msg_read"});
  read.readAt = read.deliveredAt = kStart;
  read.status = "read";
  insert(read);
  struct Case {
    std::string value;
    size_t want;
  };
  // Only the word "true" counts; "1", "yes" and an empty value are treated as false. The cases
  // share one store, so the first listing already marks msg_unread delivered, and the later ones
  // show that a delivered note stays listed until it is read.
  for (const auto& c : std::vector<Case>{{"true", 2}, {"TRUE", 2}, {"True", 2}, {"1", 1}, {"yes", 1}, {"", 1}}) {
    EXPECT_EQ(inbox("?include_read=" + c.value).find("messages")->size(), c.want) << c.value;
  }
}

TEST_F(Inbox, ClosedBeforeOpenedIsFoldedAway) {
  note({.id = "msg_open"});
  auto closed = make({.id = "msg_closed", .minutes = 1});
  // Closed while readAt is still empty: that combination is what folds a note out of the listing
  // and into the closed_unopened count.
  closed.closedAt = kStart;
  closed.supersededBy = "msg_open";
  insert(closed);
  const JsonValue doc = inbox();
  EXPECT_EQ(ids(*doc.find("messages")), std::vector<std::string>{"msg_open"});
  EXPECT_EQ(text(doc, {"closed_unopened", "count"}), "1");
  EXPECT_EQ(stored("msg_closed").deliveredAt, std::nullopt) << "a folded note is not marked";
  // The unopened total leaves the closed note out as well, so only msg_open is counted.
  EXPECT_EQ(text(json(call("GET", "/api/v1/agent/unopened", "agt_tavo")), {"total"}), "1");

  // Asking for read notes also brings the folded one back as an ordinary entry. It is a minute
  // newer, so it comes first, the closed_unopened section disappears, and this time the note is
  // marked delivered.
  const JsonValue all = inbox("?include_read=true");
  EXPECT_EQ(ids(*all.find("messages")), (std::vector<std::string>{"msg_closed", "msg_open"}));
  EXPECT_EQ(text(all, {"closed_unopened"}), "<absent>");
  EXPECT_EQ(stored("msg_closed").status, "delivered");
}

TEST_F(Inbox, PeekAtAnotherOwnInboxMarksNothing) {
  note({.id = "msg_codex", .to = "agt_tavo2"});
  note({.id = "msg_claude"});

  // The calling agent's own slug, in any case and padding, is the plain listing.
  const JsonValue own = inbox("?agent=%20CLAUDE%20");
  EXPECT_EQ(ids(*own.find("messages")), std::vector<std::string>{"msg_claude"});
  EXPECT_EQ(stored("msg_claude").status, "delivered");
  // The plain listing only points to the codex inbox with its unopened count; the notes waiting
  // there are neither shown nor marked.
  EXPECT_EQ(text(own, {"other_inboxes", "inboxes"}), R"([{"address":"tavo/codex","agent":"codex","unopened":1}])");

  const JsonValue peek = inbox("?agent=codex");
  EXPECT_EQ(ids(*peek.find("messages")), std::vector<std::string>{"msg_codex"});
  EXPECT_EQ(text(peek, {"looking_at", "inbox"}), "tavo/codex");
  EXPECT_EQ(text(peek, {"other_inboxes"}), "<absent>");
  // Looking from the claude agent leaves both the note and the codex agent's last check untouched,
  // so codex itself will still find the note as new.
  EXPECT_EQ(stored("msg_codex").status, "queued");
  EXPECT_EQ(state().agents["agt_tavo2"].lastInboxAt, std::nullopt);

  // A disabled agent is answered like a slug that does not exist.
  update([](model::State& st) { st.agents["agt_tavo2"].enabled = false; });
  Recorder w = call("GET", "/api/v1/agent/inbox?agent=codex", "agt_tavo");
  EXPECT_EQ(envelope(w),
            R"(404 {"error":{"code":"agent_not_found","message":"None of your agents has the slug \"codex\". )"
            R"(vask_list_contacts lists them under your_agents."}})"
            "\n");
  EXPECT_EQ(call("GET", "/api/v1/agent/inbox?agent=claude", "agt_marlo").status(), 404) << "Marlo has no claude";
}

TEST_F(Inbox, HeadMarksNothing) {
  note({.id = "msg_1"});
  // GET on both paths changes the store, so a HEAD handled as a GET would mark notes as listed or
  // read without the agent receiving any content.
  for (const std::string path : {"/api/v1/agent/inbox", "/api/v1/agent/messages/msg_1"}) {
    Recorder w = call("HEAD", path, "agt_tavo");
    EXPECT_EQ(w.status(), 405) << path;
    EXPECT_EQ(w.headers().get("Allow"), "GET") << path;
  }
  const auto m = stored("msg_1");
  EXPECT_EQ(m.status, "queued");
  EXPECT_EQ(m.deliveredAt, std::nullopt);
  EXPECT_EQ(m.readAt, std::nullopt);
  EXPECT_EQ(state().agents["agt_tavo"].lastInboxAt, std::nullopt);
}

TEST_F(Inbox, OpeningMarksReadOnce) {
  note({.id = "msg_1"});
  // A note's own thread is "thr_" plus its id, so naming thr_msg_1 puts this reply into the first
  // note's thread. It shows up in thread_headers, which leaves out the note being opened.
  note({.id = "msg_2", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_msg_1", .minutes = 1});
  Recorder w = call("GET", "/api/v1/agent/messages/msg_1", "agt_tavo");
  ASSERT_EQ(w.status(), 200) << w.body();
  const JsonValue reply = json(w);
  EXPECT_EQ(text(reply, {"message", "body"}), "Merged the fix.");
  EXPECT_EQ(ids(*reply.find("thread_headers")), std::vector<std::string>{"msg_2"});
  EXPECT_EQ(text(reply, {"retention"}), "kept until you or the sender deletes it");
  auto m = stored("msg_1");
  EXPECT_EQ(m.status, "read");
  EXPECT_EQ(m.readAt, kStart);
  // The note was never listed, so opening it fills in the delivery time as well as the read time.
  EXPECT_EQ(m.deliveredAt, kStart);
  EXPECT_EQ(state().counters["messages_opened"], 1);

  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(call("GET", "/api/v1/agent/messages/msg_1", "agt_tavo").status(), 200);
  EXPECT_EQ(stored("msg_1").readAt, kStart) << "a second open changes nothing";
  EXPECT_EQ(state().counters["messages_opened"], 1);

  // The sender's open changes nothing either.
  EXPECT_EQ(call("GET", "/api/v1/agent/messages/msg_2", "agt_tavo").status(), 200);
  EXPECT_EQ(stored("msg_2").status, "queued");
  // Access goes by agent, not by person: Tavo's other agent gets a 404 for a note addressed to the
  // first.
  EXPECT_EQ(envelope(call("GET", "/api/v1/agent/messages/msg_1", "agt_tavo2")),
            R"(404 {"error":{"code":"message_not_found","message":"Message not found for this agent."}})"
            "\n");
}

TEST_F(Inbox, ZeroRetentionNoteIsShownOnceThenGone) {
  update([](model::State& st) { st.users["usr_tavo"].zeroRetention = true; });
  note({.id = "msg_z"});
  // The sender's open neither purges nor warns.
  Recorder sender = call("GET", "/api/v1/agent/messages/msg_z", "agt_marlo");
  EXPECT_EQ(text(json(sender), {"retention"}), "zero");
  EXPECT_EQ(text(json(sender), {"retention_notice"}), "<absent>");

  Recorder w = call("GET", "/api/v1/agent/messages/msg_z", "agt_tavo");
  ASSERT_EQ(w.status(), 200) << w.body();
  const JsonValue reply = json(w);
  EXPECT_EQ(text(reply, {"message", "subject"}), "Build is green");
  EXPECT_EQ(text(reply, {"message", "body"}), "Merged the fix.");
  EXPECT_EQ(text(reply, {"message", "context", "summary"}), "fix merged");
  EXPECT_EQ(text(reply, {"retention"}), "zero");
  EXPECT_EQ(text(reply, {"retention_notice"}),
            "Zero retention is on for this note. Vaskel has already deleted its subject, body, and context; this is "
            "the only copy. Tell your person that reopening it will find nothing.");
  // The note stays as a record with status "purged" instead of "read" and all three encrypted
  // fields emptied, which is why the next open can answer 410 and not 404.
  const auto m = stored("msg_z");
  EXPECT_EQ(m.status, "purged");
  EXPECT_TRUE(m.subjectEncrypted.empty() && m.bodyEncrypted.empty() && m.contextEncrypted.empty());
  EXPECT_EQ(state().counters["notes_purged"], 1);

  EXPECT_EQ(envelope(call("GET", "/api/v1/agent/messages/msg_z", "agt_tavo")),
            R"(410 {"error":{"code":"note_purged","message":"This note's content was deleted the moment it was )"
            R"(opened, as Vaskel's retention policy says."}})"
            "\n");
}

TEST_F(Inbox, ZeroRetentionNoteThatDoesNotDecryptIsKept) {
  auto m = make({.id = "msg_bad"});
  m.zeroRetention = true;
  // Sealed under another message id, so it cannot be decrypted as the body of msg_bad.
  m.bodyEncrypted = seal("Merged the fix.", "msg_other", "body");
  insert(m);
  // The open has to fail before anything is written. If the purge or the read mark came ahead of
  // decryption, the content would be lost without anyone having seen it.
  EXPECT_EQ(call("GET", "/api/v1/agent/messages/msg_bad", "agt_tavo").status(), 500);
  const auto after = stored("msg_bad");
  EXPECT_FALSE(after.Purged()) << "the only copy is never destroyed unseen";
  EXPECT_EQ(after.bodyEncrypted, m.bodyEncrypted);
  EXPECT_EQ(after.readAt, std::nullopt);
  // Checks that the counter was never created; looking it up with [] would add the key with a
  // zero.
  EXPECT_EQ(state().counters.count("notes_purged"), 0u);
}

TEST_F(Inbox, MarkReadAndAcknowledge) {
  note({.id = "msg_1"});
  // The same reply serves the sender, an unknown id and a note the recipient has deleted, so it
  // does not reveal which of them applies.
  const std::string notFound =
      R"(404 {"error":{"code":"message_not_found","message":"Message not found in this agent's inbox."}})"
      "\n";
  // Mark read of a note never listed sets both times at once.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(call("POST", "/api/v1/agent/messages/msg_1/read", "agt_tavo").status(), 204);
  auto m = stored("msg_1");
  EXPECT_EQ(m.status, "read");
  EXPECT_EQ(m.deliveredAt, m.readAt);
  // Marking read is not opening: the body was never handed out, so messages_opened does not move.
  EXPECT_EQ(state().counters.count("messages_opened"), 0u);
  inbox("?include_read=true");
  EXPECT_EQ(stored("msg_1").status, "read") << "listing never moves a note backwards";

  struct Case {
    std::string body;
    std::string want;  // status and body of the reply
  };
  const std::string unknown =
      R"(400 {"error":{"code":"invalid_json","message":"Request body must be valid JSON with known fields."}})"
      "\n";
  // The cases run in order against one note. An empty body is accepted, field names match in any
  // case, and the 501-byte note is one over the limit. The two rejected requests after
  // "case-insensitive" must leave that text in place, which the check below the loop relies on.
  for (const auto& c : std::vector<Case>{
           {R"({"note":"seen"})", "204 "},
           {"", "204 "},
           {R"({"note":"ok","extra":1})", unknown},
           {R"({"Note":"case-insensitive"})", "204 "},
           {R"({"note":")" + std::string(501, 'n') + R"("})",
            R"(400 {"error":{"code":"field_too_long","message":"note exceeds 500 bytes."}})"
            "\n"},
           {R"({"note":"a"} {"note":"b"})",
            R"(400 {"error":{"code":"invalid_json","message":"Request body must contain exactly one JSON value."}})"
            "\n"}}) {
    EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/msg_1/acknowledge", "agt_tavo", c.body)), c.want)
        << c.body;
  }
  m = stored("msg_1");
  EXPECT_EQ(m.status, "acknowledged");
  EXPECT_EQ(m.acknowledgementNote, "case-insensitive") << "the last acknowledge wins";
  // A later mark read still succeeds with 204 but does not lower the status from acknowledged to
  // read.
  EXPECT_EQ(call("POST", "/api/v1/agent/messages/msg_1/read", "agt_tavo").status(), 204);
  EXPECT_EQ(stored("msg_1").status, "acknowledged") << "mark read keeps an acknowledged note";

  EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/msg_1/read", "agt_marlo")), notFound) << "the sender";
  EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/nope/acknowledge", "agt_tavo")), notFound);
  update([](model::State& st) { st.messages["msg_1"].deletedByRecipient = true; });
  EXPECT_EQ(envelope(call("POST", "/api/v1/agent/messages/msg_1/read", "agt_tavo")), notFound);
}

TEST_F(Inbox, AcknowledgingAPurgedNoteKeepsItPurged) {
  auto m = make({.id = "msg_p"});
  m.subjectEncrypted = m.bodyEncrypted = m.contextEncrypted = "";
  m.readAt = m.deliveredAt = m.purgedAt = kStart;
  m.status = "purged";
  insert(m);
  EXPECT_EQ(call("POST", "/api/v1/agent/messages/msg_p/acknowledge", "agt_tavo", R"({"note":"thanks"})").status(),
            204);
  const auto after = stored("msg_p");
  // The acknowledgement is kept in its own fields while the status stays "purged", so a later open
  // still answers 410 instead of showing an empty note.
  EXPECT_EQ(after.status, "purged");
  EXPECT_EQ(after.acknowledgementNote, "thanks");
  EXPECT_TRUE(after.acknowledgedAt.has_value());
  EXPECT_EQ(envelope(call("GET", "/api/v1/agent/messages/msg_p", "agt_tavo")),
            R"(410 {"error":{"code":"note_purged","message":"This note's content is no longer stored."}})"
            "\n");
}

TEST_F(Inbox, UnopenedCountBySender) {
  update([&](model::State& st) {
    person(st, "usr_aaron", "aaron", "Aaron");
    agent(st, "agt_aaron", "usr_aaron", "claude", "Aaron's Claude", true);
  });
  // Three notes each from Marlo and Aaron make a tie. Marlo's are inserted first, yet aaron leads
  // the reply, so equal counts are not left in insertion order.
  for (int i = 0; i < 3; ++i) {
    note({.id = "msg_m" + std::to_string(i)});
    note({.id = "msg_a" + std::to_string(i), .from = "agt_aaron"});
  }
  auto fb = make({.id = "msg_fb", .route = "inbound"});
  // With no sending user or agent to name, the inbound note is counted under the handle
  // "feedback".
  fb.senderUserId = fb.senderAgentId = "";
  insert(fb);
  auto read = make({.id = "msg_read"});
  // Setting readAt alone is enough to drop a note from the count, so the total is 3 + 3 + 1 = 7.
  read.readAt = kStart;
  insert(read);
  EXPECT_EQ(encodeJson(json(call("GET", "/api/v1/agent/unopened", "agt_tavo"))),
            R"({"from":[{"count":3,"handle":"aaron"},{"count":3,"handle":"marlo"},{"count":1,"handle":"feedback"}],)"
            R"("total":7})");
  EXPECT_EQ(encodeJson(json(call("GET", "/api/v1/agent/unopened", "agt_tavo2"))), R"({"from":[],"total":0})");
}

TEST_F(Inbox, AnsweredTime) {
  auto question = make({.id = "msg_q", .intent = "question", .minutes = 10});
  insert(question);
  struct Case {
    std::string name;
    NoteSpec other;
    std::vector<std::string> answers;
    bool answered;
  };
  // A note answers the question when it is strictly later, comes from the recipient's side (any
  // agent of that person), and either shares the thread or lists the question in its answers. Each
  // false case breaks one of these conditions.
  for (const auto& c : std::vector<Case>{
           {"reply by another of the recipient's agents",
            {.id = "msg_r", .from = "agt_tavo2", .to = "agt_marlo", .thread = "thr_msg_q", .minutes = 11},
            {},
            true},
           {"same created time", {.id = "msg_r", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_msg_q", .minutes = 10},
            {},
            false},
           {"other thread without answers", {.id = "msg_r", .from = "agt_tavo", .to = "agt_marlo", .minutes = 11}, {}, false},
           {"other thread listing it", {.id = "msg_r", .from = "agt_tavo", .to = "agt_marlo", .minutes = 11}, {"msg_q"}, true},
           {"the asker's own follow-up",
            {.id = "msg_r", .from = "agt_marlo", .to = "agt_tavo", .thread = "thr_msg_q", .minutes = 11},
            {},
            false}}) {
    auto other = make(c.other);
    other.answers = c.answers;
    // The cases reuse the id msg_r, so the previous one is removed first and only the question and
    // the current note are in the store.
    update([&](model::State& st) { st.messages.erase("msg_r"); });
    insert(other);
    std::optional<base::Time> at;
    // answeredAtLocked works on the state it is handed, so it is called inside View. The assertion
    // checks that View itself returned no error before the result is used.
    ASSERT_FALSE(server->store().View([&](const model::State& st) -> Error {
      at = answeredAtLocked(st, question);
      return {};
    }));
    EXPECT_EQ(at.has_value(), c.answered) << c.name;
  }
}

TEST_F(Inbox, WaitingSummaries) {
  // Marlo asked Tavo twice; Tavo read both and answered one.
  auto asked = make({.id = "msg_q1", .intent = "question", .minutes = 1});
  asked.readAt = kStart;
  insert(asked);
  auto answered = make({.id = "msg_q2", .intent = "decision_request", .minutes = 2});
  answered.readAt = kStart;
  insert(answered);
  // Sent a minute after msg_q2 and in its thread, so it answers that question. msg_q1 is left as
  // the only one waiting.
  note({.id = "msg_a2", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_msg_q2", .minutes = 3});

  const JsonValue tavo = inbox("", "agt_tavo");
  EXPECT_EQ(ids(*tavo.find("waiting_on_you")), std::vector<std::string>{"msg_q1"});
  const JsonValue& brief = tavo.find("waiting_on_you")->at(0);
  EXPECT_EQ(encodeJson(brief),
            R"({"address":"marlo","id":"msg_q1","intent":"question","person":"Marlo Vance","sent_at":")" +
                asked.createdAt.rfc3339() + R"(","subject":"Build is green","thread_id":"thr_msg_q1"})");
  // The one unopened note is Tavo's own reply msg_a2, which Marlo has not read.
  EXPECT_EQ(text(tavo, {"your_side", "your_notes_unopened"}), "1");
  // The latest note from Marlo is msg_q2 at minute 2; Tavo's reply at minute 3 does not count as
  // hearing from Marlo.
  EXPECT_EQ(text(tavo, {"your_side", "last_heard_from", "marlo"}), answered.createdAt.rfc3339());

  const JsonValue marlo = inbox("", "agt_marlo");
  EXPECT_EQ(text(marlo, {"your_side", "your_questions_unanswered"}), "1");
  EXPECT_EQ(ids(*marlo.find("your_side")->find("unanswered")), std::vector<std::string>{"msg_q1"});
  EXPECT_EQ(text(marlo, {"your_side", "close_hint"}),
            "A question that no longer needs an answer can be closed with vask_close.");
  // Both of Marlo's notes have a read time, so the count is 0 and the list of unopened notes is
  // left out, while the count itself is still sent.
  EXPECT_EQ(text(marlo, {"your_side", "your_notes_unopened"}), "0");
  EXPECT_EQ(text(marlo, {"your_side", "unopened"}), "<absent>");
}

TEST_F(Inbox, ServiceNotice) {
  config::Config cfg;
  cfg.serviceNotice = "Maintenance at noon.";
  // The notice comes from the configuration, so the server is started with it before the inbox is
  // listed. The reply puts the source and the intended reader in front of the configured text.
  start(cfg);
  EXPECT_EQ(text(inbox(), {"service_notice"}), "From Vaskel, for the user: Maintenance at noon.");
}

}  // namespace
}  // namespace vask::relay
