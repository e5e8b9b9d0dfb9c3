/*
 * Tests the rate limiter's windows and the client address its keys are built from. The limiter
 * tests move a fake clock, which the limiter reads through base::nowUTC, so window ends are hit
 * exactly and without waiting. The address tests feed made-up requests and strings through
 * clientIP and rateLimitKey.
 */
#include <gtest/gtest.h>

#include "relay/core/limits.hpp"

namespace vask::relay {
namespace {

using base::http::Request;

// The window runs from second 1000 to 1060. The hit at 1059 is refused, the release lowers the
// count from 3 to 2, and the next hit fills it again. At 1060 the window still holds, and one
// nanosecond later a new one opens.
TEST(RateLimiter, FixedWindowFromTheFirstHit) {
  base::FakeClock clock(base::Time::fromUnix(1000));
  rateLimiter l;
  const auto minute = std::chrono::minutes(1);
  EXPECT_TRUE(l.Allow("k", 3, minute));
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(l.Allow("k", 3, minute));
  EXPECT_TRUE(l.Allow("k", 3, minute));
  EXPECT_FALSE(l.Allow("k", 3, minute));
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(l.Allow("k", 3, minute)) << "a refusal must not move the window";
  l.Release("k");
  EXPECT_TRUE(l.Allow("k", 3, minute)) << "a released hit is given back";
  EXPECT_TRUE(l.Allow("other", 3, minute));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(l.Allow("k", 3, minute)) << "the window ends strictly after its reset time";
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(l.Allow("k", 3, minute));
}

TEST(RateLimiter, SweepDropsEndedWindows) {
  base::FakeClock clock(base::Time::fromUnix(1000));
  rateLimiter l;
  for (int i = 0; i < 100; ++i) l.Allow("k" + std::to_string(i), 1, std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(2));
  // The first loop made 100 calls, so the sweep comes at the 3996th call here and removes the 100
  // ended windows.
  for (int i = 0; i < 4096; ++i) l.Allow("live", 1000000, std::chrono::hours(1));
  EXPECT_EQ(l.sizeForTesting(), 1u);
}

TEST(ClientAddress, TrustsOnlyTheConfiguredHops) {
  struct Case {
    std::vector<std::string> forwarded;
    int hops;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.9, 10.0.0.2"}, 1, "10.0.0.2"},
      {{"203.0.113.9", "10.0.0.2"}, 2, "203.0.113.9"},
      {{"203.0.113.9, 10.0.0.2"}, 3, "192.0.2.1"},
      {{"203.0.113.9, 10.0.0.2"}, 0, "192.0.2.1"},
      {{"[2001:db8::1]:443"}, 1, "2001:db8::1"},
      {{"::ffff:198.51.100.7"}, 1, "198.51.100.7"},
      {{"not an ip"}, 1, "192.0.2.1"},
      {{" , ,203.0.113.9"}, 1, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = "192.0.2.1:5555";
    for (const auto& f : c.forwarded) r.headers.add("X-Forwarded-For", f);
    EXPECT_EQ(clientIP(r, c.hops), c.want);
  }
  Request v6;
  v6.remoteAddr = "[::1]:80";
  EXPECT_EQ(clientIP(v6, 0), "::1");
}

TEST(ClientAddress, RateLimitKeysMaskIPv6To64) {
  EXPECT_EQ(rateLimitKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(rateLimitKey("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(rateLimitKey("::ffff:198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(rateLimitKey("usr_123"), "usr_123");
}

}  // namespace
}  // namespace vask::relay
