// The command line of vask-server, run as a child process.

#include <gtest/gtest.h>


#include "support/process.hpp"

namespace vask::testing {
namespace {

RunResult server(std::vector<std::string> args) {
  args.insert(args.begin(), serverBinary());
  return runProgram(args);
}

TEST(CommandLine, VersionBothWays) {
  for (const auto& arg : {"version", "--version", "-version"}) {
    const auto r = server({arg});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_EQ(r.out, "0.33.1\n") << arg;
  }
}

TEST(CommandLine, UnknownCommandPrintsUsageAndExitsTwo) {
  const auto r = server({"help"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("unknown command \"help\"\nVaskel relay\n\nRun the relay:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  vask-server seed-demo [--data ./vask-data.json]\n\n"), std::string::npos);
}

TEST(CommandLine, KeygenPrintsAFreshKey) {
  const auto a = server({"keygen"});
  const auto b = server({"keygen"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(a.out.size(), 44u) << a.out;
  EXPECT_EQ(a.out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
  EXPECT_NE(a.out, b.out);
}

TEST(CommandLine, FlagErrorsAndHelp) {
  const auto help = server({"keygen", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "Usage of keygen:\n");
  const auto bad = server({"keygen", "--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\nUsage of keygen:\n");
}

}  // namespace
}  // namespace vask::testing
