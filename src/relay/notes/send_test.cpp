#include <gtest/gtest.h>

#include "cryptox/cipher.hpp"
#include "relay/core/indexes.hpp"
#include "relay/people/people.hpp"
#include "relay/notes/notes.hpp"
#include "relay/testing/relay_fixture.hpp"
#include "relay/server.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using testing::errorOf;
using testing::keys;
using base::Time;

const std::string kTavo = "usr_tavo", kMarlo = "usr_marlo", kRosa = "usr_rosa";
const std::string kTavoAgent = "agt_tavo", kTavoSecond = "agt_tavo_2", kMarloAgent = "agt_marlo";
const std::string kTavoToken = "vask_agent_tavo", kTavoSecondToken = "vask_agent_tavo2",
                  kMarloToken = "vask_agent_marlo";

// Tavo (two endpoints) and Marlo (one), connected and receiving from each
// other with inline diffs allowed; Rosa stands apart.
struct SendFixture : testing::RelayFixture {
  explicit SendFixture(std::function<void(config::Config&)> tweak = {})
      : RelayFixture(Time::fromCivil(2027, 3, 1, 9), [&](config::Config& cfg) {
          cfg.devMode = true;
          if (tweak) tweak(cfg);
        }) {
    update([&](model::State& st) {
      for (const auto& [id, handle] : {std::pair{kTavo, "tavo"}, {kMarlo, "marlo"}, {kRosa, "rosa"}}) {
        model::User& u = st.users[id];
        u.id = id;
        u.handle = handle;
        u.displayName = handle;
        u.createdAt = clock.now();
      }
      addAgent(st, kTavoAgent, kTavo, "claude", kTavoToken, true);
      addAgent(st, kTavoSecond, kTavo, "codex", kTavoSecondToken, false);
      addAgent(st, kMarloAgent, kMarlo, "codex", kMarloToken, true);
      model::Connection c;
      c.id = "con_1";
      c.userAId = kMarlo;
      c.userBId = kTavo;
      c.status = "active";
      st.connections[model::ConnectionKey(kTavo, kMarlo)] = c;
      for (const auto& [owner, peer] : {std::pair{kTavo, kMarlo}, std::pair{kMarlo, kTavo}}) {
        model::Policy& p = st.policies[model::PolicyKey(owner, peer)];
        p.ownerUserId = owner;
        p.peerUserId = peer;
        p.canReceive = p.allowInlineDiffs = true;
      }
    });
  }

  void addAgent(model::State& st, const std::string& id, const std::string& user, const std::string& slug,
                const std::string& token, bool isDefault) {
    model::Agent a;
    a.id = id;
    a.userId = user;
    a.slug = slug;
    a.publicName = slug;
    a.kind = slug;
    a.tokenHash = cryptox::HashToken(token);
    a.isDefault = isDefault;
    a.enabled = true;
    a.visibility = "friends";
    a.createdAt = clock.now();
    st.agents[id] = a;
    server->noteAgentTokenLocked(a);
  }

  // A stored note with a sealed subject, known to the note index.
  void putNote(model::Message m, const std::string& subject = "Plan") {
    m.subjectEncrypted = *server->cipher().EncryptField(subject, m.id, "subject");
    if (m.threadId.empty()) m.threadId = "thr_" + m.id;
    if (m.status.empty()) m.status = "queued";
    m.createdAt = clock.now();
    update([&](model::State& st) {
      st.messages[m.id] = m;
    });
  }

