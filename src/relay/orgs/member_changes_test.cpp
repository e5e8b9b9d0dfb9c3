/*
 * Checks the merge, rename and delete of member accounts at two levels. The first test feeds
 * hand-built plans to the function that words them and compares whole sentences. The others run a
 * relay server over a small fixture organization, ask for changes through one helper or directly,
 * and read the answer and a snapshot of the state. A request without confirm gives a preview or a
 * refusal and changes nothing, so one fixture can take many of them in a row. A confirmed one
 * moves or removes records, adds to the log and counts towards an hourly limit.
 */
#include "relay/orgs/member_changes.hpp"

#include <gtest/gtest.h>

#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;

TEST(MemberChangeView, SentencesForEachCase) {
  memberPlan p;
  p.org.slug = "hollin";
  p.target.handle = "marlo2";
  p.target.displayName = "Marlo Two";
  p.endpoints = 1;
  // Kept different from the three ids in move so the texts show which number they use: the merge
  // previews say 2 unopened notes, the confirmed merges say 3 moved. Equal values would let a
  // mix-up pass.
  p.unopened = 2;
  p.move = {"a", "b", "c"};
  p.drop = {"d"};
  model::User into;
  into.handle = "marlo";
  into.displayName = "Marlo Vance";
  p.endpoint.slug = "codex";
  struct Case {
    std::string action;
    bool take, confirmed;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"merge", false, false,
            "This would merge hollin/marlo2 into hollin/marlo: 2 unopened note(s) move to marlo's codex endpoint, "
            "threads are kept, marlo2's 1 unused endpoint(s) and account are removed, and hollin/marlo2 becomes a "
            "redirect to hollin/marlo. Every member of hollin will see the change. Show this to your person; call "
            "again with confirm: true only when they say so."},
           {"merge", false, true,
            "Merged hollin/marlo2 into hollin/marlo. 3 unopened note(s) moved to marlo's codex endpoint with their "
            "threads. hollin/marlo2 now redirects to hollin/marlo and cannot be taken. Every member of hollin sees "
            "this change."},
           {"merge", true, false,
            "This would merge hollin/marlo2 into hollin/marlo, and hollin/marlo would then take the address "
            "hollin/marlo2: 2 unopened note(s) move to its codex endpoint, 1 closed note(s) are dropped, threads are "
            "kept, marlo2's 1 unused endpoint(s) and account are removed, and hollin/marlo becomes a redirect to "
            "hollin/marlo2. Same account and tokens for Marlo Vance, so nothing changes on their side. Every member "
            "of hollin will see the change. Show this to your person; call again with confirm: true only when they "
            "say so."},
           {"merge", true, true,
            "Merged hollin/marlo2 into the account that was hollin/marlo, which now uses hollin/marlo2. 3 unopened "
            "note(s) moved to its codex endpoint with their threads; hollin/marlo now redirects to hollin/marlo2. "
            "Same account and tokens for Marlo Vance, so nothing changes on their side. Every member of hollin sees "
            "this change."},
           {"delete", false, false,
            "This would delete hollin/marlo2: the account, its 1 unused endpoint(s), and 2 unopened note(s), which "
            "nobody will read. To keep those notes, merge it into the account the person uses instead. Show this to "
            "your person; call again with confirm: true only when they say so."},
           {"delete", false, true,
            "Deleted hollin/marlo2: the account, its 1 unused endpoint(s), and 2 unopened note(s). Every member of "
            "hollin sees this change."},
           {"rename", false, false,
            "This would rename hollin/marlo2 to hollin/marlo-v. The account, its endpoints, tokens, threads and notes "
            "stay as they are, so Marlo Two changes nothing; hollin/marlo2 becomes a redirect to hollin/marlo-v. "
            "Every member of hollin will see the change. Show this to your person; call again with confirm: true "
            "only when they say so."},
           {"rename", false, true,
            "Renamed hollin/marlo2 to hollin/marlo-v. Same account, endpoints, tokens, threads and notes: Marlo Two "
            "changes nothing on their side. hollin/marlo2 now redirects to hollin/marlo-v. Every member of hollin "
            "sees this change."},
       }) {
    // Each case works on its own copy. Otherwise into and newHandle set for a merge would still be
    // there for the delete and rename cases, and the checks for absent keys below would fail.
    memberPlan plan = p;
    plan.action = c.action;
    if (c.action == "merge") plan.into = into;
    if (c.action == "rename") plan.newHandle = "marlo-v";
    // A merge that takes the handle is told apart by newHandle being set, here to the target's own
    // handle. A rename sets newHandle too, so the view has to look at the action as well.
    if (c.take) plan.newHandle = "marlo2";
    const base::JsonValue v = memberChangeView(plan, c.confirmed);
    EXPECT_EQ(v.find(c.confirmed ? "result" : "preview")->text(), c.want) << c.action << c.take << c.confirmed;
    // This count is the size of drop and is present for each action, even where the sentence
    // leaves closed notes out.
    EXPECT_EQ(v.find("closed_notes_dropped")->asInt64(), 1);
    // The two optional keys are checked in both directions: live_address comes with a merge alone,
    // survivor_handle with a merge that takes the handle, and not with a rename although that also
    // has a newHandle.
    EXPECT_EQ(v.find("live_address") != nullptr, c.action == "merge");
    EXPECT_EQ(v.find("survivor_handle") != nullptr, c.take);
  }
}

