#pragma once
// The server the setup talks to, invite links, and the server's preview of
// an invite.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "setup/result.hpp"

namespace vask::setup {

struct Invite {
  std::string token;
  std::string inviter;  // "Someone" when the preview names nobody
  std::optional<std::string> organization;
  std::optional<std::string> intendedName;  // as sent; only when not blank
  bool hasFirstMessage = false;
};

using PreviewOutcome = std::variant<Invite, InstallFailure>;

// The built-in server, used whenever the "base" setting is missing or unusable.
std::string_view defaultBaseURL();

// Where the "base" setting is read from, on every use. The default reads
// {"base": text} from $XDG_CONFIG_HOME/Vaskel/defaults.json (~/.config when
// unset); a window on macOS installs a reader of the user default.
using BaseSettingReader = std::function<std::string()>;
void setBaseSettingReader(BaseSettingReader reader);
std::string readBaseSettingFile();

// The server's base URL: never empty, never ending in "/".
std::string baseURL();
// Whether a trimmed setting may serve as the base: http(s) with a host, and
// plain http only to a loopback host (scripts are run from it).
bool usableBase(std::string_view url);
// The host of a URL ("" when it has none).
std::string hostOf(std::string_view url);

// The invite token of a pasted or opened link, or nothing.
std::optional<std::string> inviteToken(std::string_view text);
bool validInviteToken(std::string_view token);

// Asks the server who sent the invite. Never throws.
PreviewOutcome fetchInvitePreview(const std::string& token);

}  // namespace vask::setup
