// The setup flow end to end: the headless driver against stand-in scripts and
// previews on loopback, the real relay's scripts, and the window under Xvfb.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "client/client.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"
#include "support/stub_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string driverBinary() {
  const char* p = std::getenv("VASKEL_SETUP_BIN");
  return p != nullptr ? p : "Vaskel.app/Contents/MacOS/vaskel-setup";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A home folder, a "base" setting pointing at a stand-in relay, and runs of
// the driver in that setting.
class SetupFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vaskel-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    fs::create_directories(home_);
    setBase("  " + stub_.url() + "//  ");
  }
  void TearDown() override { fs::remove_all(root_); }

  void setBase(const std::string& base) {
    writeFile(root_ + "/config/Vaskel/defaults.json", "{\"base\":" + quoted(base) + "}");
  }
  static std::string quoted(const std::string& s) {
    std::string out;
    base::appendJsonString(out, s);
    return out;
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home_, "XDG_CONFIG_HOME=" + root_ + "/config", "PATH=/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  struct Run {
    int exitCode;
    std::vector<std::string> progress;
    base::JsonValue last;
    std::string out, err;
  };
  Run drive(std::vector<std::string> args, std::string input = "", std::vector<std::string> extraEnv = {}) {
    args.insert(args.begin(), driverBinary());
    RunResult r = runProgramWithInput(args, env(std::move(extraEnv)), std::move(input));
    Run run{r.exitCode, {}, {}, r.out, r.err};
    std::istringstream lines(r.out);
    std::string line, lastLine;
    while (std::getline(lines, line)) {
      if (line.rfind("progress: ", 0) == 0) run.progress.push_back(line.substr(10));
      if (!line.empty()) lastLine = line;
    }
    auto parsed = base::parseJson(lastLine);
    EXPECT_TRUE(parsed) << "last line is not JSON: " << r.out << r.err;
    if (parsed) run.last = *parsed;
    return run;
  }
  static std::string str(const base::JsonValue& v, const char* key) {
    const base::JsonValue* m = v.find(key);
    return m != nullptr && m->isString() ? m->text() : "<" + std::string(key) + " missing>";
  }
  static std::vector<std::string> strings(const base::JsonValue& v, const char* key) {
    std::vector<std::string> out;
    if (const base::JsonValue* m = v.find(key); m != nullptr && m->isArray()) {
      for (size_t i = 0; i < m->size(); ++i) out.push_back(m->at(i).text());
    }
    return out;
  }
  std::map<std::string, std::string> scriptEnv() const {
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(home_ + "/script-env"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  std::string helperPath() const { return home_ + "/.vask/bin/vask-mcp"; }
  static std::string bundledHelper() {
    return fs::path(driverBinary()).parent_path().parent_path().string() + "/Helpers/vask-mcp";
  }

  StubRelay stub_;
  std::string root_, home_;
};

TEST_F(SetupFlow, DoneWithEnvironmentPathAndCopy) {
  for (const char* v : {"v18.17.0", "v20.5.1", "v20.11.0"}) fs::create_directories(home_ + "/.nvm/versions/node/" + v + "/bin");
  stub_.respond(StubRelay::script(
      "env > \"$HOME/script-env\"\n"
      "echo 'vask:   cursor was found, but ~/.cursor/mcp.json could not be edited safely.' >&2\n"
      "echo 'Vaskel: connecting Codex for Marlo...'\n"
      "echo\n"
      "echo \"You're on Vaskel as marlo, connected to Tavo. Claude Code, Codex and the Claude app connected and "
      "checked.\"\n"
      "echo 'Quit and reopen the Claude app to use Vaskel there.'\n"));
  Run run = drive({"--name", " Marlo "});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(str(run.last, "phase"), "done");
  EXPECT_EQ(str(run.last, "headline"), "You're on Vaskel as marlo, connected to Tavo.");
  EXPECT_THAT(strings(run.last, "agents"), ElementsAre("Claude Code", "Codex", "Claude app"));
  EXPECT_THAT(strings(run.last, "notes"),
              ElementsAre("Cursor was found, but ~/.cursor/mcp.json could not be edited safely."));
  EXPECT_TRUE(run.last.find("claude_app_connected")->asBool());
  EXPECT_TRUE(run.last.find("connector_hint")->isNull());
  EXPECT_THAT(strings(run.last, "next"),
              ElementsAre("Restart Claude: quit the Claude app and open it again, so it sees Vaskel.",
                          "Start a new session in your AI and say \u201cinvite my boss\u201d."));
  EXPECT_FALSE(run.progress.empty());

  auto env = scriptEnv();
  EXPECT_EQ(env["VASK_NAME"], "Marlo");
  EXPECT_EQ(env["VASK_NO_LAUNCH"], "1");
  EXPECT_EQ(env["VASK_BASE"], stub_.url());
  EXPECT_EQ(env["VASK_MCP_BIN"], helperPath());
  EXPECT_FALSE(env.contains("VASK_INVITE"));
  const std::string nvm = home_ + "/.nvm/versions/node/";
  EXPECT_THAT(env["PATH"], ::testing::StartsWith(nvm + "v20.11.0/bin:" + nvm + "v20.5.1/bin:" + nvm + "v18.17.0/bin"));
  EXPECT_EQ(stub_.requests().back().path, "/install.sh");

  EXPECT_EQ(modeOf(helperPath()), 0755u);
  EXPECT_EQ(modeOf(home_ + "/.vask"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/.vask/bin"), 0700u);
  EXPECT_EQ(readFile(helperPath()), readFile(bundledHelper()));
}

TEST_F(SetupFlow, LinesOnlyWhenFinishedAndNotBlank) {
  stub_.respond(StubRelay::script("printf '   \\n\\t\\n'\nprintf 'one\\n\\303(\\ntail-without-newline'\nexit 3\n"));
  Run run = drive({"--name", "Marlo"});
  EXPECT_EQ(run.exitCode, 1);
  // Lines may be coalesced (only the last shows), but none is blank or unfinished.
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), "\uFFFD(");
  for (const std::string& p : run.progress) {
    EXPECT_THAT(p, ::testing::Not(HasSubstr("tail"))) << p;
    EXPECT_NE(p.find_first_not_of(" \t"), std::string::npos) << "a blank line was reported";
  }
  EXPECT_THAT(str(run.last, "output"), HasSubstr("tail-without-newline"));
}

TEST_F(SetupFlow, FailedRunRollsBackUnlessTheClaudeConfigNamesTheCopy) {
  const std::string fail =
      "echo 'vask: could not create an account. Signup may have closed; see x. Nothing was changed on this computer.' "
      ">&2\nexit 1\n";
  const std::string config = home_ + "/Library/Application Support/Claude/claude_desktop_config.json";
  std::string escaped;
  for (char c : helperPath()) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* name;
    std::optional<std::string> config;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no config", std::nullopt, false},
      {"names it", "{\"command\":\"" + helperPath() + "\"}", true},
      {"names it escaped", "{\"command\":\"" + escaped + "\"}", true},
      {"not utf-8", "{\"command\":\"" + helperPath() + "\xff\"}", false},
  };
  stub_.respond(StubRelay::script(fail));
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (c.config) writeFile(config, *c.config);
    Run run = drive({"--name", "Marlo"});
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(str(run.last, "message"),
              "Could not create an account. Signup may have closed; see x. Nothing was changed on this computer.");
    EXPECT_EQ(fs::exists(helperPath()), c.kept) << c.name;
    EXPECT_EQ(fs::exists(home_ + "/.vask"), c.kept) << c.name;
  }

  // What the script wrote into ~/.vask stays.
  fs::remove_all(home_);
  fs::create_directories(home_);
  stub_.respond(StubRelay::script("echo t > \"$HOME/.vask/agent-token\"\n" + fail));
  drive({"--name", "Marlo"});
  EXPECT_FALSE(fs::exists(helperPath()));
  EXPECT_FALSE(fs::exists(home_ + "/.vask/bin"));
  EXPECT_TRUE(fs::exists(home_ + "/.vask/agent-token"));
}

