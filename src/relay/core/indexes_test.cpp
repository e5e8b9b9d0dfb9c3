/*
 * Checks that the lookup indexes kept beside the relay's state document agree with a plain walk of
 * that document, whichever way it was changed. A fixture runs a real server on a temporary state
 * file under a fake clock and seeds it with a small set of people, organizations and records. Each
 * case changes the state, through the store's Update, a reopen or a janitor pass, then has the
 * indexes compared with walks, and last has its own expected results checked. A second test reads
 * the seeded state alone and pins down what the lookup helpers return for it.
 */
#include "relay/core/indexes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.hpp"
#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

using base::Time;

// The expiry times in the seed are counted from here: sessions end after 24 hours and invites
// after 72. A claim made at kStart therefore meets an open invite, while a janitor pass 30 days
// later finds it expired.
const Time kStart = Time::fromCivil(2027, 4, 1, 9);
constexpr const char* kHollinToken = "vask_inv_hollininvitetoken0000000000000";
constexpr const char* kKestrelToken = "vask_inv_kestrelinvitetoken000000000000";

// Changes ASCII letters only. The seeded handles and slugs are lower case, so the result differs
// from the stored spelling and an any-case lookup cannot pass by exact comparison.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Every index of the document against a walk of its map: for each value the
// map holds (and one it does not), the same keys, served from the index.
template <class T>
void expectExact(const char* name, const model::FieldIndex<T>& index, const model::TrackedMap<T>& map,
                 std::string T::*field) {
  // The cost is checked separately because a lookup that fell back to walking the map would still
  // return the right keys and pass the comparison below.
  EXPECT_EQ(index.lookupCost(map), 0u) << name << ": lookups walk the map instead of using the index";
  std::set<std::string> values{"absent"};
  for (const auto& [k, v] : map) {
    // Empty fields are not looked up. The seed gives only kestrel a creator, for example, so
    // orgsByCreator is asked for "usr_tavo" and "absent" but not for the empty creator of hollin.
    if (!(v.*field).empty()) values.insert(v.*field);
  }
  for (const auto& value : values) {
    // The keys are gathered in the map's own order and compared as vectors, so an index must
    // return the same keys in the same order, without duplicates.
    std::vector<std::string> walked;
    for (const auto& [k, v] : map) {
      if (v.*field == value) walked.push_back(k);
    }
    EXPECT_EQ(index.keys(map, value), walked) << name << " for " << value;
  }
}

