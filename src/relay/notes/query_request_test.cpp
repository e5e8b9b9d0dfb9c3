#include <gtest/gtest.h>

#include <string>

#include "base/api_error.hpp"
#include "base/decode.hpp"
#include "cryptox/cipher.hpp"
#include "relay/notes/query.hpp"

namespace vask::relay {
namespace {

notesRequest request(const std::string& json) {
  notesRequest r;
  EXPECT_FALSE(base::decodeJsonBody(json, false, r)) << json;
  return r;
}

// "code: message" of the refusal, or "ok".
std::string outcome(const std::string& json) {
  auto q = parseNotesRequest(request(json));
  if (q) return "ok";
  const auto* api = q.error().as<base::ApiError>();
  return api == nullptr ? q.error().message() : api->code + ": " + api->message;
}

TEST(NotesRequest, EmptyArgumentsTakeEveryDefault) {
  auto q = parseNotesRequest(request("{}"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->direction, "both");
  EXPECT_EQ(q->status, "all");
  EXPECT_EQ(q->groupBy, "thread");
  EXPECT_EQ(q->bodies, "headers");
  EXPECT_EQ(q->limit, 50);
  EXPECT_TRUE(q->with.empty());
  EXPECT_FALSE(q->threadSet);
  EXPECT_FALSE(q->intents);
  EXPECT_FALSE(q->cursor);
  EXPECT_EQ(q->fingerprint.size(), 16u);
}

TEST(NotesRequest, RefusalsNameTheArgument) {
  const std::string types = "parameter_invalid: with must be a string or a list of strings.";
  std::string hundredAndOne;
  for (int i = 0; i < 101; ++i) hundredAndOne += std::string(i ? "," : "") + "\"thr_x\"";
  std::string fiftyOne;
  for (int i = 0; i < 51; ++i) fiftyOne += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  const struct {
    std::string json, want;
  } cases[] = {
      {R"({"with":["marlo",3]})", types},
      {R"({"with":{"a":"b"}})", types},
      {R"({"with":[)" + fiftyOne + "]}", "parameter_invalid: with takes at most 50 entries."},
      {R"({"thread_id":[)" + hundredAndOne + "]}", "parameter_invalid: thread_id takes at most 100 ids."},
      {R"({"intent":7})", "parameter_invalid: intent must be a string or a list of strings."},
      {R"({"direction":"in"})", "parameter_invalid: direction must be sent, received, or both."},
      {R"({"status":"bad","cursor":"%%%"})",
       "parameter_invalid: status must be one of unread, unanswered_by_them, unanswered_by_us, undelivered, open, "
       "closed, all."},
      {R"({"since":"2026-02-30"})",
       "parameter_invalid: since must be a date (2026-01-31) or an RFC 3339 time."},
      {R"({"until":"yesterday"})",
       "parameter_invalid: until must be a date (2026-01-31) or an RFC 3339 time."},
      {R"({"query":")" + std::string(201, 'q') + R"("})", "parameter_invalid: query is at most 200 characters."},
      {R"({"query":")" + std::string(200, 'q') + R"("})", "ok"},
      {R"({"group_by":"x"})", "parameter_invalid: group_by must be thread, person, or none."},
      {R"({"bodies":"yes"})", "parameter_invalid: bodies must be true, false, or \"digest\"."},
      {R"({"bodies":1})", "parameter_invalid: bodies must be true, false, or \"digest\"."},
      {R"({"bodies":"TRUE","with":"   ","thread_id":[]})", "ok"},
      {R"({"cursor":"%%%"})", "cursor_invalid: cursor is not one vask_notes returned."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.want) << c.json;
}

TEST(NotesRequest, ValuesAreNormalised) {
  auto q = parseNotesRequest(request(
      R"({"with":[" @Tavo ",""],"thread_id":["b","a","b"],"intent":"Question","status":" Unread ",)"
      R"("since":"2026-01-31T10:00:00+02:00","until":"2026-01-31","query":"  Port ","bodies":"TRUE","limit":500})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->with, std::vector<std::string>{"@Tavo"});
  EXPECT_EQ(q->threadIDs, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(q->intents, (std::set<std::string>{"question"}));
  EXPECT_EQ(q->status, "unread");
  EXPECT_EQ(q->since->rfc3339(), "2026-01-31T08:00:00Z");
  EXPECT_EQ(q->until->rfc3339(), "2026-02-01T00:00:00Z") << "a date for until means the end of that day";
  EXPECT_EQ(q->query, "port");
  EXPECT_EQ(q->bodies, "full");
  EXPECT_EQ(q->limit, 100);
}

TEST(NotesRequest, LimitsFollowTheBodiesMode) {
  EXPECT_EQ(notesLimit(0, 20, 100), 20);
  EXPECT_EQ(notesLimit(-3, 50, 200), 50);
  EXPECT_EQ(notesLimit(500, 50, 200), 200);
  EXPECT_EQ(notesLimit(7, 50, 200), 7);
  EXPECT_EQ(parseNotesRequest(request(R"({"bodies":"digest","limit":500})"))->limit, 200);
  EXPECT_EQ(parseNotesRequest(request(R"({"bodies":true})"))->limit, 20);
}

TEST(NotesRequest, FingerprintTakesValuesAsReceivedExceptLimitAndCursor) {
  auto fp = [](const std::string& json) { return parseNotesRequest(request(json))->fingerprint; };
  EXPECT_EQ(fp(R"({"status":"unread","limit":1})"), fp(R"({"status":"unread","limit":9})"));
  EXPECT_EQ(fp(R"({})"), fp(R"({"with":null,"direction":""})"));
  const std::pair<std::string, std::string> differ[] = {
      {R"({"status":"unread"})", R"({"status":"Unread"})"},
      {R"({"bodies":true})", R"({"bodies":"full"})"},
      {R"({"with":"tavo"})", R"({"with":["tavo"]})"},
      {R"({"with":[]})", R"({})"},
      {R"({"bodies":false})", R"({})"},
      {R"({"group_by":"none"})", R"({"group_by":"thread"})"},
  };
  for (const auto& [a, b] : differ) EXPECT_NE(fp(a), fp(b)) << a << " vs " << b;
}

TEST(NotesRequest, CursorRoundTripsAndIsTiedToTheFilters) {
  auto first = parseNotesRequest(request(R"({"status":"unread"})"));
  ASSERT_TRUE(first);
  notesCursor c;
  c.v = 1;
  c.a = 1800000000123456789;
  c.f = first->fingerprint;
  c.k.ta = 5;
  c.k.t = "thr_a";
  const std::string text = encodeNotesCursor(c);
  EXPECT_EQ(text.find('='), std::string::npos);

  auto again = parseNotesRequest(request(R"({"status":"unread","limit":3,"cursor":")" + text + R"("})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cursor->a, c.a);
  EXPECT_EQ(again->cursor->k.t, "thr_a");

  auto raw = [](const std::string& json) { return cryptox::base64UrlEncode(json); };
  const std::string fp = first->fingerprint;
  const std::pair<std::string, std::string> cases[] = {
      {text, "cursor_mismatch"},  // under "Unread"
      {text + "=", "cursor_invalid"},
      {raw(R"({"v":2,"a":1,"f":")" + fp + R"("})"), "cursor_invalid"},
      {raw(R"({"v":1,"a":"x","f":")" + fp + R"("})"), "cursor_invalid"},
      {raw(R"({"v":1,"a":99999999999999999999,"f":")" + fp + R"("})"), "cursor_invalid"},
      {raw(R"({"v":1,"f":")" + fp + R"(")"), "cursor_invalid"},
      {raw(R"({"v":1,"a":1})"), "cursor_mismatch"},
  };
  for (const auto& [cursor, code] : cases) {
    const std::string status = cursor == text ? "Unread" : "unread";
    auto q = parseNotesRequest(request(R"({"status":")" + status + R"(","cursor":")" + cursor + R"("})"));
    ASSERT_FALSE(q) << cursor;
    EXPECT_EQ(q.error().as<base::ApiError>()->code, code) << cursor;
  }
}

TEST(NotesKeyLess, OrdersByGrouping) {
  auto key = [](int64_t pa, std::string p, int64_t ta, std::string t, int64_t c, std::string id) {
    return notesKey{pa, std::move(p), ta, std::move(t), c, std::move(id)};
  };
  const struct {
    std::string grouping;
    notesKey a, b;
    bool less;
  } cases[] = {
      {"none", key(0, "", 0, "", 5, "a"), key(0, "", 0, "", 4, "z"), true},  // newest note first
      {"none", key(0, "", 0, "", 5, "b"), key(0, "", 0, "", 5, "a"), true},  // equal time: larger id first
      {"thread", key(0, "", 9, "t2", 1, "x"), key(0, "", 8, "t1", 7, "y"), true},  // newest thread first
      {"thread", key(0, "", 9, "t1", 3, "x"), key(0, "", 9, "t2", 1, "y"), true},  // then thread id
      {"thread", key(0, "", 9, "t1", 1, "x"), key(0, "", 9, "t1", 3, "a"), true},  // oldest note inside
      {"thread", key(0, "", 9, "t1", 3, "a"), key(0, "", 9, "t1", 3, "b"), true},
      {"x", key(0, "", 9, "t1", 3, "a"), key(0, "", 9, "t1", 3, "b"), true},  // unknown sorts as thread
      {"person", key(7, "zed", 1, "t", 1, "a"), key(6, "amy", 9, "t", 1, "a"), true},
      {"person", key(7, "amy", 1, "t", 1, "a"), key(7, "zed", 9, "t", 1, "a"), true},
      {"person", key(7, "amy", 9, "t", 1, "a"), key(7, "amy", 1, "t", 1, "a"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notesKeyLess(c.grouping, c.a, c.b), c.less) << c.grouping << " " << base::toJson(c.a);
    EXPECT_FALSE(notesKeyLess(c.grouping, c.b, c.a)) << c.grouping << " " << base::toJson(c.b);
  }
}

TEST(NotesWording, AgoText) {
  const base::Time now = base::Time::fromUnix(1800000000);
  using std::chrono::hours;
  using std::chrono::minutes;
  const struct {
    std::optional<base::Time> at;
    std::string want;
  } cases[] = {
      {std::nullopt, "never"},
      {now.add(minutes(5)), "less than an hour ago"},
      {now.add(-minutes(59)), "less than an hour ago"},
      {now.add(-hours(1)), "1 hour ago"},
      {now.add(-hours(1) - minutes(59)), "1 hour ago"},
      {now.add(-hours(2)), "2 hours ago"},
      {now.add(-hours(47) - minutes(59)), "47 hours ago"},
      {now.add(-hours(48)), "2 days ago"},
      {now.add(-hours(71)), "2 days ago"},
      {now.add(-hours(72)), "3 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(agoText(c.at, now), c.want) << c.want;
}

}  // namespace
}  // namespace vask::relay
