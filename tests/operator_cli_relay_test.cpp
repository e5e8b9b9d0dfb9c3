// The administering commands of vask-server against the real relay: the
// commands an operator runs to set a relay up and keep it, end to end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/e2e_helpers.hpp"
#include "support/process.hpp"
#include "support/relay_process.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "cli-operator-key-0123456789abcdef";

struct OperatorRelay : ::testing::Test {
  RelayProcess relay{[] {
    RelayOptions o;
    o.env = {std::string("VASK_ADMIN_KEY=") + kKey, "VASK_OPERATOR_HANDLES=ops",
             "VASK_PUBLIC_BASE_URL=http://relay.localhost:8787"};
    return o;
  }()};
  fs::path work;

  void SetUp() override {
    char tmpl[] = "/tmp/vask-cli-relay-XXXXXX";
    work = mkdtemp(tmpl);
    fs::create_directory(work / "data");
  }
  void TearDown() override { fs::remove_all(work); }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), serverBinary());
    return runProgram(args, {"VASK_RELAY_URL=http://" + relay.address(), std::string("VASK_ADMIN_KEY=") + kKey,
                             "VASK_DATA_PATH=" + (work / "data" / "state.json").string(), "VASK_OWNER_NAME=",
                             "VASK_ORG_NAME="});
  }
  // A command that must succeed; its standard output as JSON.
  base::JsonValue ok(std::vector<std::string> args) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    auto v = base::parseJson(r.out);
    return v ? *v : base::JsonValue();
  }
  base::http::ClientResponse asSession(const std::string& path, const std::string& token) {
    return relay.request("GET", path, "", {{"Authorization", "Bearer " + token}});
  }
  static std::string linkToken(const base::JsonValue& link) {
    const std::string url = text(link, {"url"});
    const auto at = url.find("#session=");
    return at == std::string::npos ? "" : url.substr(at + 9);
  }
};