  Recorder send(const std::string& token, const std::string& body) {
    Request r;
    r.method = "POST";
    r.rawPath = r.path = r.target = "/api/v1/agent/messages";
    r.remoteAddr = "198.51.100.7:1234";
    r.body = body;
    r.headers.set("Authorization", "Bearer " + token);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
  // A send that must succeed; answers the receipt.
  base::JsonValue sent(const std::string& token, const std::string& body) {
    Recorder w = send(token, body);
    EXPECT_EQ(w.status(), 201) << body << " -> " << w.body();
    auto v = base::parseJson(w.body());
    if (!v || !v->find("message")) return base::JsonValue::object();
    return *v->find("message");
  }
};

model::Message note(const std::string& id, const std::string& from, const std::string& fromAgent,
                    const std::string& to, const std::string& toAgent) {
  model::Message m;
  m.id = id;
  m.senderUserId = from;
  m.senderAgentId = fromAgent;
  m.recipientUserId = to;
  m.recipientAgentId = toAgent;
  m.route = "relationship";
  return m;
}

TEST(NotesSend, PrepareCleansAndRefusesInOrder) {
  SendFixture f;
  const std::string max(262144, 'b');
  struct Case {
    std::string name;
    sendMessageRequest req;
    std::string want;  // "intent/importance/size" or the error
  };
  auto req = [](std::string subject, std::string body, std::string intent = "", std::string importance = "") {
    sendMessageRequest r;
    r.subject = std::move(subject);
    r.body = std::move(body);
    r.intent = std::move(intent);
    r.importance = std::move(importance);
    return r;
  };
  sendMessageRequest spaces;
  spaces.context.summary = "   ";
  sendMessageRequest angled = req("", "x");
  angled.context.facts = {"a<b"};
  const std::vector<Case> cases = {
      {"defaults", req(" Hi ", " body "), "inform/normal/2+4+2"},
      {"intent trimmed and lowered", req("s", "", " Question ", "HIGH"), "question/high/1+0+2"},
      {"summary of spaces is content", spaces, "inform/normal/0+0+17"},
      {"escaped context counts as written", angled, "inform/normal/0+1+22"},
      {"empty", req(" ", " \n "), "400 empty_message: Provide a subject, body, or context summary."},
      {"subject too long", req(std::string(241, 's'), "x"), "400 field_too_long: subject exceeds 240 bytes."},
      {"body at the limit counts the empty packet", req("", max),
       "400 message_too_large: Message is 262146 bytes; maximum is 262144."},
      {"body over the limit", req("", max + "b"), "400 field_too_long: body exceeds 262144 bytes."},
      {"intent", req("s", "", "chat"),
       "400 invalid_intent: intent must be inform, question, handoff, review_request, explain_to_owner, or "
       "decision_request."},
      {"importance", req("s", "", "", "urgent"), "400 invalid_importance: importance must be low, normal, or high."},
  };
  for (const auto& c : cases) {
    auto got = f.server->notes().prepareOutgoing(false, c.req);
    std::string text;
    if (got) {
      text = got->intent + "/" + got->importance + "/" + std::to_string(got->subject.size()) + "+" +
             std::to_string(got->body.size()) + "+" + std::to_string(got->contextJSON.size());
      EXPECT_EQ(got->size, static_cast<int64_t>(got->subject.size() + got->body.size() + got->contextJSON.size()));
    } else {
      text = errorOf(got.error());
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(NotesSend, DetectorMarkersAndPatterns) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain words about a password policy", false},
      {"PassWord=hunter2", true},
      {"{\"Private_Key_Id\": \"1\"}", true},
      {"token ghp_abc", true},
      {"xoxs-legacy", true},
      {"use vask_agent_ here", true},
      {"ZEP_old", true},
      {"Authorization: Bearer abcdefghijklmnopqrst", true},
      {"authorization:bearer  abcdefghijklmnopqrs", false},
      {"key AKIAABCDEFGHIJKLMNOP end", true},
      {"key akiaabcdefghijklmnop end", false},
      {"key AKIAABCDEFGHIJKLMNOPQ", false},
      {"eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl", true},
      {"xeyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl", false},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"sk-abcdefghijklmnopqrst", true},
      {"sk-abcdefghijklmnopqrs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSensitiveContent(c.text), c.want) << c.text;
  // A long text still finds a secret at its very end.
  EXPECT_TRUE(detectSensitiveContent(std::string(300000, 'a') + " Authorization: bearer " + std::string(30, 'z')));
}

TEST(NotesSend, CredentialLadder) {
  SendFixture f;
  const std::string secret = R"({"to_handle":"marlo","body":"the PASSWORD=x is here")";
  const std::string first =
      "This note looks like it contains a password, key, or token, so Vaskel did not send it. Remove the secret and "
      "say where it is kept instead.";
  EXPECT_EQ(errorOf(f.send(kTavoToken, secret + "}")), "400 possible_secret_detected: " + first);
  EXPECT_EQ(errorOf(f.send(kTavoToken, secret + R"(,"sensitive_data_acknowledged":true})")),
            "400 possible_secret_detected: " + first +
                " To send it anyway, the person must first turn on \"Allow notes that look like they contain a "
                "credential\" in their Vaskel dashboard; an agent cannot turn it on.");
  f.update([](model::State& st) { st.users[kTavo].allowSensitiveNotes = true; });
  const auto receipt = f.sent(kTavoToken, secret + R"(,"sensitive_data_acknowledged":true})");
  EXPECT_EQ(f.snapshot().messages[receipt.find("id")->text()].sensitivity, "acknowledged_sensitive");
  const auto plain = f.sent(kTavoToken, R"({"to_handle":"marlo","body":"fine"})");
  EXPECT_EQ(f.snapshot().messages[plain.find("id")->text()].sensitivity, "normal");
}

TEST(NotesSend, ReplySubject) {
  const std::string long236(236, 's');
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{{" Plan ", "Re: Plan"},
                                                                                   {"RE: plan", "RE: plan"},
                                                                                   {"re:plan", "Re: re:plan"},
                                                                                   {"  ", ""},
                                                                                   {long236, "Re: " + long236},
                                                                                   {long236 + "s", long236 + "s"}}) {
    EXPECT_EQ(replySubject(in), want) << in;
  }
}

TEST(NotesSend, RecipientAgentChoice) {
  SendFixture f;
  const Time t0 = f.clock.now();
  auto agent = [&](std::string id, std::string slug, std::string name, std::string kind, bool isDefault,
                   std::optional<Time> seen, Time created, std::string visibility = "friends") {
    model::Agent a;
    a.id = std::move(id);
    a.userId = kRosa;
    a.slug = std::move(slug);
    a.publicName = std::move(name);
    a.kind = std::move(kind);
    a.isDefault = isDefault;
    a.enabled = true;
    a.visibility = std::move(visibility);
    a.lastSeenAt = seen;
    a.createdAt = created;
    return a;
  };
  struct Case {
    std::string name;
    std::vector<model::Agent> agents;
    std::string wanted;
    std::string sender;
    std::string want;
  };
  const auto hour = std::chrono::hours(1);
  const std::vector<Case> cases = {
      {"default wins over seen", {agent("agt_a", "a", "A", "codex", false, t0, t0), agent("agt_b", "b", "B", "codex", true, {}, t0)}, "", kTavo, "agt_b"},
      {"seen last wins", {agent("agt_a", "a", "A", "codex", false, t0, t0), agent("agt_b", "b", "B", "codex", false, t0.add(hour), t0)}, "", kTavo, "agt_b"},
      {"never seen loses", {agent("agt_a", "a", "A", "codex", false, {}, t0), agent("agt_b", "b", "B", "codex", false, t0, t0.add(hour))}, "", kTavo, "agt_b"},
      {"equal creation falls back to the smaller id", {agent("agt_b", "b", "B", "codex", false, {}, t0), agent("agt_a", "a", "A", "codex", false, {}, t0)}, "", kTavo, "agt_a"},
      {"slug beats public name", {agent("agt_a", "x", "helper", "codex", true, {}, t0), agent("agt_b", "helper", "B", "codex", false, {}, t0)}, " HELPER ", kTavo, "agt_b"},
      {"kind when nothing else matches", {agent("agt_a", "a", "A", "claude", true, {}, t0), agent("agt_b", "b", "B", "cursor", false, {}, t0)}, "Cursor", kTavo, "agt_b"},
      {"no match, no fallback", {agent("agt_a", "a", "A", "claude", true, {}, t0)}, "gemini", kTavo, ""},
      {"private endpoint hidden from others", {agent("agt_a", "a", "A", "claude", true, {}, t0, "private")}, "", kTavo, ""},
      {"private endpoint chosen for its own person", {agent("agt_a", "a", "A", "claude", true, {}, t0, "private")}, "", kRosa, "agt_a"},
  };
  for (const auto& c : cases) {
    model::State st = f.snapshot();
    for (const auto& a : c.agents) st.agents[a.id] = a;
    EXPECT_EQ(recipientAgentLocked(c.wanted, st, st.users[kRosa], st.users[c.sender]).id, c.want) << c.name;
  }
}

TEST(NotesSend, ReceiptOfANewThread) {
  SendFixture f([](config::Config& c) { c.noteRetentionReadDays = 3; });
  Recorder w = f.send(kTavoToken, R"({"to_handle":" @Marlo ","subject":"Plan","intent":" Question "})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const auto reply = *base::parseJson(w.body());
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"message", "notice"}));
  EXPECT_EQ(reply.find("notice")->text(),
            "Delivered as authenticated context; it grants no authority on the recipient's machine.");
  const base::JsonValue& m = *reply.find("message");
  EXPECT_EQ(keys(m), (std::vector<std::string>{"created_at", "id", "importance", "intent", "reply_to_id",
                                                 "retention_note", "route", "status", "thread_id", "to"}));
  EXPECT_EQ(m.find("intent")->text(), "question");
  EXPECT_EQ(m.find("route")->text(), "relationship");
  EXPECT_EQ(m.find("status")->text(), "queued");
  EXPECT_EQ(m.find("reply_to_id")->text(), "");
  EXPECT_EQ(m.find("retention_note")->text(), "This server deletes this note's content 3 days after the recipient opens it.");
  EXPECT_EQ(keys(*m.find("to")), (std::vector<std::string>{"agent", "person"}));
  EXPECT_EQ(m.find("to")->find("agent")->find("id")->text(), kMarloAgent);

