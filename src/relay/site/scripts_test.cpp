/*
 * Checks the script templates in three steps: how placeholders are found and filled, whether
 * values put into the PowerShell scripts can break out of their quotes, and what the relay answers
 * on the script routes. The PowerShell tests render a template, cut the result back into its
 * string literals with psLiterals and compare those with a harmless rendering; golden files then
 * pin the full text. The route tests start a relay through the Scripts fixture, fetch paths from
 * it and read its counters afterwards.
 */
#include "relay/site/scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "relay/site/static_files.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using ::testing::HasSubstr;
using ::testing::Not;

std::string asIs(std::string_view s) { return std::string(s); }

// The value of BASE_URL is itself "{{TOKEN}}" and comes out unchanged, which proves that filled
// text is not scanned again. Lower-case names, "${x}" and an unclosed "{{" are no placeholders, so
// names() leaves them out. NOT_GIVEN is one, but has no value, and so stays as written.
TEST(ScriptTemplate, FillsEachPlaceholderOnceAndLeavesOtherBracesAlone) {
  const ScriptTemplate t("a='{{BASE_URL}}' b='{{TOKEN}}' {{NOT_GIVEN}} ${x} {{lower}} {{");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"BASE_URL", "TOKEN", "NOT_GIVEN"}));
  EXPECT_EQ(t.render({{"BASE_URL", "{{TOKEN}}"}, {"TOKEN", "it's"}}, base::shellQuote),
            "a='{{TOKEN}}' b='it'\\''s' {{NOT_GIVEN}} ${x} {{lower}} {{");
  EXPECT_EQ(ScriptTemplate("").render({}, asIs), "");
  EXPECT_EQ(ScriptTemplate("{{BASE_URL}}").render({{"BASE_URL", "x"}}, asIs), "x");
}

TEST(ScriptTemplate, TemplatesAreAssembledAndNeverServedAsFiles) {
  // handleSite answers any path for which staticFile or isStaticDir finds something, so both must
  // deny the templates; otherwise their raw text would go out.
  EXPECT_EQ(staticFile("scripts/install.sh"), nullptr);
  EXPECT_FALSE(isStaticDir("scripts"));
  for (const char* name : {"install.sh", "join.sh", "self-host.sh", "install.ps1", "join.ps1"}) {
    const std::string text = assembleScript(name);
    SCOPED_TRACE(name);
    // An include line left over would mean that a part was not assembled, while BASE_URL must
    // still be there, since only rendering fills it.
    EXPECT_THAT(text, Not(HasSubstr("#@ include")));
    EXPECT_THAT(text, HasSubstr("{{BASE_URL}}"));
  }
  // The handoff command and the rules ride inside the install scripts.
  const std::string sh = assembleScript("install.sh");
  EXPECT_THAT(sh, HasSubstr("vask: hand your work to another agent through Vaskel."));
  EXPECT_THAT(sh, HasSubstr("<!-- # Vaskel managed -->"));
  EXPECT_THAT(assembleScript("join.ps1"), HasSubstr("rem vask command shim (Vaskel managed)"));
  EXPECT_EQ(assembleScript("no-such-file"), "");
}

// The single-quoted literals of a PowerShell text, decoded, with everything
// else (comments, double-quoted strings, here-strings) stepped over.
std::vector<std::string> psLiterals(std::string_view s) {
  // PowerShell takes the curly quotes U+2018 to U+201B for a single quote as well, so a value
  // could end a literal with one of them. The width goes back to the caller because these take
  // more than one byte.
  auto quoteAt = [&](size_t i, size_t* width) {
    const base::Rune r = base::decodeRune(s, i);
    *width = static_cast<size_t>(r.width);
    return r.cp == U'\'' || (r.cp >= 0x2018 && r.cp <= 0x201B);
  };
  std::vector<std::string> out;
  size_t i = 0, w = 0;
  while (i < s.size()) {
    // Here-strings come first, as their opening "@'" would otherwise be read as a plain quote one
    // character later. The body starts at i + 3, past the at sign, the quote and the line break:
    // in "@'\nab\n'@" close is 5 and the body is the two characters from 3.
    if (s.substr(i, 2) == "@'" || s.substr(i, 2) == "@\"") {
      const std::string end = std::string("\n") + s[i + 1] + "@";
      const size_t close = s.find(end, i + 2);
      if (s[i + 1] == '\'') out.emplace_back(s.substr(i + 3, close - i - 3));
      i = close == std::string_view::npos ? s.size() : close + end.size();
    } else if (s[i] == '#') {
      // An apostrophe in a comment must not open a literal, so the rest of the line is skipped.
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // A backtick escapes the next character, so an escaped double quote does not end the
        // string.
        if (s[i] == '`') ++i;
      }
      ++i;
    } else if (quoteAt(i, &w)) {
      std::string lit;
      i += w;
      while (i < s.size()) {
        if (quoteAt(i, &w)) {
          size_t w2 = 0;
          // Two quotes in a row stand for one character of the value: the first is kept and the
          // second dropped, so 'D''Arcy' decodes to D'Arcy. A quote with no second one behind it
          // closes the literal.
          if (i + w < s.size() && quoteAt(i + w, &w2)) {
            lit.append(s.substr(i, w));
            i += w + w2;
            continue;
          }
          i += w;
          break;
        }
        lit.push_back(s[i++]);
      }
      out.push_back(lit);
    } else {
      ++i;
    }
  }
  return out;
}

