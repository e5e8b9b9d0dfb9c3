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

// Asking how to run the relay needs no settings: help answers whatever the
// environment holds, showing the settings it gives when they load.
TEST(CommandLine, HelpOfTheLocalCommandsWhateverTheEnvironment) {
  struct Env {
    const char* name;
    std::vector<std::string> vars;
    std::string listenDefault;
  };
  const Env envs[] = {
      {"empty", {}, R"((default ":8787"))"},
      {"settings that do not load", {"VASK_DATA_KEY=not-a-key", "VASK_SESSION_TTL=7"}, R"((default ":8787"))"},
      {"settings that load", {"VASK_DEV_MODE=true", "VASK_LISTEN=127.0.0.1:9999"}, R"((default "127.0.0.1:9999"))"},
  };
  for (const auto& env : envs) {
    for (const std::string command : {"serve", "seed-demo"}) {
      for (const char* flag : {"-h", "--help"}) {
        const std::string name = command + " " + flag + " in an environment with " + env.name;
        const auto r = runProgramInCleanEnv({serverBinary(), command, flag}, env.vars);
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err.rfind("Usage of " + command + ":\n  -data string\n", 0), 0u) << name << ": " << r.err;
        if (command == "serve") {
          EXPECT_NE(r.err.find(env.listenDefault), std::string::npos) << name << ": " << r.err;
        }
      }
    }
  }
  // Without help, settings that do not load still stop it; a bad flag is named first.
  const auto plain = runProgramInCleanEnv({serverBinary(), "serve"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.err.find("VASK_DATA_KEY is required outside development mode"), std::string::npos) << plain.err;
  const auto bogus = runProgramInCleanEnv({serverBinary(), "serve", "--bogus"});
  EXPECT_EQ(bogus.exitCode, 2);
  EXPECT_EQ(bogus.err.rfind("flag provided but not defined: -bogus\nUsage of serve:\n", 0), 0u) << bogus.err;
}

}  // namespace
}  // namespace vask::testing