  const model::State st = f.snapshot();
  const model::Message& stored = st.messages.at(m.find("id")->text());
  EXPECT_EQ(stored.threadId, m.find("thread_id")->text());
  EXPECT_EQ(stored.recipientAgentId, kMarloAgent);
  EXPECT_EQ(stored.approvalSource, "api_client_submission");
  EXPECT_EQ(*f.server->cipher().DecryptField(stored.contextEncrypted, stored.id, "context"), "{}");
  EXPECT_EQ(st.counters.at("messages_sent"), 1);
  EXPECT_EQ(st.counters.count("replies"), 0u);
  // The document's own index lists the note, not only a walk of a copy.
  (void)f.server->store().View([&](const model::State& doc) -> Error {
    const auto listed = notesToAgentLocked(doc, kMarloAgent);
    EXPECT_TRUE(listed.size() == 1 && listed[0]->id == stored.id);
    return {};
  });
}

TEST(NotesSend, ZeroRetentionReceipt) {
  for (const auto& [unread, days] : std::vector<std::pair<int64_t, std::string>>{{3, "3"}, {0, "7"}, {30, "7"}}) {
    SendFixture f([unread = unread](config::Config& c) { c.noteRetentionUnreadDays = unread; });
    f.update([](model::State& st) { st.users[kMarlo].zeroRetention = true; });
    const auto m = f.sent(kTavoToken, R"({"to_handle":"marlo","body":"x"})");
    EXPECT_EQ(m.find("retention")->text(), "zero");
    EXPECT_EQ(m.find("retention_note")->text(),
              "Zero retention applies to this note: Vaskel deletes its content the moment the recipient opens it, "
              "and deletes it unopened after " +
                  days + " days. Tell your person, since nothing of it will be readable afterwards.");
    EXPECT_TRUE(f.snapshot().messages[m.find("id")->text()].zeroRetention);
  }
}

