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

// The public address reaches pages and a "curl ... | sh" line unquoted: the
// relay does not start with one that could carry more than an address. The
// unusable listen address stops a relay that wrongly got past the check.
TEST(CommandLine, PublicAddressCheckedAtStart) {
  struct Case {
    std::vector<std::string> env, args;
    std::string want;
  };
  const Case cases[] = {
      {{"VASK_DEV_MODE=true", "VASK_PUBLIC_BASE_URL=https://relay.example/$(id)"},
       {},
       "VASK_PUBLIC_BASE_URL must be an http or https address"},
      {{"VASK_DEV_MODE=true"}, {"--public-url", "https://relay.example;id"}, "--public-url must be an http or https address"},
      {{"VASK_DATA_KEY=" + std::string(43, 'A'), "VASK_PUBLIC_BASE_URL=https://relay.example"},
       {"--public-url", "http://relay.example"},
       "--public-url must use https outside development mode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {serverBinary(), "serve", "--listen", "256.0.0.1:1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProgramInCleanEnv(argv, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vask::testing
