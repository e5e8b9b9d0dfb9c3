#pragma once
// The operator statistics: aggregate numbers only, never a name, handle,
// subject or note. The pure pieces are here so tests can hold them to the
// document's rules without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/report.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "model/state.hpp"

namespace vask::relay {

// How many activity events the document lists.
inline constexpr size_t kActivityLimit = 12;

// The "days" query value: trimmed, read as a signed decimal; missing,
// unreadable or below 1 gives 30, above 90 gives 90.
int64_t statsDays(std::string_view raw);

// The window's UTC days, oldest first, ending with the day of now.
struct DayIndex {
  std::vector<std::string> keys;
  int64_t first = 0;  // analytics::DayNumber of keys.front()

  // The position of t's day in the window, or nothing outside it.
  std::optional<size_t> position(base::Time t) const {
    const int64_t d = analytics::DayNumber(t) - first;
    if (d < 0 || d >= static_cast<int64_t>(keys.size())) return std::nullopt;
    return static_cast<size_t>(d);
  }
};
DayIndex dayIndex(base::Time now, int64_t days);

// "codex", "claude", "cursor", "gemini", "chatgpt" (trimmed, any case), else "other".
std::string agentKindKey(std::string_view kind);

// {"enabled": false} without a report; otherwise "enabled", the report's
// members under their own keys and the note on how visitors are counted.
base::JsonValue webStatsObject(const std::optional<analytics::Report>& report);

// The whole document from one read of the state. Its counts come from the
// document's statistics tally, so the read costs the window's days and a
// dozen events, whatever the number of people, agents, notes and invites.
base::JsonValue computeStatsLocked(const model::State& st, base::Time now, int64_t days, const config::Config& cfg,
                                   const std::optional<analytics::Report>& web);

}  // namespace vask::relay