// Only the inviter and the intended name vary between renderings; with the rest fixed, a different
// number of literals can come only from these two. The keys are views of string constants, so they
// outlive the map.
std::map<std::string_view, std::string> joinValues(const std::string& inviter, const std::string& name) {
  return {{"BASE_URL", "https://relay.example"}, {"TOKEN", "vask_inv_T0k3n"}, {"INVITER", inviter},
          {"INTENDED_NAME", name},                {"HAS_MESSAGE", "1"},          {"ORG_NAME", "Hollin"}};
}

TEST(PowerShellScripts, EverySubstitutedValueStaysInsideOneLiteral) {
  const ScriptTemplates t = buildScriptTemplates();
  const std::vector<std::string> benign = psLiterals(t.joinPs1.render(joinValues("Tavo", "Ana"), base::powerShellQuote));
  const std::vector<std::string> hostile = {
      "D'Arcy$(New-Item pwned) Ng",  "a\u2019; Remove-Item ~ -Recurse; \u2018", "x'\n'; iex 'y",
      "\u201A\u201B'''", "back`tick \"dq\" $env:PATH", "@'\n'@",
  };
  for (const std::string& v : hostile) {
    SCOPED_TRACE(v);
    const std::vector<std::string> lits =
        psLiterals(t.joinPs1.render(joinValues(v, v), base::powerShellQuote));
    // A value that broke out of its quotes would add or split literals and change the count. The
    // assertion stops here because comparing the contents means little once the counts differ.
    ASSERT_EQ(lits.size(), benign.size());
    // The value is expected twice, once as the inviter and once as the intended name, in the form
    // oneLine gives it, since some of the hostile values hold line breaks.
    EXPECT_EQ(std::count(lits.begin(), lits.end(), base::oneLine(v)), 2);
    const std::vector<std::string> install =
        psLiterals(t.installPs1.render({{"BASE_URL", v}}, base::powerShellQuote));
    EXPECT_EQ(install.size(), psLiterals(t.installPs1.render({{"BASE_URL", "x"}}, base::powerShellQuote)).size());
  }
  // Each quote is doubled with its own character: the straight one becomes two straight ones, the
  // curly one two curly ones.
  EXPECT_THAT(t.joinPs1.render(joinValues("D'Arcy\u2019s", ""), base::powerShellQuote),
              HasSubstr("$Inviter = 'D''Arcy\u2019\u2019s'"));
}

std::string goldenPath(const std::string& name) { return std::string(VASK_SOURCE_DIR) + "/tests/golden/" + name; }

