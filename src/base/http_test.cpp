/*
 * Checks the HTTP helpers from the outside: header storage, query and path lookups,
 * percent-coding, status texts, recorded replies and dates. Each test builds its own objects, so
 * no state passes between tests and their order does not matter. Table-driven tests loop over
 * inputs with expected results and mostly use EXPECT, so one bad row does not hide the rows after
 * it. ASSERT appears where the next lines rely on the result. Recorder takes the replies in
 * memory, which lets status, headers and body be read back afterwards.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"

namespace vask::base::http {
namespace {

TEST(Headers, NamesMatchWithoutCaseAndKeepOrder) {
  Headers h;
  h.add("X-Trace", "a");
  h.add("Content-Type", "text/html");
  h.add("x-trace", "b");
  // With two fields of the same name, get gives the first value, while values gives both in the
  // order added.
  EXPECT_EQ(h.get("X-TRACE"), "a");
  EXPECT_EQ(h.values("x-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.has("content-type"));
  // A missing name reads as an empty string, so only has can tell it from a field with an empty
  // value.
  EXPECT_EQ(h.get("Missing"), "");

  // set replaces every value but keeps the first field's place.
  h.set("X-TRACE", "c");
  // Three fields become two: "c" replaces "a" in place and the later "x-trace" goes. ASSERT stops
  // here on a wrong size, because the lines below index both entries. The first spelling,
  // "X-Trace", survives the set.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.all()[0].first, "X-Trace");
  EXPECT_EQ(h.all()[0].second, "c");
  EXPECT_EQ(h.all()[1].first, "Content-Type");

  // A name not yet present is appended, making three fields; the remove below brings the count
  // back to two.
  h.set("New", "1");
  EXPECT_EQ(h.all().back().first, "New");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 2u);
}

TEST(Request, QueryValuesFollowFormDecoding) {
  struct Case {
    std::string rawQuery;
    std::string name;
    bool has;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2", "b", true, "2"},
      {"a=1&a=2", "a", true, "1"},             // the first value
      {"q=a+b%20c", "q", true, "a b c"},       // "+" is a space
      {"q", "q", true, ""},                    // a key without "="
      {"q=", "q", true, ""},
      {"x=%zz&x=ok", "x", true, "ok"},         // a malformed pair is skipped
      {"x=1;y=2&x=3", "x", true, "3"},         // so is one holding a semicolon
      {"k%20ey=v", "k ey", true, "v"},         // keys are decoded too
      {"a=1&&b=2", "b", true, "2"},
      {"", "a", false, ""},
      {"ab=1", "a", false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    // Both lookups are needed: "q" and an absent key give the same empty value, and only hasQuery
    // separates them.
    EXPECT_EQ(r.hasQuery(c.name), c.has) << "hasQuery(" << c.name << ") of \"" << c.rawQuery << "\"";
    EXPECT_EQ(r.queryValue(c.name), c.value) << "queryValue(" << c.name << ") of \"" << c.rawQuery << "\"";
  }
}

TEST(Request, PathValueReadsRouterParameters) {
  Request r;
  r.params["agentID"] = "agt_1";
  EXPECT_EQ(r.pathValue("agentID"), "agt_1");
  EXPECT_EQ(r.pathValue("other"), "");
}

TEST(Unescape, DecodesPercentEscapesAndRejectsBrokenOnes) {
  struct Case {
    std::string in;
    bool ok;
    std::string path;   // unescapePath
    std::string query;  // unescapeQuery
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain", "plain"},
      {"a%20b", true, "a b", "a b"},
      {"a+b", true, "a+b", "a b"},
      {"%2Fx%2f", true, "/x/", "/x/"},
      {"%e2%82%ac", true, "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%", false, "", ""},
      {"%4", false, "", ""},
      {"%g0", false, "", ""},
      {"ab%0", false, "", ""},
  };
  for (const auto& c : cases) {
    // A marker that no row decodes to, so an output written during a failed decode shows up.
    std::string path = "untouched";
    std::string query = "untouched";
    EXPECT_EQ(unescapePath(c.in, path), c.ok) << "unescapePath(\"" << c.in << "\")";
    EXPECT_EQ(unescapeQuery(c.in, query), c.ok) << "unescapeQuery(\"" << c.in << "\")";
    if (c.ok) {
      EXPECT_EQ(path, c.path) << "unescapePath(\"" << c.in << "\")";
      EXPECT_EQ(query, c.query) << "unescapeQuery(\"" << c.in << "\")";
    } else {
      // "ab%0" is the telling row: two good characters come before the broken escape, and even
      // they must not reach the output.
      EXPECT_EQ(path, "untouched") << "a failed decode leaves the output alone";
    }
  }
}

TEST(Escape, QueryAndPathSegmentFormsAndTheirRoundTrip) {
  struct Case {
    std::string in, query, segment, unreserved;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"Az09-_.~", "Az09-_.~", "Az09-_.~", "Az09-_.~"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"a/b", "a%2Fb", "a%2Fb", "a%2Fb"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"\xe2\x82\xac", "%E2%82%AC", "%E2%82%AC", "%E2%82%AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeQuery(c.in), c.query) << c.in;
    EXPECT_EQ(escapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(escapeUnreserved(c.in), c.unreserved) << c.in;
    std::string back;
    // Only the query form makes the round trip. The segment form keeps "+" as it is, which
    // unescapeQuery would turn into a space.
    ASSERT_TRUE(unescapeQuery(escapeQuery(c.in), back));
    EXPECT_EQ(back, c.in);
  }
}

TEST(StatusText, MatchesGoTexts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "OK"},
      {204, "No Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {507, "Insufficient Storage"},
      {599, ""},
  };
  // An unlisted code such as 599 gives an empty text, not an error.
  for (const auto& [code, want] : cases) EXPECT_EQ(statusText(code), want) << "status " << code;
}

TEST(PlainError, WritesTextReplyWithNewline) {
  Recorder w;
  // Both headers are set beforehand to show that plainError overrides them: the type is replaced,
  // and the length of 99 is dropped since the body is 19 bytes with its newline.
  w.header().set("Content-Length", "99");
  w.header().set("Content-Type", "application/json");
  plainError(w, "404 page not found", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().has("Content-Length"));
}

TEST(Recorder, FirstStatusWinsAndWriteImpliesOK) {
  Recorder a;
  EXPECT_FALSE(a.started());
  // Writing a body before any status fixes the status at 200, so the 500 after it comes too late.
  a.write("x");
  a.writeHeader(500);
  EXPECT_EQ(a.status(), 200);
  EXPECT_TRUE(a.started());

  Recorder b;
  b.writeHeader(201);
  b.writeHeader(500);
  b.closeAfterReply();
  EXPECT_EQ(b.status(), 201);
  EXPECT_TRUE(b.closed());
}

TEST(HttpDate, FormatsIMFFixdate) {
  EXPECT_EQ(httpDate(Time::fromCivil(2026, 12, 16, 22, 47, 30).unix()), "Wed, 16 Dec 2026 22:47:30 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day, with single-digit hour, minute and second that must be padded to two digits.
  EXPECT_EQ(httpDate(Time::fromCivil(2024, 2, 29, 7, 5, 9).unix()), "Thu, 29 Feb 2024 07:05:09 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  const int64_t want = Time::fromCivil(1994, 11, 6, 8, 49, 37).unix();
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  // This form pads the day with a space and names no zone; it is taken as GMT.
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  for (auto bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(parseHTTPDate(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseHTTPDate(httpDate(want)), want);
}

TEST(AddDate, RunsOverLikeGo) {
  // Days past the end of the target month run into the next one. August 31 plus six months is
  // February 31: March 3 in 2027, but March 2 in 2028, a leap year.
  const std::pair<Time, Time> cases[] = {
      {Time::fromCivil(2026, 8, 31, 10, 30), Time::fromCivil(2027, 3, 3, 10, 30)},
      {Time::fromCivil(2027, 8, 31), Time::fromCivil(2028, 3, 2)},
      {Time::fromCivil(2026, 1, 15), Time::fromCivil(2026, 7, 15)},
      {Time::fromCivil(2026, 12, 31), Time::fromCivil(2027, 7, 1)},
  };
  for (const auto& [from, want] : cases) EXPECT_EQ(from.addDate(0, 6, 0), want) << from.rfc3339();
  // Year, month and day shift together before running over: February 32, 2025 becomes March 4.
  // Stopping at the month's end first would give March 1.
  EXPECT_EQ(Time::fromCivil(2026, 3, 31).addDate(-1, -1, 1), Time::fromCivil(2025, 3, 4));
}

}  // namespace
}  // namespace vask::base::http
