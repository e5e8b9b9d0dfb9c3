// What a newcomer does first: `make run` (scripts/dev-run.sh, here on a data
// folder of the test's own and a free port) and the README's walk-through, its
// marked blocks run as written by /bin/sh against that relay; then a second
// run on the same folder, which must open what the first one stored.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/e2e_helpers.hpp"
#include "support/loopback_listener.hpp"
#include "support/npm_clients.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReadmeURL = "http://127.0.0.1:8787";

std::string binDir() { return fs::path(serverBinary()).parent_path().string(); }

std::vector<std::string> devRunCommand(const std::string& data) {
  return {"/bin/sh", std::string(VASK_SOURCE_DIR) + "/scripts/dev-run.sh", binDir(), data, "0"};
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The README's shell blocks marked "<!-- marker -->", in order.
std::string readmeBlocks(const std::string& marker) {
  std::istringstream in(fileText(std::string(VASK_SOURCE_DIR) + "/README.md"));
  std::string line, out;
  bool marked = false, inside = false;
  while (std::getline(in, line)) {
    if (inside) {
      if (line == "```") {
        inside = false;
      } else {
        out += line + "\n";
      }
    } else if (marked) {
      inside = line == "```sh";
      marked = false;
    } else {
      marked = line == "<!-- " + marker + " -->";
    }
  }
  return out;
}

// A line of the README that starts with prefix, or "" when there is none.
std::string readmeLine(const std::string& prefix) {
  std::istringstream in(fileText(std::string(VASK_SOURCE_DIR) + "/README.md"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// The value of "export NAME=value" in what make run printed.
std::string exported(const std::string& printed, const std::string& name) {
  const std::string key = "export " + name + "=";
  const size_t at = printed.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return printed.substr(from, printed.find_first_of(" \n", from) - from);
}

// A relay started as make run starts it. Its lines for the person (the
// tokens, then "Serving ...") follow the relay's listening line through
// another pipe: wait for the last of them.
struct DevRun {
  std::unique_ptr<RelayProcess> relay;
  std::string printed;

  explicit DevRun(const std::string& data, const std::string& bin = binDir(), std::vector<std::string> env = {}) {
    RelayOptions options;
    options.command = devRunCommand(data);
    options.command[2] = bin;
    options.env = std::move(env);
    relay = std::make_unique<RelayProcess>(options);
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    while (relay->stderrText().find(" until Ctrl-C.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printed = relay->stderrText();
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vask-first-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, data_;
};

TEST_F(FirstRun, ReadmeWalkThroughThenASecondRunOpensTheNote) {
  DevRun first(data_);
  const std::string tavo = exported(first.printed, "TAVO_TOKEN");
  const std::string marlo = exported(first.printed, "MARLO_TOKEN");
  ASSERT_EQ(tavo.rfind("vask_agent_", 0), 0u) << first.printed;
  ASSERT_EQ(marlo.rfind("vask_agent_", 0), 0u) << first.printed;

  const std::string keyPath = data_ + "/dev-data.key";
  const std::string key = fileText(keyPath);
  EXPECT_EQ(key.size(), 44u) << "a keygen line";
  EXPECT_EQ(modeOf(keyPath), 0600u);
  EXPECT_EQ(modeOf(data_), 0700u);
  EXPECT_EQ(first.printed.find(key.substr(0, 43)), std::string::npos) << "the data key is never printed";
  // Said once the relay listens: with port 0 only its listening line knows the port.
  const std::string serving = "Serving " + data_ + "/state.json on http://" + first.relay->address() + " until Ctrl-C.";
  EXPECT_NE(first.printed.find(serving), std::string::npos) << first.printed;
  EXPECT_LT(first.printed.find("export MARLO_TOKEN="), first.printed.find(serving));

  // The README's connection lines are the ones make run prints, filled in.
  const std::string printedURL = "http://127.0.0.1:0";
  for (auto [line, token] : {std::pair{readmeLine("claude mcp add --transport http "), tavo},
                             std::pair{readmeLine("bearer_token_env_var = "), marlo}}) {
    ASSERT_FALSE(line.empty()) << "the README lost a connection line";
    replaceAll(line, kReadmeURL, printedURL);
    replaceAll(line, "$TAVO_TOKEN", token);
    EXPECT_NE(first.printed.find("  " + line + "\n"), std::string::npos) << line << "\nnot in:\n" << first.printed;
  }

  std::string script = readmeBlocks("walk-through");
  ASSERT_NE(script.find("/api/v1/agent/messages/$NOTE_ID"), std::string::npos) << script;
  ASSERT_NE(script.find("vask-mcp configure"), std::string::npos) << script;
  replaceAll(script, kReadmeURL, "http://" + first.relay->address());
  replaceAll(script, "./build/release/", binDir() + "/");
  script = "set -eu\nexport TAVO_TOKEN=" + tavo + " MARLO_TOKEN=" + marlo + "\n" + script +
           "echo \"NOTE_ID=$NOTE_ID\"\n";
  const RunResult walked =
      runProgram({"/bin/sh", "-c", script},
                 {"HOME=" + dir_, "VASK_RELAY_URL=", "ZEPHRIN_RELAY_URL=", "VASK_AGENT_TOKEN=", "ZEPHRIN_AGENT_TOKEN=",
                  "VASK_CONFIG_PATH=", "ZEPHRIN_CONFIG_PATH="});
  ASSERT_EQ(walked.exitCode, 0) << script << "\n" << walked.out << walked.err;
  const size_t idAt = walked.out.rfind("NOTE_ID=msg_");
  ASSERT_NE(idAt, std::string::npos) << walked.out;
  const std::string id = walked.out.substr(idAt + 8, walked.out.find('\n', idAt) - idAt - 8);

  auto opened = first.relay->request("GET", "/api/v1/agent/messages/" + id, "", {{"Authorization", "Bearer " + marlo}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string noteBody = text(body(opened), {"message", "body"});
  size_t seen = 0;
  for (size_t at = walked.out.find(id); at != std::string::npos; at = walked.out.find(id, at + 1)) ++seen;
  EXPECT_GE(seen, 4u) << "sent, listed, opened and echoed:\n" << walked.out;
  EXPECT_NE(walked.out.find("\"body\":\"" + noteBody + "\""), std::string::npos) << walked.out;
  EXPECT_NE(walked.out.find("\"address\": \"tavo\""), std::string::npos) << "doctor: " << walked.out;
  EXPECT_NE(walked.out.find("-- \"" + binDir() + "/vask-mcp\" serve --profile \"claude\"\n"), std::string::npos)
      << "print-install: " << walked.out;

  ASSERT_EQ(first.relay->stop(std::chrono::seconds(15), SIGINT), 0) << "Ctrl-C is an orderly stop";
  const std::string stopped =
      "Stopped. Everything is saved in " + data_ + "/state.json (sealed with " + keyPath + ").\n";
  EXPECT_TRUE(first.relay->stderrText().ends_with(stopped))
      << first.relay->stderrText();
  first.relay.reset();

  DevRun second(data_);
  EXPECT_EQ(second.printed.find("export "), std::string::npos) << "seeded again:\n" << second.printed;
  EXPECT_EQ(fileText(keyPath), key) << "the kept key changed";
  auto again = second.relay->request("GET", "/api/v1/agent/messages/" + id, "", {{"Authorization", "Bearer " + marlo}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text(body(again), {"message", "body"}), noteBody);
  ASSERT_EQ(second.relay->stop(), 0);
  second.relay.reset();

  // With another key in the key file the relay refuses the state, and says
  // which file to mend. timeout ends a relay that started after all.
  const std::string state = fileText(data_ + "/state.json");
  std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
  for (auto& a : devRunCommand(data_)) argv.push_back(a);
  const RunResult newKey = runProgram({serverBinary(), "keygen"});
  ASSERT_EQ(newKey.exitCode, 0);
  std::ofstream(keyPath, std::ios::trunc) << newKey.out;
  const RunResult refused = runProgram(argv);
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find(", from " + keyPath + ". Put the key that sealed these values in " + keyPath +
                             ", or keep the new key there"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Serving"), std::string::npos) << refused.err;
  EXPECT_EQ(fileText(data_ + "/state.json"), state);

  // Without its key the state file cannot be read: the script says so and
  // leaves it alone rather than start on a new key.
  fs::remove(keyPath);
  const RunResult keyless = runProgram(argv);
  EXPECT_EQ(keyless.exitCode, 1) << keyless.err;
  EXPECT_NE(keyless.err.find("its sealed values cannot be opened"), std::string::npos) << keyless.err;
  EXPECT_EQ(fileText(data_ + "/state.json"), state);
  EXPECT_FALSE(fs::exists(keyPath));
}

// The README's steps after the walk-through, as written: a sign-in link for
// the app from Tavo's agent, and an invite that Ada accepts through the join
// script in a home folder of her own. Links carry the public address, so
// the relay listens on the port they name.
TEST_F(FirstRun, ReadmeAppAndInviteStepsSignInAndJoin) {
  const std::string port = std::to_string(freePort());
  RelayOptions options;
  options.command = devRunCommand(data_);
  options.command.back() = port;
  RelayProcess relay(options);
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  while (relay.stderrText().find(" until Ctrl-C.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string tavo = exported(relay.stderrText(), "TAVO_TOKEN");
  ASSERT_EQ(tavo.rfind("vask_agent_", 0), 0u) << relay.stderrText();

  const std::string base = "http://127.0.0.1:" + port;
  const std::string home = dir_ + "/ada";
  std::string script = readmeBlocks("app-and-invite");
  ASSERT_NE(script.find("/api/v1/agent/dashboard"), std::string::npos) << script;
  ASSERT_NE(script.find("/tmp/vask-ada"), std::string::npos) << script;
  replaceAll(script, kReadmeURL, base);
  replaceAll(script, "/tmp/vask-ada", home);
  // No coding agent of this machine is found: Ada's Codex is her .codex folder.
  const RunResult walked = runProgram({"/bin/sh", "-c", "set -eu\nexport TAVO_TOKEN=" + tavo + "\n" + script},
                                      {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(walked.exitCode, 0) << script << "\n" << walked.out << walked.err;

  // The sign-in link opens the app as Tavo, who is not stopped at the terms.
  const std::string app = "\"url\":\"" + base + "/app#session=";
  const size_t at = walked.out.find(app);
  ASSERT_NE(at, std::string::npos) << walked.out;
  const size_t from = at + app.size();
  const std::string session = walked.out.substr(from, walked.out.find('"', from) - from);
  auto me = relay.request("GET", "/api/v1/me", "", {{"Authorization", "Bearer " + session}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(text(body(me), {"user", "handle"}), "tavo");
  EXPECT_EQ(text(body(me), {"user", "terms", "accepted"}), "true") << me.body;

  // The join script run from the join page's address; the page itself now
  // says the link was used, as an invite works once.
  const size_t join = walked.out.find(base + "/join/vask_inv_");
  ASSERT_NE(join, std::string::npos) << walked.out;
  const std::string page = walked.out.substr(join + base.size(), walked.out.find('\n', join) - join - base.size());
  auto shown = relay.get(page);
  EXPECT_EQ(shown.status, 200) << page;
  EXPECT_NE(shown.body.find("data-status=\"invalid\""), std::string::npos) << shown.body;
  EXPECT_NE(walked.out.find(", connected to Tavo. Codex connected and checked."),
            std::string::npos)
      << walked.out << walked.err;
  const std::string codex = fileText(home + "/.codex/config.toml");
  EXPECT_NE(codex.find("[mcp_servers.vask]"), std::string::npos) << codex;
  EXPECT_NE(codex.find(base + "/mcp"), std::string::npos) << codex;
  EXPECT_EQ(relay.stop(std::chrono::seconds(15), SIGINT), 0);
}

// A port another program holds: make run stops before it makes or prints
// anything, so no tokens point at that program.
TEST_F(FirstRun, APortInUseStopsItBeforeAnythingIsMadeOrPrinted) {
  // It accepts connections and never answers, as a program that is no web server.
  const LoopbackListener taken = listenOnLoopback(8, "the taken port");
  std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
  for (auto& a : devRunCommand(data_)) argv.push_back(a);
  argv.back() = std::to_string(taken.port);
  const RunResult run = runProgram(argv);
  ::close(taken.fd);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:" + std::to_string(taken.port) + " is already in use"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("make run RUN_PORT="), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("vask_"), std::string::npos) << "no token was printed:\n" << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(data_)) << "nothing was made in the data folder";
}

// How make run reports a relay that never served, and one whose last save
// failed, with a stand-in relay that behaves so.
TEST_F(FirstRun, ItReportsARelayThatNeverServedOrCouldNotSave) {
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin + "/vask-server") << R"sh(#!/bin/sh
failed='{"level":"ERROR","msg":"state_save_failed"}'
case $1 in
keygen) echo AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ;;
seed-demo) : >"$3"; echo '  export TAVO_TOKEN=vask_agent_stand_in' >&2 ;;
serve)
  if [ "$STAND_IN" = never-listens ]; then echo 'listen: address already in use' >&2; exit 1; fi
  trap 'echo "$failed"; exit 3' TERM
  echo '{"level":"INFO","msg":"relay_listening","address":"127.0.0.1:1"}'
  while :; do sleep 1 >/dev/null; done ;;
esac
)sh";
  }
  fs::permissions(bin + "/vask-server", fs::perms::owner_all);
  const std::string state = data_ + "/state.json";

  std::vector<std::string> argv = {"/usr/bin/timeout", "60", "/bin/sh",
                                   std::string(VASK_SOURCE_DIR) + "/scripts/dev-run.sh", bin, data_, "0"};
  const RunResult never = runProgram(argv, {"STAND_IN=never-listens"});
  EXPECT_EQ(never.exitCode, 1) << never.err;
  EXPECT_EQ(never.err.find("export TAVO_TOKEN"), std::string::npos) << "tokens of a relay that never served";
  EXPECT_NE(never.err.find("the demo people made for it were removed"), std::string::npos) << never.err;
  EXPECT_FALSE(fs::exists(state)) << "the next run seeds again";

  DevRun run(data_, bin, {"STAND_IN=saves-fail"});
  EXPECT_NE(run.printed.find("export TAVO_TOKEN=vask_agent_stand_in"), std::string::npos) << run.printed;
  EXPECT_EQ(run.relay->stop(std::chrono::seconds(30), SIGINT), 3) << "the relay's own exit status";
  EXPECT_NE(run.relay->stderrText().find("The relay ended with exit status 3, so " + state +
                                         " may not hold everything yet: keep " + state + ", " + state +
                                         ".journal and " + data_ + "/dev-data.key as they are"),
            std::string::npos)
      << run.relay->stderrText();
  EXPECT_TRUE(run.relay->waitForLog("state_save_failed")) << "the relay's last lines pass through";
}

TEST_F(FirstRun, McpSdkClientConnectsWithThePrintedToken) {
  NpmClients js({"mcp_sdk_client.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  DevRun run(data_);
  const RunResult sdk = js.node("mcp_sdk_client.mjs", {run.relay->url("/mcp"), exported(run.printed, "TAVO_TOKEN"),
                                                       exported(run.printed, "MARLO_TOKEN")});
  EXPECT_EQ(sdk.exitCode, 0) << sdk.out;
  EXPECT_NE(sdk.out.find(R"("ok":true,"tools":17)"), std::string::npos) << sdk.out;
}

}  // namespace
}  // namespace vask::testing
