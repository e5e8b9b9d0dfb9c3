// The served install, join and self-host scripts, run by Debian's dash, bash
// and zsh against the real relay. The coding agents' command-line tools are
// stand-ins of our own that log their arguments; each run has a fresh HOME,
// no terminal, and PATH set to the stand-ins and then /usr/bin:/bin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/e2e_helpers.hpp"
#include "support/org_people.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kShells = {"/usr/bin/dash", "/bin/bash", "/usr/bin/zsh"};
constexpr const char* kAdminKey = "scripts-operator-key-0123456789abcdef";

RelayOptions scriptRelay(const std::string& signup, std::vector<std::string> extra = {}) {
  RelayOptions o;
  o.env = {"VASK_SIGNUP=" + signup, "VASK_SIGNUP_PER_IP_PER_DAY=1000", std::string("VASK_ADMIN_KEY=") + kAdminKey};
  o.atPublicBase = true;
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void writeFile(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

// A computer: a temporary HOME and a folder of stand-in commands.
struct Machine {
  fs::path dir, home, stubs;
  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "vask-scripts-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    home = dir / "home";
    stubs = dir / "stubs";
    fs::create_directories(home);
    fs::create_directories(stubs);
    // Every call of curl is logged, so a token on its command line shows.
    stub("curl", "printf '%s\\n' \"$*\" >>\"$HOME/curl.log\"\nexec /usr/bin/curl \"$@\"\n");
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void stub(const std::string& name, const std::string& body) {
    writeFile(stubs / name, "#!/bin/sh\n" + body, 0755);
  }
  // An agent's command line that logs its arguments and succeeds.
  void agent(const std::string& name) { stub(name, "printf '%s\\n' \"$*\" >>\"$HOME/" + name + ".log\"\n"); }
  std::string read(const std::string& rel) const { return fileText((home / rel).string()); }
  bool has(const std::string& rel) const { return fs::exists(home / rel); }

  // The script on standard input of shell, in a new session with no terminal.
  RunResult run(const std::string& shell, const std::string& script, std::vector<std::string> env = {},
                std::vector<std::string> args = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "-C", home.string(), "HOME=" + home.string(),
                                     "PATH=" + stubs.string() + ":/usr/bin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* s : {"/usr/bin/setsid", "-w"}) argv.push_back(s);
    argv.push_back(shell);
    argv.push_back("-s");
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgramWithInput(argv, {}, script);
  }
  // The handoff command as the person would run it.
  RunResult vask(const std::string& shell, std::vector<std::string> args, const fs::path& cwd) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "-C", cwd.string(), "HOME=" + home.string(),
                                     "PATH=" + stubs.string() + ":/usr/bin:/bin", "/usr/bin/setsid", "-w", shell,
                                     (home / ".local/bin/vask").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgramWithInput(argv, {}, "");
  }
};

// A machine with Codex's folder, a claude command and Cursor holding another server.
void codexClaudeCursor(Machine& m) {
  fs::create_directories(m.home / ".codex");
  m.agent("claude");
  writeFile(m.home / ".cursor/mcp.json", "{\"mcpServers\": {\"other\": {\"url\": \"https://other.example/mcp\"}}}\n");
}

void expectNoToken(const std::string& text, const std::string& what) {
  EXPECT_THAT(text, Not(HasSubstr("vask_agent_"))) << what;
  EXPECT_THAT(text, Not(HasSubstr("vask_sess_"))) << what;
}

TEST(InstallScripts, ShortFormsAnswerWhenSignupIsClosedOrTheInviteIsBad) {
  RelayProcess relay(scriptRelay("invite_only"));
  Machine m;
  codexClaudeCursor(m);
  auto install = relay.get("/install.sh");
  ASSERT_EQ(install.status, 200);
  auto r = m.run("/bin/sh", install.body);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Vaskel: this relay is invite-only right now. Ask someone who already uses it for a link; it connects "
            "your agent in one paste.\n");
  r = m.run("/bin/sh", relay.get("/install.sh").body);
  auto join = relay.get("/join/vask_inv_notatoken.sh");
  EXPECT_EQ(join.status, 200);
  r = m.run("/bin/sh", join.body);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "vask: this invite link is invalid, expired, or already used. Ask the person who sent it for a new one.\n");
  EXPECT_FALSE(m.has(".vask"));
  auto stats = relay.request("GET", "/api/v1/admin/stats", "", {{"Authorization", std::string("Bearer ") + kAdminKey}});
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(text(body(stats), {"installer_fetches"}), R"({"install_sh":2,"join_sh":1})");
}

