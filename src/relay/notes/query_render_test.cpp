/*
 * Checks the JSON that a POST to the agent notes endpoint renders, from the summary and headline
 * down to threads, participants, paging and the security notice. A test seeds people, agents and
 * notes through the fixture, posts a body on behalf of one agent, and then walks the parsed
 * answer. Seeding has to come before the query whose answer should show it. Expected values are
 * exact strings, so a change in wording, member names or order in the rendered answer shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using testing::NoteSpec;

struct NotesRender : testing::NotesFixture {
  void SetUp() override {
    NotesFixture::SetUp();
    // The base SetUp runs first and the clock moves afterwards, a week past kStart. "3 hours ago"
    // in the undelivered test is measured from this time.
    clock.set(testing::kStart.add(std::chrono::hours(24 * 7)));
  }

  // The status check is an EXPECT, so a refused call is recorded with its envelope and the test
  // still goes on to parse the body.
  base::JsonValue query(const std::string& agentId, const std::string& body) {
    auto w = call("POST", "/api/v1/agent/notes", agentId, body);
    EXPECT_EQ(w.status(), 200) << testing::envelope(w);
    return json(w);
  }

  // n people p00, p01, ... each send Tavo one unread note, the later ones newer.
  void crowd(int n) {
    // Senders are stored before their notes. The zero padding keeps handles two digits wide up to
    // n = 100, so p09 is followed by p10.
    update([&](model::State& st) {
      for (int i = 0; i < n; ++i) {
        const std::string h = (i < 10 ? "p0" : "p") + std::to_string(i);
        person(st, "usr_" + h, h, "Person " + h);
        agent(st, "agt_" + h, "usr_" + h, "claude", "Claude", true);
      }
    });
    for (int i = 0; i < n; ++i) {
      const std::string h = (i < 10 ? "p0" : "p") + std::to_string(i);
      note({.id = "msg_" + h, .from = "agt_" + h, .to = "agt_tavo", .minutes = i + 1});
    }
  }

  // A missing list gives an empty vector. A member that isn't a string becomes "?", so the size
  // still matches the list and the mismatch shows in the comparison.
  static std::vector<std::string> strings(const base::JsonValue* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    for (const auto& m : list->members()) out.push_back(m.value.isString() ? m.value.text() : "?");
    return out;
  }
};

// With nothing to show, next_cursor is still present as null and participants as an empty object,
// while summary has no headline. The key list is compared whole, so a new top-level member needs
// adding here.
TEST_F(NotesRender, EmptyQueryHasExactlyTheHeadMembers) {
  auto doc = query("agt_marlo", "");
  EXPECT_EQ(testing::keys(doc),
            (std::vector<std::string>{"as_of", "next_cursor", "participants", "read_marking", "returned",
                                      "security_notice", "summary", "threads", "threads_matched", "total_matched",
                                      "truncated", "unit"}));
  EXPECT_EQ(text(doc, {"summary"}), R"({"counts":{"notes":0,"threads":0},"people":[]})");
  EXPECT_EQ(text(doc, {"participants"}), "{}");
  EXPECT_EQ(text(doc, {"next_cursor"}), "null");
}

TEST_F(NotesRender, HeadlineKeepsTwentyLinesAndSummaryFiftyPeople) {
  // One person past the cap of 50, so people_not_shown is 51 - 50 = 1. The headline counts lines
  // for all 51 people: 20 are kept and the overflow line reports 51 - 20 = 31. limit 1 shortens
  // the page of notes, not the summary.
  crowd(51);
  auto doc = query("agt_tavo", R"({"limit":1})");
  const base::JsonValue& summary = *doc.find("summary");
  EXPECT_EQ(summary.find("people")->size(), 50u);
  EXPECT_EQ(text(summary, {"people_not_shown"}), "1");
  EXPECT_EQ(text(summary.find("people")->at(0), {"handle"}), "p50") << "newest activity first";
  const auto lines = strings(summary.find("headline"));
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.front(), "p50: 1 unread");
  EXPECT_EQ(lines.back(), "and 31 more lines; filter with with to see them");
}

TEST_F(NotesRender, HeadlineOverflowLineCountsWhatWasLeftOut) {
  crowd(23);
  // strings() copies the text out, so the lines outlive the temporary document that the pointers
  // lead into.
  auto lines = strings(query("agt_tavo", "{}").find("summary")->find("headline"));
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.back(), "and 3 more lines; filter with with to see them");
  // 23 people fit under the cap of 50, and then the member is left out rather than written as 0.
  EXPECT_EQ(text(query("agt_tavo", "{}"), {"summary", "people_not_shown"}), "<absent>");
}

TEST_F(NotesRender, HeadlineOfExactlyTwentyLinesStaysWhole) {
  // The boundary case: 20 lines fit with no overflow line, so the last one belongs to p00, the
  // oldest sender. Compare 23 people, where 23 - 20 = 3 are reported.
  crowd(20);
  auto lines = strings(query("agt_tavo", "{}").find("summary")->find("headline"));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back(), "p00: 1 unread");
}

TEST_F(NotesRender, UndeliveredLinesPerAgentSayWhenItLastChecked) {
  // Sets up one Marlo agent per wording: agt_marlo checked three hours ago, agt_marlo2 has no
  // check recorded, and agt_marlo3 is deleted.
  update([&](model::State& st) {
    agent(st, "agt_marlo2", "usr_marlo", "aider", "Marlo's Aider", false);
    agent(st, "agt_marlo3", "usr_marlo", "old", "Marlo's Old", false);
    st.agents["agt_marlo"].lastInboxAt = clock.now().add(-std::chrono::hours(3));
    st.agents["agt_marlo3"].deletedAt = testing::kStart;
  });
  note({.id = "msg_1", .from = "agt_tavo", .to = "agt_marlo", .minutes = 1});
  note({.id = "msg_2", .from = "agt_tavo", .to = "agt_marlo", .minutes = 2});
  note({.id = "msg_3", .from = "agt_tavo", .to = "agt_marlo2", .minutes = 3});
  note({.id = "msg_4", .from = "agt_tavo", .to = "agt_marlo3", .minutes = 4});
  auto doc = query("agt_tavo", "{}");
  const base::JsonValue& marlo = doc.find("summary")->find("people")->at(0);
  // The person's total covers the three agents, the removed one included: 2 + 1 + 1 = 4.
  EXPECT_EQ(text(marlo, {"undelivered"}), "4");
  const base::JsonValue& to = *marlo.find("undelivered_to");
  ASSERT_EQ(to.size(), 3u);
  EXPECT_EQ(text(to.at(0), {"line"}), "2 not delivered; their agent codex last checked vask 3 hours ago");
  EXPECT_EQ(text(to.at(1), {"line"}), "1 not delivered; their agent aider last checked vask never");
  EXPECT_EQ(text(to.at(2), {"line"}), "1 not delivered; that agent was removed");
  // The headline repeats the same lines with the handle in front, one per agent rather than one
  // per person.
  EXPECT_EQ(strings(doc.find("summary")->find("headline")),
            (std::vector<std::string>{"marlo: 2 not delivered; their agent codex last checked vask 3 hours ago",
                                      "marlo: 1 not delivered; their agent aider last checked vask never",
                                      "marlo: 1 not delivered; that agent was removed"}));
  // Compared as whole text, so it also proves that no received or unread count is written here.
  // Each note without a thread counts as its own thread, hence 4 threads.
  EXPECT_EQ(text(doc, {"summary", "counts"}), R"({"notes":4,"sent":4,"threads":4,"unanswered_by_them":4,"undelivered":4})");
}

TEST_F(NotesRender, ThreadEntriesAliasesAndPageFlags) {
  note({.id = "msg_a", .from = "agt_tavo", .to = "agt_marlo", .subject = "Ports", .minutes = 1});
  // Naming thr_msg_a joins the thread that msg_a opened without naming one.
  note({.id = "msg_b", .from = "agt_marlo", .to = "agt_tavo2", .thread = "thr_msg_a", .minutes = 2});
  note({.id = "msg_c", .from = "agt_tavo", .to = "agt_marlo", .subject = "Which one?", .intent = "question",
        .thread = "thr_msg_a", .minutes = 3});
  // With msg_a read and msg_b sent by Marlo, msg_c is the one unread note left, which gives unread
  // = 1 below.
  update([](model::State& st) { st.messages["msg_a"].readAt = testing::kStart; });

  auto doc = query("agt_marlo", "{}");
  ASSERT_EQ(doc.find("threads")->size(), 1u);
  const base::JsonValue& t = doc.find("threads")->at(0);
  EXPECT_EQ(testing::ids(*t.find("notes")), (std::vector<std::string>{"msg_a", "msg_b", "msg_c"}));
  EXPECT_EQ(text(t, {"subject"}), "Ports");
  EXPECT_EQ(text(t, {"started_by"}), "p1");
  EXPECT_EQ(text(t, {"whose_move"}), "you");
  EXPECT_EQ(text(t, {"unread"}), "1");
  EXPECT_EQ(text(t, {"notes_in_thread"}), "3");
  ASSERT_EQ(t.find("open_questions")->size(), 1u);
  EXPECT_EQ(text(t.find("open_questions")->at(0), {"subject"}), "Which one?");
  EXPECT_EQ(text(t.find("open_questions")->at(0), {"asked_by"}), "them");
  // Tavo's two endpoints are two participants; only Marlo's own carries you.
  const base::JsonValue& parts = *doc.find("participants");
  // Aliases follow first appearance: msg_a brings in its sender as p1 and its recipient as p2,
  // then msg_b adds agt_tavo2 as p3.
  EXPECT_EQ(testing::keys(parts), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(text(parts, {"p1", "agent_slug"}), "claude");
  EXPECT_EQ(text(parts, {"p2", "you"}), "true");
  EXPECT_EQ(text(parts, {"p3", "agent_slug"}), "codex");
  EXPECT_EQ(text(parts, {"p3", "you"}), "<absent>");
  EXPECT_EQ(text(parts, {"p1", "you"}), "<absent>");

  // Three notes at limit 2 split one thread over two pages: msg_a and msg_b, then msg_c. Each half
  // carries a flag pointing to the other.
  auto first = query("agt_marlo", R"({"limit":2})");
  const base::JsonValue& head = first.find("threads")->at(0);
  EXPECT_EQ(text(head, {"continues_on_next_page"}), "true");
  // The cursor can be spliced into the JSON unescaped because it is base64url text.
  auto second = query("agt_marlo", R"({"limit":2,"cursor":")" + text(first, {"next_cursor"}) + "\"}");
  const base::JsonValue& rest = second.find("threads")->at(0);
  EXPECT_EQ(text(rest, {"continued_from_previous_page"}), "true");
  EXPECT_EQ(testing::ids(*rest.find("notes")), std::vector<std::string>{"msg_c"});
  EXPECT_EQ(text(second, {"next_cursor"}), "null");

  // A digest lists threads even with group_by none, and last_note takes the place of notes. msg_c
  // is unopened, so its line is null while its subject still shows.
  auto digest = query("agt_marlo", R"({"bodies":"digest","group_by":"none"})");
  EXPECT_EQ(text(digest, {"unit"}), "threads");
  EXPECT_EQ(text(digest, {"threads_matched"}), "<absent>");
  const base::JsonValue& d = digest.find("threads")->at(0);
  EXPECT_EQ(text(d, {"notes"}), "<absent>");
  EXPECT_EQ(text(d, {"last_note", "id"}), "msg_c");
  EXPECT_EQ(text(d, {"last_note", "unopened"}), "true");
  EXPECT_EQ(text(d, {"last_note", "line"}), "null");
  EXPECT_EQ(text(d, {"last_note", "subject"}), "Which one?");
}

TEST_F(NotesRender, PersonGroupsAndFeedbackSentence) {
  // Built with make and stored with insert, because the project and approval fields must be set in
  // between. Though sent from agt_marlo, this note is grouped under "feedback", apart from Marlo's
  // own.
  auto feedback = make({.id = "msg_fb", .from = "agt_marlo", .to = "agt_tavo", .route = "inbound", .minutes = 1});
  feedback.projectId = "prj_x";
  feedback.approvalSource = "feedback_widget";
  insert(feedback);
  note({.id = "msg_m", .from = "agt_marlo", .to = "agt_tavo", .body = "line one\nline two", .minutes = 2});
  // Marked read so that the digest shows its first line; the unopened note in the thread test has
  // a null line.
  update([](model::State& st) { st.messages["msg_m"].readAt = testing::kStart; });

  auto doc = query("agt_tavo", R"({"group_by":"person","bodies":"digest"})");
  const base::JsonValue& people = *doc.find("people");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(text(people.at(0), {"handle"}), "marlo");
  EXPECT_EQ(text(people.at(0), {"threads"}).find("line one") != std::string::npos, true);
  EXPECT_EQ(text(people.at(1), {"handle"}), "feedback");
  EXPECT_EQ(text(people.at(1), {"person"}), "Feedback");
  EXPECT_NE(text(doc, {"security_notice"}).find("Notes marked feedback came through a project key"),
            std::string::npos);
  // The sentence stays when the page shows no feedback note.
  auto page = query("agt_tavo", R"({"limit":1})");
  // The two calls also differ in group_by and bodies, so equality shows the notice doesn't depend
  // on those either.
  EXPECT_EQ(text(page, {"security_notice"}), text(doc, {"security_notice"}));
}

}  // namespace
}  // namespace vask::relay
