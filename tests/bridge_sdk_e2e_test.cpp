// The official MCP TypeScript SDK, pinned in tests/js, starts vask-mcp over
// its stdio transport for two profiles on a seeded relay.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/npm_clients.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

TEST(BridgeSdk, StdioClientsSendListAndOpenThenCloseCleanly) {
  NpmClients js({"mcp_sdk_stdio.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  SeededRelay seeded;
  const std::string home = js.dir() + "/home";
  const std::string relay = "http://" + seeded.relay().address();
  for (const auto& [profile, token] : {std::pair{"claude", seeded.tokens().tavoAgent},
                                       std::pair{"codex", seeded.tokens().marloAgent}}) {
    const RunResult c =
        runProgram({bridgeBinary(), "configure", "--profile", profile, "--relay", relay, "--token", token},
                   {"HOME=" + home});
    ASSERT_EQ(c.exitCode, 0) << c.err;
  }
  // node runs in the install folder, so the binary's path must not be relative.
  const std::string binary = std::filesystem::absolute(bridgeBinary()).string();
  const RunResult run = js.node("mcp_sdk_stdio.mjs", {binary, home});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find(R"("ok":true,"tools":11)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vask::testing
