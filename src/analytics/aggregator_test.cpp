#include "analytics/aggregator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vask::analytics {
namespace {

using base::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One stored document with a generation, as Cloud Storage keeps it; each
// blob writes only over the generation it last read or wrote.
struct SharedObject {
  std::string bytes;
  int64_t generation = 0;
  int saves = 0;
  bool failAll = false;
};

class FakeBlob : public Blob {
 public:
  explicit FakeBlob(SharedObject& obj) : obj_(obj) {}
  base::Result<std::string> Load() override {
    known_ = obj_.generation;
    return obj_.bytes;
  }
  base::Error Save(std::string_view bytes) override {
    if (obj_.failAll) return base::Error::make("disk full");
    if (known_ != obj_.generation) return base::Error::make("conflict");
    obj_.bytes = std::string(bytes);
    known_ = ++obj_.generation;
    ++obj_.saves;
    return {};
  }
  bool isConflict(const base::Error& err) const override { return err.message() == "conflict"; }

 private:
  SharedObject& obj_;
  int64_t known_ = 0;
};

const Time kNoon = Time::fromCivil(2026, 12, 15, 12);

Hit person(const std::string& path, const std::string& visitor, Time at = kNoon, const std::string& kind = "page") {
  return Hit{path, kind, "", visitor, false, "", at};
}
Hit bot(const std::string& path, const std::string& ai = "", Time at = kNoon) {
  return Hit{path, "page", "", "", true, ai, at};
}

TEST(Aggregator, CountsPeopleBotsAndAgentsApart) {
  Aggregator a("secret", nullptr);
  a.Record(person("/", "v1"));
  a.Record(person("/docs", "v1"));
  a.Record(person("/", "v1"));
  a.Record(person("/", "v2"));
  a.Record(bot("/docs", "GPTBot"));
  a.Record(bot("/docs"));
  a.Record(Hit{"/docs", "page", "news.example", "v3", false, "", kNoon});
  a.Record(person("", "v9"));
  a.Record(person("/", "v1", kNoon.add(std::chrono::hours(24))));

  const Snapshot s = a.snapshot();
  const Day& d = *s.days.at("2026-12-15");
  EXPECT_EQ(d.views, (std::map<std::string, int64_t>{{"/", 3}, {"/docs", 2}}));
  EXPECT_EQ(d.botViews, (std::map<std::string, int64_t>{{"/docs", 2}}));
  EXPECT_EQ(d.aiViews, (std::map<std::string, int64_t>{{"GPTBot /docs", 1}}));
  EXPECT_EQ(d.uniques, (std::map<std::string, int64_t>{{"", 3}, {"/", 2}, {"/docs", 2}}));
  EXPECT_EQ(d.referrers, (std::map<std::string, int64_t>{{"news.example", 1}}));
  EXPECT_THAT(d.visitors, ElementsAre("|v1", "/|v1", "/docs|v1", "|v2", "/|v2", "|v3", "/docs|v3"));
  EXPECT_EQ(s.days.at("2026-12-16")->uniques.at(""), 1) << "the next day counts the person again";
}

TEST(Aggregator, DayLimitsStopNewKeysOnly) {
  Aggregator a("secret", nullptr);
  for (int i = 0; i < 501; ++i) a.Record(person("/p" + std::to_string(i), ""));
  a.Record(person("/p0", ""));
  const Snapshot s = a.snapshot();
  const Day& d = *s.days.at("2026-12-15");
  EXPECT_EQ(d.views.size(), 500u);
  EXPECT_EQ(d.views.count("/p500"), 0u);
  EXPECT_EQ(d.views.at("/p0"), 2);
}

TEST(Aggregator, VisitorKeyIsDailyAndKeyed) {
  Aggregator a("secret", nullptr), b("other", nullptr);
  const std::string k = a.VisitorKey("198.51.100.7", "Firefox", kNoon);
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(k, a.VisitorKey("198.51.100.7", "Firefox", kNoon.add(std::chrono::hours(11))));
  EXPECT_NE(k, a.VisitorKey("198.51.100.7", "Firefox", kNoon.add(std::chrono::hours(12))));
  EXPECT_NE(k, a.VisitorKey("198.51.100.8", "Firefox", kNoon));
  EXPECT_NE(k, b.VisitorKey("198.51.100.7", "Firefox", kNoon));
  EXPECT_EQ(DeriveSecret("k").size(), 32u);
}

TEST(Aggregator, WindowSumsKindsAndOrders) {
  Aggregator a("secret", nullptr);
  const Time yesterday = kNoon.add(-std::chrono::hours(24));
  a.Record(person("/", "v1", yesterday));
  a.Record(person("/docs", "v1"));
  a.Record(person("/about", "v2"));
  a.Record(person("/install.sh", "v3", kNoon, "installer"));
  a.Record(person("/hero/*", "v3", kNoon, "asset"));
  a.Record(person("/download/*", "v3", kNoon, "download"));
  for (int i = 0; i < 14; ++i) a.Record(person("/p" + std::to_string(100 + i), ""));
  for (int i = 0; i < 2; ++i) a.Record(person("/p100", ""));
  a.Record(person("/join/*", "v4"));
  a.Record(bot("/docs", "GPTBot"));
  a.Record(bot("/", "ClaudeBot"));

  const Report r = a.Window(kNoon, 3);
  EXPECT_EQ(r.days, 3);
  EXPECT_THAT(r.dates, ElementsAre("2026-12-13", "2026-12-14", "2026-12-15"));
  EXPECT_EQ(r.from, "2026-12-13");
  EXPECT_EQ(r.to, "2026-12-15");
  EXPECT_EQ(r.pageViews, 1 + 2 + 16 + 1);
  EXPECT_EQ(r.installerFetches, 1);
  EXPECT_EQ(r.assetViews, 2);
  EXPECT_EQ(r.botViews, 2);
  EXPECT_EQ(r.aiViews, 2);
  EXPECT_EQ(r.uniqueVisitors, 1 + 4);
  EXPECT_EQ(r.series.at("visitors"), (std::vector<int64_t>{0, 1, 4}));
  EXPECT_EQ(r.series.at("installer_fetches"), (std::vector<int64_t>{0, 0, 1}));
  ASSERT_EQ(r.topPages.size(), 12u);
  EXPECT_EQ(r.topPages[0].name, "/p100");
  EXPECT_EQ(r.topPages[0].views, 3);
  EXPECT_EQ(r.topPages[1].name, "/");  // equal views in name order
  EXPECT_EQ(r.joinViews, 1) << "taken before the list is cut";
  EXPECT_EQ(r.topAI.size(), 2u);
  EXPECT_EQ(r.topAI[0].name, "ClaudeBot");

  Aggregator empty("secret", nullptr);
  const Report none = empty.Window(kNoon, 0);
  EXPECT_EQ(none.days, 1);
  EXPECT_TRUE(none.topPages.empty() && none.topAI.empty() && none.topAIPages.empty() && none.topReferrers.empty());
  EXPECT_THAT(base::toJson(none), HasSubstr("\"top_ai\":[]"));
  EXPECT_EQ(empty.Window(kNoon, 365).days, 90);
}

TEST(Snapshot, StoredFormAndWhatIsRead) {
  SharedObject obj;
  Aggregator a("secret", std::make_unique<FakeBlob>(obj));
  EXPECT_FALSE(a.Flush(kNoon));
  EXPECT_EQ(obj.saves, 0) << "nothing counted, nothing written";
  a.Record(person("/docs", "v1"));
  EXPECT_TRUE(a.FlushDue(kNoon));
  ASSERT_FALSE(a.Flush(kNoon));
  EXPECT_FALSE(a.FlushDue(kNoon));
  EXPECT_TRUE(obj.bytes.starts_with("{\n  \"version\": 1,\n  \"updated_at\": \"2026-12-15T12:00:00Z\",\n  \"kinds\""))
      << obj.bytes;
  EXPECT_THAT(obj.bytes, HasSubstr("\"views\": {\n        \"/docs\": 1\n      },\n      \"uniques\""));
  a.Record(person("/docs", "v1"));
  EXPECT_FALSE(a.FlushDue(kNoon.add(std::chrono::seconds(59))));
  EXPECT_TRUE(a.FlushDue(kNoon.add(std::chrono::seconds(60))));

  Aggregator reread("secret", std::make_unique<FakeBlob>(obj));
  EXPECT_EQ(reread.snapshot().days.at("2026-12-15")->views.at("/docs"), 1);
  reread.Record(person("/docs", "v1"));
  EXPECT_EQ(reread.snapshot().days.at("2026-12-15")->uniques.at(""), 1) << "seen rebuilt from the list";

  for (const std::string& doc : {std::string("{\"version\":2,\"days\":{\"2026-12-15\":{\"views\":{\"/\":1}}}}"),
                                 std::string("not json")}) {
    SharedObject o{doc};
    EXPECT_TRUE(Aggregator("s", std::make_unique<FakeBlob>(o)).snapshot().days.empty()) << doc;
  }
  SharedObject old{"{\"days\":{\"2026-12-14\":null,\"2026-12-15\":{\"views\":{\"/\":4}}}}"};
  const Snapshot s = Aggregator("s", std::make_unique<FakeBlob>(old)).snapshot();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.days.size(), 1u);
  EXPECT_EQ(s.days.at("2026-12-15")->views.at("/"), 4);
}