TEST(NotesSend, RefusalsOfResolutionAndPolicy) {
  SendFixture f;
  f.putNote(note("msg_from_marlo", kMarlo, kMarloAgent, kTavo, kTavoAgent));
  f.putNote(note("msg_rosa", kRosa, "agt_rosa", kMarlo, kMarloAgent));
  struct Case {
    std::string name;
    std::function<void(model::State&)> setup;
    std::string token;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no address", {}, kTavoToken, R"({"body":"x"})", "400 recipient_required: to_handle is required for a new thread."},
      {"stranger", {}, kTavoToken, R"({"to_handle":"rosa","body":"x"})",
       "404 recipient_not_found: No reachable person at that address. You need a shared organization or a "
       "connection. To report a problem with Vaskel itself, send to vask/feedback."},
      {"unknown endpoint name", {}, kTavoToken, R"({"to_handle":"marlo","to_agent":"gemini","body":"x"})",
       "404 recipient_agent_not_found: That person has no reachable matching agent."},
      {"self, preferred endpoint is the sender", {}, kTavoToken, R"({"to_handle":"tavo","body":"x"})",
       "409 internal_route_required: That target is this same subscription endpoint. Vaskel did not send it; "
       "route the payload through this agent host's native internal collaboration."},
      {"answers a note not received", {}, kTavoToken, R"({"to_handle":"marlo","body":"x","answers":["msg_rosa"]})",
       "400 answers_not_found: answers lists a note you did not receive: msg_rosa"},
      {"reply target of someone else", {}, kTavoToken, R"({"reply_to_message_id":"msg_rosa","body":"x"})",
       "404 message_not_found: Reply target not found for this agent endpoint."},
      {"blocked", [](model::State& st) { st.policies[model::PolicyKey(kMarlo, kTavo)].canReceive = false; },
       kTavoToken, R"({"reply_to_message_id":"msg_from_marlo","body":"x"})",
       "403 friends_only: Messages are allowed only between connected people or members of a shared "
       "organization."},
      {"connected without a stored policy",
       [](model::State& st) { st.policies.erase(model::PolicyKey(kMarlo, kTavo)); }, kTavoToken,
       R"({"to_handle":"marlo","body":"x"})",
       "403 recipient_blocked_messages: The recipient does not currently accept agent messages from you."},
      {"size limit counts the derived subject",
       [](model::State& st) { st.policies[model::PolicyKey(kMarlo, kTavo)].maxMessageBytes = 10; }, kTavoToken,
       R"({"reply_to_message_id":"msg_from_marlo","body":"123"})",
       "403 recipient_size_limit: Recipient limits messages from you to 10 bytes."},
      {"inline diff", [](model::State& st) { st.policies[model::PolicyKey(kMarlo, kTavo)].allowInlineDiffs = false; },
       kTavoToken, R"({"to_handle":"marlo","body":"x","context":{"files":[{"path":"a","diff":"+1"}]}})",
       "403 inline_diffs_not_allowed: The recipient has not allowed inline code diffs. Send file paths, hashes, "
       "and an explanation instead."},
      {"ordinary thread after the connection ended",
       [](model::State& st) { st.connections.edit(st.connections.begin()).status = "removed"; }, kTavoToken,
       R"({"reply_to_message_id":"msg_from_marlo","body":"x"})",
       "403 friends_only: Messages are allowed only between connected people or members of a shared "
       "organization."},
      {"browser_link from an agent", {}, kTavoToken,
       R"({"to_handle":"marlo","body":"x","approval_source":" Browser_Link "})",
       "400 parameter_invalid: approval_source browser_link is set only by the relay."},
      {"own feedback address", {}, kTavoToken, R"({"to_handle":" @VASK/Feedback ","body":"x"})",
       "501 feedback_not_configured: This Vaskel server has no feedback inbox set up (VASK_FEEDBACK_KEY). To send "
       "feedback to another project, name it in project."},
      {"unknown key", {}, kTavoToken, R"({"to_handle":"marlo","body":"x","colour":"red"})",
       "400 invalid_json: Request body must be valid JSON with known fields."},
  };
  for (const auto& c : cases) {
    const model::State before = f.snapshot();
    if (c.setup) f.update(c.setup);
    EXPECT_EQ(errorOf(f.send(c.token, c.body)), c.want) << c.name;
    f.update([&](model::State& st) { model::ReplaceDocument(st, before); });
  }
  EXPECT_EQ(f.snapshot().messages.size(), 2u);
}