TEST_F(SetupFlow, JoinReadsThePreviewAndHandsTheInviteOver) {
  stub_.respond([](base::http::ResponseWriter& w, const base::http::Request& r) {
    if (r.path.rfind("/api/v1/invites/preview/", 0) == 0) {
      w.header().set("Content-Type", "application/json");
      w.write(R"({"status":"open","inviter":{"display_name":"Tavo"},"organization":null,"intended_name":"  Marlo  ","first_message":null})");
      return;
    }
    StubRelay::script(
        "env > \"$HOME/script-env\"\n"
        "echo \"You're on Vaskel as marlo, connected to Tavo. Codex connected and checked.\"\n")(w, r);
  });
  Run run = drive({"--link", "-"}, "  vaskdev://JOIN/vask_inv_abcdefgh12 \n");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/invites/preview/vask_inv_abcdefgh12");
  EXPECT_EQ(requests[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(requests[1].path, "/join/vask_inv_abcdefgh12.sh");
  auto env = scriptEnv();
  EXPECT_EQ(env["VASK_INVITE"], "vask_inv_abcdefgh12");
  EXPECT_EQ(env["VASK_NAME"], "Marlo");
  EXPECT_THAT(strings(run.last, "next"), ElementsAre("Start a new session in your AI and say \u201ccheck vask\u201d."));
}

TEST_F(SetupFlow, FormStopsWithoutARequest) {
  Run other = drive({"--name", "Marlo", "--link", "-"}, "https://other.example/join/vask_inv_abcdefgh12");
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_EQ(str(other.last, "invite_problem"),
            "That is not a Vaskel invite link. It looks like " + stub_.url() + "/join/\u2026");
  EXPECT_TRUE(other.last.find("invite")->isNull());
  EXPECT_TRUE(stub_.requests().empty());

  Run blank = drive({"--name", "  "});
  EXPECT_EQ(blank.exitCode, 2);
  EXPECT_FALSE(blank.last.find("can_connect")->asBool());
  EXPECT_EQ(str(blank.last, "title"), "Connect your AI to Vaskel");

  stub_.respond(StubRelay::json(
      200, R"({"status":"open","inviter":{"display_name":"Tavo"},"organization":{"name":"Hollin"},"intended_name":"","first_message":{"subject":"hi"}})"));
  Run org = drive({"--link", "-", "--no-connect"}, "vaskdev://join/vask_inv_abcdefgh12");
  EXPECT_EQ(org.exitCode, 2);
  EXPECT_EQ(str(org.last, "title"), "Join Hollin on Vaskel");
  EXPECT_THAT(str(org.last, "intro"), ::testing::EndsWith("Tavo already sent you a note; it will be waiting."));
  EXPECT_TRUE(org.last.find("invite")->find("has_first_message")->asBool());
  EXPECT_FALSE(org.last.find("can_connect")->asBool());  // no name and no intended name
}

TEST_F(SetupFlow, DownloadFailureNamesTheHost) {
  stub_.respond(StubRelay::json(404, "{}"));
  Run run = drive({"--name", "Marlo"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(str(run.last, "message"), "Could not reach 127.0.0.1. Check your internet connection and try again.");
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A child already ended but not yet reaped by whoever adopted it.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(SetupFlow, TimeLimitEndsTheWholeRun) {
  stub_.respond(StubRelay::script("sleep 30 &\necho $! > \"$HOME/bg-pid\"\necho waiting\n"));
  const auto start = std::chrono::steady_clock::now();
  Run run = drive({"--name", "Marlo"}, "", {"VASKEL_TEST_TIME_LIMIT_SECONDS=2"});
  // Well before the script's own 30 seconds, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(str(run.last, "message"), "Setup took too long and was stopped. Try again.");
  const pid_t bg = std::stoi(readFile(home_ + "/bg-pid"));
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  while (!(gone = processGone(bg)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the script's background child " << bg << " is still running";
}

// Every command line on the machine, for a secret that must appear in none.
bool anyCommandLineHolds(const std::string& secret) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (readFile(std::string("/proc/") + e->d_name + "/cmdline").find(secret) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

TEST_F(SetupFlow, NoTokenOnAnyCommandLine) {
  const std::string token = "vask_inv_argcheck" + std::to_string(::getpid());
  std::atomic<bool> checked{false}, leaked{false};
  stub_.respond([&](base::http::ResponseWriter& w, const base::http::Request& r) {
    if (r.path.rfind("/api/v1/invites/preview/", 0) == 0) {
      w.header().set("Content-Type", "application/json");
      w.write(R"({"status":"open","intended_name":"Marlo"})");
      return;
    }
    // Half the script, then a pause mid-download while the processes are looked at.
    w.header().set("Content-Type", "text/x-shellscript");
    w.write("echo started\n");
    w.flush();
    leaked = anyCommandLineHolds(token);
    checked = true;
    w.write("echo \"You're on Vaskel as marlo. Codex connected and checked.\"\n");
  });
  Run run = drive({"--link", "-"}, "vaskdev://join/" + token);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(checked);
  EXPECT_FALSE(leaked);
}

// The relay's own scripts, once it serves them.
class LiveRelay : public SetupFlow {
 protected:
  void SetUp() override {
    SetupFlow::SetUp();
    RelayOptions options;
    options.env = {"VASK_SIGNUP=open"};
    options.atPublicBase = true;
    relay_ = std::make_unique<RelayProcess>(options);
    if (relay_->get("/install.sh").status == 404) GTEST_SKIP() << "the relay has no /install.sh yet";
    setBase("http://" + relay_->address());
    // Stand-ins for the agents' command-line tools: each accepts anything.
    for (const char* tool : {"codex", "claude"}) writeFile(home_ + "/.local/bin/" + tool, "#!/bin/sh\nexit 0\n", 0755);
  }
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(LiveRelay, InstallConnectsAndTheTokenWorks) {
  Run run = drive({"--name", "Marlo Quinn"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(str(run.last, "phase"), "done");
  EXPECT_THAT(strings(run.last, "agents"), ElementsAre("Codex", "Claude Code"));
  std::string token = readFile(home_ + "/.vask/agent-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto client = client::Client::New("http://" + relay_->address(), token);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->WhoAmI({})) << "the saved token was refused";
}

TEST_F(LiveRelay, ClaudeAppOnDarwinAndTheCopyItNamesStays) {
  writeFile(home_ + "/.local/bin/uname", "#!/bin/sh\necho Darwin\n", 0755);
  fs::create_directories(home_ + "/Library/Application Support/Claude");
  Run run = drive({"--name", "Marlo Quinn"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(strings(run.last, "agents"), ::testing::Contains("Claude app"));
  ASSERT_TRUE(fs::exists(helperPath()));

  relay_->stop();
  Run failed = drive({"--name", "Marlo Quinn"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(fs::exists(helperPath())) << "the copy the Claude app's configuration names was removed";
}

// The PNG's width from its header.
// The width and height fields of a PNG's header.
uint32_t pngField(const std::string& path, int at) {
  const std::string png = readFile(path);
  if (png.size() < 24) return 0;
  uint32_t v = 0;
  for (int i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[i]);
  return v;
}
uint32_t pngWidth(const std::string& path) { return pngField(path, 16); }
uint32_t pngHeight(const std::string& path) { return pngField(path, 20); }

// The window under Xvfb, started with the flags given; stopped when it ends.
class WindowProcess {
 public:
  WindowProcess(const std::string& root, const std::vector<std::string>& env, std::vector<std::string> flags)
      : pidFile_(root + "/window.pid") {
    std::vector<std::string> argv = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "/bin/sh", "-c",
                                     "echo $$ > \"$0\"; exec \"$@\"", pidFile_, std::getenv("VASKEL_BIN")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> e = env;
    e.push_back("QT_QPA_PLATFORM=xcb");
    child_ = spawn(argv, e, false);
  }
  ~WindowProcess() {
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    while (readFile(pidFile_).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without the window's number, xvfb-run itself is stopped, so the wait below ends.
    const std::string pid = readFile(pidFile_);
    ::kill(pid.empty() ? child_.pid : std::stoi(pid), SIGTERM);
    ::close(child_.outFd);
    ::close(child_.errFd);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
  }
  static bool available() { return std::getenv("VASKEL_BIN") != nullptr && fs::exists("/usr/bin/xvfb-run"); }

 private:
  std::string pidFile_;
  Child child_;
};

// Waits until the window has written the whole picture: the file appears
// when the window starts writing it, and ends with the IEND chunk.
bool waitForPng(const std::string& path) {
  static const std::string kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!readFile(path).ends_with(kEnd)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Each of the four pages, kept under build/ for a person to look at: the
// same width throughout, and the working page as tall as the form.
TEST_F(SetupFlow, WindowUnderXvfbConnectsAndShowsEachPhase) {
  if (!WindowProcess::available()) GTEST_SKIP() << "no window build or no Xvfb";
  const std::string shots = pictureDir("setup-window");
  for (const char* phase : {"form", "working", "done", "failed"}) fs::remove(shots + "/" + phase + ".png");
  const struct {
    const char* script;
    const char* last;  // the page the run ends on
  } runs[] = {
      {"echo 'Vaskel: connecting Codex for Marlo...'\nsleep 1\n"
       "echo \"You're on Vaskel as marlo. Codex and Claude Code connected and checked.\"\n",
       "done"},
      {"echo 'Vaskel: connecting Codex for Marlo...'\nsleep 1\n"
       "echo 'vask: could not write the Codex settings. Use the manual setup.' >&2\nexit 1\n",
       "failed"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.last);
    stub_.respond(StubRelay::script(run.script));
    fs::remove(shots + "/working.png");
    WindowProcess window(root_, env(), {"--type-name", "Marlo", "--press-connect", "--screenshot", shots});
    EXPECT_TRUE(waitForPng(shots + "/" + run.last + ".png"));
  }
  for (const char* phase : {"form", "working", "done", "failed"}) {
    const std::string png = shots + "/" + phase + ".png";
    ASSERT_TRUE(fs::exists(png)) << phase;
    EXPECT_EQ(pngWidth(png), 440u) << phase;
    EXPECT_GE(pngHeight(png), pngHeight(shots + "/form.png")) << phase << " is shorter than the form";
  }
  EXPECT_EQ(pngHeight(shots + "/working.png"), pngHeight(shots + "/form.png"));
}

TEST_F(SetupFlow, ALinkOpenedLaterGoesToTheOpenWindow) {
  if (!WindowProcess::available()) GTEST_SKIP() << "no window build or no Xvfb";
  stub_.respond(StubRelay::json(200, R"({"status":"open","inviter":{"display_name":"Tavo"}})"));
  const std::string shots = root_ + "/shots";
  WindowProcess window(root_, env(), {"--screenshot", shots});
  ASSERT_TRUE(waitForPng(shots + "/form.png"));
  RunResult second = runProgram({std::getenv("VASKEL_BIN"), "vaskdev://join/vask_inv_forwarded1"},
                                env({"QT_QPA_PLATFORM=offscreen"}));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  ASSERT_TRUE(stub_.waitForRequests(1));
  EXPECT_EQ(stub_.requests()[0].path, "/api/v1/invites/preview/vask_inv_forwarded1");
}

}  // namespace
}  // namespace vask::testing