// hollin: owner tavo, admin pax, members marlo and marlo2 with one agent each.
// marlo2 received three notes: one waiting, one closed by its sender, one it deleted.
// "ops" is an operator handle nobody holds.
struct OrgFixture : testing::RelayFixture {
  // The clock starts at a fixed time, and "ops" is configured before the server handles a request,
  // since the operator's handles come from the configuration and not from the stored users.
  OrgFixture() : RelayFixture(Time::fromCivil(2027, 4, 1, 9), [](config::Config& c) { c.operatorHandles = {"ops"}; }) {
    update([&](model::State& st) {
      model::Org& org = st.orgs["org_hollin"];
      org.id = "org_hollin";
      org.slug = "hollin";
      org.name = "Hollin";
      for (auto [handle, role] : std::vector<std::pair<std::string, std::string>>{
               {"tavo", "owner"}, {"pax", "admin"}, {"marlo", "member"}, {"marlo2", "member"}}) {
        // Ids are built from the starting handle and stay put when the handle changes. After a
        // merge that takes the handle, usr_marlo is the account whose handle is marlo2.
        const std::string id = "usr_" + handle;
        model::User& u = st.users[id];
        u.id = id;
        u.handle = handle;
        u.displayName = handle == "marlo2" ? "Marlo Two" : handle;
        st.memberships[model::MembershipKey(org.id, id)] = {org.id, id, role, "", clock.now(), "", "", {}};
        model::Agent& a = st.agents["agt_" + handle];
        a.id = "agt_" + handle;
        a.userId = id;
        a.slug = "codex";
        // One enabled default endpoint per person makes each of them able to receive merged notes;
        // switching marlo's off is enough to make a merge into marlo fail.
        a.enabled = a.isDefault = true;
        a.visibility = "friends";
      }
      for (const char* id : {"msg_1", "msg_2", "msg_3"}) {
        model::Message& m = st.messages[id];
        m.id = id;
        // Each note has its own thread, such as thr_msg_1, so the merge test can tell that a moved
        // note kept the thread it came with.
        m.threadId = std::string("thr_") + id;
        m.senderUserId = "usr_tavo";
        m.senderAgentId = "agt_tavo";
        m.recipientUserId = "usr_marlo2";
        m.recipientAgentId = "agt_marlo2";
        m.status = "queued";
      }
      // These two marks split the notes three ways. Only msg_1 counts as unopened; a merge moves
      // msg_1 and msg_3 and drops msg_2; a delete removes all three.
      st.messages.at("msg_2").closedAt = clock.now();
      st.messages.at("msg_3").deletedByRecipient = true;
    });
  }
  // Looks up by the id made from the starting handle, not by the current handle. The lookup throws
  // for an account that a merge or delete has removed.
  model::User user(const std::string& handle) { return snapshot().users.at("usr_" + handle); }
  // The answer's error code, or its sentence.
  std::string change(const std::string& by, const std::string& action, const std::string& member,
                     memberChangeRequest req = {}, std::string org = "hollin") {
    // The empty first argument is the id of the agent the change came through, which the log keeps
    // as viaAgentId. The merge test calls changeMember itself in order to pass one.
    auto r = server->orgs().changeMember("", org, member, action, user(by), req);
    if (!r) return base::asApiError(r.error())->code + ": " + base::asApiError(r.error())->message;
    return r->find(req.confirm ? "result" : "preview")->text();
  }
};

