#pragma once
// What the install and join scripts report, read from their exit status and
// output lines: a result for a finished setup, or one sentence saying why it
// failed with the raw output kept apart for the details.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vask::setup {

struct InstallResult {
  std::string headline;
  std::vector<std::string> agents;
  bool claudeAppConnected = false;
  std::optional<std::string> connectorHint;
  std::vector<std::string> notes;
  std::string output;
};

// The one error value of the setup application.
struct InstallFailure {
  std::string message;
  std::string output;
};

using InstallOutcome = std::variant<InstallResult, InstallFailure>;

// Lines beginning with one of the prefixes (the first that fits), without it,
// blanks trimmed and the first character upper-cased.
std::vector<std::string> prefixedLines(const std::vector<std::string_view>& rawLines,
                                       const std::vector<std::string_view>& prefixes);

// The summary line's first sentence and the agents it names.
std::pair<std::string, std::vector<std::string>> parseSummary(std::string_view line);

// The output split at every newline, empty pieces dropped.
std::vector<std::string_view> rawLines(std::string_view output);

// baseURL is the server the scripts came from; two failure texts name it.
InstallOutcome parseResult(int status, std::string output, std::string_view baseURL);

}  // namespace vask::setup
