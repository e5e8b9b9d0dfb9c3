#pragma once
// What the web counts look like to their readers: the report over a window of
// days and the UTC day key. The aggregator that fills the report lives beside
// this header; the operator statistics read only what is declared here.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"

namespace vask::analytics {

// One row of a top list.
struct Count {
  std::string name;
  int64_t views = 0;
  int64_t uniques = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("name", &Count::name), base::field("views", &Count::views),
                      base::field("uniques", &Count::uniques, base::kOmitEmpty)};
  }
};

// The web counts over the last `days` UTC days, today included.
struct Report {
  int64_t days = 0;
  std::string from;
  std::string to;
  int64_t uniqueVisitors = 0;
  int64_t pageViews = 0;
  int64_t botViews = 0;
  int64_t aiViews = 0;
  std::vector<Count> topAI;
  std::vector<Count> topAIPages;
  int64_t installerFetches = 0;
  int64_t assetViews = 0;
  std::vector<Count> topPages;
  std::vector<Count> topReferrers;
  std::vector<std::string> dates;
  // "visitors", "page_views", "installer_fetches": one entry per date.
  std::map<std::string, std::vector<int64_t>> series;
  // Views of "/join/*" over the window, taken before the top pages are cut
  // (not part of the JSON).
  int64_t joinViews = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("days", &Report::days),
                      base::field("from", &Report::from),
                      base::field("to", &Report::to),
                      base::field("unique_visitors", &Report::uniqueVisitors),
                      base::field("page_views", &Report::pageViews),
                      base::field("bot_views", &Report::botViews),
                      base::field("ai_views", &Report::aiViews),
                      base::field("top_ai", &Report::topAI),
                      base::field("top_ai_pages", &Report::topAIPages),
                      base::field("installer_fetches", &Report::installerFetches),
                      base::field("asset_views", &Report::assetViews),
                      base::field("top_pages", &Report::topPages),
                      base::field("top_referrers", &Report::topReferrers),
                      base::field("dates", &Report::dates),
                      base::field("series", &Report::series)};
  }
};

// The UTC date of t as "2026-12-15".
std::string DayKey(base::Time t);

// Days since 1970-01-01 of t's UTC date (negative before it): two times share
// a day key exactly when they share this number.
int64_t DayNumber(base::Time t);

}  // namespace vask::analytics