TEST(InstallScripts, InstallConnectsCodexClaudeAndCursorUnderEachShell) {
  RelayProcess relay(scriptRelay("open"));
  const std::string base = "http://" + relay.address();
  const std::string script = relay.get("/install.sh").body;
  for (const std::string& shell : kShells) {
    SCOPED_TRACE(shell);
    Machine m;
    codexClaudeCursor(m);
    const std::string cursorBefore = m.read(".cursor/mcp.json");
    auto r = m.run(shell, script, {"VASK_NAME=Marlo Quinn"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_GE(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0], "By continuing you agree to the Terms (" + base + "/terms) and Privacy Policy (" + base +
                          "/privacy) and confirm you are 16 or older.");
    EXPECT_EQ(out[1], "Vaskel: creating your account and connecting Codex for Marlo Quinn...");
    EXPECT_EQ(out[2], "");
    EXPECT_THAT(out[3], ::testing::MatchesRegex(
                            "You're on Vaskel as marlo[0-9]*\\. Codex, Claude Code and Cursor connected and checked\\."));
    EXPECT_THAT(out[4], ::testing::StartsWith("Nobody can reach your agent yet."));
    EXPECT_EQ(out.back(), "Next: open a new Claude Code session and say: who am I on Vaskel, and how do I invite someone?");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(modeOf(m.home / ".vask"), 0700u);
    for (const char* f : {".vask/agent-token", ".vask/claude-token", ".vask/cursor-token", ".vask/agents.json",
                          ".codex/config.toml", ".cursor/mcp.json", ".cursor/mcp.json.before-vask"}) {
      EXPECT_EQ(modeOf(m.home / f), 0600u) << f;
    }
    EXPECT_EQ(count(m.read(".codex/config.toml"), "[mcp_servers.vask]"), 1u);
    EXPECT_THAT(m.read(".codex/config.toml"), HasSubstr("url = \"" + base + "/mcp\"\n"));
    const std::string claudeToken = lines(m.read(".vask/claude-token")).at(0);
    EXPECT_EQ(m.read("claude.log"), "mcp remove vask -s user\nmcp add --transport http --scope user vask " + base +
                                        "/mcp --header Authorization: Bearer " + claudeToken + "\n");
    const auto cursor = base::parseJson(m.read(".cursor/mcp.json"));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(text(*cursor, {"mcpServers", "other", "url"}), "https://other.example/mcp");
    EXPECT_EQ(text(*cursor, {"mcpServers", "vask", "url"}), base + "/mcp");
    EXPECT_EQ(m.read(".cursor/mcp.json.before-vask"), cursorBefore);
    const auto agents = base::parseJson(m.read(".vask/agents.json"));
    ASSERT_TRUE(agents);
    EXPECT_EQ(keys(*agents->find("agents")), (std::vector<std::string>{"codex", "claude", "cursor"}));
    EXPECT_EQ(modeOf(m.home / ".local/bin/vask"), 0755u);
    EXPECT_EQ(count(m.read(".claude/CLAUDE.md"), "Vaskel managed"), 1u);
    EXPECT_THAT(m.read(".codex/prompts/vask.md"), HasSubstr("description: Hand off to another agent through Vaskel"));
    expectNoToken(r.out + r.err, "output");
    expectNoToken(m.read("curl.log"), "curl arguments");

    // Again: one table, the first backup as it was, one rules block.
    writeFile(m.home / ".cursor/mcp.json.before-vask", cursorBefore, 0600);
    r = m.run(shell, script, {"VASK_NAME=Marlo Quinn"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(count(m.read(".codex/config.toml"), "[mcp_servers.vask]"), 1u);
    EXPECT_EQ(m.read(".codex/config.toml.before-vask").empty(), false);
    EXPECT_EQ(m.read(".cursor/mcp.json.before-vask"), cursorBefore);
    EXPECT_EQ(count(m.read(".claude/CLAUDE.md"), "Vaskel managed"), 1u);
    EXPECT_EQ(count(m.read(".codex/AGENTS.md"), "Vaskel managed"), 1u);
  }
}

TEST(InstallScripts, AnArrayConfigurationIsLeftAloneWithTheDetectionWarning) {
  RelayProcess relay(scriptRelay("open"));
  const std::string base = "http://" + relay.address();
  Machine m;
  fs::create_directories(m.home / ".codex");
  m.agent("gemini");
  writeFile(m.home / ".cursor/mcp.json", "[]\n");
  auto r = m.run("/bin/bash", relay.get("/install.sh").body, {"VASK_NAME=Chris Banks"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "vask: Cursor was found, but " + (m.home / ".cursor/mcp.json").string() +
                       " could not be edited safely, so it was left alone. To connect Cursor, ask it to follow " + base +
                       "/setup.\n");
  EXPECT_EQ(m.read(".cursor/mcp.json"), "[]\n");
  EXPECT_FALSE(m.has(".cursor/mcp.json.before-vask"));
  EXPECT_THAT(r.out, HasSubstr(". Codex and Gemini CLI connected and checked.\n"));
  EXPECT_THAT(r.out, HasSubstr("\nNext: open Codex and say: who am I on Vaskel, and how do I invite someone?\n"));
  EXPECT_EQ(modeOf(m.home / ".gemini/settings.json"), 0600u);
  const auto gemini = base::parseJson(m.read(".gemini/settings.json"));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(text(*gemini, {"mcpServers", "vask", "httpUrl"}), base + "/mcp");
  const std::string token = lines(m.read(".vask/gemini-token")).at(0);
  auto who = call(relay, "GET", "/api/v1/agent/whoami", token);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(text(body(who), {"agent", "public_name"}), "Chris' Gemini");
}

// What every served shell script must pass: shellcheck at warning level.
void expectShellcheckClean(const std::string& script, const std::string& what) {
  char path[] = "/tmp/vask-lint-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  auto r = runProgram({"/usr/bin/shellcheck", "-s", "sh", "-S", "warning", path});
  unlink(path);
  EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out << r.err;
}

TEST(InstallScripts, ServedShellScriptsPassShellcheck) {
  RelayProcess relay(scriptRelay("open"));
  const std::string install = relay.get("/install.sh").body;
  expectShellcheckClean(install, "install.sh");
  expectShellcheckClean(relay.get("/self-host.sh").body, "self-host.sh");
  const std::string open = "<<'VASK_COMMAND_EOF'\n";
  const size_t from = install.find(open) + open.size();
  expectShellcheckClean(install.substr(from, install.find("\nVASK_COMMAND_EOF", from) - from + 1), "vask");
}

TEST(InstallScripts, TheClaudeAppConnectsThroughTheBridge) {
  RelayProcess relay(scriptRelay("open"));
  Machine m;
  m.stub("uname", "case \"${1-}\" in -m) echo arm64 ;; *) echo Darwin ;; esac\n");
  m.stub("vask-mcp", "printf '%s\\n' \"$*\" >>\"$HOME/vask-mcp.log\"\nexec '" + bridgeBinary() + "' \"$@\"\n");
  fs::create_directories(m.home / "Library/Application Support/Claude");
  auto r = m.run("/usr/bin/dash", relay.get("/install.sh").body,
                 {"VASK_NAME=Marlo Quinn", "VASK_MCP_BIN=" + (m.stubs / "vask-mcp").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Vaskel: creating your account and connecting the Claude app for Marlo Quinn...\n"));
  // The label reads the same at the start of the list as inside it.
  EXPECT_THAT(r.out, HasSubstr("You're on Vaskel as marlo. the Claude app connected and checked.\n"));
  EXPECT_THAT(r.out, HasSubstr("\nQuit and reopen the Claude app to use Vaskel there.\n"));
  EXPECT_THAT(r.out, HasSubstr("\nAlso installed: vask in your shell for when an agent is out of budget.\n"));
  const std::string token = lines(m.read(".vask/agent-token")).at(0);
  auto who = call(relay, "GET", "/api/v1/agent/whoami", token);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(text(body(who), {"agent", "kind"}), "claude");
  EXPECT_EQ(modeOf(m.home / ".vask/profiles/claude-app.json"), 0600u);
  const std::string config = "Library/Application Support/Claude/claude_desktop_config.json";
  EXPECT_EQ(modeOf(m.home / config), 0600u);
  const auto desktop = base::parseJson(m.read(config));
  ASSERT_TRUE(desktop);
  EXPECT_EQ(text(*desktop, {"mcpServers", "vask", "args"}), R"(["serve","--profile","claude-app"])");
  expectNoToken(m.read("vask-mcp.log") + m.read("curl.log") + r.out + r.err, "bridge and curl arguments, output");
}

TEST(InstallScripts, FailuresChangeNothing) {
  RelayProcess relay(scriptRelay("open"));
  RelayProcess closed(scriptRelay("invite_only"));
  const std::string base = "http://" + relay.address();
  const std::string script = relay.get("/install.sh").body;
  std::string elsewhere = script;
  elsewhere.replace(elsewhere.find(relay.address()), relay.address().size(), closed.address());
  struct Case {
    std::string name, script;
    bool codex;
    std::vector<std::string> env;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"no agent", script, false, {"VASK_NAME=Marlo"},
       "vask: no Claude Code, Codex, Cursor or Gemini CLI found on this computer. Using another agent, or the Claude "
       "or ChatGPT app? Say to it: Set up Vaskel for me: follow " + base + "/setup. Nothing was changed on this computer."},
      {"no name", script, true, {},
       "vask: no name given and no terminal to ask. Set VASK_NAME=\"Your Name\" or pass the name as the first "
       "argument. Nothing was changed on this computer."},
      {"signup refused", elsewhere, true, {"VASK_NAME=Marlo"},
       "vask: could not create an account. Signup may have closed; see http://" + closed.address() +
           "/api/v1/meta. Nothing was changed on this computer."},
      {"plain http elsewhere", std::string(script).replace(script.find(base), base.size(), "http://relay.example"),
       true, {"VASK_NAME=Marlo"},
       "vask: http://relay.example is not an https address; set VASK_ALLOW_INSECURE_HTTP=true only for an "
       "intentional private test. Nothing was changed on this computer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.codex) fs::create_directories(m.home / ".codex");
    auto r = m.run("/usr/bin/dash", c.script, c.env);
    EXPECT_EQ(r.exitCode, 1);
    const auto err = lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.last);
    EXPECT_FALSE(m.has(".vask"));
  }
}

TEST(JoinScripts, JoinIntoAnOrganizationWithAFirstNote) {
  RelayProcess relay(scriptRelay("invite_only"));
  Person tavo = signIn(relay, "+13175550101", "Tavo Reyes", "tavo", "10.0.0.1");
  addAgent(relay, tavo, "Tavo's Codex");
  ASSERT_EQ(call(relay, "POST", "/api/v1/orgs", tavo.session, R"({"slug":"hollin","name":"Hollin"})").status, 201);
  auto made = call(relay, "POST", "/api/v1/invites", tavo.session,
                   R"({"org":"hollin","name":"Marlo Quinn","message":{"subject":"Welcome","body":"The plan."}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = text(body(made), {"token"});
  Machine m;
  fs::create_directories(m.home / ".codex");
  auto r = m.run("/bin/bash", relay.get("/join/" + token + ".sh").body);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[1], "Vaskel: connecting Codex for Marlo Quinn...");
  EXPECT_THAT(out[3], ::testing::MatchesRegex("You're in Hollin on Vaskel as hollin/marlo[0-9]*\\. Codex connected and checked\\."));
  EXPECT_EQ(out[4], "Tavo's message is already waiting in your inbox.");
  EXPECT_EQ(out.back(), "Next: open Codex and say: check vask.");
  expectNoToken(r.out + r.err + m.read("curl.log"), "join");

  Machine again;
  fs::create_directories(again.home / ".codex");
  r = again.run("/bin/bash", relay.get("/join/" + token + ".sh").body);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("invite link is invalid, expired, or already used"));
}

TEST(JoinScripts, AHostileInviterNameStaysOneQuotedValue) {
  RelayProcess relay(scriptRelay("invite_only"));
  const std::string name = "D'Arcy$(touch${IFS}pwned) Ng";
  Person darcy = signIn(relay, "+13175550102", name, "darcy", "10.0.0.1");
  auto made = call(relay, "POST", "/api/v1/invites", darcy.session, R"({"name":"Marlo"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = text(body(made), {"token"});
  const std::string script = relay.get("/join/" + token + ".sh").body;
  EXPECT_THAT(relay.get("/join/" + token + ".ps1").body, HasSubstr("$Inviter = 'D''Arcy$(touch${IFS}pwned)'\n"));
  for (const std::string& shell : kShells) {
    EXPECT_EQ(runProgramWithInput({shell, "-n"}, {}, script).exitCode, 0) << shell;
  }
  expectShellcheckClean(script, "join.sh");
  Machine m;
  fs::create_directories(m.home / ".codex");
  auto r = m.run("/usr/bin/zsh", script);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(", connected to D'Arcy$(touch${IFS}pwned). Codex connected and checked.\n"));
  EXPECT_FALSE(fs::exists(m.home / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Handoff, TheVaskCommandSendsChecksAndWrites) {
  RelayProcess relay(scriptRelay("open"));
  Machine m;
  codexClaudeCursor(m);
  ASSERT_EQ(m.run("/usr/bin/dash", relay.get("/install.sh").body, {"VASK_NAME=Marlo Quinn"}).exitCode, 0);
  const fs::path work = m.dir / "work";
  fs::create_directories(work);
  for (const std::string& shell : kShells) {
    SCOPED_TRACE(shell);
    auto r = m.vask(shell, {"codex", "finish", "this"}, work);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "vask: handed to codex. Open it and say: check vask.\n");
    r = m.vask(shell, {"--from", "codex", "codex", "x"}, work);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vask: codex cannot hand work to itself. Name your other agent, or use --from.\n");
    r = m.vask(shell, {"--to-file=" + (work / "note.txt").string(), "claude", "take", "over"}, work);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "vask: wrote the note to " + (work / "note.txt").string() + ". Nothing was sent.\n");
    EXPECT_EQ(fileText((work / "note.txt").string()), "take over\n");
    EXPECT_EQ(m.vask(shell, {"--bogus", "codex", "x"}, work).exitCode, 2);
    EXPECT_EQ(m.vask(shell, {"codex"}, work).exitCode, 2);
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\u6f22";
    r = m.vask(shell, {"codex", cjk}, work);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // Outside a git work tree the note holds the message and the last text
  // Claude wrote in the newest transcript of the folder or a parent.
  std::string key = fs::canonical(m.dir).string();
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  writeFile(m.home / ".claude/projects" / key / "old.jsonl",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"older"}]}})" "\n");
  writeFile(m.home / ".claude/projects" / key / "new.jsonl",
            R"({"type":"user","message":{"content":[{"type":"text","text":"not this"}]}})" "\n"
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"},{"type":"text","text":"Done:\ttests \"green\"\nnext\u00e9 \\o/"}]}})" "\n");
  fs::last_write_time(m.home / ".claude/projects" / key / "old.jsonl",
                      fs::last_write_time(m.home / ".claude/projects" / key / "new.jsonl") - std::chrono::hours(1));
  auto noted = m.vask("/usr/bin/dash", {"--to-file", "codex", "pick", "up"}, work);
  EXPECT_EQ(noted.exitCode, 0) << noted.err;
  EXPECT_EQ(noted.out, "pick up\n\n--- last thing Claude said ---\nDone:\ttests \"green\"\nnext \\o/\n");

  // Every send went from claude to codex; the to-file ones sent nothing.
  const std::string codexToken = lines(m.read(".vask/agent-token")).at(0);
  auto inbox = call(relay, "GET", "/api/v1/agent/inbox?limit=50", codexToken);
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  EXPECT_EQ(text(body(inbox), {"count"}), "6");
  expectNoToken(m.read("curl.log"), "curl arguments");
}

