#include "setup/result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/text.hpp"

namespace vask::setup {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kBase = "https://relay.example";

InstallFailure failureOf(int status, const std::string& output) {
  auto outcome = parseResult(status, output, kBase);
  EXPECT_TRUE(std::holds_alternative<InstallFailure>(outcome)) << output;
  return std::holds_alternative<InstallFailure>(outcome) ? std::get<InstallFailure>(outcome) : InstallFailure{};
}

TEST(ParseResult, SummaryNotesAndClaudeLines) {
  const std::string output =
      "vask: Cursor was found, but x could not be edited safely\n"
      "Vaskel: connecting Codex for Marlo...\n\n"
      "  You're on Vaskel as marlo, connected to Tavo. Claude Code, Codex and the Claude app connected and checked.\n"
      "Quit and reopen the Claude app to use Vaskel there.\n"
      "\tThe Claude app connects separately: in Claude, open Settings\n";
  auto outcome = parseResult(0, output, kBase);
  ASSERT_TRUE(std::holds_alternative<InstallResult>(outcome));
  const auto& r = std::get<InstallResult>(outcome);
  EXPECT_EQ(r.headline, "You're on Vaskel as marlo, connected to Tavo.");
  EXPECT_THAT(r.agents, ElementsAre("Claude Code", "Codex", "Claude app"));
  EXPECT_TRUE(r.claudeAppConnected);
  EXPECT_EQ(r.connectorHint, "The Claude app connects separately: in Claude, open Settings");
  EXPECT_THAT(r.notes, ElementsAre("Cursor was found, but x could not be edited safely"));
  EXPECT_EQ(r.output, output);
}

TEST(ParseSummary, Shapes) {
  struct Case {
    std::string line, headline;
    std::vector<std::string> agents;
  };
  const std::vector<Case> cases = {
      {"You're on Vaskel as a. Codex connected and checked.", "You're on Vaskel as a.", {"Codex"}},
      {"You're on Vaskel as a. Codex and Claude Code connected and checked.", "You're on Vaskel as a.",
       {"Codex", "Claude Code"}},
      {"You're in Acme Inc. Labs on Vaskel as acme/a. Codex connected and checked.", "You're in Acme Inc.",
       {"Labs on Vaskel as acme/a. Codex"}},
      {"You're here connected and checked.", "You're here connected and checked.", {}},
      {"You're a. connected and checked.", "You're a.", {}},
  };
  for (const auto& c : cases) {
    auto [headline, agents] = parseSummary(c.line);
    EXPECT_EQ(headline, c.headline) << c.line;
    EXPECT_EQ(agents, c.agents) << c.line;
  }
}

TEST(ParseResult, FailureMessagesFirstRuleThatHolds) {
  struct Case {
    const char* name;
    int status;
    std::string output, message;
  };
  const std::string reach = "Could not reach relay.example. Check your internet connection and try again.";
  const std::vector<Case> cases = {
      {"invalid invite first", 1,
       "vask: this invite link is invalid, expired, or already used. Ask Tavo.\nvask: later\n",
       "This invite link has expired or was already used. Ask the person who sent it for a new one."},
      {"last warning", 1, "vask: one\nvask: could not create an account. Signup may have closed.\n",
       "Could not create an account. Signup may have closed."},
      {"prefix only", 1, "vask: \n", ""},
      {"prefix must start the line", 1, " vask: indented\n", "Setup did not finish. Try again, or follow https://relay.example/setup."},
      {"progress sentence", 1, "Vaskel: this relay is invite-only right now.\nVaskel: connecting...\n",
       "This relay is invite-only right now."},
      {"progress under way only", 1, "Vaskel: connecting Codex...\n",
       "Setup did not finish. Try again, or follow https://relay.example/setup."},
      {"curl line", 1, "curl: (6) Could not resolve host\n", reach},
      {"curl exit 22", 22, "", reach},
      {"time limit", 15, "", "Setup took too long and was stopped. Try again."},
      {"shell killed", 143, "", "Setup took too long and was stopped. Try again."},
      {"launch failure", -1, "could not start /bin/zsh: x", "Setup did not finish. Try again, or follow https://relay.example/setup."},
      {"status 0 without summary", 0, "all good\n", "Setup did not finish. Try again, or follow https://relay.example/setup."},
      {"summary with failing status", 1, "You're on Vaskel as a. Codex connected and checked.\n",
       "Setup did not finish. Try again, or follow https://relay.example/setup."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.status, c.output).message, c.message) << c.name;
  }
}

TEST(ParseResult, LastSummaryLineCounts) {
  auto outcome = parseResult(0,
                             "You're on Vaskel as a. Codex connected and checked.\n"
                             "You're on Vaskel as b. Cursor connected and checked.",
                             kBase);
  ASSERT_TRUE(std::holds_alternative<InstallResult>(outcome));
  EXPECT_EQ(std::get<InstallResult>(outcome).headline, "You're on Vaskel as b.");
}

TEST(SetupText, BlanksGraphemesCaseAndDecoding) {
  EXPECT_EQ(trimBlanks("\t\u00a0 a b\u3000 "), "a b");
  EXPECT_EQ(trimBlanks(" a\n"), "a\n");  // line breaks are not blanks
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(graphemeCount("e\u0301"), 1u);
  EXPECT_EQ(graphemeCount("\U0001F469\u200D\U0001F4BB"), 1u);
  EXPECT_EQ(upperFirst("\u00dfe"), "SSe");
  EXPECT_EQ(upperFirst("abc Def"), "Abc Def");
  EXPECT_EQ(decodeLossy("\xC3\x28"), "\uFFFD(");
  EXPECT_EQ(decodeLossy("a\xF0\x9F\x98"), "a\uFFFD");  // a cut sequence is one replacement
}

}  // namespace
}  // namespace vask::setup
