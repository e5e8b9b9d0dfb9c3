// The official MCP TypeScript SDK, pinned in tests/js, talks to the real
// relay over its Streamable HTTP transport with agent tokens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

namespace fs = std::filesystem;

RunResult shell(const std::string& command) { return runProgram({"/bin/sh", "-c", command}); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(McpSdk, StreamableHttpClientListsCallsSendsAndReads) {
  char tmpl[] = "/tmp/vask-sdk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path js = fs::path(VASK_SOURCE_DIR) / "tests" / "js";
  for (const char* f : {"package.json", "package-lock.json", "mcp_sdk_client.mjs"}) {
    fs::copy_file(js / f, dir / f);
  }
  // A clean install of exactly the locked versions, outside the tree.
  const RunResult install = shell("cd " + quoted(dir) + " && npm ci --no-audit --no-fund 2>&1");
  if (install.exitCode != 0) {
    const RunResult ping = shell("cd " + quoted(dir) + " && npm ping 2>&1");
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ping.exitCode != 0) GTEST_SKIP() << "the npm registry cannot be reached: " << ping.out;
    FAIL() << "npm ci failed although the registry answers:\n" << install.out;
  }

  SeededRelay seeded;
  const RunResult run = shell("cd " + quoted(dir) + " && node mcp_sdk_client.mjs " +
                              quoted(seeded.relay().url("/mcp")) + " " + quoted(seeded.tokens().tavoAgent) + " " +
                              quoted(seeded.tokens().marloAgent) + " 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(R"("ok":true,"tools":17)"), std::string::npos) << run.out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vask::testing
