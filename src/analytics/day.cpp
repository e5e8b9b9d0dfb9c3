#include "analytics/report.hpp"

namespace vask::analytics {

int64_t DayNumber(base::Time t) { return t.unixDay(); }

std::string DayKey(base::Time t) {
  const base::Time midnight = base::Time::fromUnix(DayNumber(t) * 86400);
  return midnight.rfc3339().substr(0, 10);
}

}  // namespace vask::analytics
