// The path families and the rules each one carries.

#include "relay/core/route_table.hpp"

#include <iterator>

namespace vask::relay {
namespace {

// A family ending in "/" holds every path below it; any other holds only its
// own path. The most specific family wins, so each lists all its rules.
struct Family {
  std::string_view path;
  RouteRules rules;
};

constexpr RouteRules kAPI{.noStore = true, .noIndex = true};
constexpr RouteRules kFeedbackAPI{.cors = Cors::Feedback, .noStore = true, .noIndex = true};

constexpr Family kFamilies[] = {
    // No answer of the API is kept or indexed.
    {"/api/", kAPI},
    {"/mcp", kAPI},
    {"/health", {.noIndex = true}},
    {"/healthz", {.noIndex = true}},
    {"/api/v1/feedback", kFeedbackAPI},
    {"/api/v1/feedback/", kFeedbackAPI},
    {"/embed.js", {.cors = Cors::Feedback}},
    {"/api/v1/browser/", {.cors = Cors::LinkedSite, .noStore = true, .noIndex = true}},
    // An invitation's token and a publishable key are the rest of the path.
    {"/api/v1/invites/preview/", {.noStore = true, .noIndex = true, .logAs = "/api/v1/invites/preview/[redacted]"}},
    {"/f/", {.noIndex = true, .logAs = "/f/[key]"}},
    {"/.well-known/", {.cors = Cors::Discovery}},
    {"/oauth/", {.cors = Cors::Discovery}},
};

bool holds(std::string_view family, std::string_view path) {
  return family.ends_with('/') ? path.starts_with(family) : path == family;
}

}  // namespace

RouteRules familyRules(std::string_view path) {
  const Family* best = nullptr;
  for (const Family& f : kFamilies) {
    if (holds(f.path, path) && (best == nullptr || f.path.size() > best->path.size())) best = &f;
  }
  return best == nullptr ? RouteRules{} : best->rules;
}

}  // namespace vask::relay
