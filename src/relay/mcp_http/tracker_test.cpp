/*
 * Tests the tracker's verdicts, its bound on memory and the form of session ids, with the time
 * passed in so that no test waits. Ids with twelve zeros stand for an older catalogue, which holds
 * as long as the real fingerprint differs.
 */
#include <gtest/gtest.h>

#include "mcp/catalog.hpp"
#include "relay/mcp_http/mcp_http.hpp"

namespace vask::relay {
namespace {

const base::Time kNow = *base::Time::parseRFC3339("2026-12-17T10:00:00Z");

TEST(CatalogTracker, VerdictsByIdAndMethod) {
  catalogTracker t;
  const std::string current = newMCPSessionID();
  const std::string old = "vask1-000000000000-aaaaaaaaaaaaaaaaaaaaaaaa";
  struct Case {
    std::string id, method;
    bool stale, notify;
  };
  // The rows run in order on one tracker. The last two are alike on purpose: check alone does not
  // use up the event.
  const Case cases[] = {
      {"", "tools/call", true, false},
      {"", "tools/list", false, false},
      {"other-id", "ping", true, false},
      {current, "tools/call", false, false},
      {old, "ping", true, false},         // stale, but only tools/ methods hear of it
      {old, "tools/call", true, true},    // until the event is delivered
      {old, "tools/call", true, true},
  };
  for (const auto& c : cases) {
    const auto v = t.check(c.id, c.method, kNow);
    EXPECT_EQ(v.stale, c.stale) << c.id << " " << c.method;
    EXPECT_EQ(v.notify, c.notify) << c.id << " " << c.method;
  }
  EXPECT_EQ(t.size(), 1u) << "only the old id is recorded";
  t.notified(old);
  EXPECT_FALSE(t.check(old, "tools/call", kNow).notify);
  EXPECT_TRUE(t.check(old, "tools/call", kNow).stale);
  EXPECT_FALSE(t.check(old, "tools/list", kNow).stale);
  EXPECT_FALSE(t.check(old, "tools/call", kNow).stale) << "listing the tools makes it current";
  // Marking an id that has no entry must not create one.
  t.notified("vask1-000000000000-unknown");
  EXPECT_EQ(t.size(), 1u);
}

TEST(CatalogTracker, PruningKeepsTheMapBounded) {
  catalogTracker idle;
  // One short of full: the first check brings the map to 50000 without pruning. The second finds
  // it full, drops the 49999 entries that are 25 hours old and keeps the two new ones.
  idle.fillForTesting(catalogTracker::kMaxSessions - 1, kNow.add(-std::chrono::hours(25)));
  idle.check("vask1-000000000000-recent", "ping", kNow);
  EXPECT_EQ(idle.size(), catalogTracker::kMaxSessions);
  idle.check("vask1-000000000000-next", "ping", kNow);
  EXPECT_EQ(idle.size(), 2u) << "entries idle for a day go";

  catalogTracker busy;
  // One hour is within the 24 that pruning allows, so no entry is dropped as idle and the map is
  // cleared.
  busy.fillForTesting(catalogTracker::kMaxSessions, kNow.add(-std::chrono::hours(1)));
  busy.check("vask1-000000000000-new", "tools/call", kNow);
  EXPECT_EQ(busy.size(), 1u) << "a full map of live entries is emptied, then the new id recorded";
}

TEST(SessionIds, CarryTheFingerprintAndAFreshTail) {
  const std::string a = newMCPSessionID(), b = newMCPSessionID();
  // 6 for "vask1-", 12 for the fingerprint, 1 for the dash and 24 for the tail; the first 19 are
  // the shared prefix.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.substr(0, 19), "vask1-" + mcp::CatalogFingerprint() + "-");
  EXPECT_EQ(a.substr(0, 19), b.substr(0, 19));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vask::relay
