#include "base/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vask::base {
namespace {

// A record nested in itself as deep as the test asks, so the writer's fixed
// key lines run out and the deepest levels take JsonWriter's path.
struct Node {
  std::string name;
  std::vector<Node> kids;
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Node::name), field("kids", &Node::kids, kOmitEmpty)};
  }
};

Node chain(int depth) {
  Node n;
  n.name = "level " + std::to_string(depth);
  if (depth > 0) n.kids.push_back(chain(depth - 1));
  return n;
}

struct Everything {
  std::string plain;
  std::string escaped;
  std::string longPlain;
  std::string longEscaped;
  bool flag = false;
  int64_t low = 0;
  uint64_t high = 0;
  int small = 0;
  double ratio = 0;
  Time at;
  std::optional<Time> maybe;
  std::optional<Time> never;
  std::vector<std::string> list;
  std::vector<int64_t> noList;
  std::map<std::string, Node> byName;
  std::map<std::string, int64_t> noMap;
  JsonValue any;
  Node deep;
  static constexpr auto jsonFields() {
    return std::tuple{field("plain", &Everything::plain),
                      field("escaped", &Everything::escaped),
                      field("long_plain", &Everything::longPlain),
                      field("long_escaped", &Everything::longEscaped),
                      field("flag", &Everything::flag),
                      field("omitted", &Everything::small, kOmitEmpty),
                      field("low", &Everything::low),
                      field("high", &Everything::high),
                      field("small", &Everything::small),
                      field("ratio", &Everything::ratio),
                      field("at", &Everything::at),
                      field("maybe", &Everything::maybe),
                      field("never", &Everything::never),
                      field("never_omitted", &Everything::never, kOmitEmpty),
                      field("list", &Everything::list),
                      field("no_list", &Everything::noList),
                      field("by_name", &Everything::byName),
                      field("no_map", &Everything::noMap),
                      field("any", &Everything::any),
                      field("deep", &Everything::deep)};
  }
};

Everything everything() {
  Everything e;
  e.plain = "usr_0123456789abcdef0123456789abcdef";
  e.escaped = "Marlo <\"the\" & 'best'>\u2028\u2029\t\x01\x7f \xc3\xa9\xf0\x9f\x98\x80 bad:\xff\xc3";
  // Past the writer's room, with the first escape deep inside and a
  // multi-byte character across every block edge near it.
  e.longPlain = std::string(10000, 'x');
  e.longEscaped = std::string(4061, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(3000, 'z') + "\"<end>";
  e.flag = true;
  e.low = INT64_MIN;
  e.high = UINT64_MAX;
  e.small = -7;
  e.ratio = 0.000001;
  e.at = Time::fromCivil(2026, 3, 1, 9, 30, 0, 120000000);
  e.maybe = Time::fromCivil(1, 1, 1);
  e.list = {"a", "", "c\n"};
  e.byName["b"] = chain(1);
  e.byName["a\"quoted\""] = Node{};
  e.byName["\xe2\x80\xa8"] = chain(0);
  e.any = JsonValue::object();
  e.any.set("z", JsonValue::array());
  e.any.set("a", JsonValue(int64_t{1}));
  e.deep = chain(12);
  return e;
}

// The fast indented path gives JsonWriter's bytes for every kind of value,
// whether it appends to a string or hands pieces on, at every piece size.
TEST(IndentedWriter, MatchesJsonWriterByteForByte) {
  const Everything e = everything();
  const std::string want = toJsonIndented(e);
  std::string got = "kept ";
  appendIndented(e, got);
  EXPECT_EQ(got, "kept " + want);

  for (size_t buffer : {size_t(1), size_t(4096), size_t(4097), size_t(1) << 16}) {
    std::string joined;
    writeIndentedTo(e, buffer, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), std::max(buffer, IndentedWriter::kMinRoom));
      joined.append(piece);
    });
    EXPECT_EQ(joined, want) << "pieces of " << buffer;
  }
}

// Maps long enough that the walk runs ahead of the writing, and short ones it
// cannot run ahead in.
TEST(IndentedWriter, MapsOfEverySize) {
  for (int n : {0, 1, 3, 4, 5, 8, 9, 17, 100}) {
    std::map<std::string, Node> m;
    for (int i = 0; i < n; ++i) m["k" + std::to_string(i)] = chain(i % 3);
    std::string got;
    appendIndented(m, got);
    EXPECT_EQ(got, toJsonIndented(m)) << n << " records";
  }
}

TEST(Time, FormatsEveryYearAsBefore) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromCivil(2026, 12, 31, 23, 59, 59, 999999999), "2026-12-31T23:59:59.999999999Z"},
      {Time::fromCivil(2026, 3, 1, 9, 5, 7, 1000), "2026-03-01T09:05:07.000001Z"},
      {Time::fromCivil(0, 1, 1), "0000-01-01T00:00:00Z"},
      {Time::fromCivil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Time::fromCivil(10000, 1, 1), "10000-01-01T00:00:00Z"},
      {Time::fromCivil(-1, 1, 1, 0, 0, 0, 500000000), "-0001-01-01T00:00:00.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.want);
    char buf[Time::kRFC3339Room];
    EXPECT_EQ(std::string(buf, c.t.formatRFC3339(buf)), c.want);
  }
}

}  // namespace
}  // namespace vask::base