TEST(Snapshot, PruneKeepsNinetyDaysAndTwoDaysOfVisitors) {
  Snapshot s;
  Aggregator a("secret", nullptr);
  for (int back : {0, 1, 2, 89, 90}) {
    a.Record(person("/d" + std::to_string(back), "v", kNoon.addDate(0, 0, -back)));
  }
  s = a.snapshot();
  s.kinds["/never"] = "page";
  prune(s, kNoon);
  std::vector<std::string> keys;
  for (const auto& [k, d] : s.days) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("2026-09-17", "2026-12-13", "2026-12-14", "2026-12-15"));
  EXPECT_TRUE(s.days.at("2026-12-13")->visitors.empty());
  EXPECT_EQ(s.days.at("2026-12-13")->uniques.at(""), 1);
  EXPECT_EQ(s.days.at("2026-12-14")->visitors.size(), 2u);
  EXPECT_EQ(s.kinds.count("/never"), 0u);
  EXPECT_EQ(s.kinds.count("/d90"), 0u);
  EXPECT_EQ(s.kinds.count("/d89"), 1u);
}

TEST(SharedStorage, NoProcessLosesItsCounts) {
  SharedObject obj;
  Aggregator a("secret", std::make_unique<FakeBlob>(obj));
  Aggregator b("secret", std::make_unique<FakeBlob>(obj));
  for (int i = 0; i < 3; ++i) {
    a.Record(person("/", "shared"));
    b.Record(person("/", "v" + std::to_string(i)));
  }
  ASSERT_FALSE(a.Flush(kNoon));
  ASSERT_FALSE(b.Flush(kNoon)) << "a lost save is merged and retried";
  Aggregator reader("secret", std::make_unique<FakeBlob>(obj));
  const Snapshot stored = reader.snapshot();
  const Day& d = *stored.days.at("2026-12-15");
  EXPECT_EQ(d.views.at("/"), 6);
  EXPECT_EQ(d.uniques.at(""), 4);
  EXPECT_EQ(b.Window(kNoon, 1).pageViews, 6) << "reports read the merged document";

  // A visitor both processes saw is one visitor.
  a.Record(person("/", "v0"));
  ASSERT_FALSE(a.Flush(kNoon.add(std::chrono::minutes(2))));
  Aggregator again("secret", std::make_unique<FakeBlob>(obj));
  EXPECT_EQ(again.snapshot().days.at("2026-12-15")->uniques.at(""), 4);
  EXPECT_EQ(again.snapshot().days.at("2026-12-15")->views.at("/"), 7);

  // A failed save keeps what it owed for the next one.
  b.Record(person("/docs", "v9"));
  obj.failAll = true;
  EXPECT_TRUE(b.Flush(kNoon.add(std::chrono::minutes(3))));
  b.Record(person("/docs", "v9"));
  obj.failAll = false;
  ASSERT_FALSE(b.Flush(kNoon.add(std::chrono::minutes(4))));
  Aggregator last("secret", std::make_unique<FakeBlob>(obj));
  EXPECT_EQ(last.snapshot().days.at("2026-12-15")->views.at("/docs"), 2);
  EXPECT_EQ(last.snapshot().days.at("2026-12-15")->views.at("/"), 7);
}

}  // namespace
}  // namespace vask::analytics
