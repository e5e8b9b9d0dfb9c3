#include "relay/projects/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/core/indexes.hpp"
#include "relay/testing/notes_fixture.hpp"
#include "support/e2e_helpers.hpp"

namespace vask::relay {
namespace {

using testing::errorOf;

// --- cleaning the fields ---

struct CleanCase {
  const char* name;
  feedbackRequest req;
  std::string want;  // "" for success, else "status code: message"
  size_t max = kMaxFeedbackMessageBytes;
};

feedbackRequest withMessage(std::string message) {
  feedbackRequest r;
  r.message = std::move(message);
  return r;
}

TEST(CleanFeedback, RefusalsNameTheFieldAndTheLimit) {
  auto meta = [](size_t keys, size_t keyBytes, size_t valueBytes) {
    feedbackRequest r = withMessage("hi");
    for (size_t i = 0; i < keys; ++i) r.context.metadata[std::string(keyBytes - 1, 'k') + char('a' + i)] = std::string(valueBytes, 'v');
    return r;
  };
  auto field = [](auto set) {
    feedbackRequest r = withMessage("hi");
    set(r);
    return r;
  };
  const std::string secret = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  const CleanCase cases[] = {
      {"8,000 bytes", withMessage(std::string(8000, 'a')), ""},
      {"8,001 bytes", withMessage(std::string(8001, 'a')), "400 parameter_too_long: message is 8001 bytes; the maximum is 8000."},
      {"a verified person's 32,000", withMessage(std::string(32000, 'a')), "", kMaxVerifiedFeedbackMessageBytes},
      {"blank lines only", withMessage(" \r\n\n\t "), "400 parameter_missing: message is required: the feedback itself, in the sender's words."},
      {"unknown kind", field([](auto& r) { r.kind = "rant"; }), "400 parameter_invalid: kind must be bug, idea, question, praise, or other."},
      {"subject of 201 bytes", field([](auto& r) { r.subject = std::string(201, 's'); }), "400 parameter_too_long: subject is 201 bytes; the maximum is 200."},
      {"contact of 201 bytes", field([](auto& r) { r.from.contact = std::string(201, 'c'); }), "400 parameter_too_long: from.contact is 201 bytes; the maximum is 200."},
      {"error of 4,001 bytes", field([](auto& r) { r.context.error = std::string(4001, 'e'); }), "400 parameter_too_long: context.error is 4001 bytes; the maximum is 4000."},
      {"from.type robot", field([](auto& r) { r.from.type = " Robot "; }), "400 parameter_invalid: from.type must be person or agent."},
      {"21 metadata keys", meta(21, 3, 1), "400 parameter_invalid: context.metadata can hold at most 20 keys."},
      {"a 41-byte metadata key", meta(1, 41, 1), "400 parameter_invalid: context.metadata keys must be 1 to 40 bytes."},
      {"a 501-byte metadata value", meta(1, 2, 501), "400 parameter_too_long: context.metadata.ka is 501 bytes; the maximum is 500."},
      {"a secret in the message", withMessage("my key is\n" + secret),
       "400 possible_secret_detected: message looks like it contains a password, key, or token, so Vaskel did not "
       "accept the feedback. Remove the secret from message and send it again."},
      {"a secret in a metadata value", field([&](auto& r) { r.context.metadata["env"] = secret; }),
       "400 possible_secret_detected: context.metadata.env looks like it contains a password, key, or token, so "
       "Vaskel did not accept the feedback. Remove the secret from context.metadata.env and send it again."},
      {"a secret in the tool is the sender's own description", field([&](auto& r) { r.context.tool = secret; }), ""},
  };
  for (const auto& c : cases) {
    auto out = cleanFeedback(c.max, c.req);
    EXPECT_EQ(out ? std::string() : errorOf(out.error()), c.want) << c.name;
  }
}

TEST(CleanFeedback, MadeSubjectsAndCleanedFields) {
  feedbackRequest idea = withMessage(std::string(100, 'x') + "\r\nsecond line\r\n");
  idea.kind = "idea";
  auto a = cleanFeedback(kMaxFeedbackMessageBytes, idea);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->subject, "Idea: " + std::string(77, 'x') + "...");
  EXPECT_EQ(a->message, std::string(100, 'x') + "\nsecond line");

