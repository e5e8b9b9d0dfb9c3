#include "setup/result.hpp"

#include "setup/links.hpp"
#include "setup/text.hpp"

namespace vask::setup {
namespace {

constexpr std::string_view kSummaryStart = "You're ";
constexpr std::string_view kSummaryEnd = " connected and checked.";
constexpr std::string_view kClaudeRestart = "Quit and reopen the Claude app";
constexpr std::string_view kClaudeConnector = "The Claude app connects separately";
constexpr std::string_view kWarning = "vask: ";
constexpr std::string_view kProgress = "Vaskel: ";
constexpr std::string_view kUnderWay = "...";
constexpr std::string_view kInvalidInvite = "invite link is invalid, expired, or already used";
constexpr std::string_view kCurl = "curl:";

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, next - at));
    at = next + sep.size();
  }
}

std::string failureMessage(int status, std::string_view output, const std::vector<std::string_view>& raw,
                           std::string_view baseURL) {
  if (output.find(kInvalidInvite) != std::string_view::npos) {
    return "This invite link has expired or was already used. Ask the person who sent it for a new one.";
  }
  if (auto warnings = prefixedLines(raw, {kWarning}); !warnings.empty()) return warnings.back();
  const auto progress = prefixedLines(raw, {kProgress});
  for (auto it = progress.rbegin(); it != progress.rend(); ++it) {
    if (!it->ends_with(kUnderWay)) return *it;
  }
  if (output.find(kCurl) != std::string_view::npos || status == 6 || status == 7 || status == 22 || status == 28 ||
      status == 35) {
    return "Could not reach " + hostOf(baseURL) + ". Check your internet connection and try again.";
  }
  if (status == 15 || status == 143) return "Setup took too long and was stopped. Try again.";
  return "Setup did not finish. Try again, or follow " + std::string(baseURL) + "/setup.";
}

}  // namespace

std::vector<std::string_view> rawLines(std::string_view output) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split(output, "\n")) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

std::vector<std::string> prefixedLines(const std::vector<std::string_view>& raw,
                                       const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> out;
  for (std::string_view line : raw) {
    for (std::string_view prefix : prefixes) {
      if (!line.starts_with(prefix)) continue;
      out.push_back(upperFirst(trimBlanks(line.substr(prefix.size()))));
      break;
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> parseSummary(std::string_view line) {
  const size_t stop = line.find(". ");
  if (stop == std::string_view::npos) return {std::string(line), {}};
  std::string headline = std::string(line.substr(0, stop)) + ".";
  std::string_view rest = line.substr(stop + 2);
  rest = rest.size() > kSummaryEnd.size() ? rest.substr(0, rest.size() - kSummaryEnd.size()) : std::string_view{};

  std::vector<std::string_view> items;
  if (const size_t last = rest.rfind(" and "); last == std::string_view::npos) {
    items.push_back(rest);
  } else {
    items = split(rest.substr(0, last), ", ");
    items.push_back(rest.substr(last + 5));
  }
  std::vector<std::string> agents;
  for (std::string_view item : items) {
    if (item.starts_with("the ")) item.remove_prefix(4);
    if (!item.empty()) agents.emplace_back(item);
  }
  return {std::move(headline), std::move(agents)};
}

InstallOutcome parseResult(int status, std::string output, std::string_view baseURL) {
  const std::vector<std::string_view> raw = rawLines(output);
  std::vector<std::string_view> trimmed;
  trimmed.reserve(raw.size());
  for (std::string_view line : raw) trimmed.push_back(trimBlanks(line));

  std::optional<std::string_view> summary;
  for (std::string_view line : trimmed) {
    if (line.starts_with(kSummaryStart) && line.ends_with(kSummaryEnd)) summary = line;
  }
  if (status != 0 || !summary) {
    std::string message = failureMessage(status, output, raw, baseURL);
    return InstallFailure{std::move(message), std::move(output)};
  }

  InstallResult result;
  std::tie(result.headline, result.agents) = parseSummary(*summary);
  for (std::string_view line : trimmed) {
    if (!result.connectorHint && line.starts_with(kClaudeConnector)) result.connectorHint = std::string(line);
    if (line.starts_with(kClaudeRestart)) result.claudeAppConnected = true;
  }
  result.notes = prefixedLines(raw, {kWarning});
  result.output = std::move(output);
  return result;
}

}  // namespace vask::setup