// Compares every index listed here with its map, then the helpers that build on more than one
// field or on the change log. It only reads, so it can run on any state, also in the middle of a
// case. A new index needs a line here to be covered by all the cases.
void expectAllExact(const model::State& st) {
  const model::Indexes& ix = st.indexes;
  expectExact("usersByHandle", ix.usersByHandle, st.users, &model::User::handle);
  expectExact("orgsBySlug", ix.orgsBySlug, st.orgs, &model::Org::slug);
  expectExact("membershipsByUser", ix.membershipsByUser, st.memberships, &model::Membership::userId);
  expectExact("membershipsByOrg", ix.membershipsByOrg, st.memberships, &model::Membership::orgId);
  expectExact("invitesByTokenHash", ix.invitesByTokenHash, st.invites, &model::Invite::tokenHash);
  expectExact("invitesByInviter", ix.invitesByInviter, st.invites, &model::Invite::inviterUserId);
  expectExact("agentsByUser", ix.agentsByUser, st.agents, &model::Agent::userId);
  expectExact("messagesBySender", ix.messagesBySender, st.messages, &model::Message::senderUserId);
  expectExact("messagesByRecipient", ix.messagesByRecipient, st.messages, &model::Message::recipientUserId);
  expectExact("connectionsByUserA", ix.connectionsByUserA, st.connections, &model::Connection::userAId);
  expectExact("connectionsByUserB", ix.connectionsByUserB, st.connections, &model::Connection::userBId);
  expectExact("projectsByOwner", ix.projectsByOwner, st.projects, &model::Project::ownerUserId);
  expectExact("projectsByKey", ix.projectsByKey, st.projects, &model::Project::publishableKey);
  expectExact("redirectsByUser", ix.redirectsByUser, st.handleRedirects, &model::HandleRedirect::userId);
  expectExact("messagesByProject", ix.messagesByProject, st.messages, &model::Message::projectId);
  expectExact("messagesByIdempotency", ix.messagesByIdempotency, st.messages, &model::Message::idempotencyHash);
  // The expected count adds up what UnreadByRecipient gives for the project's messages, with 0 for
  // messages of other projects. The seed ties no message to prj_1, so there the walk ends at 0.
  for (const auto& [id, p] : st.projects) {
    int64_t unread = 0;
    for (const auto& [k, m] : st.messages) unread += m.projectId == id ? model::Message::UnreadByRecipient(m) : 0;
    EXPECT_EQ(unreadFeedbackLocked(st, id), unread) << "unread feedback of " << id;
  }
  expectExact("orgsByCreator", ix.orgsByCreator, st.orgs, &model::Org::createdByUserId);
  expectExact("sessionsByUser", ix.sessionsByUser, st.sessions, &model::Session::userId);
  expectExact("draftsByUser", ix.draftsByUser, st.drafts, &model::Draft::userId);
  expectExact("messagesBySupersededBy", ix.messagesBySupersededBy, st.messages, &model::Message::supersededBy);
  expectExact("projectsByRecipient", ix.projectsByRecipient, st.projects, &model::Project::recipientUserId);
  // When handles differ only by case, the first user in map order has to win. The comparison is by
  // pointer, so returning another user with an equal handle fails.
  for (const auto& [id, u] : st.users) {
    const model::User* first = nullptr;
    for (const auto& [k, other] : st.users) {
      if (first == nullptr && base::equalFold(other.handle, u.handle)) first = &other;
    }
    EXPECT_EQ(userByHandleAnyCaseLocked(st, upper(u.handle)), first) << "handle " << u.handle;
  }
  // Here the organization itself is expected, not the first match, so test data must keep slugs
  // distinct even when case is ignored.
  for (const auto& [id, org] : st.orgs) {
    EXPECT_EQ(orgBySlugAnyCaseLocked(st, upper(org.slug)), &org) << "slug " << org.slug;
    // Pointers are compared in log order, which makes the check fail if a change is found at a
    // wrong position, even when its contents look alike.
    std::vector<const model::MemberChange*> walked;
    for (const auto& c : st.memberChanges) {
      if (c.orgId == id) walked.push_back(&c);
    }
    EXPECT_EQ(memberChangesOfLocked(st, id), walked) << "member changes of " << id;
  }
  // Someone who has sent nothing, such as pax in the seed, must match a default Tally, while
  // tavo's one message gives a count of 1 and the payload bytes of msg_1 as weight.
  for (const auto& [id, u] : st.users) {
    model::Tally walked;
    for (const auto& [k, m] : st.messages) {
      if (m.senderUserId != id) continue;
      ++walked.count;
      walked.weight += model::Message::PayloadBytes(m);
    }
    EXPECT_EQ(notesSentTallyLocked(st, id), walked) << "notes sent by " << id;
  }
}

