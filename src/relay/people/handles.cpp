// Handles: free names, former handles, and new handles made from display names.

#include <algorithm>

#include "base/text.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// A broken random source that kept drawing taken names would otherwise hold
// the write transaction forever; sixteen million names make a real run of
// this many collisions impossible.
constexpr int kRandomDraws = 100;

bool freeName(const model::State& st, const std::string& name, const std::vector<std::string>& withheld) {
  return !nameTakenLocked(name, st) && !isReservedName(name) &&
         std::find(withheld.begin(), withheld.end(), name) == withheld.end();
}

std::string handleBase(std::string_view displayName) {
  const auto words = base::fields(displayName);
  const std::string first = words.empty() ? std::string("user") : base::toLower(words.front());
  std::string out;
  for (char c : first) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  if (out.size() < 3) out += "user";
  if (out.size() > 24) out.resize(24);
  return out;
}

}  // namespace

bool handleTakenLocked(std::string_view name, const model::State& st) {
  if (st.handleRedirects.count(base::toLower(name)) > 0) return true;
  return userByHandleAnyCaseLocked(st, name) != nullptr;
}

bool nameTakenLocked(std::string_view name, const model::State& st) {
  return handleTakenLocked(name, st) || orgBySlugAnyCaseLocked(st, name) != nullptr;
}

base::Result<std::string> uniqueHandleLocked(const model::State& st, std::string_view displayName,
                                             const std::vector<std::string>& withheld) {
  return uniqueHandleLocked(st, displayName, withheld, []() -> Result<std::string> {
    auto id = randomID("");
    if (!id) return id.error();
    return id->substr(0, 6);
  });
}

base::Result<std::string> uniqueHandleLocked(const model::State& st, std::string_view displayName,
                                             const std::vector<std::string>& withheld,
                                             const std::function<base::Result<std::string>()>& drawSuffix) {
  const std::string base = handleBase(displayName);
  if (freeName(st, base, withheld)) return base;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = base + std::to_string(n);
    if (freeName(st, candidate, withheld)) return candidate;
  }
  // Drawn again while taken, so two people never end up sharing a handle.
  for (int i = 0; i < kRandomDraws; ++i) {
    auto suffix = drawSuffix();
    if (!suffix) return suffix.error().wrap("make handle");
    std::string candidate = base + *suffix;
    if (freeName(st, candidate, withheld)) return candidate;
  }
  return Error::make("make handle: no free handle after " + std::to_string(kRandomDraws) + " random draws");
}

}  // namespace vask::relay
