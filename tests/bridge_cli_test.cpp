// vask-mcp's commands run as a person runs them: configure, doctor,
// print-install, version, and serve's start-up, against a stand-in relay.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cctype>

#include "client/client.hpp"
#include "support/bridge_process.hpp"
#include "support/e2e_helpers.hpp"
#include "support/process.hpp"
#include "support/stub_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

// A fresh HOME, and none of the bridge's variables from the caller.
class BridgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vask-mcp-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home_,          "VASK_RELAY_URL=",    "ZEPHRIN_RELAY_URL=",
                                  "VASK_AGENT_TOKEN=",      "ZEPHRIN_AGENT_TOKEN=", "VASK_CONFIG_PATH=",
                                  "ZEPHRIN_CONFIG_PATH=",   "VASK_ALLOW_INSECURE_HTTP="};
    for (auto& x : extra) {
      const std::string name = x.substr(0, x.find('='));
      std::erase_if(e, [&](const std::string& y) { return y.substr(0, y.find('=')) == name; });
      e.push_back(std::move(x));
    }
    return e;
  }
  RunResult run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}, std::string input = "") {
    args.insert(args.begin(), bridgeBinary());
    return runProgramWithInput(args, env(std::move(extraEnv)), std::move(input));
  }
  std::string home_;
};

// The text of one stderr line after its "YYYY/MM/DD HH:MM:SS " stamp, or a
// description of what came instead.
std::string stampedLine(const std::string& err) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool ok = err.size() > kShape.size() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  for (size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(err[i])) != 0 : err[i] == kShape[i];
  }
  if (!ok) return "not one stamped line: " + err;
  return err.substr(kShape.size(), err.size() - kShape.size() - 1);
}

std::string failureText(const RunResult& r) {
  if (r.exitCode != 1) return "exit " + std::to_string(r.exitCode) + ", stderr: " + r.err;
  return stampedLine(r.err);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(BridgeCli, CommandSelectionVersionAndUsage) {
  for (const char* v : {"version", "--version", "-version"}) {
    const auto r = run({v});
    EXPECT_EQ(r.exitCode, 0) << v;
    EXPECT_EQ(r.out, "0.8.0\n") << v;
  }
  const auto help = run({"help"});
  EXPECT_EQ(help.exitCode, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "unknown command \"help\"\n"
            "Vaskel MCP bridge\n\nUsage:\n"
            "  vask-mcp configure --profile claude --relay URL --token vask_agent_...\n"
            "  vask-mcp doctor [--profile claude]\n"
            "  vask-mcp print-install [--profile claude] [--binary /absolute/path/vask-mcp]\n"
            "  vask-mcp serve [--profile claude]\n"
            "  vask-mcp version\n\n"
            "Use a separate profile for each connected local agent. The default profile remains\n"
            "stored at ~/.vask/config.json; named profiles are stored under\n"
            "~/.vask/profiles/<profile>.json.\n");

  const auto bad = run({"configure", "--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of configure:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("local endpoint profile, usually the agent slug (default \"default\")"), std::string::npos);
  const auto noValue = run({"doctor", "--profile"});
  EXPECT_EQ(noValue.exitCode, 2);
  EXPECT_EQ(run({"print-install", "-h"}).exitCode, 0);

  // Flags alone, or none, mean serve: here without a profile to serve.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--profile", "work"}, {"-config=/nowhere.json"}}) {
    const auto r = run(args);
    EXPECT_NE(failureText(r).find("missing relay_url or agent_token for profile"), std::string::npos) << r.err;
  }
}

TEST_F(BridgeCli, ConfigureWritesAPrivateProfileAndPrintsTwoLines) {
  fs::create_directories(home_ + "/.vask");
  ::chmod((home_ + "/.vask").c_str(), 0755);
  const mode_t old = ::umask(0);
  const auto r = run({"configure", "--profile", " Codex ", "--relay", "http://127.0.0.1:9/", "--token",
                      " vask_agent_T "});
  ::umask(old);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string file = home_ + "/.vask/profiles/codex.json";
  EXPECT_EQ(r.out, "Saved profile \"codex\" to " + file +
                       "\nRun `vask-mcp doctor --profile codex`, then add `vask-mcp serve --profile codex` as an MCP "
                       "stdio server.\n");
  EXPECT_EQ(fileText(file), "{\n  \"relay_url\": \"http://127.0.0.1:9\",\n  \"agent_token\": \"vask_agent_T\"\n}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(home_ + "/.vask"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/.vask/profiles"), 0700u);

  // The token from standard input; a path elsewhere leaves its folder's mode.
  fs::create_directories(home_ + "/elsewhere");
  ::chmod((home_ + "/elsewhere").c_str(), 0755);
  const auto piped = run({"configure", "--relay", "https://relay.example", "--token", "-", "--path",
                          home_ + "/elsewhere/v.json"},
                         {}, " vask_agent_PIPED \nignored\n");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_NE(fileText(home_ + "/elsewhere/v.json").find("\"agent_token\": \"vask_agent_PIPED\""), std::string::npos);
  EXPECT_EQ(modeOf(home_ + "/elsewhere"), 0755u);
  EXPECT_EQ(piped.out.find("vask_agent_PIPED"), std::string::npos) << "no output holds the token";
}