// Tavo owns hollin (Marlo a member) and kestrel (Pax a member), is connected
// to Pax, has written to Marlo, and has an open invite into each organization.
void seed(model::State& st) {
  // The ids follow from the handle: "tavo" becomes usr_tavo and agt_tavo. The map key and the id
  // field are kept equal, which the helpers' results are later compared by.
  for (const char* handle : {"tavo", "marlo", "pax"}) {
    const std::string id = std::string("usr_") + handle;
    model::User& u = st.users[id];
    u.id = id;
    u.handle = handle;
    model::Agent& a = st.agents["agt_" + std::string(handle)];
    a.id = "agt_" + std::string(handle);
    a.userId = id;
    a.slug = "codex";
    a.enabled = true;
  }
  for (const char* slug : {"hollin", "kestrel"}) {
    model::Org& org = st.orgs[std::string("org_") + slug];
    org.id = std::string("org_") + slug;
    org.slug = slug;
  }
  // The record is inserted empty and filled through the reference afterwards. The indexes are
  // checked against the final orgId and userId, so they must not rest on the values the record had
  // when it was inserted.
  auto join = [&](const std::string& org, const std::string& user, const char* role) {
    model::Membership& m = st.memberships[model::MembershipKey(org, user)];
    m.orgId = org;
    m.userId = user;
    m.role = role;
  };
  join("org_hollin", "usr_tavo", "owner");
  join("org_hollin", "usr_marlo", "member");
  join("org_kestrel", "usr_tavo", "owner");
  join("org_kestrel", "usr_pax", "member");
  // Pax is side A and Tavo side B, so one record lets a test see that a connection is found from
  // either side.
  model::Connection& c = st.connections[model::ConnectionKey("usr_tavo", "usr_pax")];
  c.id = "con_1";
  c.userAId = "usr_pax";
  c.userBId = "usr_tavo";
  c.status = "active";
  model::Message& m = st.messages["msg_1"];
  m.id = "msg_1";
  m.senderUserId = "usr_tavo";
  m.senderAgentId = "agt_tavo";
  m.recipientUserId = "usr_marlo";
  m.recipientAgentId = "agt_marlo";
  for (const auto& [id, org, token] : {std::tuple{"inv_hollin", "org_hollin", kHollinToken},
                                       std::tuple{"inv_kestrel", "org_kestrel", kKestrelToken}}) {
    model::Invite& inv = st.invites[id];
    inv.id = id;
    inv.inviterUserId = "usr_tavo";
    // Only the hash of a token goes into the state. Lookups hash the raw token again, as
    // inviteStatus does.
    inv.tokenHash = cryptox::HashToken(token);
    inv.status = "open";
    inv.orgId = org;
    inv.expiresAt = kStart.add(std::chrono::hours(72));
  }
  // The map key is the former handle, and the record points to the user who had it. No user record
  // carries "marlo2", so a lookup by current handle must not find it.
  model::HandleRedirect& r = st.handleRedirects["marlo2"];
  r.userId = "usr_marlo";
  r.orgId = "org_hollin";
  st.orgs.at("org_kestrel").createdByUserId = "usr_tavo";
  for (const char* id : {"ses_1", "ses_2"}) {
    model::Session& ses = st.sessions[id];
    ses.id = id;
    ses.userId = "usr_tavo";
    ses.expiresAt = kStart.add(std::chrono::hours(24));
  }
  model::Draft& d = st.drafts["drf_1"];
  d.id = "drf_1";
  d.userId = "usr_marlo";
  model::Project& p = st.projects["prj_1"];
  p.id = "prj_1";
  p.ownerUserId = "usr_pax";
  p.recipientUserId = "usr_tavo";
  model::Message& later = st.messages["msg_2"];
  later.id = "msg_2";
  later.senderUserId = "usr_marlo";
  later.senderAgentId = "agt_marlo";
  later.recipientUserId = "usr_tavo";
  later.recipientAgentId = "agt_tavo";
  // The reference runs from the old message to its successor: asking what msg_2 supersedes gives
  // msg_1.
  st.messages.at("msg_1").supersededBy = "msg_2";
  // The organizations alternate, so hollin gets mchg_0 and mchg_2 and kestrel gets mchg_1 and
  // mchg_3. Neither one's changes lie side by side in the log, so a lookup has to pick them out.
  for (int i = 0; i < 4; ++i) {
    model::MemberChange c;
    c.id = "mchg_" + std::to_string(i);
    c.orgId = i % 2 == 0 ? "org_hollin" : "org_kestrel";
    st.memberChanges.push_back(c);
  }
}

// A server on a state file of its own, so a case can reopen it.
struct IndexFixture {
  // Members are built in this order and destroyed in reverse, so the clock and the log are there
  // before the server starts and outlast it.
  base::FakeClock clock{kStart};
  std::ostringstream log;
  std::filesystem::path dir;
  config::Config cfg;
  std::unique_ptr<Server> server;