TEST_F(OperatorRelay, BootstrapSetsAFreshRelayUp) {
  const fs::path file = work / "data" / "vask-bootstrap-tavo.txt";
  { std::ofstream(work / "elsewhere") << "untouched"; }
  fs::create_symlink(work / "elsewhere", file);

  const RunResult r = run({"bootstrap", "--name", "Tavo Quill", "--org", "Blue Fox Labs."});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const base::JsonValue out = base::parseJson(r.out).value();
  EXPECT_EQ(keys(out), (std::vector<std::string>{"invite", "organization", "owner"}));
  EXPECT_EQ(text(out, {"organization", "organization", "slug"}), "blue-fox-labs");
  EXPECT_EQ(text(out, {"owner", "person", "handle"}), "tavo");
  for (const char* secret : {"agent_token", "session_token", "setup"}) {
    EXPECT_EQ(out.find("owner")->find(secret), nullptr) << secret;
  }
  EXPECT_EQ(r.out.find("vask_sess_"), std::string::npos);
  EXPECT_EQ(r.out.find("vask_agent_"), std::string::npos);
  EXPECT_NE(r.err.find("\nYou are blue-fox-labs/tavo on this relay (http://relay.localhost:8787).\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("First invite, send it to one person:\n  "), std::string::npos);

  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(fileText((work / "elsewhere").string()), "untouched");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secrets = fileText(file.string());
  EXPECT_EQ(secrets.rfind("Connect your agent (shown once):\n  ", 0), 0u) << secrets;
  EXPECT_NE(secrets.find("vask_agent_"), std::string::npos);
  EXPECT_NE(secrets.find("Dashboard (7-day sign-in link; mint a fresh one with: vask-server users --session tavo):\n"
                         "  http://relay.localhost:8787/app#session=vask_sess_"),
            std::string::npos)
      << secrets;

  // The session in the file is the owner's and works.
  const std::string token = secrets.substr(secrets.find("#session=") + 9, secrets.size() - secrets.find("#session=") - 10);
  EXPECT_EQ(text(body(asSession("/api/v1/me", token)), {"user", "handle"}), "tavo");
}

TEST_F(OperatorRelay, PeopleSessionsAndStatistics) {
  // An operator handle nobody holds is given out only by the operator.
  ok({"bootstrap", "--name", "Ops", "--handle", "ops", "--quiet"});
  const base::JsonValue marlo = ok({"invite", "--from", "@ops", "--subject", "Hello", "--body", "First note"});
  EXPECT_EQ(text(marlo, {"has_first_message"}), "true");

  // A statistics link for the operator reads the numbers and nothing else.
  const base::JsonValue link = ok({"users", "--session", "@ops", "--stats-only", "--days", "7"});
  EXPECT_NE(text(link, {"url"}).find("/admin#session=vask_sess_"), std::string::npos) << base::encodeJson(link);
  const std::string statsToken = linkToken(link);
  auto stats = asSession("/api/v1/me/stats?days=7", statsToken);
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(body(stats).size(), 32u);
  EXPECT_EQ(text(body(stats), {"web"}), R"({"enabled":false})");
  EXPECT_EQ(errorOf(asSession("/api/v1/me", statsToken)), "401 unauthorized: This session can only read statistics.");

  const RunResult printed = run({"stats", "--days", "7"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_EQ(printed.err, "\nWeb: counting is off (VASK_ANALYTICS=false).\n");
  const base::JsonValue doc = base::parseJson(printed.out).value();
  EXPECT_EQ(doc.size(), 32u);
  EXPECT_EQ(text(doc, {"users"}), "1");
  EXPECT_EQ(text(doc, {"funnel", "join_views"}), "0");

  // A person who is no operator: a full support session works, statistics do not.
  ASSERT_EQ(relay.request("POST", "/api/v1/admin/users", R"({"display_name":"Nia","handle":"nia"})",
                          {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", "application/json"}})
                .status,
            201);
  EXPECT_NE(run({"users", "--session", "nia", "--stats-only"}).err.find("not_operator"), std::string::npos);
  const base::JsonValue support = ok({"users", "--session", "nia", "--reason", "support ticket 41"});
  const std::string niaToken = linkToken(support);
  EXPECT_EQ(asSession("/api/v1/me", niaToken).status, 200);
  EXPECT_EQ(errorOf(asSession("/api/v1/me/stats", niaToken)), "404 route_not_found: API route not found.");

  // The one-hour support session survives a 1-day cut; the owner's 7-day one does not.
  const base::JsonValue revoked = ok({"sessions", "--revoke-longer-than", "1"});
  EXPECT_EQ(text(revoked, {"max_days"}), "1");
  EXPECT_EQ(asSession("/api/v1/me", niaToken).status, 200);
  EXPECT_EQ(asSession("/api/v1/me/stats", statsToken).status, 401);

  const RunResult slash = run({"users", "--delete", "tavo/session"});
  EXPECT_EQ(slash.exitCode, 1);
  EXPECT_NE(slash.err.find("relay returned 404: "), std::string::npos) << slash.err;
  EXPECT_NE(slash.err.find("user_not_found"), std::string::npos) << slash.err;
  const base::JsonValue gone = ok({"users", "--delete", "@nia"});
  EXPECT_EQ(text(gone, {"deleted"}), "nia");
  const base::JsonValue listed = ok({"users"});
  EXPECT_EQ(listed.find("users")->size(), 1u);
  EXPECT_EQ(text(listed, {"store"}), "file");
  EXPECT_NE(ok({"rekey"}).find("resealed"), nullptr);
}

TEST_F(OperatorRelay, Organizations) {
  ok({"bootstrap", "--name", "Tavo", "--quiet"});
  for (const char* handle : {"dovik", "lia"}) {
    ASSERT_EQ(relay.request("POST", "/api/v1/admin/users",
                            std::string(R"({"display_name":"P","handle":")") + handle + "\"}",
                            {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", "application/json"}})
                  .status,
              201);
  }
  const base::JsonValue made = ok({"org", "create", "--slug", "hollin", "--name", "Hollin", "--owner", "tavo"});
  EXPECT_EQ(text(made, {"organization", "slug"}), "hollin");
  auto roleOf = [](const base::JsonValue& orgs) {
    for (const auto& m : orgs.find("organizations")->members()) {
      if (text(m.value, {"slug"}) == "hollin") return text(m.value, {"role"});
    }
    return std::string("<none>");
  };
  EXPECT_EQ(roleOf(ok({"org", "add", "--slug", "hollin", "--handle", "dovik", "--role", " ADMIN "})), "admin");
  EXPECT_EQ(roleOf(ok({"org", "add", "--slug", "hollin", "--handle", "dovik", "--role", "member"})), "admin");
  EXPECT_NE(run({"org", "add", "--slug", "hollin", "--handle", "lia", "--role", "owner"}).err.find("invalid_role"),
            std::string::npos);
  EXPECT_EQ(roleOf(ok({"org", "add", "--slug", "hollin", "--handle", "@lia"})), "member")
      << "add sends the handle as given, and the relay drops one @";
  EXPECT_EQ(roleOf(ok({"org", "role", "--slug", "hollin", "--handle", "@lia", "--role", "admin"})), "admin");
  const base::JsonValue moved = ok({"org", "transfer", "--slug", "hollin", "--handle", "@dovik"});
  EXPECT_EQ(text(moved, {"owner", "handle"}), "dovik");
  const base::JsonValue list = ok({"org", "list"});
  ASSERT_EQ(list.find("organizations")->size(), 1u);
  EXPECT_EQ(text(list.find("organizations")->at(0), {"member_count"}), "3");

  const RunResult refused = run({"org", "delete", "--slug", "hollin"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(ok({"org", "list"}).find("organizations")->size(), 1u);
  const RunResult deleted = run({"org", "delete", "--slug", "hollin", "--yes"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted organization hollin\n");
  EXPECT_EQ(ok({"org", "list"}).find("organizations")->size(), 0u);
}

}  // namespace
}  // namespace vask::testing