  feedbackRequest plain = withMessage("  Export\tdoes nothing  \n more");
  plain.kind = " BUG ";
  plain.from.agent = "  Claude  ";
  plain.context.metadata[" plan "] = " pro ";
  auto b = cleanFeedback(kMaxFeedbackMessageBytes, plain);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->subject, "Bug: Export does nothing");
  EXPECT_EQ(b->reporter.kind, "bug");
  EXPECT_EQ(b->reporter.type, "agent") << "an agent name alone makes the sender an agent";
  EXPECT_EQ(b->reporter.agent, "Claude");
  EXPECT_EQ(b->reporter.metadata, (std::map<std::string, std::string>{{"plan", "pro"}}));
  EXPECT_EQ(base::toJson(b->reporter), R"({"type":"agent","agent":"Claude","kind":"bug","metadata":{"plan":"pro"}})");

  auto c = cleanFeedback(kMaxFeedbackMessageBytes, withMessage("hello"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subject, "Feedback: hello");
  EXPECT_EQ(base::toJson(c->reporter), R"({"kind":"other"})") << "kind is the one member always written";
}

TEST(OriginAllowed, ListedOriginsOnlyWhenThereAreAny) {
  model::Project open;
  EXPECT_TRUE(originAllowed("https://anywhere.example", open));
  model::Project listed;
  listed.allowedOrigins = {"https://corvane.example", "http://127.0.0.1:8080"};
  EXPECT_TRUE(originAllowed("HTTPS://Corvane.example//", listed));
  EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", listed));
  EXPECT_TRUE(originAllowed("", listed)) << "requests from outside a page carry no origin";
  EXPECT_FALSE(originAllowed("https://corvane.example.evil", listed));
  EXPECT_FALSE(originAllowed("http://127.0.0.1:8081", listed));
}

// --- the intake end to end inside one server ---

constexpr const char* kIntakeKey = "vask_pk_corvaneCorvane0123456";

struct Intake : testing::NotesFixture {
  void SetUp() override {
    NotesFixture::SetUp();
    addProject("prj_corvane", kIntakeKey, "Corvane");
  }

  void addProject(const std::string& id, const std::string& key, const std::string& name,
                  std::vector<std::string> origins = {}) {
    update([&](model::State& st) {
      model::Project p;
      p.id = id;
      p.ownerUserId = "usr_tavo";
      p.name = name;
      p.publishableKey = key;
      p.enabled = true;
      p.allowedOrigins = std::move(origins);
      p.createdAt = p.updatedAt = testing::kStart;
      st.projects[id] = p;
    });
  }

  base::http::Recorder post(const std::string& target, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& from = "198.51.100.7:1234") {
    Request r;
    r.method = "POST";
    r.target = target;
    const auto q = target.find('?');
    r.rawPath = r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.remoteAddr = from;
    r.body = body;
    for (auto& [k, v] : headers) r.headers.set(k, v);
    base::http::Recorder w;
    server->serveHTTP(w, r);
    return w;
  }

  base::http::Recorder feedback(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                                const std::string& from = "198.51.100.7:1234") {
    headers.emplace_back("Authorization", std::string("Bearer ") + kIntakeKey);
    return post("/api/v1/feedback", body, std::move(headers), from);
  }