  IndexFixture() {
    // The process id keeps parallel test processes apart, and the counter keeps fixtures within
    // one process apart.
    dir = std::filesystem::temp_directory_path() /
          ("vask-index-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    cfg.dataPath = (dir / "state.json").string();
    cfg.dataKey = std::string(32, 'k');
    // The server must be open before the seeding, which goes through its store. Seeding by Update
    // also puts the data in the state file, where a case that reopens the server expects it.
    open();
    ok([](model::State& st) { seed(st); });
  }
  ~IndexFixture() {
    // The server goes first so that it no longer uses the directory when that is removed.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  void open() {
    // The old server is destroyed before the new one is made, so two servers never work on the
    // same state file at once.
    server.reset();
    auto made = Server::New(cfg, log);
    // ASSERT returns from the enclosing function without a value, so open() has to return void and
    // the constructor calls it instead of holding this code.
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
  }
  // For changes that must succeed: the empty Error returned after fn accepts the Update, and a
  // non-empty result from the store fails the test. A case that wants a refusal calls Update
  // itself.
  void ok(const std::function<void(model::State&)>& fn) {
    ASSERT_FALSE(server->store().Update([&](model::State& st) -> Error {
      fn(st);
      return {};
    }));
  }
  void view(const std::function<void(const model::State&)>& fn) {
    (void)server->store().View([&](const model::State& st) -> Error {
      fn(st);
      return {};
    });
  }
  // The slugs are copied out because the pointers refer to records of the state and should not be
  // used after the View ends. The order is left as userOrgsLocked gives it, and the cases compare
  // it exactly.
  std::vector<std::string> orgsOf(const std::string& user) {
    std::vector<std::string> out;
    view([&](const model::State& st) {
      for (const model::Org* org : userOrgsLocked(st, user)) out.push_back(org->slug);
    });
    return out;
  }
  std::vector<std::string> membersOf(const std::string& org) {
    std::vector<std::string> out;
    view([&](const model::State& st) {
      for (const model::Membership* m : membersOfLocked(st, org)) out.push_back(m->userId);
    });
    return out;
  }
  // "none" means that no invite has this token's hash, which sets a deleted invite apart from one
  // that is still stored with some status.
  std::string inviteStatus(const char* token) {
    std::string out = "none";
    view([&](const model::State& st) {
      if (const model::Invite* inv = inviteByTokenHashLocked(st, cryptox::HashToken(token))) out = inv->status;
    });
    return out;
  }
};

using Strings = std::vector<std::string>;

// Each case has an act that changes the state and a check for the outcome it expects. The loop at
// the end compares all indexes between the two, so a check only needs to state what is particular
// to its case.
TEST(DocumentIndexes, StayExactThroughEveryWayTheDocumentChanges) {
  struct Case {
    const char* name;
    std::function<void(IndexFixture&)> act;
    std::function<void(IndexFixture&)> check;
  };
  const std::vector<Case> cases = {
      {"a claim joins through the token-hash index",
       [](IndexFixture& f) {
         // The user is copied in a View that has ended before the Update begins, so the claim
         // neither nests one in the other nor holds a reference into the state it changes.
         const model::User pax = [&] {
           model::User u;
           f.view([&](const model::State& st) { u = st.users.at("usr_pax"); });
           return u;
         }();
         f.ok([&](model::State& st) {
           auto claimed = f.server->orgs().claimInviteLocked(st, kHollinToken, kStart, pax);
           ASSERT_TRUE(claimed) << claimed.error().message();
           // Inside the same Update the new membership is already found.
           EXPECT_TRUE(sharedOrgLocked(st, "usr_pax", "usr_marlo") != nullptr);
         });
       },
       [](IndexFixture& f) {
         EXPECT_EQ(f.orgsOf("usr_pax"), (Strings{"hollin", "kestrel"}));
         EXPECT_EQ(f.membersOf("org_hollin"), (Strings{"usr_marlo", "usr_pax", "usr_tavo"}));
         EXPECT_EQ(f.inviteStatus(kHollinToken), "claimed");
       }},
      {"a rolled-back Update leaves nothing behind",
       [](IndexFixture& f) {
         // Erases a record, adds one and rewrites an indexed field in place, so the rollback has
         // to undo all three kinds of change in the indexes as well as in the maps.
         const Error err = f.server->store().Update([&](model::State& st) -> Error {
           st.memberships.erase(model::MembershipKey("org_hollin", "usr_marlo"));
           model::Membership& m = st.memberships[model::MembershipKey("org_hollin", "usr_pax")];
           m.orgId = "org_hollin";
           m.userId = "usr_pax";
           st.invites.at("inv_hollin").tokenHash = cryptox::HashToken("vask_inv_other");
           // Within the Update pax counts two memberships, the seeded kestrel and the new hollin.
           // The check afterwards finds kestrel alone.
           EXPECT_EQ(membershipsOfLocked(st, "usr_pax").size(), 2u);
           return Error::make("refused");
         });
         EXPECT_TRUE(err);
       },
       [](IndexFixture& f) {
         EXPECT_EQ(f.orgsOf("usr_pax"), (Strings{"kestrel"}));
         EXPECT_EQ(f.orgsOf("usr_marlo"), (Strings{"hollin"}));
         EXPECT_EQ(f.inviteStatus(kHollinToken), "open");
         EXPECT_EQ(f.inviteStatus("vask_inv_other"), "none");
       }},
      {"an Update that throws is rolled back too",
       [](IndexFixture& f) {
         // The exception has to reach the caller, and the erased membership has to be back by
         // then.
         EXPECT_THROW((void)f.server->store().Update([&](model::State& st) -> Error {
                        st.memberships.erase(model::MembershipKey("org_kestrel", "usr_pax"));
                        throw std::runtime_error("broken invariant");
                      }),
                      std::runtime_error);
       },
       [](IndexFixture& f) { EXPECT_EQ(f.orgsOf("usr_pax"), (Strings{"kestrel"})); }},
      {"a reload from the journal and from the compacted file",
       [](IndexFixture& f) {
         f.ok([](model::State& st) {
           model::Membership& m = st.memberships[model::MembershipKey("org_hollin", "usr_pax")];
           m.orgId = "org_hollin";
           m.userId = "usr_pax";
           st.invites.erase("inv_kestrel");
         });
         // The first reopen loads the state before it is compacted, and its indexes are compared
         // at once, since the second reopen replaces that server. The state loaded after Compact
         // is compared by the loop at the end.
         f.open();
         f.view([](const model::State& st) { expectAllExact(st); });
         ASSERT_FALSE(f.server->store().Compact());
         f.open();
       },
       [](IndexFixture& f) {
         EXPECT_EQ(f.orgsOf("usr_pax"), (Strings{"hollin", "kestrel"}));
         EXPECT_EQ(f.inviteStatus(kKestrelToken), "none");
       }},
      {"deleting an organization",
       [](IndexFixture& f) {
         f.ok([](model::State& st) { deleteOrgLocked(st, st.orgs.at("org_hollin")); });
       },
       [](IndexFixture& f) {
         // Marlo belonged to hollin only and is left with no organization, while Tavo still has
         // kestrel. The open hollin invite has to go with the organization.
         EXPECT_TRUE(f.orgsOf("usr_marlo").empty());
         EXPECT_EQ(f.orgsOf("usr_tavo"), (Strings{"kestrel"}));
         EXPECT_TRUE(f.membersOf("org_hollin").empty());
         EXPECT_EQ(f.inviteStatus(kHollinToken), "none");
       }},
      {"deleting a person",
       [](IndexFixture& f) {
         f.ok([&](model::State& st) { f.server->accounts().deleteUserLocked(st, st.users.at("usr_marlo")); });
       },
       [](IndexFixture& f) {
         EXPECT_EQ(f.membersOf("org_hollin"), (Strings{"usr_tavo"}));
         f.view([](const model::State& st) {
           EXPECT_TRUE(agentsOfLocked(st, "usr_marlo").empty());
           // Tavo's only message went to Marlo, so deleting the recipient must also take it out of
           // the sender's index.
           EXPECT_TRUE(notesSentByLocked(st, "usr_tavo").empty());
           EXPECT_EQ(redirectsToLocked(st, "usr_marlo"), Strings{"marlo2"});  // redirects are not the cascade's
         });
       }},
      {"sessions past the cap, drafts, superseding and the change log",
       [](IndexFixture& f) {
         f.ok([&](model::State& st) {
           // With the two seeded sessions this makes 14, so the size check below can hold only
           // while the cap is 14 or less. The creation times lie one second apart to give the new
           // sessions a clear order.
           for (int i = 0; i < 12; ++i) {
             model::Session ses;
             ses.id = "ses_new" + std::to_string(i);
             ses.userId = "usr_tavo";
             ses.createdAt = kStart.add(std::chrono::seconds(i));
             ses.expiresAt = kStart.add(std::chrono::hours(24));
             addSessionLocked(st, kStart, ses);
           }
           st.drafts.erase("drf_1");
           // Turns the link around: msg_1 loses its successor and becomes that of msg_2. The index
           // must drop the old entry and add the new one, so nothing is found under msg_2 any
           // more.
           st.messages.at("msg_1").supersededBy.clear();
           st.messages.at("msg_2").supersededBy = "msg_1";
           model::MemberChange c;
           c.id = "mchg_new";
           c.orgId = "org_kestrel";
           st.memberChanges.push_back(c);
           // Drops mchg_0 and mchg_1, leaving mchg_2, mchg_3 and mchg_new. Kestrel keeps the last
           // two, and every remaining change has moved to a new position that the lookup must
           // follow.
           st.memberChanges.dropFront(2);
           EXPECT_EQ(sessionsOfLocked(st, "usr_tavo").size(), kMaxSessionsPerUser) << "inside the Update";
           EXPECT_EQ(memberChangesOfLocked(st, "org_kestrel").size(), 2u) << "inside the Update";
         });
       },
       [](IndexFixture& f) {
         f.view([](const model::State& st) {
           EXPECT_EQ(sessionsOfLocked(st, "usr_tavo").size(), kMaxSessionsPerUser);
           EXPECT_TRUE(draftsOfLocked(st, "usr_marlo").empty());
           EXPECT_TRUE(notesSupersededByLocked(st, "msg_2").empty());
           ASSERT_EQ(memberChangesOfLocked(st, "org_kestrel").size(), 2u);
           EXPECT_EQ(memberChangesOfLocked(st, "org_kestrel")[1]->id, "mchg_new");
         });
       }},
      {"a janitor pass that sweeps expired invites",
       [](IndexFixture& f) { f.server->runJanitor(kStart.add(std::chrono::hours(24 * 30))); },
       [](IndexFixture& f) {
         // Both invites expired 72 hours after kStart and the pass runs at 720 hours, so Tavo has
         // none left.
         f.view([](const model::State& st) { EXPECT_TRUE(invitesByInviterLocked(st, "usr_tavo").empty()); });
       }},
  };
  // A fresh fixture for each case keeps the cases independent of their order, and the trace puts
  // the case's name on failures raised inside shared helpers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture f;
    c.act(f);
    f.view([](const model::State& st) { expectAllExact(st); });
    c.check(f);
  }
}

