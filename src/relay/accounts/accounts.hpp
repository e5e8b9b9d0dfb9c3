#pragma once
// Views of a person, the terms they accept, and the names nobody may take.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::relay {

// The body of POST /api/v1/agent/dashboard and the arguments of vask_dashboard.
struct agentDashboardRequest {
  std::string url;
  std::string project;
  bool browsers = false;
  std::string revokeBrowser;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("url", &agentDashboardRequest::url), field("project", &agentDashboardRequest::project),
                      field("browsers", &agentDashboardRequest::browsers),
                      field("revoke_browser", &agentDashboardRequest::revokeBrowser)};
  }
};

inline constexpr const char* kTermsVersion = "2026-10-02";

// What everyone may see of a person.
base::JsonValue publicUser(const model::User& u);
// What the person sees of themself.
base::JsonValue ownUser(const model::User& u);
base::JsonValue termsView(const model::User& u);
void acceptTerms(model::User& u, base::Time at);
// The service's own words and well-known names: never a handle or an organization slug.
bool isReservedName(std::string_view name);

}  // namespace vask::relay
