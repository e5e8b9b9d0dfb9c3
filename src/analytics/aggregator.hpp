#pragma once
// Web counts in memory, kept in analytics.json beside the state. Counting sets
// no cookie and stores no address or user agent: people are told apart per
// UTC day by a keyed hash only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "analytics/report.hpp"
#include "base/errors.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace vask::analytics {

// One counted request.
struct Hit {
  std::string path;      // as counted; empty is ignored
  std::string kind;      // "page", "installer", "asset", "download"
  std::string referrer;  // lower-case host, or empty
  std::string visitor;   // 16 hex digits, or empty
  bool bot = false;
  std::string ai;  // AI agent display name, or empty
  base::Time at;
};

struct Day {
  std::map<std::string, int64_t> views;
  std::map<std::string, int64_t> botViews;
  std::map<std::string, int64_t> aiViews;  // "<agent> <path>"
  std::map<std::string, int64_t> uniques;  // "" is the whole site
  std::map<std::string, int64_t> referrers;
  std::vector<std::string> visitors;  // "<path>|<visitor>", first seen first
  std::unordered_set<std::string> seen;  // the entries of visitors, not stored

  static constexpr auto jsonFields() {
    return std::tuple{base::field("views", &Day::views, base::kOmitEmpty),
                      base::field("bot_views", &Day::botViews, base::kOmitEmpty),
                      base::field("ai_views", &Day::aiViews, base::kOmitEmpty),
                      base::field("uniques", &Day::uniques, base::kOmitEmpty),
                      base::field("referrers", &Day::referrers, base::kOmitEmpty),
                      base::field("visitors", &Day::visitors, base::kOmitEmpty)};
  }
};

struct Snapshot {
  int64_t version = 1;
  base::Time updatedAt;
  std::map<std::string, std::string> kinds;
  std::map<std::string, std::optional<Day>> days;  // a stored null day reads as none and is dropped

  static constexpr auto jsonFields() {
    return std::tuple{base::field("version", &Snapshot::version), base::field("updated_at", &Snapshot::updatedAt),
                      base::field("kinds", &Snapshot::kinds, base::kOmitEmpty),
                      base::field("days", &Snapshot::days, base::kOmitEmpty)};
  }
};

// Where the snapshot is kept.
class Blob {
 public:
  virtual ~Blob() = default;
  virtual base::Result<std::string> Load() = 0;
  virtual base::Error Save(std::string_view bytes) = 0;
  // True when err is a save lost to another writer of the same document.
  virtual bool isConflict(const base::Error& err) const = 0;
};

// The aggregator's limits.
inline constexpr size_t kMaxKinds = 2000;
inline constexpr size_t kMaxDayPaths = 500;
inline constexpr size_t kMaxDayAIKeys = 2000;
inline constexpr size_t kMaxDayReferrers = 500;
inline constexpr size_t kMaxDaySeen = 50000;
inline constexpr int kDaysKept = 90;
// Saves lost to another writer are merged and retried this often per flush.
inline constexpr int kConflictRetries = 3;

// The SHA-256 of a fixed label, a zero byte and the key: the visitor-key secret.
std::string DeriveSecret(std::string_view masterKey);

class Aggregator {
 public:
  // Reads the blob once; anything unreadable leaves an empty snapshot.
  Aggregator(std::string secret, std::unique_ptr<Blob> blob);

  std::string VisitorKey(std::string_view ip, std::string_view userAgent, base::Time at) const;
  void Record(const Hit& hit);
  bool FlushDue(base::Time now);
  // Writes the snapshot when something changed since the last save. A save
  // lost to another process adds this process's unsaved counts to the stored
  // document and tries again, so no process's counts are lost.
  base::Error Flush(base::Time now);
  Report Window(base::Time now, int64_t days);

  // A copy of the counts, for tests and tools.
  Snapshot snapshot();

 private:
  std::string secret_;
  std::unique_ptr<Blob> blob_;
  std::mutex flushMu_;  // one flush at a time: the blob is not shared between threads
  std::mutex mu_;
  Snapshot snap_;
  // What was counted since the last successful save, kept apart so that it
  // can be added to another writer's document.
  Snapshot unsaved_;
  uint64_t changes_ = 0;
  uint64_t flushed_ = 0;
  base::Time lastFlush_;
};

// Decodes a stored document; version 2 or later, or bytes that do not read, give none.
std::optional<Snapshot> decodeSnapshot(std::string_view bytes);
std::string encodeSnapshot(const Snapshot& s);
// Adds the counts of from to into, as a later save of the same counts would.
void mergeInto(Snapshot& into, const Snapshot& from);
// Drops days before the 90-day window, visitor lists before yesterday and
// kinds no kept day has seen.
void prune(Snapshot& s, base::Time now);

}  // namespace vask::analytics