// Only reads the seeded state, so the numbers here follow from seed() and change with it.
TEST(DocumentIndexes, LookupsByPersonFindEveryKindOfTie) {
  IndexFixture f;
  f.view([](const model::State& st) {
    EXPECT_EQ(userByHandleLocked(st, "pax")->id, "usr_pax");
    EXPECT_EQ(userByHandleLocked(st, "marlo2"), nullptr) << "former handles are not current ones";
    EXPECT_EQ(orgBySlugExactLocked(st, "kestrel")->id, "org_kestrel");
    // Tavo owns both hollin and kestrel. Marlo's and Pax's memberships have another role and
    // another user.
    EXPECT_EQ(membershipsWithRoleLocked(st, "usr_tavo", "owner"), 2);
    EXPECT_EQ(invitesByInviterLocked(st, "usr_tavo").size(), 2u);
    EXPECT_EQ(connectionsOfLocked(st, "usr_tavo").size(), 1u);
    EXPECT_EQ(connectionsOfLocked(st, "usr_pax").size(), 1u);
    EXPECT_TRUE(connectionsOfLocked(st, "usr_marlo").empty());
    ASSERT_EQ(notesReceivedByLocked(st, "usr_marlo").size(), 1u);
    EXPECT_EQ(notesReceivedByLocked(st, "usr_marlo")[0]->id, "msg_1");
    EXPECT_TRUE(projectsOwnedByLocked(st, "usr_tavo").empty());
    EXPECT_EQ(projectsReceivedByLocked(st, "usr_tavo").size(), 1u);
    // Any case of a name finds it, the Kelvin sign included, as equalFold does.
    EXPECT_EQ(userByHandleAnyCaseLocked(st, "PaX")->id, "usr_pax");
    // The comparison of all indexes uses upper(), which stays within ASCII, so a spelling with a
    // non-ASCII letter is tried only here.
    EXPECT_EQ(orgBySlugAnyCaseLocked(st, "\u212Aestrel")->id, "org_kestrel");
    EXPECT_EQ(userByHandleAnyCaseLocked(st, "marlo2"), nullptr);
    EXPECT_EQ(orgsCreatedByLocked(st, "usr_tavo").size(), 1u);
    EXPECT_EQ(sessionsOfLocked(st, "usr_tavo").size(), 2u);
    EXPECT_EQ(draftsOfLocked(st, "usr_marlo").size(), 1u);
    ASSERT_EQ(notesSupersededByLocked(st, "msg_2").size(), 1u);
    EXPECT_EQ(notesSupersededByLocked(st, "msg_2")[0]->id, "msg_1");
    ASSERT_EQ(memberChangesOfLocked(st, "org_hollin").size(), 2u);
    EXPECT_EQ(memberChangesOfLocked(st, "org_hollin")[1]->id, "mchg_2");
  });
}

}  // namespace
}  // namespace vask::relay
