/*
 * Tests who can reach whom, how addresses are read and written, and how handles are generated.
 * Most tests build a small hand-made state with people() and pass it straight to the functions
 * that take a state, so the server supplies just the service object and its configuration. Results
 * are turned into short strings, which lets a table of cases compare policy, route and error at
 * once. The state is rebuilt in each test that uses it, so changes made by one test do not reach
 * the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/server.hpp"
#include "relay/testing/replies.hpp"

namespace vask::relay {
namespace {

// prefix followed by exactly n lower-case hex digits.
using testing::hexAfter;
// Tests compare the complete text, so the various causes of failure must give exactly the same
// reply.
const std::string kNotFound =
    "404 recipient_not_found: No reachable person at that address. You need a shared organization or a connection. "
    "To report a problem with Vaskel itself, send to vask/feedback.";

std::unique_ptr<Server> newServer() {
  // Static, so the stream outlives the servers that are handed a reference to it.
  static std::ostringstream log;
  config::Config cfg;
  cfg.devMode = true;
  cfg.dataPath = ":memory:";
  cfg.dataKey = std::string(32, 'k');
  auto s = Server::New(cfg, log);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// API errors become "status code: message", as in kNotFound; any other error gets the prefix
// "internal: " and so cannot match an expected API reply.
std::string shown(const Error& err) {
  const auto* e = base::asApiError(err);
  if (e == nullptr) return "internal: " + err.message();
  return std::to_string(e->status) + " " + e->code + ": " + e->message;
}

void addUser(model::State& st, const std::string& id, const std::string& handle) {
  model::User u;
  u.id = id;
  u.handle = handle;
  u.displayName = handle;
  st.users[id] = u;
}

// The id joins the arguments in the order given, while the stored pair is sorted. The renewal test
// relies on this id to recognize the old record.
void connect(model::State& st, const std::string& a, const std::string& b, const std::string& status) {
  model::Connection c;
  c.id = "con_" + a + b;
  c.userAId = std::min(a, b);
  c.userBId = std::max(a, b);
  c.createdByUserId = a;
  c.status = status;
  st.connections[model::ConnectionKey(a, b)] = c;
}

// The owner is the person who receives and the peer the one who writes. The id is built from both,
// so a case can tell a stored policy from one made up on the spot, whose id is empty.
void addPolicy(model::State& st, const std::string& owner, const std::string& peer, bool canReceive,
               int64_t maxBytes) {
  model::Policy p;
  p.id = "pol_" + owner + "_" + peer;
  p.ownerUserId = owner;
  p.peerUserId = peer;
  p.canReceive = canReceive;
  p.maxMessageBytes = maxBytes;
  st.policies[model::PolicyKey(owner, peer)] = p;
}

void addOrg(model::State& st, const std::string& id, const std::string& slug) {
  model::Org o;
  o.id = id;
  o.slug = slug;
  o.name = slug;
  st.orgs[id] = o;
}

// Does not check that the organization exists, which people() uses to build memberships without an
// organization record.
void join(model::State& st, const std::string& org, const std::string& user) {
  model::Membership m;
  m.orgId = org;
  m.userId = user;
  m.role = "member";
  st.memberships[model::MembershipKey(org, user)] = m;
}

// Tavo and Marlo are connected; Pia is connected to Tavo but blocks him; Zed's
// connection with Tavo was removed. hollin holds Marlo and Noor, kestrel holds
// Tavo, Noor and Ines; Noor blocks Ines. marlow is Marlo's former handle, and
// a stale redirect "ines" points at Noor although Ines holds that handle now.
model::State people() {
  model::State st = model::NewState();
  for (const auto& [id, handle] : std::vector<std::pair<std::string, std::string>>{
           {"usr_tavo", "tavo"}, {"usr_marlo", "marlo"}, {"usr_noor", "noor"},
           {"usr_ines", "ines"}, {"usr_pia", "pia"},     {"usr_zed", "zed"}}) {
    addUser(st, id, handle);
  }
  connect(st, "usr_tavo", "usr_marlo", "active");
  connect(st, "usr_tavo", "usr_pia", "active");
  connect(st, "usr_tavo", "usr_zed", "removed");
  // Only Marlo's side has a policy. The opposite direction is left out on purpose for the case of
  // a connection without a stored one.
  addPolicy(st, "usr_marlo", "usr_tavo", true, 10000);
  addPolicy(st, "usr_pia", "usr_tavo", false, 10000);
  addPolicy(st, "usr_noor", "usr_ines", false, 0);
  addPolicy(st, "usr_ines", "usr_tavo", true, 5000);
  addOrg(st, "org_hollin", "hollin");
  addOrg(st, "org_kestrel", "kestrel");
  join(st, "org_hollin", "usr_marlo");
  join(st, "org_hollin", "usr_noor");
  join(st, "org_kestrel", "usr_tavo");
  join(st, "org_kestrel", "usr_noor");
  join(st, "org_kestrel", "usr_ines");
  // A membership of an organization whose record is gone joins nobody.
  join(st, "org_gone", "usr_zed");
  join(st, "org_gone", "usr_tavo");
  // The first field is the user the old handle leads to, the one personAtLocked follows.
  st.handleRedirects["marlow"] = model::HandleRedirect{"usr_marlo", "org_hollin", "usr_marlo", {}};
  st.handleRedirects["ines"] = model::HandleRedirect{"usr_noor", "org_kestrel", "usr_noor", {}};
  // This redirect leads to a user id that has no record, so looking up "lost" must find nobody.
  st.handleRedirects["lost"] = model::HandleRedirect{"usr_deleted", "org_kestrel", "usr_noor", {}};
  return st;
}

// Puts many colleagues into both organizations, so shared organizations are
// looked up organization by organization instead of membership by membership.
void crowd(model::State& st) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = "usr_crowd" + std::to_string(i);
    addUser(st, id, "crowd" + std::to_string(i));
    // Odd numbers go to hollin and even ones to kestrel, 100 each. Nobody in the crowd is in both,
    // so no new link arises between the people under test.
    join(st, i % 2 ? "org_hollin" : "org_kestrel", id);
  }
}

// Puts a Reach on one line. An unreachable result must also carry an empty policy; if its id,
// receive flag or size is set, the text changes from "no" to "no (policy not empty)" and the case
// fails.
std::string reachText(const Reach& r) {
  if (!r.reachable) {
    return "no" + std::string(r.policy.id.empty() && !r.policy.canReceive && r.policy.maxMessageBytes == 0
                                  ? ""
                                  : " (policy not empty)");
  }
  const auto& p = r.policy;
  return r.via + " id=" + p.id + " owner=" + p.ownerUserId + " peer=" + p.peerUserId +
         " receive=" + std::to_string(p.canReceive) + " max=" + std::to_string(p.maxMessageBytes);
}

TEST(Reachable, ConnectionsOrganizationsAndBlocks) {
  auto server = newServer();
  struct Case {
    std::string sender, recipient, want;
  };
  const std::vector<Case> cases = {
      {"usr_tavo", "usr_tavo", "no"},
      {"usr_tavo", "usr_marlo",
       "connection id=pol_usr_marlo_usr_tavo owner=usr_marlo peer=usr_tavo receive=1 max=10000"},
      // Connected without a stored policy: reachable, but the empty policy receives nothing.
      {"usr_marlo", "usr_tavo", "connection id= owner= peer= receive=0 max=0"},
      // Colleagues without a record get the default policy, made up, not stored.
      {"usr_tavo", "usr_noor", "org:kestrel id= owner=usr_noor peer=usr_tavo receive=1 max=65536"},
      {"usr_tavo", "usr_ines", "org:kestrel id=pol_usr_ines_usr_tavo owner=usr_ines peer=usr_tavo receive=1 max=5000"},
      {"usr_marlo", "usr_noor", "org:hollin id= owner=usr_noor peer=usr_marlo receive=1 max=65536"},
      {"usr_noor", "usr_ines", "org:kestrel id= owner=usr_ines peer=usr_noor receive=1 max=65536"},
      // A block beats the shared organization and the connection alike.
      {"usr_ines", "usr_noor", "no"},
      {"usr_tavo", "usr_pia", "no"},
      {"usr_pia", "usr_tavo", "connection id= owner= peer= receive=0 max=0"},
      {"usr_tavo", "usr_zed", "no"},
      {"usr_marlo", "usr_ines", "no"},
      {"usr_tavo", "usr_nobody", "no"},
  };
  // The same expectations hold with and without the crowd, since the size of an organization must
  // not change the answer. The state is built anew for each pass.
  for (bool crowded : {false, true}) {
    model::State st = people();
    if (crowded) crowd(st);
    for (const auto& c : cases) {
      EXPECT_EQ(reachText(server->people().reachableLocked(c.sender, c.recipient, st)), c.want)
          << c.sender << " -> " << c.recipient << (crowded ? " (crowded organizations)" : "");
    }
  }
}

// Covers both sides of the cap: the relay limit of 8192 is below 65536 and is kept, while 2097152
// is above it and is cut down.
TEST(Reachable, DefaultPolicyFollowsTheRelayLimit) {
  std::ostringstream log;
  config::Config cfg;
  cfg.devMode = true;
  cfg.dataPath = ":memory:";
  cfg.dataKey = std::string(32, 'k');
  cfg.maxMessageBytes = 8192;
  auto s = Server::New(cfg, log);
  ASSERT_TRUE(s) << s.error().message();
  const model::Policy p = (*s)->people().defaultPolicy();
  EXPECT_EQ(p.maxMessageBytes, 8192);
  EXPECT_TRUE(p.canReceive && p.allowAgentRouting && p.requireSenderPrompt && !p.allowInlineDiffs);
  EXPECT_EQ(defaultPolicy(2097152).maxMessageBytes, 65536);
}

// Each row goes through trimming, the optional @, the optional organization prefix, the redirect
// lookup and finally the reachability test. The sender matters: "noor" resolves for Tavo through
// kestrel but not for Ines, whom Noor blocks.
TEST(ResolveRecipient, AddressForms) {
  auto server = newServer();
  struct Case {
    std::string sender, address, want;  // recipient id and policy id, or the error
  };
  const std::vector<Case> cases = {
      {"usr_tavo", "marlo", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", "@marlo", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", " @MARLO ", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", "@@marlo", kNotFound},
      {"usr_tavo", "@", "400 recipient_required: to_handle is required for a new thread."},
      {"usr_tavo", " \t ", "400 recipient_required: to_handle is required for a new thread."},
      // The named organization need not be the sender's: Tavo reaches Marlo by the connection.
      {"usr_tavo", "hollin/marlo", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", " Hollin/MARLO", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", "hollin/noor", "usr_noor "},
      {"usr_tavo", "kestrel/marlo", kNotFound},
      {"usr_tavo", "nowhere/marlo", kNotFound},
      {"usr_tavo", "hollin/", kNotFound},
      {"usr_tavo", "marlow", "usr_marlo pol_usr_marlo_usr_tavo"},
      {"usr_tavo", "hollin/marlow", "usr_marlo pol_usr_marlo_usr_tavo"},
      // The redirect is consulted only when nobody holds the handle.
      {"usr_tavo", "ines", "usr_ines pol_usr_ines_usr_tavo"},
      {"usr_tavo", "lost", kNotFound},
      {"usr_tavo", "tavo", "usr_tavo "},
      {"usr_pia", "@PIA", "usr_pia "},
      {"usr_ines", "noor", kNotFound},
      {"usr_ines", "kestrel/noor", kNotFound},
      {"usr_tavo", "pia", kNotFound},
      {"usr_tavo", "zed", kNotFound},
      {"usr_tavo", "ghost", kNotFound},
  };
  const model::State st = people();
  for (const auto& c : cases) {
    auto r = server->people().resolveRecipientLocked(c.address, st.users.at(c.sender), st);
    // A policy that is not stored has no id, so the text ends in a space. That is why "usr_noor "
    // and "usr_tavo " are expected with one.
    const std::string got = r ? r->user.id + " " + r->policy.id : shown(r.error());
    EXPECT_EQ(got, c.want) << c.sender << " to \"" << c.address << "\"";
  }
  // To oneself: no reachability test, so the policy is the empty one.
  auto self = server->people().resolveRecipientLocked("tavo", st.users.at("usr_tavo"), st);
  ASSERT_TRUE(self);
  // Comparing the JSON covers the serialized fields together, so a default policy slipping in here
  // would be noticed.
  EXPECT_EQ(base::toJson(self->policy), base::toJson(model::Policy{}));
}

// The viewer's position decides the form: Noor is "kestrel/noor" to Tavo and "hollin/noor" to
// Marlo, because each shares a different organization with her.
TEST(AddressFor, HandleOrOrganizationQualified) {
  model::State st = people();
  auto address = [&](const std::string& viewer, const std::string& other) {
    return addressForLocked(st, st.users.at(viewer), st.users.at(other));
  };
  EXPECT_EQ(address("usr_tavo", "usr_marlo"), "marlo");
  EXPECT_EQ(address("usr_tavo", "usr_tavo"), "tavo");
  EXPECT_EQ(address("usr_tavo", "usr_noor"), "kestrel/noor");
  EXPECT_EQ(address("usr_marlo", "usr_noor"), "hollin/noor");
  EXPECT_EQ(address("usr_tavo", "usr_zed"), "zed") << "a removed connection and a deleted organization join nobody";
  // A block does not change how people are named.
  EXPECT_EQ(address("usr_ines", "usr_noor"), "kestrel/noor");

  // Ines now shares both organizations with Noor. The function returns the first match it meets,
  // and the test accepts either rather than fixing an order.
  join(st, "org_hollin", "usr_ines");
  const std::set<std::string> either = {"hollin/noor", "kestrel/noor"};
  EXPECT_TRUE(either.count(address("usr_ines", "usr_noor"))) << address("usr_ines", "usr_noor");
  crowd(st);
  EXPECT_TRUE(either.count(address("usr_ines", "usr_noor"))) << address("usr_ines", "usr_noor");
}

TEST(OrgBySlug, TrimmedAndLowerCased) {
  auto server = newServer();
  const model::State st = people();
  struct Case {
    std::string slug, want;
  };
  // The slug must match in full after trimming and lower-casing: a beginning such as "holl" or the
  // organization's id finds nothing. An empty want stands for no organization.
  for (const auto& c : std::vector<Case>{{" Hollin ", "org_hollin"},
                                         {"KESTREL", "org_kestrel"},
                                         {"holl", ""},
                                         {"", ""},
                                         {"org_hollin", ""}}) {
    const auto org = orgBySlugLocked(c.slug, st);
    EXPECT_EQ(org ? org->id : "", c.want) << "\"" << c.slug << "\"";
  }
}

TEST(Connect, MakesAndRenewsConnectionsAndPolicies) {
  auto server = newServer();
  model::State st = people();
  const base::Time now = base::Time::fromUnix(1800000000);

  // An Error converts to true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(server->people().connectLocked(st, "usr_zed", "usr_noor", now));
  // Zed is passed first, yet the key begins with usr_noor, because connection keys hold the two
  // ids in sorted order.
  const model::Connection& made = st.connections.at("usr_noor:usr_zed");
  EXPECT_TRUE(hexAfter(made.id, "con_", 32)) << made.id;
  EXPECT_EQ(made.userAId, "usr_noor");
  EXPECT_EQ(made.userBId, "usr_zed");
  EXPECT_EQ(made.createdByUserId, "usr_zed") << "the first person is the creator";
  EXPECT_EQ(made.status, "active");
  EXPECT_EQ(made.createdAt, now);
  for (const auto& [owner, peer] : {std::pair{"usr_zed", "usr_noor"}, std::pair{"usr_noor", "usr_zed"}}) {
    const model::Policy& p = st.policies.at(model::PolicyKey(owner, peer));
    EXPECT_TRUE(hexAfter(p.id, "pol_", 32)) << p.id;
    // The expected policy is the default with owner, peer and times filled in. The id is random,
    // so it is copied from the result after its form has been checked.
    model::Policy want = server->people().defaultPolicy();
    want.id = p.id;
    want.ownerUserId = owner;
    want.peerUserId = peer;
    want.createdAt = want.updatedAt = now;
    EXPECT_EQ(base::toJson(p), base::toJson(want));
  }

  // Tavo's removed connection with Zed comes back; Zed had blocked Tavo on
  // the way out and set other limits, which stay.
  addPolicy(st, "usr_zed", "usr_tavo", false, 9000);
  // Policy keys are not sorted: the owner comes first, so "usr_zed:usr_tavo" and
  // "usr_tavo:usr_zed" are two separate records.
  st.policies["usr_zed:usr_tavo"].allowInlineDiffs = true;
  const base::Time later = now.add(std::chrono::hours(1));
  // Zed is passed first this time although Tavo created the connection, which shows that a renewal
  // does not rewrite the creator.
  ASSERT_FALSE(server->people().connectLocked(st, "usr_zed", "usr_tavo", later));
  const model::Connection& renewed = st.connections.at("usr_tavo:usr_zed");
  // The id made by the connect helper is still there, so the old record was updated and not
  // replaced.
  EXPECT_EQ(renewed.id, "con_usr_tavousr_zed");
  EXPECT_EQ(renewed.createdByUserId, "usr_tavo") << "the creator stays";
  EXPECT_EQ(renewed.status, "active");
  EXPECT_EQ(renewed.updatedAt, later);
  const model::Policy& zed = st.policies.at("usr_zed:usr_tavo");
  EXPECT_TRUE(zed.canReceive);
  EXPECT_TRUE(zed.allowInlineDiffs);
  EXPECT_EQ(zed.maxMessageBytes, 9000);
  EXPECT_EQ(zed.updatedAt, later);
  EXPECT_EQ(st.policies.at("usr_tavo:usr_zed").maxMessageBytes, 65536) << "the missing direction is made";
  EXPECT_EQ(reachText(server->people().reachableLocked("usr_tavo", "usr_zed", st)),
            "connection id=pol_usr_zed_usr_tavo owner=usr_zed peer=usr_tavo receive=1 max=9000");
}

// --- handle namespace ---

TEST(HandleNamespace, HandlesFormerHandlesAndSlugsCollide) {
  const model::State st = people();
  struct Case {
    std::string name;
    // The two columns differ for organization slugs: "hollin" is free as a handle but taken as a
    // name. Former handles count in both, and "support" in neither, so being taken is separate
    // from being reserved.
    bool handle, name_;  // handleTakenLocked, nameTakenLocked
  };
  for (const auto& c : std::vector<Case>{{"tavo", true, true},
                                         {"TaVo", true, true},
                                         {"marlow", true, true},
                                         {"MARLOW", true, true},
                                         {"hollin", false, true},
                                         {"Kestrel", false, true},
                                         {"support", false, false},
                                         {"tavo2", false, false}}) {
    EXPECT_EQ(handleTakenLocked(c.name, st), c.handle) << c.name;
    EXPECT_EQ(nameTakenLocked(c.name, st), c.name_) << c.name;
  }
}

// The handle comes from the first word of the display name, lower-cased and reduced to plain
// letters and digits. If the result is taken or reserved, a number starting at 2 is appended.
TEST(HandleNamespace, GeneratedHandles) {
  model::State st = people();
  // With "user" taken, names that leave nothing usable end up as "user2" instead of "user".
  addUser(st, "usr_user", "user");
  // Thirty letters are cut to 24, which this user already holds. The number is added after the
  // cut, so the result has 25 characters.
  addUser(st, "usr_long", std::string(24, 'a'));
  struct Case {
    std::string displayName, want;
  };
  const std::vector<Case> cases = {
      {"Tavo Quill", "tavo2"},
      {"Quill", "quill"},
      {"Ta Quill", "tauser"},
      {"", "user2"},
      {" \t ", "user2"},
      {"\xce\x94\xce\xb7\xce\xbc\xce\xae\xcf\x84\xcf\x81\xce\xb7\xcf\x82", "user2"},
      {"O'Brien-Smith_Jr", "obriensmithjr"},
      {"  MARLOW  ", "marlow2"},
      {"Hollin", "hollin2"},
      {"Support Team", "support2"},
      {std::string(30, 'A'), std::string(24, 'a') + "2"},
      {std::string(23, 'b') + "!", std::string(23, 'b')},
  };
  for (const auto& c : cases) {
    auto h = uniqueHandleLocked(st, c.displayName, {});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, c.want) << "\"" << c.displayName << "\"";
  }
  addUser(st, "usr_tavo2", "tavo2");
  // Both "tavo" and "tavo2" are held now, so the count moves on to 3.
  EXPECT_EQ(*uniqueHandleLocked(st, "Tavo", {}), "tavo3");
  // A withheld name is passed over like a taken one.
  EXPECT_EQ(*uniqueHandleLocked(st, "Quill", {"quill"}), "quill2");
  // "tavo" and "tavo2" are held by users and the next two are withheld, so the first free name is
  // "tavo5".
  EXPECT_EQ(*uniqueHandleLocked(st, "Tavo", {"tavo3", "tavo4"}), "tavo5");
}

TEST(HandleNamespace, RandomFallbackIsDrawnAgainWhileTaken) {
  model::State st = model::NewState();
  addUser(st, "usr_abc", "abc");
  // Takes every numbered name from abc2 to abc999, which together with plain "abc" leaves just the
  // random ending.
  for (int n = 2; n <= 999; ++n) addUser(st, "usr_abc" + std::to_string(n), "abc" + std::to_string(n));
  // Makes the draw "aaaaaa" a collision for the scripted sources below.
  addUser(st, "usr_abcaaaaaa", "abcaaaaaa");

  auto h = uniqueHandleLocked(st, "Abc", {});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(hexAfter(*h, "abc", 6)) << *h;
  EXPECT_FALSE(nameTakenLocked(*h, st)) << *h;

  // The first draw gives the taken "abcaaaaaa" and the second is free, so the third must stay
  // unused and next ends at 2.
  std::vector<std::string> draws = {"aaaaaa", "0b0b0b", "ffffff"};
  size_t next = 0;
  auto scripted = [&]() -> Result<std::string> { return draws.at(next++); };
  auto drawn = uniqueHandleLocked(st, "Abc", {}, scripted);
  ASSERT_TRUE(drawn) << drawn.error().message();
  EXPECT_EQ(*drawn, "abc0b0b0b") << "a taken draw is drawn again";
  EXPECT_EQ(next, 2u);

  auto stuck = uniqueHandleLocked(st, "Abc", {}, []() -> Result<std::string> { return std::string("aaaaaa"); });
  EXPECT_FALSE(stuck) << "a source that only repeats a taken name ends in an error, not a hang";
  // A failing source must end the search with an error that still contains the source's own
  // message.
  auto broken = uniqueHandleLocked(st, "Abc", {}, []() -> Result<std::string> { return Error::make("no entropy"); });
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("no entropy"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace vask::relay