// VASK_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
void checkGolden(const std::string& name, const std::string& text) {
  if (const char* update = std::getenv("VASK_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read back below. Binary mode here and there keeps line ends as they are, which makes the
    // comparison exact to the byte.
    std::ofstream(goldenPath(name), std::ios::binary) << text;
  }
  std::ifstream in(goldenPath(name), std::ios::binary);
  // A failed assertion leaves only this helper, so the caller still goes on to its other golden
  // files.
  ASSERT_TRUE(in.good()) << goldenPath(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name << " differs from its golden file";
}

TEST(PowerShellScripts, MatchTheirGoldenFiles) {
  const ScriptTemplates t = buildScriptTemplates();
  checkGolden("install.ps1", t.installPs1.render({{"BASE_URL", "https://relay.example"}}, base::powerShellQuote));
  checkGolden("join.ps1", t.joinPs1.render(joinValues("D'Arcy$(touch${IFS}pwned)", "Zo\u00eb O\u2019Hara"),
                                           base::powerShellQuote));
  checkGolden("invite-only.ps1", t.inviteOnlyPs1);
  checkGolden("invalid-invite.ps1", t.invalidInvitePs1);
}

struct Scripts : testing::RelayFixture {
  explicit Scripts(const std::string& signup)
      : RelayFixture(base::Time::fromCivil(2026, 12, 1, 12), [&](config::Config& cfg) {
          cfg.devMode = true;
          // The public address holds a placeholder and ends in a slash on purpose: the routes must
          // show the placeholder unfilled, and the cases below pin which texts keep the slash and
          // which drop it.
          cfg.publicBaseURL = "https://relay.example/{{TOKEN}}/";
          cfg.signup = signup;
        }) {}

  // Hands the request to the server itself and not to a Site method, so routing is tested along
  // with the answer.
  Recorder get(const std::string& path) {
    base::http::Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = path;
    r.host = "relay.example";
    r.remoteAddr = "198.51.100.7:1234";
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }
};

TEST(ScriptRoutes, AlwaysAnswer200NoindexAndCountEachFetch) {
  struct Case {
    std::string path, type, cache, counter, has;
  };
  const std::string sh = "text/x-shellscript; charset=utf-8", text = "text/plain; charset=utf-8";
  // The join tokens here are unknown to the relay, yet the answer is still a 200 whose script
  // reports the invalid link.
  const std::vector<Case> open = {
      {"/install.sh", sh, "no-store", "installer_fetch:install_sh", "BASE='https://relay.example/{{TOKEN}}/'"},
      {"/install.ps1", text, "no-store", "installer_fetch:install_ps1", "$Base = 'https://relay.example/{{TOKEN}}/'"},
      {"/join/vask_inv_nope.sh", sh, "no-store", "installer_fetch:join_sh", "invite link is invalid, expired"},
      {"/join/x.ps1", text, "no-store", "installer_fetch:join_ps1", "invite link is invalid, expired"},
      {"/self-host.sh", sh, "no-store", "installer_fetch:self_host_sh", "BASE='https://relay.example/{{TOKEN}}'\n"},
      {"/setup", text, "no-cache", "setup_fetch", "https://relay.example/{{TOKEN}}//mcp"},
      {"/setup.md", text, "no-cache", "setup_fetch", "# Set up Vaskel\n"},
      {"/setup.txt", text, "no-cache", "setup_fetch", "/install.ps1 | iex"},
  };
  Scripts t("open");
  for (const Case& c : open) {
    SCOPED_TRACE(c.path);
    auto w = t.get(c.path);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), c.type);
    EXPECT_EQ(w.headers().get("Cache-Control"), c.cache);
    EXPECT_EQ(w.headers().get("X-Robots-Tag"), "noindex");
    EXPECT_THAT(w.body(), HasSubstr(c.has));
  }
  // Read after all the fetches. The three setup paths share one counter, hence the 3; a name that
  // is absent counts as 0.
  const auto counts = t.server->counters().drain();
  for (const auto& [name, n] : std::vector<std::pair<std::string, int64_t>>{{"installer_fetch:install_ps1", 1},
                                                                           {"installer_fetch:install_sh", 1},
                                                                           {"installer_fetch:join_ps1", 1},
                                                                           {"installer_fetch:join_sh", 1},
                                                                           {"installer_fetch:self_host_sh", 1},
                                                                           {"setup_fetch", 3}}) {
    auto it = counts.find(name);
    EXPECT_EQ(it == counts.end() ? 0 : it->second, n) << name;
  }

  // With signup by invitation only, the refusal is itself a script with status 200: the shell form
  // prints to the error stream and exits with 1, the PowerShell form throws.
  Scripts closed("invite_only");
  EXPECT_EQ(closed.get("/install.sh").body(),
            "#!/bin/sh\necho 'Vaskel: this relay is invite-only right now. Ask someone who already uses it for a "
            "link; it connects your agent in one paste.' >&2\nexit 1\n");
  EXPECT_THAT(closed.get("/install.ps1").body(), HasSubstr("throw 'Vaskel: invite-only'"));
  EXPECT_EQ(closed.get("/setup").body(),
            "# Set up Vaskel\n\nVaskel is invite-only right now. Ask someone who already uses it for an invite "
            "link. The link's page has a paste that sets everything up.\n");
  EXPECT_EQ(closed.get("/install.sh").status(), 200);
}

}  // namespace
}  // namespace vask::relay
