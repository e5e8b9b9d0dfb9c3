#include "base/time.hpp"

#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>

namespace vask::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 719162LL * kSecondsPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::atomic<bool>& clockOverridden() {
  static std::atomic<bool> overridden{false};
  return overridden;
}

std::mutex& clockMutex() {
  static std::mutex mu;
  return mu;
}
std::function<Time()>& clockFunc() {
  static std::function<Time()> f;
  return f;
}

Time systemNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Time::fromUnixNano(ns);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Two decimal digits of v (below 100).
char* putTwo(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// v in decimal, zero-padded to width digits, with a sign when negative.
char* putWide(char* p, int64_t v, int width) {
  char digitsBuf[24];
  int n = 0;
  const bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    digitsBuf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) digitsBuf[n++] = '0';
  if (neg) *p++ = '-';
  while (n > 0) *p++ = digitsBuf[--n];
  return p;
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  seconds += floorDiv(nanos, 1000000000);
  nanos -= floorDiv(nanos, 1000000000) * 1000000000;
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::fromUnixNano(int64_t nanos) { return fromUnix(0, nanos); }

Time Time::fromCivil(int year, int month, int day, int hour, int minute, int second, int nanos) {
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return fromUnix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos);
}

int64_t Time::unix() const { return sec_ - kUnixToInternal; }

Time Time::addDate(int years, int months, int days) const {
  const int64_t day = unixDay();
  const Civil c = civilFromDays(day);
  int64_t month0 = static_cast<int64_t>(c.m) - 1 + months;
  const int64_t year = c.y + years + floorDiv(month0, 12);
  month0 -= floorDiv(month0, 12) * 12;
  const int64_t target = daysFromCivil(year, static_cast<unsigned>(month0 + 1), 1) + c.d - 1 + days;
  return fromUnix(unix() + (target - day) * kSecondsPerDay, nsec_);
}

int64_t Time::unixDay() const {
  const int64_t s = unix();
  // Floor division: a time before 1970 belongs to the day it falls in, not the one after.
  return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}

bool Time::inFourDigitYears() const {
  static const Time first = fromCivil(0, 1, 1);
  static const Time end = fromCivil(10000, 1, 1);
  return !(*this < first) && *this < end;
}

int64_t Time::unixNano() const {
  const int64_t s = unix();
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (s > lim) return std::numeric_limits<int64_t>::max();
  if (s < -lim) return std::numeric_limits<int64_t>::min();
  return s * 1000000000 + nsec_;
}

Time Time::add(Duration d) const {
  const int64_t ns = d.count();
  Time t = *this;
  t.sec_ += floorDiv(ns, 1000000000);
  int64_t rem = ns - floorDiv(ns, 1000000000) * 1000000000 + t.nsec_;
  if (rem >= 1000000000) {
    rem -= 1000000000;
    ++t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(rem);
  return t;
}

Duration Time::sub(Time o) const {
  const int64_t ds = sec_ - o.sec_;
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (ds > lim) return Duration(std::numeric_limits<int64_t>::max());
  if (ds < -lim) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(ds * 1000000000 + (nsec_ - o.nsec_));
}

std::string Time::rfc3339() const {
  std::string out;
  out.reserve(30);
  appendRFC3339(out);
  return out;
}

void Time::appendRFC3339(std::string& out) const {
  char buf[kRFC3339Room];
  out.append(buf, formatRFC3339(buf));
}

size_t Time::formatRFC3339(char* buf) const {
  const int64_t secs = unix();
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  const auto rem = static_cast<unsigned>(secs - days * kSecondsPerDay);
  const Civil c = civilFromDays(days);
  char* p = buf;
  if (c.y >= 0 && c.y <= 9999) {
    // Every stored time: no sign, four digits.
    p = putTwo(putTwo(p, unsigned(c.y / 100)), unsigned(c.y % 100));
  } else {
    p = putWide(p, c.y, 4);
  }
  *p++ = '-';
  p = putTwo(p, c.m);
  *p++ = '-';
  p = putTwo(p, c.d);
  *p++ = 'T';
  p = putTwo(p, rem / 3600);
  *p++ = ':';
  p = putTwo(p, rem / 60 % 60);
  *p++ = ':';
  p = putTwo(p, rem % 60);
  if (nsec_ != 0) {
    *p++ = '.';
    auto v = static_cast<uint32_t>(nsec_);
    for (int i = 8; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (p[n - 1] == '0') --n;
    p += n;
  }
  *p++ = 'Z';
  return static_cast<size_t>(p - buf);
}

std::optional<Time> Time::parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;

  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Time t = fromCivil(year, month, day, hour, minute, second, static_cast<int>(nanos));
  t.sec_ -= offset;
  return t;
}

Time nowUTC() {
  if (clockOverridden().load(std::memory_order_acquire)) {
    std::lock_guard lock(clockMutex());
    if (clockFunc()) return clockFunc()();
  }
  return systemNow();
}

ClockOverride::ClockOverride(std::function<Time()> clock) {
  std::lock_guard lock(clockMutex());
  previous_ = std::move(clockFunc());
  clockFunc() = std::move(clock);
  clockOverridden().store(static_cast<bool>(clockFunc()), std::memory_order_release);
}

ClockOverride::~ClockOverride() {
  std::lock_guard lock(clockMutex());
  clockFunc() = std::move(previous_);
  clockOverridden().store(static_cast<bool>(clockFunc()), std::memory_order_release);
}

Time FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}
void FakeClock::set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}
void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.add(d);
}

std::string logStamp() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return stamp;
}

}  // namespace vask::base