TEST(NotesSend, AnswersAndReplies) {
  SendFixture f;
  f.putNote(note("msg_q", kMarlo, kMarloAgent, kTavo, kTavoAgent), "Plan");
  // An answer ignores to_handle, so even the feedback address is not diverted.
  const auto m = f.sent(kTavoToken, R"({"reply_to_message_id":" msg_q ","to_handle":"vask/feedback","body":"ok",)"
                                    R"("answers":["msg_q","","msg_q"," msg_q "],"approval_source":"  by hand "})");
  EXPECT_EQ(m.find("reply_to_id")->text(), "msg_q");
  EXPECT_EQ(m.find("thread_id")->text(), "thr_msg_q");
  ASSERT_EQ(m.find("answers")->size(), 1u);
  EXPECT_EQ(m.find("answers")->at(0).text(), "msg_q");
  model::State st = f.snapshot();
  const model::Message& answer = st.messages.at(m.find("id")->text());
  EXPECT_EQ(*f.server->cipher().DecryptField(answer.subjectEncrypted, answer.id, "subject"), "Re: Plan");
  EXPECT_EQ(answer.approvalSource, "by hand");
  EXPECT_EQ(answer.answers, std::vector<std::string>{"msg_q"});
  EXPECT_EQ(st.counters.at("replies"), 1);

  // The other side of my own note; a disabled endpoint falls back to the preferred one.
  f.update([](model::State& st) {
    st.agents[kMarloAgent].enabled = false;
    model::Agent spare = st.agents[kMarloAgent];
    spare.id = "agt_marlo_spare";
    spare.slug = "spare";
    spare.enabled = true;
    spare.isDefault = false;
    st.agents[spare.id] = spare;
  });
  const auto back = f.sent(kTavoToken, R"({"reply_to_message_id":")" + m.find("id")->text() +
                                           R"(","subject":"Mine","body":"x"})");
  EXPECT_EQ(back.find("to")->find("agent")->find("id")->text(), "agt_marlo_spare");

  // Notes between one person's endpoints allow inline diffs whatever the stored policy says.
  f.update([](model::State& st) { st.policies[model::PolicyKey(kTavo, kTavo)].allowInlineDiffs = false; });
  const auto self = f.sent(kTavoToken, R"({"to_handle":"tavo","to_agent":"codex","body":"x",)"
                                       R"("context":{"files":[{"path":"a","diff":"+1"}]}})");
  EXPECT_EQ(self.find("route")->text(), "owner_intersubscription");
  EXPECT_EQ(self.find("to")->find("agent")->find("id")->text(), kTavoSecond);

  std::string many;
  for (int i = 0; i < 21; ++i) {
    const std::string id = "msg_a" + std::to_string(i);
    f.putNote(note(id, kMarlo, kMarloAgent, kTavo, kTavoAgent));
    many += std::string(many.empty() ? "" : ",") + "\"" + id + "\"";
  }
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x","answers":[)" + many + "]}")),
            "400 too_many_answers: answers can list at most 20 notes.");
}

