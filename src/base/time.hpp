#pragma once
// UTC time with nanoseconds. The zero value is 0001-01-01T00:00:00Z, the time a
// record holds before it is set; it is what the state document writes for a time
// that was never set.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vask::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  constexpr Time() = default;

  static Time fromUnix(int64_t seconds, int64_t nanos = 0);
  static Time fromUnixNano(int64_t nanos);
  // Year, month 1-12, day 1-31, in UTC.
  static Time fromCivil(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int nanos = 0);

  bool isZero() const { return sec_ == 0 && nsec_ == 0; }
  // Whether the UTC year lies in 0..9999, the years RFC 3339 can write.
  bool inFourDigitYears() const;
  int64_t unix() const;      // seconds since 1970-01-01T00:00:00Z
  int64_t unixDay() const;   // days since 1970-01-01 of the UTC date, negative before it
  int64_t unixNano() const;  // saturates outside the years 1678..2261
  int32_t nanosecond() const { return nsec_; }

  Time add(Duration d) const;
  // Go's AddDate: the calendar date moved, the time of day kept, and a day the
  // target month lacks running over into the next ("Aug 31" + 6 months is "Mar 3").
  Time addDate(int years, int months, int days) const;
  Duration sub(Time other) const;  // saturating
  bool before(Time o) const { return *this < o; }
  bool after(Time o) const { return *this > o; }

  // RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
  std::string rfc3339() const;
  // The same text appended to out, without a string of its own.
  void appendRFC3339(std::string& out) const;
  // The same text written at buf, which holds at least kRFC3339Room bytes; says how many.
  static constexpr size_t kRFC3339Room = 48;
  size_t formatRFC3339(char* buf) const;
  // RFC 3339 with any fraction length and a "Z" or numeric offset; the result is UTC.
  static std::optional<Time> parseRFC3339(std::string_view s);

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
};

// The one clock. Tests replace it with setClockForTesting and restore it with
// the returned guard.
Time nowUTC();

class ClockOverride {
 public:
  explicit ClockOverride(std::function<Time()> clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::function<Time()> previous_;
};

// "2026/12/17 04:11:22": the local date and time that starts every line the
// command-line programs write to standard error.
std::string logStamp();

// A settable clock for tests of windows and expiries.
class FakeClock {
 public:
  explicit FakeClock(Time start) : now_(start), guard_([this] { return now(); }) {}
  Time now() const;
  void set(Time t);
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
  ClockOverride guard_;
};

}  // namespace vask::base
