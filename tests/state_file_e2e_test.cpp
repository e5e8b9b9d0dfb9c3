// The state file of a running relay: one relay per file, and an orderly stop
// that leaves the file alone holding everything.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "model/state.hpp"
#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StateFile, OneRelayPerFileAndAnOrderlyStopLeavesItWhole) {
  SeededRelay r;
  const std::string path = r.relay().dataPath();
  auto sent = r.call("POST", "/api/v1/agent/messages", r.tokens().tavoAgent,
                     R"({"to_handle":"marlo","subject":"Hi","body":"Hello"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_TRUE(exists(path + ".journal")) << "the note went to the journal";

  const std::vector<std::string> env = {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey};
  const std::string want = "state file " + path + " is in use by another process\n";
  const auto second = runProgram({serverBinary(), "serve", "--data", path, "--listen", "127.0.0.1:0"}, env);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_GE(second.err.size(), want.size());
  EXPECT_EQ(second.err.substr(second.err.size() - std::min(second.err.size(), want.size())), want) << second.err;
  const auto seed = runProgram({serverBinary(), "seed-demo", "--data", path}, env);
  EXPECT_EQ(seed.exitCode, 1) << seed.err;
  EXPECT_NE(seed.err.find("is in use by another process"), std::string::npos) << seed.err;

  EXPECT_EQ(r.relay().get("/healthz").status, 200) << "the first relay keeps serving";
  EXPECT_EQ(r.relay().stop(), 0);
  EXPECT_FALSE(exists(path + ".journal")) << "no journal is left after an orderly stop";
  auto st = model::DecodeState(slurp(path));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->messages.size(), 1u) << "the state file alone holds the note";
}

}  // namespace
}  // namespace vask::testing
