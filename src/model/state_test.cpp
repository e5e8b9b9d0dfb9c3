/*
 * Pins down the stored form of the document and the rules its readers and keys follow. One fixture
 * fills a State with every record kind; its encoding is compared with a golden file, decoded and
 * encoded again, and reused as input when the chunked reader is compared with the whole-text
 * reader. Smaller tests cover the defaults of an empty document, key order and escapes, the record
 * predicates, and the size of the template note. The last test checks which encrypted values the
 * readers and the change journal report to a sink. Any change to the fixture changes the golden
 * bytes too.
 */
#include "model/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/changes.hpp"

namespace vask::model {
namespace {

using base::Time;

// Built from the path of this source file, so the golden file is read, and on request rewritten,
// next to the sources and not in the build directory.
std::filesystem::path testdata(const char* name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

// A file that can't be opened gives an empty string and no error, so callers must check for that.
// Binary mode keeps line ends untouched, which a byte-for-byte comparison needs.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every record kind, with zero times, times of 1, 3 and 9 fraction digits,
// characters that need escaping, and map keys inserted out of order.
State everyRecordKind() {
  // The last argument counts nanoseconds: 100000000 is .1 of a second, 123000000 is .123, and
  // 123456789 needs all nine digits.
  const Time t1 = Time::fromCivil(2026, 3, 1, 9, 30, 0, 100000000);
  const Time t3 = Time::fromCivil(2026, 3, 1, 9, 30, 0, 123000000);
  const Time t9 = Time::fromCivil(2026, 3, 1, 9, 30, 0, 123456789);
  const Time whole = Time::fromCivil(2026, 12, 31, 23, 59, 59);
  State s = NewState();

  User u;
  u.id = "usr_b";
  u.handle = "marlo";
  u.displayName = "Marlo <\"the\" & 'best'>\u2028\t\x01";
  u.phoneHash = std::string(64, 'a');
  u.phoneEncrypted = "v2.AAAAAAAA.nonce.ct";
  u.verifiedAt = t1;
  u.createdAt = t3;
  u.updatedAt = t9;
  u.signupSource = "open_signup";
  u.zeroRetention = true;
  u.termsVersion = "2026-01";
  u.termsAcceptedAt = whole;
  u.allowSensitiveNotes = true;
  s.users["usr_b"] = u;
  User a;
  a.id = "usr_a";
  a.handle = "tavo";
  // One two-byte and one four-byte UTF-8 character, to cover text outside ASCII beside the escapes
  // of the other name.
  a.displayName = "Tavo \xc3\xa9\xf0\x9f\x98\x80";
  s.users["usr_a"] = a;  // zero times throughout

  Session se;
  se.id = "sess_1";
  se.userId = "usr_a";
  se.tokenHash = std::string(64, 'b');
  se.createdAt = t1;
  se.expiresAt = t9;
  se.scope = "stats";
  se.via = "operator";
  se.agentId = "agt_x";
  se.reason = "recovery";
  s.sessions[se.id] = se;

  AuthAttempt at;
  at.id = "auth_1";
  at.phoneHash = "ph";
  at.phoneEncrypted = "pe";
  at.displayName = "Dov";
  at.handle = "dov";
  at.codeHash = "ch";
  at.provider = "dev";
  at.attempts = 2;
  at.createdAt = t3;
  at.expiresAt = t3;
  at.consumedAt = t1;
  s.authAttempts[at.id] = at;

  Agent ag;
  ag.id = "agt_2";
  ag.userId = "usr_a";
  ag.slug = "claude";
  ag.publicName = "Tavo's Claude";
  ag.kind = "claude";
  ag.tokenHash = "th";
  ag.isDefault = true;
  ag.enabled = true;
  ag.visibility = "friends";
  ag.createdAt = t1;
  ag.updatedAt = t1;
  ag.lastSeenAt = t9;
  ag.lastInboxAt = t3;
  ag.deletedAt = whole;
  ag.oauthClient = "Claude";
  ag.oauthClientId = "cid";
  ag.oauthCode = OAuthCode{"h", "cid", "https://x.test/cb?a=1&b=2", "chal", t1};
  ag.refreshHash = "rh";
  ag.tokenExpiresAt = t9;
  s.agents[ag.id] = ag;
  // An agent with nothing but its ids shows how the optional members look when unset, next to the
  // full one above.
  Agent plain;
  plain.id = "agt_1";
  plain.userId = "usr_b";
  s.agents[plain.id] = plain;

  Invite inv;
  inv.id = "inv_1";
  inv.inviterUserId = "usr_a";
  inv.tokenHash = "ih";
  inv.intendedPhoneHash = "iph";
  inv.status = "open";
  inv.createdAt = t1;
  inv.expiresAt = t3;
  inv.claimedByUserId = "usr_b";
  inv.claimedAt = t9;
  inv.firstMessage = StagedMessage{"stg_1", "agt_2", "inform", "normal", "normal", "s", "b", "c", "admin_cli"};
  inv.orgId = "org_1";
  inv.orgRole = "member";
  inv.intendedDisplayName = "Marlo";
  s.invites[inv.id] = inv;

  Connection c{"con_1", "usr_a", "usr_b", "usr_a", "active", t1, t3};
  // The ids are given in reverse on purpose: the key still comes out as "usr_a:usr_b", in line
  // with the record's own first and second user. The policy below keeps its order, "usr_b:usr_a",
  // since usr_b is the owner.
  s.connections[ConnectionKey("usr_b", "usr_a")] = c;
  Policy p{"pol_1", "usr_b", "usr_a", true, true, false, 262144, false, t1, t1};
  s.policies[PolicyKey("usr_b", "usr_a")] = p;

  Message m;
  m.id = "msg_1";
  m.threadId = "thr_1";
  m.route = "relationship";
  m.senderUserId = "usr_a";
  m.senderAgentId = "agt_2";
  m.recipientUserId = "usr_b";
  m.recipientAgentId = "agt_1";
  m.replyToMessageId = "msg_0";
  m.intent = "question";
  m.importance = "high";
  m.sensitivity = "normal";
  m.subjectEncrypted = "se";
  m.bodyEncrypted = "be";
  m.contextEncrypted = "ce";
  m.status = "acknowledged";
  m.approvalSource = "mcp_write_tool_call";
  m.senderSubmittedAt = t1;
  m.createdAt = t3;
  m.deliveredAt = t3;
  m.readAt = t9;
  m.acknowledgedAt = whole;
  m.acknowledgementNote = "done </script>";
  m.deletedBySender = true;
  m.deletedByRecipient = true;
  m.purgedAt = whole;
  m.zeroRetention = true;
  m.answers = {"msg_0", "msg_00"};
  m.closedAt = whole;
  m.closeReasonEncrypted = "cre";
  m.supersededBy = "msg_9";
  m.projectId = "prj_1";
  m.reporterEncrypted = "re";
  m.idempotencyHash = "ih";
  m.reporterUserId = "usr_b";
  m.reporterAgentId = "agt_1";
  m.threadProjectId = "prj_1";
  m.reporterId = "rep_1";
  m.projectTagId = "prj_1";
  m.browserOpenedAt = t1;
  s.messages[m.id] = m;
  // A purged note keeps its id, thread and purge time while its payload members are empty, so the
  // file also holds the bare form of a message.
  Message tomb;
  tomb.id = "msg_0";
  tomb.threadId = "thr_1";
  tomb.status = "purged";
  tomb.purgedAt = t1;
  s.messages[tomb.id] = tomb;

  Org o;
  o.id = "org_1";
  o.slug = "hollin";
  o.name = "Hollin";
  o.createdByUserId = "usr_a";
  o.membersCanInvite = true;
  o.createdAt = t1;
  o.updatedAt = t1;
  o.autoConnect = AutoConnect{true, {"https://issuer.test"}, {VerifiedDomain{"hollin.test", "tok", t1, t9}}, t3};
  s.orgs[o.id] = o;
  Membership ms{"org_1", "usr_a", "owner", "usr_b", t1, "eh", "ee", {}};
  s.memberships[MembershipKey("org_1", "usr_a")] = ms;

  Project pr;
  pr.id = "prj_1";
  pr.ownerUserId = "usr_a";
  pr.name = "Widget";
  pr.publishableKey = "vask_pk_abc";
  pr.recipientAgentId = "agt_2";
  pr.recipientUserId = "usr_a";
  pr.enabled = true;
  pr.allowedOrigins = {"https://a.test", "https://b.test"};
  pr.createdAt = t1;
  pr.updatedAt = t3;
  pr.lastNoteAt = t9;
  pr.notesReceived = 12;
  pr.answerName = "Support";
  s.projects[pr.id] = pr;
  s.handleRedirects["old-tavo"] = HandleRedirect{"usr_a", "org_1", "usr_a", t1};
  s.reporters["rep_1"] = Reporter{"rep_1", "prj_1", "kh", t1, t9};
  BrowserLink bl;
  bl.id = "brw_1";
  bl.userId = "usr_a";
  bl.projectId = "prj_1";
  bl.origin = "https://a.test";
  bl.agentId = "agt_2";
  bl.codeHash = "ch";
  bl.codeExpiresAt = t3;
  bl.tokenHash = "th";
  bl.userAgent = "Mozilla/5.0";
  bl.createdAt = t1;
  bl.claimedAt = t3;
  bl.lastUsedAt = t9;
  s.browserLinks[bl.id] = bl;
  s.drafts["drf_1"] = Draft{"drf_1", "usr_a", "agt_2", "re", t1, t3};
  // The map's value is the expiry time itself and no record, so this covers a map of plain values.
  s.assertionIds["https://issuer.test jti-1"] = t9;
  AutoConnectSetup acs{"acs_1", "usr_a", "org_1", "cid", "https://x.test/cb", "ch", "code", "tok", t1, t3};
  s.autoConnectSetups[acs.id] = acs;
  MemberChange mc{"mchg_1", "org_1", "merge", "dov", "Dov", "usr_a", "tavo", "tavo2", "usr_a", "agt_2", 3, 1, t9};
  s.memberChanges.push_back(mc);
  s.counters["notes_sent"] = 42;
  // Inserted second but sorted first, and negative, so the counters check both key order and the
  // sign.
  s.counters["a_first"] = -1;
  AuditEntry ae{"aud_1", t1, "operator", "GET /api/v1/admin/users", "usr_a", "tavo", "hollin", "stats",
                "support & <help>", "203.0.113.9", 200};
  s.audit.push_back(ae);
  return s;
}

TEST(StateDocument, GoldenDocumentRoundTripsByteForByte) {
  const auto path = testdata("golden_state.json");
  const std::string encoded = EncodeState(everyRecordKind());
  // With the variable set, the file is written before it is read back, so the comparison below
  // passes in that run whatever the encoder produced. The difference in the golden file itself
  // must then be looked at by hand. The temporary stream closes at the end of the statement,
  // before readFile opens the file.
  if (std::getenv("VASK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << encoded;
  }
  const std::string golden = readFile(path);
  ASSERT_FALSE(golden.empty()) << "missing " << path;
  EXPECT_EQ(encoded, golden) << "the writer no longer produces the stored bytes";

  // The comparison above catches a change in the writer; this one catches a member the reader
  // drops or alters, since encoding the decoded document would then give other bytes.
  auto decoded = DecodeState(golden);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(EncodeState(*decoded), golden) << "decode then encode changed the bytes";
  EXPECT_EQ(golden.back(), '}') << "the file ends without a trailing newline";
}

TEST(StateDocument, EmptyDocumentReadsAsVersionOne) {
  auto s = DecodeState("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 1);
  // Version 1 comes from EnsureMaps, as the text has none. Maps from users to memberships are
  // written even when empty, while those marked to be omitted, from projects to audit, do not
  // appear.
  EXPECT_EQ(EncodeStateCompact(*s),
            R"({"version":1,"users":{},"sessions":{},"auth_attempts":{},"agents":{},"invites":{},)"
            R"("connections":{},"policies":{},"messages":{},"orgs":{},"memberships":{}})");
  EXPECT_EQ(EncodeStateCompact(NewState()), EncodeStateCompact(*s));
}

TEST(StateDocument, ReaderAcceptsEitherEscapeFormAndUnsortedKeys) {
  // The same name is spelled once with a plain "<" and once with its escape, the keys are out of
  // order, and "unknown" and "later" belong to no record.
  auto s = DecodeState(
      R"({"users":{"usr_z":{"id":"usr_z","display_name":"a<b"},"usr_a":{"id":"usr_a","display_name":"a\u003cb","unknown":1}},"later":true})");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->users.size(), 2u);
  EXPECT_EQ(s->users["usr_z"].displayName, "a<b");
  EXPECT_EQ(s->users["usr_a"].displayName, "a<b");
  const std::string out = EncodeStateCompact(*s);
  // Whatever form was read, the writer sorts the keys and always writes the escape.
  EXPECT_LT(out.find("usr_a"), out.find("usr_z"));
  EXPECT_NE(out.find(R"("a\u003cb")"), std::string::npos);
}

TEST(StateDocument, KeysAndPredicates) {
  EXPECT_EQ(ConnectionKey("usr_b", "usr_a"), "usr_a:usr_b");
  EXPECT_EQ(ConnectionKey("usr_a", "usr_b"), "usr_a:usr_b");
  EXPECT_EQ(PolicyKey("usr_b", "usr_a"), "usr_b:usr_a");
  EXPECT_EQ(MembershipKey("org_1", "usr_a"), "org_1:usr_a");

  State s = NewState();
  // Asking for an id that is not there yields an empty agent, and that must count as gone just as
  // a deleted one does.
  EXPECT_TRUE(s.agents["agt_missing"].Gone());
  Agent deleted;
  deleted.id = "agt_1";
  // Left enabled, so that the deletion time alone has to make the agent gone.
  deleted.enabled = true;
  deleted.deletedAt = Time::fromUnix(1);
  EXPECT_TRUE(deleted.Gone());

  User u;
  u.signupSource = "auto_connect";
  EXPECT_FALSE(u.FromOpenSignup());
  u.signupSource = "open_signup_invitee";
  EXPECT_TRUE(u.FromOpenSignup());

  Message self;
  // A note an agent sent to itself has two sides: deleting the sender's side leaves it visible as
  // recipient, and only when both are deleted does it vanish.
  self.senderAgentId = self.recipientAgentId = "agt_1";
  self.deletedBySender = true;
  EXPECT_TRUE(self.VisibleToAgent("agt_1"));
  self.deletedByRecipient = true;
  EXPECT_FALSE(self.VisibleToAgent("agt_1"));

  Message m;
  EXPECT_TRUE(m.Unopened());
  // Closing a note ends its unopened state even though it was never read.
  m.closedAt = Time::fromUnix(1);
  EXPECT_FALSE(m.Unopened());
  EXPECT_FALSE(m.AnswersID("msg_1"));
  m.answers = {"msg_1"};
  EXPECT_TRUE(m.AnswersID("msg_1"));
  // Ids are compared exactly, so a difference in case is a different note.
  EXPECT_FALSE(m.AnswersID("MSG_1"));
}

TEST(StateDocument, PurgedNoteKeepsEmptyPayloadMembers) {
  Message m;
  m.id = "msg_1";
  m.status = "purged";
  m.purgedAt = Time::fromUnix(0);
  const std::string out = base::toJson(m);
  // The three payload members must stay present, empty and in this order after a purge, whereas an
  // empty close reason is left out altogether.
  EXPECT_NE(out.find(R"("subject_encrypted":"","body_encrypted":"","context_encrypted":"")"), std::string::npos);
  EXPECT_EQ(out.find("close_reason_encrypted"), std::string::npos);
}

// The note record's size at its depth in the file drives every storage quota;
// a change to the record changes this number and must be deliberate.
TEST(StateDocument, TemplateNoteHasTheKnownSize) {
  // The four-space prefix is where a note sits in the file: the messages map is one level of two
  // spaces deep, and each record in it is two.
  EXPECT_EQ(base::toJsonIndented(TemplateNote(), "    ", "  ").size(), 997u);
}

}  // namespace
}  // namespace vask::model

namespace vask::model {
namespace {

// Reading in chunks without the whole tree gives what reading the whole text
// gives, document or error, however the text is cut.
TEST(StateDocument, ChunkedReadingMatchesWholeReading) {
  const std::string golden = readFile(testdata("golden_state.json"));
  struct Case {
    const char* name;
    std::string text;
  };
  // The inputs mix documents that load with ones that must fail, because both outcomes are
  // compared. In the repeated-keys case, the second "usr_a" must end up the same for both readers,
  // whatever the first one held.
  const Case cases[] = {
      {"golden", golden},
      {"compact, no line breaks", EncodeStateCompact(everyRecordKind())},
      {"keys in another case, repeated", R"({"USERS":{"usr_a":{"id":"usr_a","handle":"a"}},"users":{"usr_b":{"ID":"usr_b"}},)"
                                         R"("Version":1,"users":{"usr_a":{"handle":"again"}}})"},
      {"unknown members and nulls", R"({"extra":{"x":[1,{"y":2}]},"users":null,"counters":{"n":null,"m":3}})"},
      {"lone and paired surrogates", "{\"users\":{\"usr_a\":{\"handle\":\"\\ud800x\\ud83d\\ude00\\udc00\"}}}"},
      {"invalid UTF-8", "{\"users\":{\"usr_a\":{\"handle\":\"a\xff\xfe" "b\"}}}"},
      {"a map that is a list", R"({"users":[]})"},
      {"a list that is an object", R"({"audit":{}})"},
      {"a record that is a number", R"({"users":{"usr_a":7}})"},
      {"a field of the wrong type", R"({"users":{"usr_a":{"handle":7}}})"},
      {"a time past 9999", R"({"users":{"usr_a":{"created_at":"9999-12-31T23:30:00-01:00"}}})"},
      {"not an object", "[1,2]"},
      {"trailing text", "{} x"},
      {"cut short", "{\n  \"users\": {\n"},
      {"not JSON", "{\"users\":}"},
      {"white space only", "  \n "},
  };
  // Reading the whole text serves as the reference, so no expected result is spelled out per case;
  // a fault shared by both readers would not show here.
  for (const auto& c : cases) {
    auto whole = DecodeState(c.text);
    // Chunks of 1 cut at every byte, also inside escapes and multi-byte characters; 7 makes cuts
    // that fall at shifting places; 4096 lets the short texts arrive in one piece. The offset is
    // declared inside the loop so that each reading starts from the beginning.
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
      size_t at = 0;
      auto chunked = DecodeStateStream([&](char* buf, size_t cap) -> base::Result<size_t> {
        // Never more than the chunk, the reader's buffer or the text that is left. Once the text
        // is used up this is 0, which tells the reader that the input has ended.
        const size_t n = std::min({chunk, cap, c.text.size() - at});
        std::memcpy(buf, c.text.data() + at, n);
        at += n;
        return n;
      });
      ASSERT_EQ(chunked.ok(), whole.ok()) << c.name << " in chunks of " << chunk << ": "
                                          << (whole.ok() ? chunked.error().message() : whole.error().message());
      if (whole.ok()) {
        EXPECT_EQ(EncodeState(*chunked), EncodeState(*whole)) << c.name << " in chunks of " << chunk;
      } else {
        // Failing is not enough: the message must match as well, so a caller sees the same error
        // from either reader.
        EXPECT_EQ(chunked.error().message(), whole.error().message()) << c.name << " in chunks of " << chunk;
      }
    }
  }
}

// What a load learns of the keys it needs: every member named "*_encrypted",
// at any depth and in any case, is heard once by each reader and nothing else is.
TEST(StateDocument, ReadersHearEveryEncryptedValueOnce) {
  // Copies each value it hears, because the view handed in need not outlive the call.
  struct Heard final : base::SealedValueSink {
    std::vector<std::string> values;
    void seen(std::string_view v) override { values.emplace_back(v); }
  };
  // Sorting removes the order from the comparison but keeps duplicates, so a value heard twice, or
  // missed, still shows up as a difference.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::string golden = readFile(testdata("golden_state.json"));
  std::vector<std::string> want;
  const std::string member = "_encrypted\": \"";
  // Finds the expected values by plain text search, independent of the decoder. In
  // "subject_encrypted": "se" the match ends just past the opening quote, and the text up to the
  // next quote is "se". This relies on the golden values holding no escaped quotes; an empty value
  // is collected as an empty string.
  for (size_t at = golden.find(member); at != std::string::npos; at = golden.find(member, at + 1)) {
    const size_t from = at + member.size();
    want.push_back(golden.substr(from, golden.find('"', from) - from));
  }
  // Guards against a search that matches little or nothing, for instance after a change in the
  // file's spacing.
  ASSERT_GT(want.size(), 10u);

  Heard whole;
  ASSERT_TRUE(DecodeState(golden, &whole).ok());
  EXPECT_EQ(sorted(whole.values), sorted(want));
  Heard chunked;
  size_t at = 0;
  ASSERT_TRUE(DecodeStateStream(
                  [&](char* buf, size_t cap) -> base::Result<size_t> {
                    const size_t n = std::min({size_t(4096), cap, golden.size() - at});
                    std::memcpy(buf, golden.data() + at, n);
                    at += n;
                    return n;
                  },
                  &chunked)
                  .ok());
  EXPECT_EQ(sorted(chunked.values), sorted(want));

  State s = NewState();
  Heard entry;
  // "Body_Encrypted" must be heard despite its capitals, and "status" must not be, although its
  // value looks like a sealed one: the member's name decides, not the content. The invite's value
  // sits one level deeper, inside first_message.
  const std::string journalEntry =
      R"({"messages":{"set":{"msg_1":{"id":"msg_1","Body_Encrypted":"v2.K.n.b","status":"v2.X.n.h"}}},)"
      R"("invites":{"set":{"inv_1":{"id":"inv_1","first_message":{"subject_encrypted":"v2.K.n.s"}}}},)"
      R"("users":{"set":{"usr_1":{"id":"usr_1","phone_encrypted":null}}}})";
  // ApplyChanges returns an error that tests as false when the entry was applied.
  ASSERT_FALSE(ApplyChanges(s, journalEntry, &entry));
  // Not sorted here, so the values must come in the order of the text, and the null phone member
  // is heard as an empty string.
  EXPECT_EQ(entry.values, (std::vector<std::string>{"v2.K.n.b", "v2.K.n.s", ""}));
}

}  // namespace
}  // namespace vask::model
