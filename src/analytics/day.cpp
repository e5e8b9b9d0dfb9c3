#include "analytics/report.hpp"

namespace vask::analytics {

int64_t DayNumber(base::Time t) {
  const int64_t s = t.unix();
  // Floor division: a time before 1970 belongs to the day it falls in, not the one after.
  return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}

std::string DayKey(base::Time t) {
  const base::Time midnight = base::Time::fromUnix(DayNumber(t) * 86400);
  return midnight.rfc3339().substr(0, 10);
}

}  // namespace vask::analytics
