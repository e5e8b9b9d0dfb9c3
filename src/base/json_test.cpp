/*
 * Checks the JSON writer, the value tree, the parser and the decoding of request bodies into
 * records, mostly through tables of inputs with the exact text or error expected. The writer tests
 * compare whole outputs byte for byte, and where a faster route exists (draining, laying out
 * compact text) its result must equal that of the plain route. The parser tests look at repaired
 * strings and at where a first value ends. The last group fills small records declared here
 * through their jsonFields tables and compares either the fields or an error flattened to one
 * string by codeOf.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/decode.hpp"
#include "base/record.hpp"

namespace vask::base {
namespace {

// Parses a literal used as test data. A bad literal marks the test failed but does not stop it:
// the caller then goes on with a null value, since EXPECT_TRUE, unlike ASSERT_TRUE, does not
// return.
JsonValue J(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : JsonValue();
}

TEST(JsonWriter, EscapesStringsByteForByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("nul\x00" "esc\x1b", 8), R"("nul\u0000esc\u001b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
      {"bad \xff byte \xc3", R"("bad \ufffd byte \ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
  // Without HTML escaping only the three characters change.
  std::string raw;
  // The input holds a backslash followed by "u003c" as ordinary text, so its backslash is doubled
  // rather than the six characters being taken for an existing escape. U+2028 is still escaped
  // with the flag off.
  appendJsonString(raw, "<a>&\\u003c\xe2\x80\xa8\"", false);
  EXPECT_EQ(raw, R"("<a>&\\u003c\u2028\"")");
}

// Plain text is scanned in blocks: every escape must be found wherever it
// falls in a block, and a UTF-8 sequence may straddle two blocks.
TEST(JsonWriter, EscapesAtEveryOffset) {
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},       {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},    {"<", R"(\u003c)"},       {"&", R"(\u0026)"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", R"(\u2028)"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", R"(\ufffd)"},    {"\xe2\x80", R"(\ufffd\ufffd)"},
  };
  for (const auto& [piece, escaped] : pieces) {
    // The first piece slides over offsets 0 to 39. The second closes the text, so an escape or a
    // cut sequence at the very end is covered too. The filler between them is 1 to 37 bytes long
    // (at 36 gives 1, at 37 gives 37 again), so the two pieces never touch.
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a');
      const std::string after(37 - at % 37, 'b');
      // Starting from a non-empty string shows that the function appends and leaves what is
      // already there.
      std::string out = "prefix";
      appendJsonString(out, before + piece + after + piece);
      EXPECT_EQ(out, "prefix\"" + before + escaped + after + escaped + "\"") << "at " << at;
    }
  }
  // Text that is all escapes grows the output well past its first estimate.
  std::string out;
  appendJsonString(out, std::string(5000, '\x01'));
  EXPECT_EQ(out.size(), 5000u * 6 + 2);
}

// A writer that hands its output on in pieces gives the same text in order.
TEST(JsonWriter, DrainedPiecesMakeTheSameText) {
  JsonValue v = JsonValue::record();
  JsonValue& list = v.set("list", JsonValue::array());
  for (int i = 0; i < 50; ++i) {
    // The reference is used only until the next push, which may grow the array's vector and move
    // its elements.
    JsonValue& e = list.push(JsonValue::object());
    e.set("n", i);
    e.set("s", "text <" + std::to_string(i) + ">");
  }
  // An empty indent selects the compact form, so both layouts go through the draining path.
  for (const char* indent : {"", "  "}) {
    std::string whole;
    JsonWriter plain(whole, "", indent);
    v.write(plain);
    std::string out, joined;
    size_t pieces = 0;
    JsonWriter w(out, "", indent);
    w.drainEvery(64, [&](std::string_view piece) {
      joined.append(piece);
      ++pieces;
    });
    v.write(w);
    // Draining happens at the start of a value, so whatever was written after the last hand-over
    // is still in out and has to be added by hand.
    joined.append(out);
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 10u);
  }
}

// A string written in pieces, with compact JSON laid out as indented text
// inside it, must be byte for byte the string of the joined text written the
// long way: the text copy of a tool result is written this way.
TEST(JsonWriter, JsonLaidOutInsideAStringEqualsTheTwoStepForm) {
  const std::vector<std::string> nasty = {
      "plain",
      "<a href=\"x\">&amp;</a>",
      "back\\slash \"quoted\" \\\"",
      "line\xe2\x80\xa8sep\xe2\x80\xa9para",
      std::string("nul\x00 esc\x1b del\x7f tab\t nl\n cr\r", 26),
      "bad \xff byte \xc3 cut \xe2\x80",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad",
      std::string(40, '"') + std::string(33, '<'),
  };
  // An object() is written in byte order of its keys, here nasty[1] (it starts with "<"), deep,
  // empty, list, record, skipped. The skip lists below rely on that order.
  JsonValue v = JsonValue::object();
  // All use of list ends before v gets another member, because a later set on v can move the
  // values it holds. The same goes for rec further down.
  JsonValue& list = v.set("list", JsonValue::array());
  for (const auto& s : nasty) {
    JsonValue& e = list.push(JsonValue::object());
    e.set(s, s);  // as a key and as a value
    e.set("n", -12.5);
    e.set("t", Time::fromUnixNano(1700000000123456789));
    e.set("e", JsonValue::array());
  }
  // Deeper than the line starts made ahead, with a number longer than a block.
  JsonValue deep = JsonValue::numberLiteral("-12345678901234567890123456789.5e+10");
  // Wraps the number in 20 containers, arrays and objects by turns, moving the tree built so far
  // into each new one. Under v the innermost line sits at depth 21, which with the nine-tab indent
  // means 189 tabs, each written as two characters inside the string.
  for (int i = 0; i < 20; ++i) {
    JsonValue outer = i % 2 == 0 ? JsonValue::array() : JsonValue::object();
    if (i % 2 == 0) {
      outer.push(std::move(deep));
    } else {
      outer.set(nasty[i % nasty.size()], std::move(deep));
    }
    deep = std::move(outer);
  }
  v.set("deep", std::move(deep));
  JsonValue& rec = v.set("record", JsonValue::record());
  rec.set("z", JsonValue::numberLiteral("1e2"));
  rec.set("a", nullptr);
  rec.set("m", true);
  rec.set("o", JsonValue::object());
  v.set("empty", JsonValue::object());
  v.set(nasty[1], 1);
  v.set("skipped", JsonValue::array());
  // Pushed directly because set would replace the first "skipped". The writer keeps the last of
  // the two, whose value has a "]" inside a string, so leaving this member out must not mistake
  // that bracket for the end of the array.
  v.members().push_back({"skipped", J(R"({"a":["]"]})")});

  // The second list drops the first and the last member in written order, which tests the commas
  // at both ends; the third leaves just "deep". Keys are given unescaped, though nasty[1] appears
  // escaped in the compact text.
  const std::vector<std::vector<std::string>> skips = {{}, {"skipped", nasty[1]}, {"list", "record", "empty", "skipped", nasty[1]}};
  // The second head ends in a cut UTF-8 sequence. That is allowed because the JSON piece after it
  // begins with an ASCII byte, so the cut bytes cannot join with what follows.
  for (const std::string& head : {std::string(), nasty[1] + nasty[5], "Header\n" + nasty[3]}) {
    // The list is an array, so the skip lists must not touch it, even though one of its elements
    // has nasty[1] as a key. The string and the number have no members to leave out.
    for (const JsonValue& value : {v, *v.find("list"), JsonValue("just <text>"), JsonValue(7)}) {
      for (const auto& skip : skips) {
        for (const char* indent : {"  ", "\t", "\t\t\t\t\t\t\t\t\t"}) {
          for (bool outerHTML : {true, false}) {
            const std::string tail = "\n" + nasty[2] + nasty[6];
            // The long way: the indented text on its own, then escaped as one string.
            std::string text = head;
            JsonWriter alone(text, "", indent);
            value.writeWithout(alone, skip);
            text += tail;
            std::string want = "[1,";
            appendJsonString(want, text, outerHTML);
            want += ",2]";

            std::string compact;
            JsonWriter c(compact);
            c.setEscapeHTML(outerHTML);
            value.write(c);
            std::string got;
            JsonWriter w(got);
            w.setEscapeHTML(outerHTML);
            // The numbers around the string show that its pieces count as one array element, with
            // one comma before it and one after.
            w.beginArray();
            w.integer(1);
            w.beginString();
            w.stringPart(head);
            w.stringPartOfJson(compact, indent, skip);
            w.stringPart(tail);
            w.endString();
            w.integer(2);
            w.endArray();
            EXPECT_EQ(got, want) << "indent '" << indent << "' outer " << outerHTML << " skipping " << skip.size()
                                 << " of " << compact.substr(0, 40);
          }
        }
      }
    }
  }
}

// Maps are written in ascending key order with the last of repeated keys,
// small ones (sorted on the stack) and large ones alike.
TEST(JsonWriter, MapsWriteSortedWithTheLastOfRepeatedKeys) {
  for (int n : {3, 32, 33, 200}) {
    JsonValue v = JsonValue::object();
    // Members are pushed directly, in descending order, because set would replace a repeated key.
    // Starting at 1000 keeps all the numbers at four digits, so byte order and numeric order
    // agree.
    for (int i = n - 1; i >= 0; --i) v.members().push_back({"k" + std::to_string(1000 + i), JsonValue(i)});
    v.members().push_back({"k1001", JsonValue("last")});
    v.members().push_back({"k1000", JsonValue("first")});
    // The early k1001 must lose to both later ones. For n = 3 the text is
    // {"k1000":"first","k1001":"last","k1002":2}.
    v.members().insert(v.members().begin(), {"k1001", JsonValue("early")});
    std::string want = "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) want += ",";
      want += "\"k" + std::to_string(1000 + i) + "\":";
      want += i == 0 ? "\"first\"" : i == 1 ? "\"last\"" : std::to_string(i);
    }
    want += "}";
    EXPECT_EQ(encodeJson(v), want) << n;
  }
}

// The key filter leaves out only the named top-level members, whatever the
// order and repetition of keys.
TEST(JsonWriter, WriteWithoutLeavesOutTopLevelKeysOnly) {
  // Both top-level "note" members go, including the one holding an object, while the "note" inside
  // the array stays. What remains comes out sorted, as a parsed object is written like a map; the
  // record further down keeps z before a.
  auto parsed = parseJson(R"({"b":1,"note":{"note":2},"a":[{"note":3}],"note":4,"c":5})");
  ASSERT_TRUE(parsed.ok());
  std::string out;
  JsonWriter w(out);
  parsed->writeWithout(w, {"note", "c"});
  EXPECT_EQ(out, R"({"a":[{"note":3}],"b":1})");
  JsonValue rec = JsonValue::record();
  rec.set("z", 1);
  rec.set("note", 2);
  rec.set("a", 3);
  out.clear();
  // A second text needs a second writer, because a writer keeps its own nesting state besides the
  // reference to out.
  JsonWriter r(out);
  rec.writeWithout(r, {"note"});
  EXPECT_EQ(out, R"({"z":1,"a":3})");
}

TEST(JsonWriter, FloatsInShortestPlainForm) {
  // The rows stand on both sides of each limit: 0.000001 is plain and 1e-7 is not, 1e20 is written
  // out in full and 1e21 is not. Exponents carry a plus sign when positive and no leading zero.
  const std::vector<std::pair<double, std::string>> cases = {
      {90, "90"},          {1.5, "1.5"},       {0, "0"},           {-2.25, "-2.25"},
      {1e21, "1e+21"},     {1e20, "100000000000000000000"},          {0.000001, "0.000001"},
      {1e-7, "1e-7"},      {123456789.125, "123456789.125"},      {0.1, "0.1"},
      {2.5e-10, "2.5e-10"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatJsonFloat(v), want) << v;
}

// Empty containers stay on one line even when indented. The record keeps b before a, while the map
// inside it is sorted, so y comes before z although z was set first.
TEST(JsonWriter, IndentedLayoutMatchesTheFile) {
  JsonValue v = JsonValue::record();
  v.set("b", JsonValue::object());
  v.set("a", JsonValue::array());
  JsonValue& list = v.set("list", JsonValue::array());
  list.push(1);
  list.push("x");
  JsonValue& m = v.set("map", JsonValue::object());
  m.set("z", true);
  m.set("y", nullptr);
  std::string out;
  JsonWriter w(out, "", "  ");
  v.write(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"b\": {},\n"
            "  \"a\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"map\": {\n"
            "    \"y\": null,\n"
            "    \"z\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(encodeJson(v), R"({"b":{},"a":[],"list":[1,"x"],"map":{"y":null,"z":true}})");
}

TEST(JsonValue, MapsSortByBytesAndRecordsKeepOrder) {
  JsonValue m = JsonValue::object();
  m.set("b", 1);
  m.set("\xc3\xa9", 2);  // é sorts after every ASCII key
  m.set("B", 3);
  m.set("a", 4);
  EXPECT_EQ(encodeJson(m), "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
  JsonValue r = JsonValue::record();
  r.set("b", 1);
  r.set("a", 2);
  EXPECT_EQ(encodeJson(r), R"({"b":1,"a":2})");
}

TEST(JsonParse, RepairsTextInsteadOfRefusingIt) {
  struct Case {
    std::string in;
    std::string want;  // the string value after parsing
  };
  // An unpaired high surrogate is replaced alone and must not swallow what follows: in the fourth
  // row the next two escapes still join into one character. In the fifth the backslash itself is
  // escaped, so "ud800" is plain text. The expected value of the second row is split so that its
  // "b" is not read as a hex digit.
  const std::vector<Case> cases = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\ud800b")", "a\xef\xbf\xbd" "b"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {R"("\u003c")", "<"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    // Has to be an ASSERT, as the next line reads the value, which exists only after a successful
    // parse.
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
}

TEST(JsonParse, FirstValueStatus) {
  struct Case {
    std::string in;
    ParseStatus status;
    size_t end;
  };
  // The end column is compared for Ok rows alone. Text that merely stops too early is Incomplete,
  // while text that no further input could mend, such as {a}, is a Syntax error.
  const std::vector<Case> cases = {
      {"", ParseStatus::Empty, 0},
      {" \n\t", ParseStatus::Empty, 3},
      {"{\"a\":1}  ", ParseStatus::Ok, 7},
      {"{} {}", ParseStatus::Ok, 2},
      {"{\"a\":", ParseStatus::Incomplete, 0},
      {"{a}", ParseStatus::Syntax, 0},
      {"[1,]", ParseStatus::Syntax, 0},
  };
  for (const auto& c : cases) {
    auto p = parseFirstJson(c.in);
    EXPECT_EQ(p.status, c.status) << c.in;
    if (c.status == ParseStatus::Ok) {
      // The end may include white space after the value, never the next value.
      EXPECT_GE(p.end, c.end) << c.in;
      // The upper bound is the next byte that is not white space, or the text's size if there is
      // none. For {"a":1} with two spaces after it, 7 to 9 is accepted; for {} {} it is 2 to 3.
      EXPECT_LE(p.end, c.in.find_first_not_of(" \n\t\r", c.end) == std::string::npos
                           ? c.in.size()
                           : c.in.find_first_not_of(" \n\t\r", c.end))
          << c.in;
    }
  }
}

// A request record with the shapes handlers use.
struct Inner {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{field("name", &Inner::name)}; }
};
// The table in jsonFields ties each JSON key to a member, and a key outside it counts as unknown.
// The optional tells a missing or null "enabled" from an explicit false.
struct Request {
  std::string slug;
  std::optional<bool> enabled;
  int64_t days = 0;
  std::vector<std::string> tags;
  Inner from;
  static constexpr auto jsonFields() {
    return std::tuple{field("slug", &Request::slug), field("enabled", &Request::enabled),
                      field("days", &Request::days), field("tags", &Request::tags),
                      field("from", &Request::from)};
  }
};

// Turns an error into one comparable string. An Error tests true when something failed, so the
// tests below use ASSERT_FALSE and EXPECT_FALSE to demand success.
std::string codeOf(const Error& e) {
  if (!e) return "ok";
  const ApiError* a = asApiError(e);
  return a ? a->code + ": " + a->message : "not an api error: " + e.message();
}

TEST(DecodeJsonBody, RefusesWhatTheApiRefuses) {
  const std::string known = "invalid_json: Request body must be valid JSON with known fields.";
  const std::string one = "invalid_json: Request body must contain exactly one JSON value.";
  struct Case {
    std::string body;
    bool overCap;
    std::string want;
  };
  // With overCap set, white space after a complete value no longer passes, and a blank body is no
  // longer reported as empty. For days, 1e3 is refused although it is a whole number, because
  // integers come from integer literals; 9223372036854775808 is one above the largest int64_t,
  // while its negative is the smallest and fits.
  const std::vector<Case> cases = {
      {"", false, "empty_body: Request body is required."},
      {"  \n ", false, "empty_body: Request body is required."},
      {"{}   ", false, "ok"},
      {"null", false, "ok"},
      {"{}{}", false, one},
      {"{} x", false, one},
      {"{}   ", true, one},
      {"{\"slug\":", true, known},
      {"   ", true, known},
      {"{\"nope\":1}", false, known},
      {"{\"from\":{\"nope\":1}}", false, known},
      {"{\"days\":1.5}", false, known},
      {"{\"days\":1e3}", false, known},
      {"{\"days\":9223372036854775808}", false, known},
      {"{\"days\":-9223372036854775808}", false, "ok"},
      {"{\"slug\":3}", false, known},
      {"[1]", false, known},
      {"{\"slug\":\"a\",}", false, known},
  };
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(codeOf(decodeJsonBody(c.body, c.overCap, r)), c.want) << c.body;
  }
}

TEST(DecodeJsonBody, MatchesKeysWithoutCaseAndLastWins) {
  Request r;
  // "SLUG" and "Slug" name the same field, so the later "b" stays. A null clears the optional, and
  // a null inside tags still takes a place there, as an empty string.
  ASSERT_FALSE(decodeJsonBody(
      R"({"SLUG":"a","Slug":"b","enabled":null,"Days":7,"tags":["x",null],"FROM":{"Name":"n"}})", false,
      r));
  EXPECT_EQ(r.slug, "b");
  EXPECT_FALSE(r.enabled.has_value());
  EXPECT_EQ(r.days, 7);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r.from.name, "n");

  // Non-ASCII letters that fold to ASCII match too: U+017F LATIN SMALL LETTER LONG S.
  Request s;
  ASSERT_FALSE(decodeJsonBody("{\"\xc5\xbflug\":\"long s\"}", false, s));
  EXPECT_EQ(s.slug, "long s");
}

TEST(DecodeJsonBody, LeavesTheDestinationAloneOnError) {
  Request r;
  r.slug = "kept";
  // The valid slug comes before the unknown key, so a decoder that stored fields as it met them
  // would already have overwritten "kept". A null body, by contrast, succeeds and changes nothing.
  EXPECT_TRUE(decodeJsonBody(R"({"slug":"new","nope":1})", false, r));
  EXPECT_EQ(r.slug, "kept");
  EXPECT_FALSE(decodeJsonBody("null", false, r));
  EXPECT_EQ(r.slug, "kept");
}

TEST(DecodeStrict, NamesTheFieldAtFault) {
  const std::string doc = "https://example.test/feedback";
  struct Case {
    std::string body;
    std::string want;
  };
  // A wrong type is reported with its dotted path (from.name), an unknown key by its bare name
  // (nam). When a body has both faults, as in the row with slug 5 and nope, a single error comes
  // back, here the one for slug.
  const std::vector<Case> cases = {
      {" ", "empty_body: Request body is required: {\"message\": \"...\"}."},
      {R"({"slgu":"x"})",
       "parameter_unknown: Unknown field \"slgu\". See https://example.test/feedback for the fields."},
      {R"({"from":{"nam":"x"}})",
       "parameter_unknown: Unknown field \"nam\". See https://example.test/feedback for the fields."},
      {R"({"slug":5})", "parameter_invalid: slug must be a string."},
      {R"({"from":{"name":true}})", "parameter_invalid: from.name must be a string."},
      {R"({"slug":5,"nope":1})", "parameter_invalid: slug must be a string."},
      {"[]", "invalid_json: Request body must be a JSON object."},
      {"\"x\"", "invalid_json: Request body must be a JSON object."},
      {"{", "invalid_json: Request body must be a JSON object."},
      {"{}}", "invalid_json: Request body must contain exactly one JSON object."},
      {"{}{}", "invalid_json: Request body must contain exactly one JSON object."},
      {"null", "ok"},
      {R"({"slug":"x"} )", "ok"},
  };
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(codeOf(decodeStrict(c.body, r, doc)), c.want) << c.body;
  }
}

TEST(Records, OmitMarksAndOptionalTimes) {
  struct Rec {
    std::string id;
    std::string note;
    bool flag = false;
    int64_t n = 0;
    Time at;
    std::optional<Time> seen;
    std::vector<std::string> list;
    std::map<std::string, int64_t> counts;
    static constexpr auto jsonFields() {
      return std::tuple{field("id", &Rec::id),           field("note", &Rec::note, kOmitEmpty),
                        field("flag", &Rec::flag, kOmitEmpty), field("n", &Rec::n, kOmitEmpty),
                        field("at", &Rec::at),           field("seen", &Rec::seen, kOmitEmpty),
                        field("list", &Rec::list, kOmitEmpty), field("counts", &Rec::counts)};
    }
  };
  Rec r;
  // Unmarked fields are written even when empty, hence id, the zero time and the {} for counts;
  // those marked kOmitEmpty vanish.
  EXPECT_EQ(toJson(r), R"({"id":"","at":"0001-01-01T00:00:00Z","counts":{}})");
  r.note = "x";
  r.flag = true;
  r.n = -3;
  // 123000000 nanoseconds are written as .123, without the trailing zeros.
  r.seen = Time::fromCivil(2026, 3, 1, 9, 30, 0, 123000000);
  r.list = {"a"};
  r.counts = {{"b", 2}, {"a", 1}};
  const std::string text = toJson(r);
  EXPECT_EQ(text,
            R"({"id":"","note":"x","flag":true,"n":-3,"at":"0001-01-01T00:00:00Z",)"
            R"("seen":"2026-03-01T09:30:00.123Z","list":["a"],"counts":{"a":1,"b":2}})");
  Rec back;
  ASSERT_FALSE(decodeJsonTolerant(text, back));
  // Writing the record again compares all its fields at once, as Rec defines no equality of its
  // own.
  EXPECT_EQ(toJson(back), text);
}

TEST(Records, TolerantReaderIgnoresUnknownButNotWrongTypes) {
  struct Rec {
    std::string id;
    Time at;
    static constexpr auto jsonFields() {
      return std::tuple{field("id", &Rec::id), field("at", &Rec::at)};
    }
  };
  Rec r;
  // The unknown key holds a nested array and object, so the reader has to pass over a whole value
  // there. A known key with a wrong type, or a time that does not parse, is still an error.
  EXPECT_FALSE(decodeJsonTolerant(R"({"id":"x","future_key":[1,2,{"a":null}]})", r));
  EXPECT_EQ(r.id, "x");
  EXPECT_TRUE(decodeJsonTolerant(R"({"id":7})", r));
  EXPECT_TRUE(decodeJsonTolerant(R"({"at":"yesterday"})", r));
}

}  // namespace
}  // namespace vask::base
