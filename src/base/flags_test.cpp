#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace vask::base {
namespace {

struct Flags {
  std::string data, role;
  bool yes = false;
  int64_t days = 0;
  FlagSet fs{"users"};
  Flags() {
    fs.stringFlag(&data, "data", "./vask-data.json", "state file path, or gs://bucket/object");
    fs.stringFlag(&role, "role", "member",
                  "kept for compatibility; promote with `org role` after they join");
    fs.boolFlag(&yes, "yes", false, "confirm an irreversible delete (delete)");
    fs.intFlag(&days, "days", 30, "how many days");
  }
};

TEST(Flags, AcceptsTheUsualForms) {
  Flags f;
  std::string err;
  ASSERT_EQ(f.fs.parse({"--data", "x.json", "-days=7", "--yes", "--role=admin", "extra", "-yes=false"}, err),
            FlagSet::Outcome::Ok)
      << err;
  EXPECT_EQ(f.data, "x.json");
  EXPECT_EQ(f.days, 7);
  EXPECT_TRUE(f.yes);
  EXPECT_EQ(f.role, "admin");
  EXPECT_EQ(f.fs.rest(), (std::vector<std::string>{"extra", "-yes=false"}));
  EXPECT_TRUE(f.fs.given("data"));
  Flags g;
  ASSERT_EQ(g.fs.parse({"-yes=false", "--", "-days"}, err), FlagSet::Outcome::Ok);
  EXPECT_FALSE(g.yes);
  EXPECT_EQ(g.days, 30);
}

TEST(Flags, ErrorsNameTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--days"}, "flag needs an argument: -days"},
      {{"--days", "x"}, "invalid value \"x\" for flag -days: parse error"},
      {{"--yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string err;
    EXPECT_EQ(f.fs.parse(c.args, err), FlagSet::Outcome::Error);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
  }
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  std::string err;
  EXPECT_EQ(f.fs.parse({"--help"}, err), FlagSet::Outcome::Help);
  EXPECT_EQ(err,
            "Usage of users:\n"
            "  -data string\n"
            "    \tstate file path, or gs://bucket/object (default \"./vask-data.json\")\n"
            "  -days int\n"
            "    \thow many days (default 30)\n"
            "  -role org role\n"
            "    \tkept for compatibility; promote with org role after they join (default \"member\")\n"
            "  -yes\n"
            "    \tconfirm an irreversible delete (delete)\n");
}

}  // namespace
}  // namespace vask::base
