#include "setup/texts.hpp"

namespace vask::setup {

std::string title(const std::optional<Invite>& invite) {
  if (!invite) return "Connect your AI to Vaskel";
  if (invite->organization) return "Join " + *invite->organization + " on Vaskel";
  return invite->inviter + " invited you to Vaskel";
}

namespace {

// The machine as the window names it, and the agents the install script
// connects there: the Claude app only on macOS.
#if defined(__APPLE__)
constexpr const char* kThisMachine = "this Mac";
constexpr const char* kAgentsList = "Claude Code, Codex, Cursor, Gemini CLI and the Claude app";
#else
constexpr const char* kThisMachine = "this computer";
constexpr const char* kAgentsList = "Claude Code, Codex, Cursor and Gemini CLI";
#endif

}  // namespace

std::string intro(const std::optional<Invite>& invite) {
  if (!invite) return std::string("This connects the AI on ") + kThisMachine + ": " + kAgentsList + ".";
  std::string text = std::string("This sets up the AI on ") + kThisMachine + " (" + kAgentsList + ") and ";
  if (invite->organization) {
    text += "puts you in " + *invite->organization + ", where " + invite->inviter +
            "\u2019s agent and your colleagues\u2019 can reach yours.";
  } else {
    text += "connects it to " + invite->inviter + "\u2019s agent.";
  }
  if (invite->hasFirstMessage) text += " " + invite->inviter + " already sent you a note; it will be waiting.";
  return text;
}

std::vector<std::string> nextSteps(const InstallResult& result, bool hasInvite) {
  std::vector<std::string> out;
  if (result.claudeAppConnected) out.emplace_back("Restart Claude: quit the Claude app and open it again, so it sees Vaskel.");
  out.emplace_back(hasInvite ? "Start a new session in your AI and say \u201ccheck vask\u201d."
                             : "Start a new session in your AI and say \u201cinvite my boss\u201d.");
  return out;
}

std::string appearAs(const std::string& intendedName) { return "You\u2019ll appear as " + intendedName + "."; }

}  // namespace vask::setup