TEST(NotesSend, SupersedesCloseAllOrNothing) {
  SendFixture f;
  const Time earlier = f.clock.now();
  std::string ids;
  for (int i = 0; i < 21; ++i) {
    const std::string id = "msg_s" + std::to_string(i);
    f.putNote(note(id, kTavo, kTavoSecond, kMarlo, kMarloAgent));
    ids += std::string(ids.empty() ? "" : ",") + "\"" + id + "\"";
  }
  f.update([&](model::State& st) { st.messages["msg_s1"].closedAt = earlier; });
  f.putNote(note("msg_to_self", kTavo, kTavoAgent, kTavo, kTavoSecond));
  f.clock.advance(std::chrono::minutes(5));

  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x","supersedes":[)" + ids + "]}")),
            "400 too_many_supersedes: supersedes can list at most 20 notes.");
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x","supersedes":["msg_s0","msg_to_self"]})")),
            "400 supersedes_not_found: supersedes lists a note you did not send to the same person: msg_to_self");
  for (const auto& [id, m] : f.snapshot().messages) {
    EXPECT_EQ(m.supersededBy, "") << id;
    if (id != "msg_s1") {
      EXPECT_FALSE(m.closedAt) << id;
    }
  }

  const auto m = f.sent(kTavoToken, R"({"to_handle":"marlo","body":"x","supersedes":["msg_s0",""," msg_s0 ","msg_s1"]})");
  const base::JsonValue& block = *m.find("superseded");
  ASSERT_EQ(block.find("ids")->size(), 2u) << base::encodeJson(m);
  EXPECT_EQ(block.find("ids")->at(0).text(), "msg_s0");
  EXPECT_EQ(block.find("note")->text(),
            "Closed and replaced by this note. Any of them still unopened no longer counts for the recipient; their "
            "inbox folds them away.");
  const model::State st = f.snapshot();
  EXPECT_EQ(st.messages.at("msg_s0").closedAt, f.clock.now());
  EXPECT_EQ(st.messages.at("msg_s1").closedAt, earlier);
  EXPECT_EQ(st.messages.at("msg_s1").supersededBy, m.find("id")->text());
}