TEST_F(BridgeCli, ConfigureRefusesBeforeWritingAnything) {
  const std::string kLong =
      "profile must use lowercase letters, numbers, hyphens or underscores, and start with a letter or number";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  };
  const std::string tok = "vask_agent_SECRET";
  const std::vector<Case> cases = {
      {{"--profile", std::string(33, 'a')}, {}, "profile must be at most 32 characters"},
      {{"--profile", "_a"}, {}, kLong},
      {{"--profile", "a.b"}, {}, kLong},
      {{"--profile", "\xc3\xa9"}, {}, kLong},
      {{"--relay", "http://10.1.2.3", "--token", tok}, {},
       "non-loopback relay URLs must use HTTPS; set VASK_ALLOW_INSECURE_HTTP=true only for an intentional private "
       "test"},
      {{"--relay", "https://me@relay.example", "--token", tok}, {},
       "relay URL must not contain credentials, a query, or a fragment"},
      {{"--relay", "https://relay.example?x=1", "--token", tok}, {},
       "relay URL must not contain credentials, a query, or a fragment"},
      {{"--relay", "ftp://relay.example", "--token", tok}, {}, "relay URL scheme must be http or https"},
      {{"--relay", "relay.example", "--token", tok}, {}, "relay must be an absolute http(s) URL"},
      {{"--relay", "https://relay.example", "--token", "vask_sess_abc"}, {}, "token must start with vask_agent_"},
      // The environment plays no part in configure.
      {{"--relay", "https://relay.example"}, {"VASK_AGENT_TOKEN=vask_agent_ENV"}, "token must start with vask_agent_"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"configure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.env);
    EXPECT_EQ(failureText(r), c.error) << c.args[1];
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(home_ + "/.vask"));

  for (const char* allow : {"TRUE", "1"}) {
    const auto r = run({"configure", "--relay", "http://10.1.2.3", "--token", "vask_agent_"},
                       {std::string("VASK_ALLOW_INSECURE_HTTP=") + allow});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST_F(BridgeCli, PrintInstallLinesAndTheLooseProfileWarning) {
  ASSERT_EQ(run({"configure", "--profile", "work-mac", "--relay", "https://relay.example/", "--token",
                 "vask_agent_T"})
                .exitCode,
            0);
  const auto r = run({"print-install", "--profile", "work-mac", "--binary", "/opt/v/vask-mcp"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Claude Code (user scope):\n"
            "  claude mcp add --transport stdio --scope user vask-work-mac -- \"/opt/v/vask-mcp\" serve --profile "
            "\"work-mac\"\n"
            "\n"
            "Codex ~/.codex/config.toml:\n"
            "[mcp_servers.vask_work_mac]\n"
            "command = \"/opt/v/vask-mcp\"\n"
            "args = [\"serve\", \"--profile\", \"work-mac\"]\n"
            "\n"
            "Profile: work-mac\n"
            "Relay: https://relay.example\n");

  const std::string file = home_ + "/.vask/config.json";
  ASSERT_EQ(run({"configure", "--relay", "https://relay.example", "--token", "vask_agent_T"}).exitCode, 0);
  ::chmod(file.c_str(), 0644);
  const auto loose = run({"print-install"});
  ASSERT_EQ(loose.exitCode, 0) << loose.err;
  EXPECT_NE(loose.out.find("--scope user vask -- \""), std::string::npos) << loose.out;
  EXPECT_NE(loose.out.find("[mcp_servers.vask]\n"), std::string::npos);
  EXPECT_NE(loose.out.find("/vask-mcp\" serve --profile \"default\"\n"), std::string::npos) << loose.out;
  EXPECT_EQ(stampedLine(loose.err), "profile file " + file + " can be read by other users; chmod 600 it");
}

TEST_F(BridgeCli, DoctorPrintsWhoTheProfileIs) {
  StubRelay stub(StubRelay::json(200, R"({"agent":{"id":"agt_1"},"address":"tavo"})"));
  ASSERT_EQ(run({"configure", "--relay", stub.url(), "--token", "vask_agent_T"}).exitCode, 0);
  const auto r = run({"doctor"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"address\": \"tavo\",\n  \"agent\": {\n    \"id\": \"agt_1\"\n  }\n}\n");
  stub.respond(StubRelay::json(401, R"({"error":{"code":"unauthorized","message":"Agent token is invalid or revoked."}})"));
  EXPECT_EQ(failureText(run({"doctor"})), "unauthorized: Agent token is invalid or revoked.");
  // The environment overrides the file, one value at a time.
  EXPECT_EQ(failureText(run({"doctor"}, {"ZEPHRIN_RELAY_URL=http://10.9.9.9"})),
            "refusing to send an agent token over non-loopback HTTP; use HTTPS or set VASK_ALLOW_INSECURE_HTTP=true "
            "for an intentional private test");
}

// A reply that is not the relay's (an http URL for an https relay, a proxy
// that lost it) fails doctor and a tool call with what it said, and one
// without a body with its status, never with an empty line.
TEST_F(BridgeCli, RepliesWithoutTheEnvelopeGiveTheirBodyOrTheirStatus) {
  struct Case {
    std::string name;
    StubRelay::Responder answer;
    std::string error;
  };
  const std::string page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body>\r\n</html>";
  const std::vector<Case> cases = {
      {"http to https",
       [](base::http::ResponseWriter& w, const base::http::Request& r) {
         w.header().set("Location", "https://relay.example" + r.target);
         w.writeHeader(301);
       },
       "relay answered 301 Moved Permanently with Location https://relay.example/api/v1/agent/whoami (redirects "
       "are not followed; check the relay URL)"},
      {"proxy page",
       [&page](base::http::ResponseWriter& w, const base::http::Request&) {
         w.header().set("Content-Type", "text/html");
         w.writeHeader(502);
         w.write(page + "\r\n");
       },
       page},
  };
  const std::string whoami =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vask_whoami","arguments":{}}})";
  for (const auto& k : cases) {
    StubRelay stub(k.answer);
    const std::vector<std::string> relay = {"VASK_RELAY_URL=" + stub.url(), "VASK_AGENT_TOKEN=vask_agent_T"};
    const auto doctor = run({"doctor"}, relay);
    EXPECT_EQ(doctor.exitCode, 1) << k.name;
    // After the date and time; the page's own line breaks stay.
    EXPECT_EQ(doctor.err.substr(std::min<size_t>(doctor.err.size(), 20)), k.error + "\n") << k.name;

    BridgeProcess bridge({"serve"}, env(relay));
    const auto reply = base::parseJson(bridge.call(whoami));
    ASSERT_TRUE(reply.ok()) << k.name;
    const base::JsonValue* result = reply->find("result");
    ASSERT_NE(result, nullptr) << k.name;
    EXPECT_EQ(text(result->find("content")->at(0), {"text"}), "Vaskel tool error: " + k.error) << k.name;
    EXPECT_EQ(text(*result, {"structuredContent", "message"}), k.error) << k.name;
    EXPECT_EQ(text(*result, {"structuredContent", "code"}), "<absent>") << k.name;
    EXPECT_EQ(bridge.finish(), 0) << k.name;
  }
}

TEST_F(BridgeCli, ServeBeatsAtOnceAndSignalsFailRelayCallsButNotTheLoop) {
  StubRelay stub;
  BridgeProcess bridge({"serve"}, env({"VASK_RELAY_URL=" + stub.url(), "VASK_AGENT_TOKEN=vask_agent_ENV"}));
  EXPECT_EQ(bridge.call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  ASSERT_TRUE(stub.waitForRequests(1));
  const auto beat = stub.requests().front();
  EXPECT_EQ(beat.method + " " + beat.target, "POST /api/v1/agent/heartbeat");
  EXPECT_EQ(beat.body, "{}");
  EXPECT_EQ(beat.headers.get("Authorization"), "Bearer vask_agent_ENV");
  EXPECT_EQ(beat.headers.get("User-Agent"), "vask-mcp/0.5.0");

  bridge.signal(SIGTERM);
  const std::string whoami =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vask_whoami","arguments":{}}})";
  // The signal lands soon after it is sent; until it does, calls still reach the stub.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  do {
    reply = bridge.call(whoami);
  } while (reply.find("context canceled") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(reply.find(R"("text":"Vaskel tool error: relay request failed: Get \")" + stub.url() +
                       R"(/api/v1/agent/whoami\": context canceled")"),
            std::string::npos)
      << reply;
  const size_t seen = stub.requests().size();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(bridge.call(whoami).find("context canceled"), std::string::npos);
  // At once, not after a request's time limit; the bound leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, client::kRequestTimeout / 2);
  EXPECT_EQ(stub.requests().size(), seen) << "nothing reaches the relay after the signal";
  EXPECT_EQ(bridge.call(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(bridge.stderrText(), "");
}

TEST_F(BridgeCli, AnOverLongLineEndsServeWithOneLine) {
  StubRelay stub;
  const auto r = run({"serve"}, {"VASK_RELAY_URL=" + stub.url(), "VASK_AGENT_TOKEN=vask_agent_T"},
                     R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n" +
                         std::string(9u << 20, 'x') + "\n");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(failureText(r), "read standard input: line longer than 8388608 bytes");
}

}  // namespace
}  // namespace vask::testing
