/*
 * Drives the notes query through its HTTP route and compares both the reply and the stored notes
 * afterwards. Each test inserts notes at set minutes after a fixed start, while the clock stands a
 * week later, so creation times and answer times are exact. Most checks ask for an ungrouped list,
 * which comes back newest first. Because a query also marks notes, the order of calls within a
 * test matters: a later call sees the marks and purges left by an earlier one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/testing/notes_fixture.hpp"

namespace vask::relay {
namespace {

using testing::NoteSpec;

struct NotesQuery : testing::NotesFixture {
  // Notes are made minutes after the start; the queries run a week later.
  void SetUp() override {
    // The base fixture is set up first, and the clock is moved afterwards.
    NotesFixture::SetUp();
    clock.set(testing::kStart.add(kWeek));
  }
  static constexpr auto kWeek = std::chrono::hours(24 * 7);

  base::JsonValue query(const std::string& agentId, const std::string& body, int want = 200) {
    auto w = call("POST", "/api/v1/agent/notes", agentId, body);
    // A wrong status is recorded but does not stop the test, so the checks that follow still run
    // on whatever came back.
    EXPECT_EQ(w.status(), want) << testing::envelope(w);
    return json(w);
  }

  // The ids of a flat note list, in page order.
  static std::vector<std::string> noteIds(const base::JsonValue& doc) {
    const base::JsonValue* list = doc.find("notes");
    // A reply without a flat list, such as a grouped one, gives an empty vector here.
    return list == nullptr ? std::vector<std::string>{} : testing::ids(*list);
  }

  // Ines of Hollin shares an organization with Tavo and Marlo but no connection.
  void addHollin() {
    update([&](model::State& st) {
      person(st, "usr_ines", "ines", "Ines Okafor");
      agent(st, "agt_ines", "usr_ines", "claude", "Ines's Claude", true);
      model::Org org;
      org.id = "org_hollin";
      org.slug = "hollin";
      org.name = "Hollin";
      org.createdAt = org.updatedAt = testing::kStart;
      st.orgs[org.id] = org;
      // Tavo, the caller in these tests, must be a member too: a slug is looked up only among the
      // caller's own organizations.
      for (const char* u : {"usr_tavo", "usr_marlo", "usr_ines"}) {
        model::Membership m;
        m.orgId = org.id;
        m.userId = u;
        m.role = "member";
        m.joinedAt = testing::kStart;
        st.memberships[model::MembershipKey(org.id, u)] = m;
      }
    });
  }
};

TEST_F(NotesQuery, WithResolvesHandlesEndpointsOrganizationsAndFeedback) {
  addHollin();
  note({.id = "msg_m1", .from = "agt_marlo", .to = "agt_tavo", .minutes = 1});
  note({.id = "msg_m2", .from = "agt_tavo", .to = "agt_marlo", .minutes = 2});
  note({.id = "msg_i1", .from = "agt_ines", .to = "agt_tavo", .minutes = 3});
  // Between two endpoints of Tavo: sent for the one that sent it.
  note({.id = "msg_self", .from = "agt_tavo2", .to = "agt_tavo", .minutes = 4});
  // Sent through the inbound route, this note belongs to feedback and not to Marlo. That is why
  // "marlo" and "hollin" below do not list it, although it names Marlo's agent.
  auto feedback = make({.id = "msg_fb", .from = "agt_marlo", .to = "agt_tavo", .route = "inbound", .minutes = 5});
  feedback.projectId = "prj_x";
  feedback.approvalSource = "feedback_widget";
  insert(feedback);

  const struct {
    std::string with;
    std::vector<std::string> ids;  // newest first
  } cases[] = {
      {R"("marlo")", {"msg_m2", "msg_m1"}},
      {R"("@MARLO")", {"msg_m2", "msg_m1"}},
      {R"("hollin")", {"msg_i1", "msg_m2", "msg_m1"}},  // every other member
      {R"("hollin/ines")", {"msg_i1"}},
      {R"("Hollin/INES")", {"msg_i1"}},
      {R"("ines")", {"msg_i1"}},
      {R"("marlo/codex")", {"msg_m2", "msg_m1"}},
      {R"("marlo/claude")", {}},
      {R"("tavo/codex")", {"msg_self"}},
      {R"("tavo")", {"msg_self"}},
      {R"("feedback")", {"msg_fb"}},
      {R"(["ines","feedback"])", {"msg_fb", "msg_i1"}},
  };
  for (const auto& c : cases) {
    auto doc = query("agt_tavo", R"({"group_by":"none","with":)" + c.with + "}");
    EXPECT_EQ(noteIds(doc), c.ids) << c.with;
    // "marlo/claude" lists no notes but is not reported either: Marlo resolves, and it is only the
    // endpoint that fits none of the notes.
    EXPECT_EQ(text(doc, {"with_not_found"}), "<absent>") << c.with;
  }
  auto doc = query("agt_tavo", R"({"group_by":"none","with":["Nobody","hollin/nobody"," x/y "]})");
  EXPECT_EQ(text(doc, {"with_not_found"}), R"(["Nobody","hollin/nobody","x/y"])");
  // With no entry resolved the filter matches nothing; it does not fall back to listing
  // everything.
  EXPECT_EQ(text(doc, {"total_matched"}), "0");
}

TEST_F(NotesQuery, StatusFiltersAndAnsweredTimes) {
  note({.id = "msg_q", .from = "agt_marlo", .to = "agt_tavo", .intent = "question", .minutes = 1});
  // Tavo's note in the same thread one minute later is what answers msg_q, although it does not
  // refer to it.
  note({.id = "msg_a", .from = "agt_tavo", .to = "agt_marlo", .thread = "thr_msg_q", .minutes = 2});
  note({.id = "msg_q2", .from = "agt_marlo", .to = "agt_tavo", .intent = "review_request", .minutes = 3});
  note({.id = "msg_inform", .from = "agt_tavo", .to = "agt_marlo", .minutes = 4});
  // An answer from another agent of the same person, in another thread, counts.
  auto listed = make({.id = "msg_l", .from = "agt_tavo2", .to = "agt_marlo", .minutes = 5});
  listed.answers = {"msg_q2"};
  insert(listed);
  note({.id = "msg_q3", .from = "agt_marlo", .to = "agt_tavo", .intent = "question", .minutes = 6});
  // An acknowledgement ends the wait without an answer, so msg_q3 stays out of unanswered_by_us.
  // It has not been read and still counts as unread.
  update([](model::State& st) { st.messages["msg_q3"].acknowledgedAt = testing::kStart; });

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"unanswered_by_us", {}},
      {"unanswered_by_them", {"msg_inform", "msg_a"}},
      {"unread", {"msg_q3", "msg_q2", "msg_q"}},
      {"undelivered", {"msg_inform", "msg_a"}},
  };
  for (const auto& [status, ids] : cases) {
    // These calls return no bodies, so the received notes stay unread from one case to the next.
    auto doc = query("agt_tavo", R"({"group_by":"none","status":")" + status + R"("})");
    EXPECT_EQ(noteIds(doc), ids) << status;
  }
  auto doc = query("agt_tavo", R"({"group_by":"none","thread_id":"thr_msg_q","bodies":false})");
  ASSERT_EQ(noteIds(doc), (std::vector<std::string>{"msg_a", "msg_q"}));
  // Newest first puts msg_q at index 1. It was sent at minute 1 and answered by msg_a at minute 2.
  EXPECT_EQ(text(doc.find("notes")->at(1), {"answered_at"}), testing::kStart.add(std::chrono::minutes(2)).rfc3339());
  EXPECT_EQ(text(doc.find("notes")->at(1), {"standing"}), "answered");
}

TEST_F(NotesQuery, HeadersDeliverOnlyThePageAndDigestTheWholeThreads) {
  note({.id = "msg_1", .minutes = 1});
  note({.id = "msg_2", .minutes = 2});
  // Shares a thread with msg_1, which leaves msg_2 alone in its own.
  note({.id = "msg_3", .intent = "question", .thread = "thr_msg_1", .minutes = 3});
  // With a limit of 1 the page holds only msg_3, the newest, so the other two must stay
  // undelivered.
  query("agt_tavo", R"({"group_by":"none","limit":1})");
  EXPECT_TRUE(stored("msg_3").deliveredAt);
  EXPECT_FALSE(stored("msg_2").deliveredAt);
  EXPECT_FALSE(stored("msg_1").deliveredAt);

  // Digest of the question: its thread's other note goes too, matched or not.
  query("agt_tavo", R"({"bodies":"digest","intent":"question"})");
  EXPECT_TRUE(stored("msg_1").deliveredAt);
  EXPECT_FALSE(stored("msg_2").deliveredAt);
  for (const char* id : {"msg_1", "msg_2", "msg_3"}) EXPECT_FALSE(stored(id).readAt) << id;
  EXPECT_EQ(stored("msg_1").status, "delivered");
}

TEST_F(NotesQuery, FullBodiesOpenAndZeroRetentionReopens) {
  note({.id = "msg_plain", .body = "plain body", .minutes = 1});
  auto zero = make({.id = "msg_zero", .body = "only once", .minutes = 2});
  zero.zeroRetention = true;
  // Already read, so it can only be opened through the zero-retention rule.
  zero.readAt = zero.deliveredAt = testing::kStart;
  zero.status = "read";
  insert(zero);

  auto doc = query("agt_tavo", R"({"group_by":"none","bodies":true})");
  ASSERT_EQ(noteIds(doc), (std::vector<std::string>{"msg_zero", "msg_plain"}));
  EXPECT_EQ(text(doc.find("notes")->at(0), {"body"}), "only once");
  EXPECT_EQ(text(doc.find("notes")->at(1), {"body"}), "plain body");
  EXPECT_EQ(text(doc.find("notes")->at(1), {"status"}), "read");
  EXPECT_EQ(text(doc, {"retention_notice"}).substr(0, 37), "1 note(s) here have zero retention: V");
  // Only msg_plain was unread when the call came in. Its own entry already says "read", because
  // entries show the note after marking.
  EXPECT_EQ(text(doc, {"summary", "counts", "unread"}), "1") << "counted from before the call";
  EXPECT_TRUE(stored("msg_zero").purgedAt);
  EXPECT_TRUE(stored("msg_plain").readAt);
  // msg_zero had been read before and adds nothing to the counter.
  EXPECT_EQ(state().counters["messages_opened"], 1);

  // The purge of the first call now shows. Nothing is purged this time, so there is no retention
  // notice.
  doc = query("agt_tavo", R"({"group_by":"none","bodies":true})");
  EXPECT_EQ(text(doc.find("notes")->at(0), {"content"}), "deleted by retention");
  EXPECT_EQ(text(doc, {"retention_notice"}), "<absent>");
}

TEST_F(NotesQuery, APageThatCannotRenderMarksNothing) {
  auto zero = make({.id = "msg_zero", .body = "the only copy", .minutes = 1});
  zero.zeroRetention = true;
  insert(zero);
  auto broken = make({.id = "msg_broken", .minutes = 2});
  // Sealed under another note's id, so opening this body fails and takes the whole page with it.
  broken.bodyEncrypted = seal("sealed for another note", "msg_other", "body");
  insert(broken);

  auto w = call("POST", "/api/v1/agent/notes", "agt_tavo", R"({"bodies":true})");
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(text(json(w), {"error", "code"}), "internal_error");
  // The reply must not reveal that decryption was the cause.
  EXPECT_EQ(w.body().find("decrypt"), std::string::npos) << w.body();
  for (const char* id : {"msg_zero", "msg_broken"}) {
    const auto m = stored(id);
    EXPECT_FALSE(m.deliveredAt) << id;
    EXPECT_FALSE(m.readAt) << id;
    EXPECT_FALSE(m.purgedAt) << id;
  }
  EXPECT_EQ(state().counters.count("messages_opened"), 0u);
  EXPECT_FALSE(state().agents["agt_tavo"].lastInboxAt) << "no inbox check for a call that failed";

  // The zero-retention note can still be opened on its own, which shows that the failed page did
  // not purge it.
  auto opened = call("GET", "/api/v1/agent/messages/msg_zero", "agt_tavo");
  ASSERT_EQ(opened.status(), 200) << opened.body();
  EXPECT_EQ(text(json(opened), {"message", "body"}), "the only copy");
}

TEST_F(NotesQuery, PagesFollowTheCursorAtItsAsOfTime) {
  for (int i = 1; i <= 5; ++i) note({.id = "msg_" + std::to_string(i), .minutes = i});
  std::vector<std::string> seen;
  std::string cursor;
  std::string asOf;
  // Five notes at two per page take three pages; the bound of ten only ends the loop if the cursor
  // never turns null.
  for (int page = 0; page < 10; ++page) {
    std::string body = R"({"group_by":"none","limit":2)";
    if (!cursor.empty()) body += R"(,"cursor":")" + cursor + "\"";
    auto doc = query("agt_tavo", body + "}");
    for (const auto& id : noteIds(doc)) seen.push_back(id);
    if (page == 0) {
      asOf = text(doc, {"as_of"});
      clock.advance(std::chrono::minutes(1));
      // The clock now stands one week and one minute after the start, exactly when this note is
      // made. It is newer than the first page's as_of and must not appear on a later page.
      note({.id = "msg_late", .minutes = 60 * 24 * 7 + 1});
    }
    EXPECT_EQ(text(doc, {"as_of"}), asOf);
    if (doc.find("next_cursor")->isNull()) break;
    cursor = text(doc, {"next_cursor"});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"msg_5", "msg_4", "msg_3", "msg_2", "msg_1"}));
}

}  // namespace
}  // namespace vask::relay