  int64_t counter(const std::string& name) {
    auto st = state();
    auto it = st.counters.find(name);
    return it == st.counters.end() ? 0 : it->second;
  }
};

TEST_F(Intake, WidgetFeedbackLandsInTheReceivingInboxWithAReplyKey) {
  auto w = feedback(R"({"message":"Export does nothing","kind":" BUG ","context":{"url":"https://corvane.example/x"}})",
                    {{"X-Vask-Source", "widget"}});
  ASSERT_EQ(w.status(), 201) << w.body();
  auto v = json(w);
  EXPECT_EQ(text(v, {"subject"}), "Bug: Export does nothing");
  EXPECT_EQ(text(v, {"kind"}), "bug");
  EXPECT_EQ(text(v, {"status"}), "received");
  EXPECT_EQ(text(v, {"project", "name"}), "Corvane");
  const std::string key = text(v, {"reply_key"});
  EXPECT_TRUE(vask::testing::isMintedKey(key, "vask_rk_", 32)) << key;
  EXPECT_EQ(text(v, {"reply_key_new"}), "true");
  EXPECT_EQ(testing::keys(v), (std::vector<std::string>{"id", "object", "project", "status", "kind", "subject",
                                                         "replayed", "livemode", "created_at", "thread_id",
                                                         "reply_key", "reply_key_new", "reply_note"}));

  const model::Message m = stored(text(v, {"id"}));
  EXPECT_EQ(m.route, "inbound");
  EXPECT_EQ(m.recipientAgentId, "agt_tavo") << "the owner's default agent receives";
  EXPECT_EQ(m.approvalSource, "feedback_widget");
  EXPECT_EQ(m.threadId, text(v, {"thread_id"}));
  EXPECT_TRUE(m.senderUserId.empty());
  auto reporter = server->notes().openMessageField("reporter", m);
  ASSERT_TRUE(reporter);
  EXPECT_EQ(*reporter, R"({"kind":"bug","url":"https://corvane.example/x"})");
  auto st = state();
  ASSERT_EQ(st.reporters.count(m.reporterId), 1u);
  EXPECT_EQ(st.reporters.at(m.reporterId).keyHash, cryptox::HashToken(key)) << "only the hash is kept";
  EXPECT_EQ(st.projects.at("prj_corvane").notesReceived, 1);

  // The same browser again: the same reporter.
  auto again = feedback(R"({"message":"Still broken"})", {{"X-Vask-Source", "widget"}, {"Vask-Reply-Key", key}});
  ASSERT_EQ(again.status(), 201) << again.body();
  EXPECT_EQ(text(json(again), {"reply_key"}), key);
  EXPECT_EQ(text(json(again), {"reply_key_new"}), "false");
  EXPECT_EQ(stored(text(json(again), {"id"})).reporterId, m.reporterId);
  EXPECT_EQ(counter("reply_keys_issued"), 1);
  EXPECT_EQ(counter("feedback_received"), 2);
  EXPECT_EQ(counter("feedback_received:feedback_widget"), 2);

  // A key of no reporter gets a new one rather than an error.
  auto stranger = feedback(R"({"message":"hi","reply_key":"vask_rk_nobodynobodynobodynobodynobody00"})");
  EXPECT_EQ(text(json(stranger), {"reply_key_new"}), "true");
  EXPECT_NE(text(json(stranger), {"reply_key"}), key);
}

TEST_F(Intake, RefusalsBeforeAnythingIsStored) {
  addProject("prj_listed", "vask_pk_listedListedListed012345", "Listed", {"https://corvane.example"});
  addProject("prj_paused", "vask_pk_pausedPausedPaused012345", "Paused");
  update([](model::State& st) { st.projects.at("prj_paused").enabled = false; });
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::string privateText =
      "401 unauthorized: That is a private Vaskel token, not a publishable key. Never put it in client code; rotate it "
      "from your dashboard if it was shared. Feedback takes a key that starts with vask_pk_.";
  const Case cases[] = {
      {"misspelled member, no key", R"({"mesage":"hi"})", {},
       "400 parameter_unknown: Unknown field \"mesage\". See http://localhost:8787/docs/feedback for the fields."},
      {"no key", R"({"message":"hi"})", {}, "401 unauthorized: A publishable key is required: Authorization: Bearer vask_pk_..."},
      {"session token beside a valid body key", std::string(R"({"message":"hi","key":")") + kIntakeKey + "\"}",
       {{"Authorization", "Bearer vask_sess_abc"}}, privateText},
      {"former agent token", R"({"message":"hi","key":"zep_agent_abc"})", {}, privateText},
      {"unknown key", R"({"message":"hi"})", {{"Authorization", "Bearer vask_pk_nothingNothingNothing0"}},
       "401 unauthorized: No project has this publishable key. Keys start with vask_pk_; copy it again from the "
       "Vaskel dashboard."},
      {"reply key without its prefix", std::string(R"({"message":"hi","key":")") + kIntakeKey + "\"}",
       {{"Vask-Reply-Key", "rk_123"}},
       "400 parameter_invalid: reply_key must be a reply key from an earlier receipt (vask_rk_...)."},
      {"paused", R"({"message":"hi","key":"vask_pk_pausedPausedPaused012345"})", {},
       "403 project_paused: This project is not accepting feedback right now."},
      {"unlisted origin", R"({"message":"hi","key":"vask_pk_listedListedListed012345"})",
       {{"Origin", "https://other.example"}},
       "403 origin_not_allowed: This project does not accept feedback from pages on https://other.example."},
      {"not an object", "[1]", {}, "400 invalid_json: Request body must be a JSON object."},
      {"unreadable form", "message=%zz", {{"Content-Type", "application/x-www-form-urlencoded"}},
       "400 invalid_request: The form body could not be read."},
      {"JSON over the cap", std::string(R"({"message":")") + std::string(40000, 'a') + "\"}", {},
       "400 body_too_large: Request body is larger than 32768 bytes."},
  };
  for (const auto& c : cases) {
    auto w = post("/api/v1/feedback", c.body, c.headers);
    EXPECT_EQ(errorOf(w), c.want) << c.name;
  }
  EXPECT_TRUE(state().messages.empty());
  const auto warned = logged("private_token_as_key");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(text(warned[0], {"prefix"}), "vask_sess_");
  EXPECT_EQ(text(warned[1], {"prefix"}), "zep_agent_");
  EXPECT_EQ(log.str().find("vask_sess_abc"), std::string::npos) << "the token itself is never logged";
  // The listed origin, in other letter case and with a slash, gets through.
  auto ok = post("/api/v1/feedback", R"({"message":"hi","key":"vask_pk_listedListedListed012345"})",
                 {{"Origin", "https://Corvane.example/"}});
  EXPECT_EQ(ok.status(), 201) << ok.body();
}

TEST_F(Intake, DryRunValidatesWithoutStoringOrSpending) {
  for (int i = 0; i < 40; ++i) {
    auto w = feedback(R"({"message":"hi"})", {{"Vask-Dry-Run", "TRUE"}});
    ASSERT_EQ(w.status(), 200) << w.body();
    auto v = json(w);
    EXPECT_EQ(text(v, {"status"}), "validated");
    EXPECT_EQ(text(v, {"id"}), "null");
    EXPECT_EQ(text(v, {"livemode"}), "false");
    EXPECT_EQ(v.find("reply_key"), nullptr);
  }
  EXPECT_TRUE(state().messages.empty());
  EXPECT_EQ(feedback(R"({"message":"hi"})").status(), 201) << "forty dry runs spent none of the thirty";
  EXPECT_EQ(errorOf(post("/api/v1/feedback?dry_run=1", R"({"message":"hi"})",
                         {{"Authorization", std::string("Bearer ") + kIntakeKey}, {"Idempotency-Key", std::string(256, 'i')}})),
            "400 parameter_too_long: Idempotency-Key is longer than 255 characters.");
  EXPECT_EQ(errorOf(feedback(R"({"message":""})", {{"Vask-Dry-Run", "true"}})).substr(0, 21), "400 parameter_missing");
  update([](model::State& st) { st.agents.at("agt_tavo").enabled = st.agents.at("agt_tavo2").enabled = false; });
  EXPECT_EQ(errorOf(feedback(R"({"message":"hi"})", {{"Vask-Dry-Run", "true"}})),
            "409 project_has_no_agent: The owner of this project has no connected agent to receive feedback.");
}

TEST_F(Intake, ARetryWithOneIdempotencyKeyStoresOneNote) {
  const std::vector<std::pair<std::string, std::string>> retry = {{"Idempotency-Key", " order-7 "}};
  auto first = feedback(R"({"message":"Export does nothing"})", retry);
  ASSERT_EQ(first.status(), 201) << first.body();
  auto second = feedback(R"({"message":"a different body is not compared"})", retry);
  ASSERT_EQ(second.status(), 200) << second.body();
  EXPECT_EQ(second.headers().get("Idempotent-Replayed"), "true");
  auto v = json(second);
  EXPECT_EQ(text(v, {"id"}), text(json(first), {"id"}));
  EXPECT_EQ(text(v, {"replayed"}), "true");
  EXPECT_EQ(text(v, {"kind"}), "null");
  EXPECT_EQ(text(v, {"subject"}), "null");
  EXPECT_EQ(text(v, {"reply_key"}), "null") << "a replay shows a reply key only to whoever presents it";
  EXPECT_EQ(state().messages.size(), 1u);
  EXPECT_EQ(state().projects.at("prj_corvane").notesReceived, 1);

  // Presenting the first receipt's key shows it again.
  const std::string key = text(json(first), {"reply_key"});
  auto third = feedback(R"({"message":"x"})", {{"Idempotency-Key", "order-7"}, {"Vask-Reply-Key", key}});
  EXPECT_EQ(text(json(third), {"reply_key"}), key);

  // The same key for another project, or a day later, is a new note.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(feedback(R"({"message":"x"})", retry).status(), 201);
  EXPECT_EQ(state().messages.size(), 2u);
}

TEST_F(Intake, RateWindowsCountPerAddressAndProject) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(feedback(R"({"message":"hi"})").status(), 201) << i;
  auto refused = feedback(R"({"message":"hi"})");
  EXPECT_EQ(errorOf(refused), "429 rate_limited: Too much feedback for this project right now. Try again later.");
  EXPECT_EQ(refused.headers().get("Retry-After"), "600");
  EXPECT_EQ(feedback(R"({"message":"hi"})", {}, "203.0.113.9:5555").status(), 201) << "another address gets through";
}

TEST_F(Intake, UnreadCapAndDocumentCeiling) {
  update([&](model::State& st) {
    for (int i = 0; i < 499; ++i) {
      model::Message m;
      m.id = "msg_unread" + std::to_string(1000 + i);
      m.route = "inbound";
      m.projectId = "prj_corvane";
      m.recipientUserId = "usr_tavo";
      m.recipientAgentId = "agt_tavo";
      m.createdAt = testing::kStart;
      st.messages[m.id] = m;
    }
  });
  EXPECT_EQ(feedback(R"({"message":"the 500th"})").status(), 201);
  auto full = feedback(R"({"message":"the 501st"})", {}, "203.0.113.9:1");
  EXPECT_EQ(errorOf(full), "429 inbox_full: This project's inbox is full until its owner reads some feedback.");
  EXPECT_FALSE(full.headers().has("Retry-After"));
  update([](model::State& st) { st.messages.at("msg_unread1000").readAt = testing::kStart; });
  EXPECT_EQ(feedback(R"({"message":"room again"})", {}, "203.0.113.9:1").status(), 201);

  start([] {
    config::Config c;
    c.maxStateBytes = 1;
    return c;
  }());
  addProject("prj_corvane", kIntakeKey, "Corvane");
  EXPECT_EQ(errorOf(feedback(R"({"message":"hi"})")),
            "507 storage_full: Vaskel cannot store new notes right now. Try again later.");
  EXPECT_TRUE(state().messages.empty());
}

TEST_F(Intake, FormsOfBothEncodings) {
  auto urlencoded = post("/api/v1/feedback",
                         std::string("key=") + kIntakeKey + "&message=Hello+there&name=Ana&reply_key=vask_rk_ignored",
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(urlencoded.status(), 201) << urlencoded.body();
  auto v = json(urlencoded);
  EXPECT_EQ(text(v, {"kind"}), "other");
  EXPECT_EQ(text(v, {"reply_key_new"}), "true") << "a reply_key form field is not read";
  auto reporter = server->notes().openMessageField("reporter", stored(text(v, {"id"})));
  ASSERT_TRUE(reporter);
  EXPECT_EQ(*reporter, R"({"name":"Ana","type":"person","kind":"other"})");

  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nFrom curl\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nidea\r\n--XyZ--\r\n";
  auto multipart = post("/api/v1/feedback", body,
                        {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                         {"Authorization", std::string("Bearer ") + kIntakeKey}});
  ASSERT_EQ(multipart.status(), 201) << multipart.body();
  EXPECT_EQ(text(json(multipart), {"subject"}), "Idea: From curl");
}

// --- the hosted page and the public inbox ---

base::http::Recorder getPage(Server& s, const std::string& target) {
  Request r;
  r.method = "GET";
  r.target = target;
  const auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  base::http::unescapePath(r.rawPath, r.path);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = "198.51.100.7:1234";
  base::http::Recorder w;
  s.serveHTTP(w, r);
  return w;
}

TEST_F(Intake, HostedPageStates) {
  auto missing = getPage(*server, "/f/vask_pk_nothing");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_NE(missing.body().find("This feedback link does not work"), std::string::npos);
  EXPECT_EQ(missing.headers().get("X-Robots-Tag"), "noindex, nofollow");

  auto form = getPage(*server, std::string("/f/") + kIntakeKey + "?kind=idea&message=%3Cb%3Ehi&url=%22%3E%3Cscript%3E");
  ASSERT_EQ(form.status(), 200);
  EXPECT_EQ(form.headers().get("Cache-Control"), "no-store");
  EXPECT_NE(form.body().find("<title>Feedback for Corvane</title>"), std::string::npos);
  EXPECT_NE(form.body().find("<option value=\"idea\" selected>"), std::string::npos);
  EXPECT_NE(form.body().find(">&lt;b&gt;hi</textarea>"), std::string::npos);
  EXPECT_NE(form.body().find("value=\"&#34;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_EQ(form.body().find("<script"), std::string::npos);

  // Blanks around the key are trimmed where projects are found, so the page takes what the API takes.
  auto spaced = getPage(*server, std::string("/f/%20") + kIntakeKey + "%09");
  ASSERT_EQ(spaced.status(), 200) << spaced.body();
  EXPECT_NE(spaced.body().find("<title>Feedback for Corvane</title>"), std::string::npos);
  EXPECT_NE(spaced.body().find(std::string("action=\"/f/") + kIntakeKey + "\""), std::string::npos);

  auto secret = post(std::string("/f/") + kIntakeKey,
                     "message=token%3Dghp_0123456789abcdefghijklmnopqrstuvwxyz&kind=praise",
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(secret.status(), 400);
  EXPECT_NE(secret.body().find("id=\"error\""), std::string::npos);
  EXPECT_NE(secret.body().find("ghp_0123456789abcdefghijklmnopqrstuvwxyz</textarea>"), std::string::npos)
      << "what was typed is kept";
  EXPECT_NE(secret.body().find("<option value=\"praise\" selected>"), std::string::npos) << "the posted kind stays";
  EXPECT_NE(getPage(*server, std::string("/f/") + kIntakeKey + "?kind=BUGS").body().find("<option value=\"bug\" selected>"),
            std::string::npos)
      << "a kind that is not one of the five shows bug";

  auto sent = post(std::string("/f/") + kIntakeKey, "message=Export+does+nothing&contact=++ana%40example.org++",
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(sent.status(), 200) << sent.body();
  EXPECT_NE(sent.body().find("Sent to Corvane"), std::string::npos);
  EXPECT_NE(sent.body().find("<span id=\"contact\">ana@example.org</span>"), std::string::npos);
  EXPECT_EQ(state().messages.size(), 1u);
  EXPECT_EQ(state().reporters.size(), 0u) << "the page issues no reply key";

  EXPECT_EQ(post(std::string("/f/") + kIntakeKey, "{}", {{"Content-Type", "application/json"}}).body(),
            "The form could not be read.\n");

  update([](model::State& st) { st.projects.at("prj_corvane").enabled = false; });
  auto paused = getPage(*server, std::string("/f/") + kIntakeKey);
  EXPECT_NE(paused.body().find("id=\"paused\""), std::string::npos);
  EXPECT_EQ(paused.body().find("<form"), std::string::npos);
  auto refused = post(std::string("/f/") + kIntakeKey, "message=hi", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.body().find("This project is not accepting feedback right now."), std::string::npos);
}

TEST_F(Intake, PublicInboxFollowsTheConfiguredKey) {
  EXPECT_EQ(getPage(*server, "/feedback").status(), 404);
  EXPECT_EQ(getPage(*server, "/feedback").body(), "404 page not found\n");
  EXPECT_EQ(errorOf(post("/feedback", R"({"message":"hi"})")),
            "501 feedback_not_configured: This Vaskel server has no public feedback inbox (VASK_FEEDBACK_KEY).");

  start([] {
    config::Config c;
    c.feedbackKey = kIntakeKey;
    return c;
  }());
  addProject("prj_corvane", kIntakeKey, "Corvane");
  auto to = getPage(*server, "/feedback");
  EXPECT_EQ(to.status(), 302);
  EXPECT_EQ(to.headers().get("Location"), std::string("/f/") + kIntakeKey);
  auto w = post("/feedback", R"({"message":"hi"})", {{"Authorization", "Bearer vask_pk_someoneElseSomeoneElse0"}});
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(text(json(w), {"project", "id"}), "prj_corvane");
}

}  // namespace
}  // namespace vask::relay