// The table goes from the caller's rights, through the member, to the details of the request.
// Nothing here is confirmed, so a later row does not depend on an earlier one.
TEST(MemberChange, PlanRefusesInOrder) {
  OrgFixture f;
  auto into = [](std::string s, bool take = false) {
    memberChangeRequest r;
    r.into = std::move(s);
    r.takeHandle = take;
    return r;
  };
  auto rename = [](std::string s) {
    memberChangeRequest r;
    r.newHandle = std::move(s);
    return r;
  };
  struct Case {
    std::string by, action, member;
    memberChangeRequest req;
    std::string want;  // prefix of the answer
  };
  // A plain member is told the organization does not exist, while an admin learns that only the
  // owner may do this. Inputs such as " @TAVO" and "hollin/MARLO2" show that spaces, a leading @,
  // letter case and the organization prefix do not matter. The last row is refused because the
  // organization's own slug is hollin. In the merge that passes, the count is 1 because only msg_1
  // is unopened.
  for (const auto& c : std::vector<Case>{
           {"marlo", "delete", "marlo2", {}, "org_not_found: "},
           {"pax", "delete", "marlo2", {}, "owner_only: "},
           {"tavo", "delete", "nobody", {}, "member_not_found: That person is not a member of hollin."},
           {"tavo", "delete", " @TAVO", {}, "owner_fixed: "},
           {"tavo", "merge", "marlo2", {}, "into_required: "},
           {"tavo", "merge", "marlo2", into("hollin/MARLO2"), "into_same: "},
           {"tavo", "merge", "marlo2", into("@tavo"), "merge_into_self: "},
           {"tavo", "merge", "marlo2", into("ghost"), "member_not_found: ghost is not a member of hollin."},
           {"tavo", "merge", "marlo2", into("Hollin/Marlo"), "This would merge hollin/marlo2 into hollin/marlo: 1 "},
           {"tavo", "rename", "marlo2", rename("x"), "new_handle_invalid: "},
           {"tavo", "rename", "marlo2", rename("@Marlo2"), "new_handle_same: marlo2 already has that handle."},
           {"tavo", "rename", "marlo2", rename("admin"), "handle_reserved: "},
           {"tavo", "rename", "marlo2", rename("pax"), "handle_taken: pax is in use. If it is an unused duplicate"},
           {"tavo", "rename", "marlo2", rename("hollin"), "handle_taken: "},
       }) {
    const std::string got = f.change(c.by, c.action, c.member, c.req);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is free to change.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.by << " " << c.action << " " << c.member << ": " << got;
  }

  // Two former handles with different owners: pax-old still leads to pax and is refused,
  // marlo2-old leads to the member being renamed and may be taken back.
  f.update([&](model::State& st) {
    st.handleRedirects["pax-old"] = {"usr_pax", "org_hollin", "usr_tavo", f.clock.now()};
    st.handleRedirects["marlo2-old"] = {"usr_marlo2", "org_hollin", "usr_tavo", f.clock.now()};
  });
  EXPECT_EQ(f.change("tavo", "rename", "marlo2", rename("pax-old")), "handle_taken: pax-old is in use.");
  EXPECT_EQ(f.change("tavo", "rename", "marlo2", rename("@OPS")), "handle_taken: ops is in use.")
      << "an operator handle nobody holds stays the operator's";
  EXPECT_EQ(f.change("tavo", "rename", "marlo2", rename("marlo2-old")).rfind("This would rename", 0), 0u)
      << "a member's own former handle comes back to them";
  f.update([](model::State& st) { st.agents.at("agt_marlo").enabled = false; });
  EXPECT_EQ(f.change("tavo", "merge", "marlo2", into("marlo")),
            "into_has_no_endpoint: marlo has no endpoint that can receive notes.");
  // A single inbox time on the endpoint is enough to count the account as used. That blocks delete
  // but not rename, as a rename removes nothing.
  f.update([&](model::State& st) { st.agents.at("agt_marlo2").lastInboxAt = f.clock.now(); });
  EXPECT_EQ(f.change("tavo", "delete", "marlo2"),
            "member_in_use: marlo2 has an endpoint that was used (codex). Merge and delete only apply to an account "
            "nobody ever used; ask Marlo Two to retire it themselves.");
  EXPECT_EQ(f.change("tavo", "rename", "marlo2", rename("marlo-v")).rfind("This would rename", 0), 0u)
      << "a rename applies to accounts in use";
  // The inbox time is cleared first so that the opened note is the only sign of use left, and the
  // refusal has to name that reason instead.
  f.update([](model::State& st) {
    st.agents.at("agt_marlo2").lastInboxAt.reset();
    st.messages.at("msg_1").readAt = st.messages.at("msg_1").createdAt;
  });
  EXPECT_EQ(f.change("tavo", "delete", "marlo2").rfind("member_in_use: marlo2 has opened notes", 0), 0u);
  // An active connection is the stronger obstacle: it stops even the rename, which was still
  // allowed for an account in use.
  f.update([&](model::State& st) {
    model::Connection& c = st.connections[model::ConnectionKey("usr_marlo2", "usr_pax")];
    c.userAId = "usr_marlo2";
    c.userBId = "usr_pax";
    c.status = "active";
  });
  EXPECT_EQ(f.change("tavo", "rename", "marlo2", rename("marlo-v")),
            "member_has_other_ties: marlo2 has direct connections outside hollin. Only they can change that account.");
}