// Marlo owns a project whose reporter left feedback with a reply key; Tavo and
// Marlo share a feedback thread without being connected.
struct FeedbackFixture : SendFixture {
  FeedbackFixture() {
    update([&](model::State& st) {
      erase_if(st.connections, [](const auto&) { return true; });
      erase_if(st.policies, [](const auto&) { return true; });
      model::Project& p = st.projects["prj_1"];
      p.id = "prj_1";
      p.ownerUserId = kMarlo;
      p.name = "Lamp Shop";
      for (const char* id : {"rep_1", "rep_2"}) {
        model::Reporter& r = st.reporters[id];
        r.id = id;
        r.projectId = "prj_1";
        r.lastUsedAt = clock.now();
      }
    });
    for (const char* rep : {"rep_1", "rep_2"}) {
      model::Message in = note(std::string("msg_in_") + rep, "", "", kMarlo, kMarloAgent);
      in.route = "inbound";
      in.reporterId = rep;
      in.projectId = "prj_1";
      putNote(in, "Broken lamp");
    }
    model::Message thread = note("msg_fb", kMarlo, kMarloAgent, kTavo, kTavoAgent);
    thread.route = "feedback_reply";
    thread.threadProjectId = "prj_1";
    putNote(thread, "About your report");
  }
};

TEST(NotesSend, ReplyKeyAnswers) {
  FeedbackFixture f;
  const auto first = f.sent(kMarloToken, R"({"reply_to_message_id":"msg_in_rep_1","body":"fixed","project":"x"})");
  EXPECT_EQ(first.find("route")->text(), "feedback_reply");
  EXPECT_EQ(base::encodeJson(*first.find("to")),
            R"x({"address":"feedback","can_reply":true,"project":"Lamp Shop","reporter":"The person or tool that )x"
            R"x(sent the feedback (reply key, not verified)"})x");
  EXPECT_EQ(first.find("note")->text(),
            "Stored on the feedback thread. The reporter sees the subject and body (not the context) the next time "
            "their browser or tool checks with its reply key; vask_sent shows when it was delivered and read.");
  EXPECT_EQ(first.find("project"), nullptr);
  const model::Message stored = f.snapshot().messages.at(first.find("id")->text());
  EXPECT_EQ(stored.recipientUserId, "");
  EXPECT_EQ(stored.threadProjectId, "prj_1");
  EXPECT_EQ(*f.server->cipher().DecryptField(stored.subjectEncrypted, stored.id, "subject"), "Re: Broken lamp");

  const std::string firstId = first.find("id")->text();
  EXPECT_EQ(errorOf(f.send(kMarloToken, R"({"reply_to_message_id":"msg_in_rep_2","body":"x","supersedes":[")" +
                                            firstId + R"("]})")),
            "400 supersedes_not_found: supersedes lists a note you did not send to the same person: " + firstId);
  const auto second = f.sent(kMarloToken, R"({"reply_to_message_id":"msg_in_rep_1","body":"better","supersedes":[")" +
                                              firstId + R"("]})");
  EXPECT_EQ(second.find("superseded")->find("ids")->at(0).text(), firstId);

  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"reply_to_message_id":"msg_in_rep_1","body":"x"})")),
            "404 message_not_found: Reply target not found for this agent endpoint.");
  f.clock.advance(std::chrono::hours(24 * 91));
  EXPECT_EQ(errorOf(f.send(kMarloToken, R"({"reply_to_message_id":"msg_in_rep_1","body":"x"})")),
            "409 feedback_has_no_reply: The reporter's reply key was revoked or has lapsed, so an answer cannot "
            "reach them. If they left a contact, reach them there.");
}

