// The administering commands of vask-server, run as child processes against a
// loopback stand-in of the operator API: what they refuse before any call,
// what they send, and where bootstrap puts the secrets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/e2e_helpers.hpp"
#include "support/process.hpp"
#include "support/stub_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vask-opcli-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

RunResult server(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), serverBinary());
  env.push_back("VASK_ADMIN_KEY=");
  env.push_back("ZEPHRIN_ADMIN_KEY=");
  env.push_back("VASK_RELAY_URL=");
  env.push_back("ZEPHRIN_RELAY_URL=");
  return runProgram(args, env);
}

// The same in another working directory.
RunResult serverIn(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(), serverBinary()});
  return runProgram(args, env);
}

// The fatal line without its date and time.
std::string fatalText(const RunResult& r) {
  const auto lines = r.err;
  const size_t nl = lines.rfind('\n', lines.size() >= 2 ? lines.size() - 2 : 0);
  const std::string last = lines.substr(nl == std::string::npos ? 0 : nl + 1);
  // "2026/12/17 04:11:22 message\n"
  return last.size() > 20 ? last.substr(20, last.size() - 21) : last;
}

// A stand-in of the operator API with just what bootstrap and the one-call
// commands read.
struct OperatorStub {
  StubRelay relay;
  std::string handle = "tavo";
  std::string sessionLife = "2027-01-08T00:00:00Z";

  OperatorStub() {
    relay.respond([this](base::http::ResponseWriter& w, const base::http::Request& r) {
      auto reply = [&](int status, const std::string& body) {
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status);
        w.write(body);
      };
      const std::string route = r.method + " " + r.rawPath;
      if (route == "POST /api/v1/admin/users") {
        reply(201, R"({"person":{"handle":")" + handle +
                       R"(","display_name":"Tavo Quill"},"agent":{"slug":"claude"},"agent_token":"vask_agent_SECRET",)"
                       R"("session_token":"vask_sess_SECRET","setup":{"recommended":"claude mcp add vask TOKEN"},)"
                       R"("terms":{"accepted":true}})");
      } else if (route == "POST /api/v1/admin/orgs") {
        reply(201, R"({"organization":{"slug":"blue-fox-labs"},"owner":{"handle":"tavo"}})");
      } else if (route == "POST /api/v1/admin/invites") {
        reply(201, R"({"url":"https://relay.example/join/vask_inv_x","text":"Join me on Vaskel: https://relay.example/join/vask_inv_x"})");
      } else if (route == "GET /api/v1/meta") {
        reply(200, R"({"public_base_url":"https://relay.example"})");
      } else if (route == "GET /api/v1/me/sessions") {
        reply(200, R"({"sessions":[{"id":"s0","created_at":"2027-01-01T00:00:00Z","expires_at":"2027-03-01T00:00:00Z",)"
                   R"("current":false},{"id":"s1","created_at":"2027-01-01T00:00:00Z","expires_at":")" +
                       sessionLife + R"(","current":true}]})");
      } else {
        reply(200, R"({"ok":true,"web":{"enabled":false}})");
      }
    });
  }
  std::vector<std::string> env() const { return {"VASK_RELAY_URL=" + relay.url(), "VASK_ADMIN_KEY=operator-key"}; }
};

