#pragma once
// The window's texts that depend on the invite and on the result.

#include <optional>
#include <string>
#include <vector>

#include "setup/links.hpp"
#include "setup/result.hpp"

namespace vask::setup {

std::string title(const std::optional<Invite>& invite);
std::string intro(const std::optional<Invite>& invite);
// The sentences under "Next", in order.
std::vector<std::string> nextSteps(const InstallResult& result, bool hasInvite);
// "You’ll appear as NAME."
std::string appearAs(const std::string& intendedName);

}  // namespace vask::setup