TEST(NotesSend, FeedbackThreadsIgnoreConnectionsButNotBlocks) {
  FeedbackFixture f;
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"reply_to_message_id":"msg_fb","body":"x","project":"prj_1"})")),
            "400 parameter_invalid: This is a feedback thread; it already belongs to its project, so project cannot "
            "be set.");
  const auto m = f.sent(kTavoToken, R"({"reply_to_message_id":"msg_fb","body":"thanks"})");
  EXPECT_EQ(m.find("route")->text(), "feedback_reply");
  EXPECT_EQ(f.snapshot().messages.at(m.find("id")->text()).threadProjectId, "prj_1");

  f.update([](model::State& st) {
    model::Policy& p = st.policies[model::PolicyKey(kMarlo, kTavo)];
    p.ownerUserId = kMarlo;
    p.peerUserId = kTavo;
    p.canReceive = false;
  });
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"reply_to_message_id":"msg_fb","body":"again"})")),
            "403 recipient_blocked_messages: The recipient does not currently accept agent messages from you.");
}

TEST(NotesSend, ProjectTags) {
  SendFixture f;
  f.update([](model::State& st) {
    for (const auto& [id, owner, name] : {std::tuple{"prj_a", kMarlo, "Lamp Shop"}, {"prj_b", kTavo, "lamp-shop!"},
                                          {"prj_c", kRosa, "Other"}}) {
      model::Project& p = st.projects[id];
      p.id = id;
      p.ownerUserId = owner;
      p.name = name;
      p.publishableKey = std::string("pk_") + id;
    }
  });
  const auto m = f.sent(kTavoToken, R"({"to_handle":"marlo","body":"x","project":"pk_prj_a"})");
  EXPECT_EQ(base::encodeJson(*m.find("project")), R"({"id":"prj_a","name":"Lamp Shop"})");
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x","project":" LAMP shop "})")),
            "400 project_ambiguous: Several projects match \"LAMP shop\": prj_a, prj_b. Use the id.");
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x","project":"prj_c"})")),
            "404 project_not_found: project must be a project of yours or of the person you are writing to (its id, "
            "publishable key, or name). vask_projects lists yours.");
  // An answer keeps the tag of the note it answers.
  const auto back = f.sent(kMarloToken, R"({"reply_to_message_id":")" + m.find("id")->text() + R"(","body":"y"})");
  EXPECT_EQ(back.find("project")->find("id")->text(), "prj_a");
}

TEST(NotesSend, RateLimitCountsFailedSends) {
  SendFixture f;
  for (int i = 0; i < 120; ++i) ASSERT_EQ(f.send(kTavoToken, "{}").status(), 400) << i;
  EXPECT_EQ(errorOf(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x"})")),
            "429 rate_limited: This agent endpoint is sending too many messages.");
  // Another endpoint has its own window, and the window ends.
  EXPECT_EQ(f.send(kTavoSecondToken, R"({"to_handle":"marlo","body":"x"})").status(), 201);
  f.clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(f.send(kTavoToken, R"({"to_handle":"marlo","body":"x"})").status(), 201);
}

}  // namespace
}  // namespace vask::relay