TEST(OperatorCommands, RefusedBeforeAnyCall) {
  OperatorStub stub;
  const std::vector<std::string> withKey = stub.env();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fatal;
  };
  const std::string required = "--relay and --admin-key are required (or VASK_RELAY_URL / VASK_ADMIN_KEY)";
  const std::string plaintext = "refusing to send the admin key over plaintext HTTP to a non-loopback relay";
  const std::vector<Case> cases = {
      {{"users"}, {}, required},
      {{"users", "--relay", stub.relay.url()}, {}, required},
      {{"stats"}, {"VASK_ADMIN_KEY=k"}, required},
      {{"users", "--relay", "http://[::1]:1"}, {"VASK_ADMIN_KEY=k"}, plaintext},
      {{"users", "--relay", "http://localhost.evil.example"}, {"VASK_ADMIN_KEY=k"}, plaintext},
      {{"org"}, withKey, "usage: vask-server org create|add|role|transfer|delete|list ..."},
      {{"org", "frob"}, withKey, "unknown org subcommand \"frob\""},
      {{"org", "create", "--slug", "hollin"}, withKey, "--slug and --owner are required"},
      {{"org", "add", "--slug", "hollin"}, withKey, "--slug and --handle are required"},
      {{"org", "delete"}, withKey, "--slug is required"},
      {{"org", "delete", "--slug", "hollin"},
       withKey,
       "deleting hollin removes the organization, every membership in it, and every invite still open into it. "
       "Pass --yes to confirm."},
      {{"sessions", "--revoke-longer-than", "0"}, withKey, "--revoke-longer-than DAYS is required"},
      {{"invite"}, withKey, "--from <handle> is required"},
      {{"invite", "--from", "tavo", "--body", "@/nonexistent/file"}, withKey,
       "open /nonexistent/file: No such file or directory"},
      {{"bootstrap", "--name", "  "}, withKey, "--name is required (or VASK_OWNER_NAME)"},
  };
  for (const auto& c : cases) {
    const RunResult r = server(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << r.err;
    EXPECT_EQ(fatalText(r), c.fatal) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(stub.relay.requests().empty());

  const RunResult unknown = server({"users", "--bogus"}, withKey);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -bogus\nUsage of users:\n", 0), 0u) << unknown.err;
  const RunResult help = server({"org", "list", "-h"}, withKey);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("  -members-can-invite\n"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.find("operator-key"), std::string::npos) << "the key never shows as a default";
  EXPECT_TRUE(stub.relay.requests().empty());
}

TEST(OperatorCommands, AdminKeyFlagWarnsFirst) {
  OperatorStub stub;
  const RunResult flag = server({"rekey", "--relay", stub.relay.url(), "--admin-key", "operator-key"});
  EXPECT_EQ(flag.exitCode, 0) << flag.err;
  EXPECT_EQ(flag.err,
            "warning: --admin-key is visible to other users of this machine in process lists and shell history; set "
            "VASK_ADMIN_KEY instead\n");
  const RunResult env = server({"rekey"}, stub.env());
  EXPECT_EQ(env.exitCode, 0);
  EXPECT_EQ(env.err, "");
  EXPECT_EQ(env.out, "{\n  \"ok\": true,\n  \"web\": {\n    \"enabled\": false\n  }\n}\n");
  for (const auto& r : stub.relay.requests()) {
    EXPECT_EQ(r.target, "/api/v1/admin/rekey");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer operator-key");
  }
}

TEST(OperatorCommands, WhatEachCommandSends) {
  OperatorStub stub;
  TempDir dir;
  { std::ofstream(dir.path / "note.txt") << "line one\nline <two>\n"; }
  struct Case {
    std::vector<std::string> args;
    std::string target, body;
  };
  const std::vector<Case> cases = {
      {{"users"}, "GET /api/v1/admin/users", ""},
      {{"users", "--delete", "tavo/session"}, "DELETE /api/v1/admin/users/tavo%2Fsession", ""},
      {{"users", "--delete", "@marlo", "--session", "@tavo", "--stats-only", "--days", "7"},
       "POST /api/v1/admin/users/tavo/session",
       R"({"scope":"stats","days":7})"},
      {{"users", "--session", "tavo", "--reason", " support ticket 4 "},
       "POST /api/v1/admin/users/tavo/session",
       R"({"reason":" support ticket 4 "})"},
      {{"sessions", "--revoke-longer-than", "30"}, "POST /api/v1/admin/sessions/revoke-long", R"({"max_days":30})"},
      {{"stats", "--days", "7"}, "GET /api/v1/admin/stats?days=7", ""},
      {{"invite", "--from", "tavo", "--body", "@" + (dir.path / "note.txt").string()},
       "POST /api/v1/admin/invites",
       R"({"handle":"tavo","expires_hours":0,"from_agent":"","org":"","role":"member","name":"","message":)"
       R"({"subject":"","body":"line one\nline \u003ctwo\u003e\n","intent":"inform","importance":"normal",)"
       R"("approval_source":"admin_cli"}})"},
      {{"org", "create", "--slug", "hollin", "--owner", "tavo", "--members-can-invite=false"},
       "POST /api/v1/admin/orgs",
       R"({"slug":"hollin","name":"","owner_handle":"tavo","members_can_invite":false})"},
      {{"org", "add", "--slug", "hol/lin", "--handle", "@dovik", "--role", " ADMIN "},
       "POST /api/v1/admin/orgs/hol%2Flin/members",
       R"({"handle":"@dovik","role":" ADMIN "})"},
      {{"org", "role", "--slug", "hollin", "--handle", "@dovik"},
       "PATCH /api/v1/admin/orgs/hollin/members/dovik",
       R"({"role":"member"})"},
      {{"org", "transfer", "--slug", "hollin", "--handle", "@dovik"},
       "POST /api/v1/admin/orgs/hollin/transfer",
       R"({"handle":"dovik"})"},
      {{"org", "delete", "--slug", "hollin", "--yes"}, "DELETE /api/v1/admin/orgs/hollin", ""},
      {{"org", "list"}, "GET /api/v1/admin/orgs", ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    const RunResult r = server(c.args, stub.env());
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << " " << r.err;
    const auto reqs = stub.relay.requests();
    ASSERT_EQ(reqs.size(), seen + 1) << c.target;
    EXPECT_EQ(reqs[seen].method + " " + reqs[seen].target, c.target);
    EXPECT_EQ(reqs[seen].body, c.body) << c.target;
    ++seen;
  }
  const RunResult del = server({"org", "delete", "--slug", "hollin", "--yes"}, stub.env());
  EXPECT_EQ(del.out, "deleted organization hollin\n");
  const RunResult invite = server({"invite", "--from", "tavo"}, stub.env());
  EXPECT_EQ(invite.err, "\nText this:\n  Join me on Vaskel: https://relay.example/join/vask_inv_x\n");
  const RunResult stats = server({"stats"}, stub.env());
  EXPECT_EQ(stats.err, "\nWeb: counting is off (VASK_ANALYTICS=false).\n");
}

TEST(OperatorCommands, RedirectIsNotFollowed) {
  StubRelay other;
  StubRelay first([&](base::http::ResponseWriter& w, const base::http::Request&) {
    w.header().set("Location", other.url() + "/api/v1/admin/users");
    w.writeHeader(307);
  });
  const RunResult r = server({"users"}, {"VASK_RELAY_URL=" + first.url(), "VASK_ADMIN_KEY=operator-key"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fatalText(r), "relay answered 307 with a redirect to " + other.url() +
                              "/api/v1/admin/users; redirects are not followed while carrying the admin key, so give "
                              "the relay's final address with --relay");
  EXPECT_TRUE(other.requests().empty());
}

// Bootstrap with standard output in a pipe, as a script or CI runs it.
struct Bootstrap : ::testing::Test {
  OperatorStub stub;
  TempDir work;
  fs::path data() const { return work.path / "data"; }
  void SetUp() override { fs::create_directory(data()); }
  std::vector<std::string> env(const std::string& dataPath) const {
    auto e = stub.env();
    e.push_back("VASK_DATA_PATH=" + dataPath);
    return e;
  }
  static std::string secretsOf(const fs::path& p) { return fileText(p.string()); }
};

TEST_F(Bootstrap, SecretsGoToAnOwnerOnlyFileBesideTheState) {
  const fs::path file = data() / "vask-bootstrap-tavo.txt";
  { std::ofstream(work.path / "victim") << "untouched"; }
  fs::create_symlink(work.path / "victim", file);
  const RunResult r = server({"bootstrap", "--name", "Tavo Quill", "--org", "Blue Fox Labs."},
                             env((data() / "state.json").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const base::JsonValue out = base::parseJson(r.out).value();
  EXPECT_EQ(keys(out), (std::vector<std::string>{"invite", "organization", "owner"}));
  EXPECT_EQ(keys(*out.find("owner")), (std::vector<std::string>{"agent", "person", "terms"}));
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.err, "\nYou are blue-fox-labs/tavo on this relay (https://relay.example).\n"
                   "Agent token and dashboard link: " + file.string() +
                   " (mode 0600). Not printed because output is not a terminal.\n"
                   "First invite, send it to one person:\n  Join me on Vaskel: https://relay.example/join/vask_inv_x\n");

  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(fileText((work.path / "victim").string()), "untouched");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secretsOf(file),
            "Connect your agent (shown once):\n  claude mcp add vask TOKEN\n"
            "Dashboard (7-day sign-in link; mint a fresh one with: vask-server users --session tavo):\n"
            "  https://relay.example/app#session=vask_sess_SECRET\n");

  const auto reqs = stub.relay.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, R"({"display_name":"Tavo Quill","handle":"","agent_kind":"claude","agent_name":""})");
  EXPECT_EQ(reqs[1].body, R"({"slug":"blue-fox-labs","name":"Blue Fox Labs.","owner_handle":"tavo"})");
  EXPECT_EQ(reqs[2].body, R"({"handle":"tavo","org":"blue-fox-labs"})");
  EXPECT_EQ(reqs[4].headers.get("Authorization"), "Bearer vask_sess_SECRET");
}

TEST_F(Bootstrap, LifetimeLabelsAndQuiet) {
  stub.sessionLife = "2027-01-01T06:00:00Z";
  const RunResult r = server({"bootstrap", "--name", "Tavo", "--quiet"}, env((data() / "state.json").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("You are tavo on this relay (https://relay.example).\nAgent token and dashboard link: ", 0),
            0u)
      << r.out;
  EXPECT_NE(secretsOf(data() / "vask-bootstrap-tavo.txt").find("Dashboard (6-hour sign-in link; mint"),
            std::string::npos);
  stub.sessionLife = "not a time";
  ASSERT_EQ(server({"bootstrap", "--name", "Tavo", "--quiet"}, env((data() / "state.json").string())).exitCode, 0);
  EXPECT_NE(secretsOf(data() / "vask-bootstrap-tavo.txt").find("Dashboard (sign-in link; mint a fresh one with: "),
            std::string::npos);
}

TEST_F(Bootstrap, CloudStorageDataPutsTheFileHere) {
  const RunResult r = serverIn(work.path, {"bootstrap", "--name", "Tavo"}, env("gs://b/state.json"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(work.path / "vask-bootstrap-tavo.txt"));
  EXPECT_NE(r.err.find("Agent token and dashboard link: vask-bootstrap-tavo.txt (mode 0600)"), std::string::npos);
}

TEST_F(Bootstrap, UnwritableFileSendsTheSecretsToStandardError) {
  const RunResult r = server({"bootstrap", "--name", "Tavo"}, env((work.path / "missing" / "state.json").string()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Connect your agent (shown once):\n  claude mcp add vask TOKEN\nDashboard (7-day"),
            std::string::npos)
      << r.err;
  EXPECT_NE(fatalText(r).rfind("writing " + (work.path / "missing" / "vask-bootstrap-tavo.txt").string() + ": ", 0),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  stub.handle = "../../etc/x";
  const RunResult bad = server({"bootstrap", "--name", "Tavo"}, env((data() / "state.json").string()));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("/app#session=vask_sess_SECRET"), std::string::npos);
  EXPECT_EQ(fatalText(bad),
            "refusing to name the secrets file after the handle \"../../etc/x\" that the relay returned");
  EXPECT_TRUE(fs::is_empty(data()));
}

// Under a terminal the secrets are shown and no file is written.
TEST_F(Bootstrap, TerminalShowsTheSecrets) {
  std::vector<std::string> env = this->env((data() / "state.json").string());
  env.push_back("PATH=/usr/bin:/bin");
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = serverBinary(), cmd = "bootstrap", flag = "--name", name = "Tavo";
  char* argv[] = {bin.data(), cmd.data(), flag.data(), name.data(), nullptr};
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_NE(seen.find("Connect your agent (shown once):"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/app#session=vask_sess_SECRET"), std::string::npos);
  EXPECT_NE(seen.find("\"agent_token\": \"vask_agent_SECRET\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(data()));
}

}  // namespace
}  // namespace vask::testing
