// Real OAuth clients from npm (pinned in tests/js) against the real relay:
// oauth4webapi through the whole grant, the MCP SDK with an OAuth provider,
// and the consent page in headless Chromium driven by playwright-core. They skip only when npm cannot reach
// its registry to install the pinned packages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/relay_process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

const std::string kJsDir = std::string(VASK_SOURCE_DIR) + "/tests/js";
constexpr const char* kAdminKey = "js-operator-key-0123456789abcdef";

// Installs the pinned packages once; "" when they are there, else why not.
std::string installPackages() {
  static const std::string why = [] {
    if (std::filesystem::exists(kJsDir + "/node_modules/oauth4webapi/package.json") &&
        std::filesystem::exists(kJsDir + "/node_modules/playwright-core/package.json")) {
      return std::string();
    }
    const RunResult r = runProgram({"/usr/bin/env", "npm", "ci", "--prefix", kJsDir, "--no-audit", "--no-fund"},
                                   {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1"});
    if (r.exitCode == 0) return std::string();
    return "npm ci failed: " + r.err.substr(0, 2000);
  }();
  return why;
}

bool registryUnreachable(const std::string& why) {
  for (const char* mark : {"ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNREFUSED", "ECONNRESET", "network"}) {
    if (why.find(mark) != std::string::npos) return true;
  }
  return false;
}

struct JsClients : ::testing::Test {
  void SetUp() override {
    const std::string why = installPackages();
    if (!why.empty() && registryUnreachable(why)) GTEST_SKIP() << "npm cannot reach its registry: " << why;
    ASSERT_EQ(why, "");
    // The relay runs in development mode, which shows a sign-in code in the page.
    RelayOptions relay;
    relay.env = {std::string("VASK_ADMIN_KEY=") + kAdminKey, "VASK_OPERATOR_HANDLES=tavo"};
    relay.atPublicBase = true;
    seeded = std::make_unique<SeededRelay>(relay);
    base = "http://" + seeded->relay().address();
  }

  void runScript(const std::string& script) {
    // Screenshots stay for a person to look at after the run.
    const std::string shots = pictureDir("site");
    const RunResult r = runProgram({"/usr/bin/env", "node", kJsDir + "/" + script},
                                   {"RELAY_URL=" + base, "SESSION_TOKEN=" + seeded->tokens().tavoSession,
                                    "OTHER_SESSION=" + seeded->tokens().marloSession,
                                    std::string("ADMIN_KEY=") + kAdminKey, "SCREENSHOTS=" + shots,
                                    "CHROMIUM=/usr/bin/chromium"});
    EXPECT_EQ(r.exitCode, 0) << script << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  }

  std::string base;
  std::unique_ptr<SeededRelay> seeded;
};

TEST_F(JsClients, Oauth4webapiDiscoversRegistersExchangesAndRefreshes) { runScript("oauth_flow.mjs"); }

TEST_F(JsClients, McpSdkWithOAuthProviderRegistersIsApprovedAndListsTools) { runScript("mcp_oauth_client.mjs"); }

TEST_F(JsClients, ConsentPageInHeadlessChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  runScript("consent_page.mjs");
}

TEST_F(JsClients, SitePagesAppAndOperatorPageInHeadlessChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  runScript("site_pages.mjs");
}

TEST_F(JsClients, AppScreensDriveEverySessionRouteInHeadlessChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  runScript("app_screens.mjs");
}

}  // namespace
}  // namespace vask::testing
