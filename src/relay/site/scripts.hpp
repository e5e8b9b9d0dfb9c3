#pragma once
// The install, join and self-host scripts and the setup text: compiled-in
// templates under scripts/, never served as files themselves.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vask::relay {

// A template split once at its "{{NAME}}" placeholders. Rendering fills each
// in one pass, so a value that holds a placeholder stays as it is.
class ScriptTemplate {
 public:
  using Quote = std::string (*)(std::string_view);
  ScriptTemplate() = default;
  explicit ScriptTemplate(std::string_view text);
  // A name without a value is left as written.
  std::string render(const std::map<std::string_view, std::string>& values, Quote quote) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> literals_;  // one more than names_
  std::vector<std::string> names_;
};

struct ScriptTemplates {
  ScriptTemplate installSh, installPs1, joinSh, joinPs1, selfHostSh, setup;
  std::string inviteOnlySh, inviteOnlyPs1, invalidInviteSh, invalidInvitePs1, setupInviteOnly;
};
ScriptTemplates buildScriptTemplates();

// scripts/<name> with every line "#@ include OTHER" replaced by scripts/OTHER,
// itself assembled; "" when the file is missing.
std::string assembleScript(std::string_view name);

}  // namespace vask::relay