TEST(MemberChange, MergeMovesNotesAndTakesTheHandle) {
  OrgFixture f;
  memberChangeRequest req;
  req.into = "marlo";
  req.takeHandle = true;
  req.confirm = true;
  // Called directly because the test needs the whole JSON answer and a real agent id, which the
  // helper does not give.
  auto r = f.server->orgs().changeMember("agt_tavo", "hollin", "marlo2", "merge", f.user("tavo"), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->find("confirmed")->asBool());
  EXPECT_EQ(r->find("id")->text().rfind("mchg_", 0), 0u);
  const model::State st = f.snapshot();
  EXPECT_EQ(st.users.count("usr_marlo2"), 0u);
  // The kept account is marlo's, under its old id; only its handle changed to the one marlo2 gave
  // up.
  EXPECT_EQ(st.users.at("usr_marlo").handle, "marlo2");
  EXPECT_EQ(st.messages.count("msg_2"), 0u) << "closed notes are dropped";
  // msg_3 moves as well although marlo2 had deleted it, because only closed notes are dropped.
  // That makes the logged notesMoved 2, while the preview's unopened count would be 1.
  for (const char* id : {"msg_1", "msg_3"}) {
    EXPECT_EQ(st.messages.at(id).recipientUserId, "usr_marlo") << id;
    EXPECT_EQ(st.messages.at(id).recipientAgentId, "agt_marlo") << id;
    EXPECT_EQ(st.messages.at(id).threadId, std::string("thr_") + id);
  }
  // A handle in use must not also be a redirect, so marlo2 has none and the former handle marlo
  // points to the kept account.
  EXPECT_EQ(st.handleRedirects.count("marlo2"), 0u);
  EXPECT_EQ(st.handleRedirects.at("marlo").userId, "usr_marlo");
  ASSERT_EQ(st.memberChanges.size(), 1u);
  const model::MemberChange& e = st.memberChanges[0];
  EXPECT_EQ(e.action, "merge");
  // The log holds the handle from before the change, so the entry still says marlo after that
  // account became marlo2.
  EXPECT_EQ(e.intoHandle, "marlo");
  EXPECT_EQ(e.newHandle, "marlo2");
  EXPECT_EQ(e.notesMoved, 2);
  EXPECT_EQ(e.viaAgentId, "agt_tavo");
  // marlo2 now names the kept account, and marlo only redirects to it.
  EXPECT_EQ(f.change("tavo", "merge", "marlo2", req), "member_not_found: marlo is not a member of hollin.");
  // The refused repeat wrote no entry; only a change that was carried out is logged.
  EXPECT_EQ(f.snapshot().memberChanges.size(), 1u);
}

TEST(MemberChange, DeleteFreesHandlesAndTheLogKeepsItsNewest) {
  OrgFixture f;
  f.update([&](model::State& st) {
    st.handleRedirects["marlo-old"] = {"usr_marlo2", "org_hollin", "usr_tavo", f.clock.now()};
    // Fills the log exactly to its limit of 1000. The delete then adds one more, so mchg_0 falls
    // out, mchg_1 becomes the first entry and the new one sits at index 999.
    for (int i = 0; i < 1000; ++i) {
      model::MemberChange c;
      c.id = "mchg_" + std::to_string(i);
      c.orgId = "org_hollin";
      st.memberChanges.push_back(std::move(c));
    }
  });
  memberChangeRequest req;
  req.confirm = true;
  EXPECT_EQ(f.change("tavo", "delete", "marlo2", req),
            "Deleted hollin/marlo2: the account, its 1 unused endpoint(s), and 1 unopened note(s). Every member of "
            "hollin sees this change.");
  const model::State st = f.snapshot();
  // A redirect to the deleted account goes with it, which leaves the former handle free.
  EXPECT_EQ(st.handleRedirects.count("marlo-old"), 0u);
  EXPECT_TRUE(st.messages.empty());
  ASSERT_EQ(st.memberChanges.size(), 1000u);
  EXPECT_EQ(st.memberChanges[0].id, "mchg_1");
  EXPECT_EQ(st.memberChanges[999].action, "delete");
  EXPECT_EQ(st.memberChanges[999].notesDropped, 1);
}

TEST(MemberChange, TwentyConfirmationsAnHourRefusedOnesCounted) {
  OrgFixture f;
  memberChangeRequest req;
  req.confirm = true;
  // Each of these fails because ghost is not a member, yet each uses up one of the twenty. The
  // next request would have succeeded and is turned away for the count alone.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(f.change("tavo", "delete", "ghost", req).rfind("member_not_found", 0), 0u) << i;
  }
  EXPECT_EQ(f.change("tavo", "delete", "marlo2", req), "rate_limited: Too many member changes. Try again later.");
  // The same caller, still over the limit, gets a preview, which also shows that the limited
  // request left marlo2 in place.
  req.confirm = false;
  EXPECT_EQ(f.change("tavo", "delete", "marlo2", req).rfind("This would delete", 0), 0u) << "previews are not limited";
}

}  // namespace
}  // namespace vask::relay