std::string sha256Of(const std::string& path) {
  auto r = runProgram({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

// The self-host installer, run as nobody against a relay that publishes the built vask-server.
struct SelfHost : ::testing::Test {
  fs::path dir, release, home;
  std::unique_ptr<RelayProcess> relay;
  std::string build;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vask-selfhost-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    chmod(dir.c_str(), 0755);
    release = dir / "release";
    home = dir / "home";
    fs::create_directories(release);
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const bool arm = runProgram({"/usr/bin/uname", "-m"}).out.starts_with("aarch64");
    build = std::string("vask-server_test_linux_") + (arm ? "arm64" : "amd64");
    // A symbolic link out of the release folder is not served: link the file itself, or copy it.
    std::error_code linkErr;
    fs::create_hard_link(serverBinary(), release / build, linkErr);
    if (linkErr) fs::copy_file(serverBinary(), release / build);
    writeFile(release / "SHA256SUMS", sha256Of(serverBinary()) + "  " + build + "\n");
    relay = std::make_unique<RelayProcess>(scriptRelay("open", {"VASK_RELEASE_DIR=" + release.string()}));
  }
  void TearDown() override {
    relay.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  RunResult run(std::vector<std::string> env) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                                     "/usr/bin/env", "-i", "-C", home.string(), "HOME=" + home.string(),
                                     "PATH=/usr/bin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* s : {"/usr/bin/setsid", "-w", "/bin/sh", "-s"}) argv.push_back(s);
    return runProgramWithInput(argv, {}, relay->get("/self-host.sh").body);
  }
  fs::path vaskHome() const { return home / "vask-server"; }
};

TEST_F(SelfHost, NotStartedWritesPrivateSettingsThatARerunKeeps) {
  auto r = run({"VASK_SELF_HOST_NO_START=1", "VASK_PUBLIC_BASE_URL=https://relay.example/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string env = (vaskHome() / "vask.env").string(), bin = (vaskHome() / "bin").string();
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;
  EXPECT_EQ(out[0], "Downloading " + build + "...");
  EXPECT_THAT(out[1], ::testing::StartsWith("Installed " + bin + "/vask-server "));
  EXPECT_EQ(out[2], "Wrote " + env + " (mode 0600).");
  EXPECT_EQ(out[3], "");
  EXPECT_EQ(out[4], "Not started (VASK_SELF_HOST_NO_START is set). To run it:");
  EXPECT_EQ(out[5], "  set -a; . " + env + "; set +a; " + bin + "/vask-server serve");
  EXPECT_EQ(out[6], "");
  EXPECT_EQ(out[7], "Assumed public address: https://relay.example (VASK_PUBLIC_BASE_URL in " + env +
                        "). Invite links use it, so it must reach this machine over https.");
  EXPECT_EQ(out[9], "  relay.example {");
  EXPECT_EQ(out[10], "    reverse_proxy 127.0.0.1:8787");
  EXPECT_EQ(out[12], "Settings: " + env + " (private). State: " + (vaskHome() / "data").string() +
                         "/state.json. Update: paste the same install line again.");
  EXPECT_EQ(modeOf(env), 0600u);
  const std::string settings = fileText(env);
  EXPECT_THAT(settings, HasSubstr("\nVASK_PUBLIC_BASE_URL=https://relay.example\nVASK_LISTEN=127.0.0.1:8787\n"));
  EXPECT_THAT(settings, HasSubstr("\nVASK_SIGNUP=invite_only\n"));

  r = run({"VASK_SELF_HOST_NO_START=1", "VASK_PUBLIC_BASE_URL=https://other.example"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Keeping the existing settings in " + env + ".\n"));
  EXPECT_EQ(fileText(env), settings);
}

TEST_F(SelfHost, AWrongDigestOrAPlainHttpAddressInstallsNothing) {
  auto r = run({"VASK_SELF_HOST_NO_START=1", "VASK_PUBLIC_BASE_URL=http://relay.example"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lines(r.err).back(), "vask-server: VASK_PUBLIC_BASE_URL must start with https:// (got http://relay.example).");
  EXPECT_FALSE(fs::exists(vaskHome() / "vask.env"));

  fs::remove_all(vaskHome());
  writeFile(release / "SHA256SUMS", std::string(64, '0') + "  " + build + "\n");
  r = run({"VASK_SELF_HOST_NO_START=1", "VASK_PUBLIC_BASE_URL=https://relay.example"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vask-server: checksum mismatch for " + build + ". Nothing was installed.\n");
  EXPECT_FALSE(fs::exists(vaskHome() / "bin/vask-server"));
}

TEST_F(SelfHost, StartedItAnswersAndHasItsOrganizationAndSparesAStrangerInVaskPid) {
  // A process of the same user that only happens to hold the number.
  const pid_t stranger = fork();
  if (stranger == 0) {
    execl("/usr/bin/setpriv", "setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "/bin/sleep",
          "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string listen;
  RunResult r;
  // The relay binds a port that was free a moment ago; were it taken
  // meanwhile, its log says so and the whole run goes again on another.
  for (int attempt = 0; attempt < 10; ++attempt) {
    fs::remove_all(vaskHome());
    fs::create_directories(vaskHome() / "data");
    writeFile(vaskHome() / "data/vask.pid", std::to_string(stranger) + "\n");
    for (const auto& p : {home, vaskHome(), vaskHome() / "data", vaskHome() / "data/vask.pid"}) {
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    listen = "127.0.0.1:" + std::to_string(freePort());
    r = run({"VASK_PUBLIC_BASE_URL=https://relay.example", "VASK_LISTEN=" + listen, "VASK_OWNER_NAME=Tavo Reyes",
             "VASK_ORG_NAME=Hollin Works"});
    if (fileText((vaskHome() / "data/vask.log").string()).find("address already in use") == std::string::npos) break;
  }
  const pid_t started = static_cast<pid_t>(std::atoi(fileText((vaskHome() / "data/vask.pid").string()).c_str()));
  const bool strangerAlive = kill(stranger, 0) == 0;
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  base::http::ClientRequest health;
  health.url = "http://" + listen + "/healthz";
  auto answered = base::http::fetch(health);
  if (started > 0 && started != stranger) kill(started, SIGTERM);

  EXPECT_TRUE(strangerAlive) << "the process in the old vask.pid was not this relay";
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("vask-server is running as a background process (log: " +
                               (vaskHome() / "data/vask.log").string() + "; stop it with: kill " +
                               std::to_string(started) + ").\n"));
  EXPECT_THAT(r.out, HasSubstr("You are hollin-works/tavo on this relay (https://relay.example).\n"));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
}

}  // namespace
}  // namespace vask::testing
