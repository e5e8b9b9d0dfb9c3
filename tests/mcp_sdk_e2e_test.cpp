// The official MCP TypeScript SDK, pinned in tests/js, talks to the real
// relay over its Streamable HTTP transport with agent tokens.

#include <gtest/gtest.h>

#include "support/npm_clients.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

TEST(McpSdk, StreamableHttpClientListsCallsSendsAndReads) {
  NpmClients js({"mcp_sdk_client.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  SeededRelay seeded;
  const RunResult run = js.node("mcp_sdk_client.mjs", {seeded.relay().url("/mcp"), seeded.tokens().tavoAgent,
                                                       seeded.tokens().marloAgent});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find(R"("ok":true,"tools":17)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vask::testing
