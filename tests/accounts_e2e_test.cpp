// People's own accounts on a seeded relay: demo tokens, guards, limits.

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/seeded_relay.hpp"

namespace vask::testing {
namespace {

TEST(Accounts, DemoTokensOpenTheirRoutes) {
  SeededRelay seeded;
  const auto& t = seeded.tokens();
  auto sessions = seeded.call("GET", "/api/v1/me/sessions", t.tavoSession);
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  auto v = *base::parseJson(sessions.body);
  ASSERT_EQ(v.find("sessions")->size(), 1u);
  EXPECT_TRUE(v.find("sessions")->at(0).find("current")->asBool());
  EXPECT_EQ(v.find("sessions")->at(0).find("id")->text(), "sess_demo_tavo");

  auto wrongKind = seeded.call("GET", "/api/v1/me/sessions", t.tavoAgent);
  EXPECT_EQ(wrongKind.status, 401);
  EXPECT_EQ(wrongKind.body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"A valid session bearer token is required.\"}}\n");

  auto me = seeded.call("GET", "/api/v1/me", t.marloSession);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(base::parseJson(me.body)->find("user")->find("handle")->text(), "marlo");
}

TEST(Accounts, BadTokensAreCutOffAfter120AMinute) {
  SeededRelay seeded;
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(seeded.call("GET", "/api/v1/me", "vask_sess_wrong" + std::to_string(i)).status, 401) << i;
  }
  auto limited = seeded.call("GET", "/api/v1/me", "vask_sess_wrong");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            "{\"error\":{\"code\":\"rate_limited\",\"message\":\"Too many requests with a token that does not work. "
            "Check the token, then try again in a minute.\"}}\n");
  EXPECT_FALSE(limited.headers.has("Retry-After"));
  EXPECT_EQ(seeded.call("GET", "/api/v1/me", seeded.tokens().tavoSession).status, 200);
}

TEST(Accounts, SeedDemoRefusesAStoreInUse) {
  SeededRelay seeded;
  seeded.relay().stop();
  const auto again = runProgram({serverBinary(), "seed-demo", "--data", seeded.relay().dataPath()},
                                {"VASK_DEV_MODE=true", std::string("VASK_DATA_KEY=") + kTestDataKey});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find(" demo seed requires an empty data store\n"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace vask::testing
