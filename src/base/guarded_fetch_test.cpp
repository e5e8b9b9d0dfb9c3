/*
 * Checks the address classifiers against literal addresses with expected answers, and the query
 * helpers against fixed strings. Each case calls a free function directly, so the tests need no
 * fixture and share no state.
 */
#include "base/guarded_fetch.hpp"

#include <gtest/gtest.h>

#include "base/http.hpp"

namespace vask::base::http {
namespace {

// Judged by table only: nothing here connects anywhere.
TEST(PublicIP, RefusesEveryNonPublicRangeAndIPv4InsideIPv6) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"127.0.0.1", false},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"100.64.1.1", false},
      {"100.128.0.1", true},
      {"0.1.2.3", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::10.0.0.1", false},        // IPv4-compatible
      {"64:ff9b::a00:1", false},    // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", true},   // NAT64 of 8.8.8.8
      {"64:ff9b:1::808:808", false},
      {"2002:7f00:1::1", false},    // 6to4 of 127.0.0.1
      {"2002:808:808::1", true},
      {"2001:0:a00:1::1", false},   // Teredo server 10.0.0.1
      {"2001:0:808:808::80ff:fffe", false},  // Teredo client 127.0.0.1, obfuscated
      {"2001:0:808:808::f7f7:f7f7", true},   // Teredo client 8.8.8.8
      {"2001:db8::1", true},
      {"localhost", false},
      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(publicIP(ip), want) << ip;
  EXPECT_TRUE(loopbackIP("127.0.0.1"));
  EXPECT_TRUE(loopbackIP("::1"));
  EXPECT_TRUE(loopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(loopbackIP("10.0.0.1"));
}

TEST(Query, ParsesAndEncodesAsGoDoes) {
  bool ok = true;
  Values v = parseQuery("b=2&a=1&a=x+y&c", &ok);
  EXPECT_TRUE(ok);
  // Keys come out sorted while the values of one key keep their order, and c, sent without "=",
  // returns as "c=".
  EXPECT_EQ(encodeQuery(v), "a=1&a=x+y&b=2&c=");
  // Only ok matters here, and each call overwrites it, so no earlier result carries over.
  parseQuery("a=%zz&b=1", &ok);
  EXPECT_FALSE(ok);
  parseQuery("a=1;b=2", &ok);
  EXPECT_FALSE(ok);
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped separately.
  EXPECT_EQ(escapeQuery("a b&c/é~"), "a+b%26c%2F%C3%A9~");
  EXPECT_EQ(firstValue(v, "a"), "1");
  EXPECT_EQ(firstValue(v, "zz"), "");
}

}  // namespace
}  // namespace vask::base::http
