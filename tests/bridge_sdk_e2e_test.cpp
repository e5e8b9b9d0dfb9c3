// The official MCP TypeScript SDK, pinned in tests/js, starts vask-mcp over
// its stdio transport for two profiles on a seeded relay.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

RunResult shell(const std::string& command) { return runProgram({"/bin/sh", "-c", command}); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(BridgeSdk, StdioClientsSendListAndOpenThenCloseCleanly) {
  char tmpl[] = "/tmp/vask-sdk-stdio-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path js = fs::path(VASK_SOURCE_DIR) / "tests" / "js";
  for (const char* f : {"package.json", "package-lock.json", "mcp_sdk_stdio.mjs"}) fs::copy_file(js / f, dir / f);
  const RunResult install = shell("cd " + quoted(dir) + " && npm ci --no-audit --no-fund 2>&1");
  if (install.exitCode != 0) {
    const RunResult ping = shell("cd " + quoted(dir) + " && npm ping 2>&1");
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ping.exitCode != 0) GTEST_SKIP() << "the npm registry cannot be reached: " << ping.out;
    FAIL() << "npm ci failed although the registry answers:\n" << install.out;
  }

  SeededRelay seeded;
  const std::string home = (dir / "home").string();
  const std::string relay = "http://" + seeded.relay().address();
  const std::vector<std::string> env = {"HOME=" + home};
  for (const auto& [profile, token] : {std::pair{"claude", seeded.tokens().tavoAgent},
                                       std::pair{"codex", seeded.tokens().marloAgent}}) {
    const RunResult c = runProgram({bridgeBinary(), "configure", "--profile", profile, "--relay", relay, "--token", token}, env);
    ASSERT_EQ(c.exitCode, 0) << c.err;
  }
  const RunResult run =
      shell("cd " + quoted(dir) + " && node mcp_sdk_stdio.mjs " + quoted(bridgeBinary()) + " " + quoted(home) + " 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(R"("ok":true,"tools":11)"), std::string::npos) << run.out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vask::testing
