// Serving the install, join and self-host scripts and the setup text.

#include "relay/site/scripts.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "relay/invites/invites.hpp"
#include "relay/site/site.hpp"
#include "relay/site/static_files.hpp"

namespace vask::relay {
namespace {

// This mark must stand at the very start of a line; an indented one is copied as ordinary text.
constexpr std::string_view kInclude = "#@ include ";
constexpr std::string_view kShellType = "text/x-shellscript; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// Searches the table directly because staticFile refuses names under scripts. A name without a
// file gives an empty view, and assembleScript then returns an empty string.
std::string_view scriptFile(std::string_view name) {
  const std::string full = "scripts/" + std::string(name);
  const auto files = staticFiles();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(full),
                             [](const StaticFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == full ? it->bytes : std::string_view();
}

// Only capitals and underscores count, so double braces around lower-case text, digits or spaces
// stay part of the script.
bool placeholderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The quote function for text that no shell will run, such as the setup page.
std::string asIs(std::string_view s) { return std::string(s); }

// The headers are set before writeHeader sends the status. That status is 200 for refusal texts as
// well, since they pass through here too.
void answer(ResponseWriter& w, std::string_view type, std::string_view cache, const std::string& body) {
  w.header().set("Content-Type", std::string(type));
  w.header().set("Cache-Control", std::string(cache));
  w.header().set("X-Robots-Tag", "noindex");
  w.writeHeader(200);
  w.write(body);
}

std::string trimmedSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

// Splits the text once so that render only has to join pieces. There is always one more literal
// than there are names: "a {{TOKEN}} b" gives the literals "a " and " b" around TOKEN. Where a
// placeholder opens or ends the text, the literal on that side is empty.
ScriptTemplate::ScriptTemplate(std::string_view text) {
  std::string literal;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("{{", at);
    const size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!placeholderName(name)) {
      // Only the braces are taken as text, so a real placeholder further on is still found. The
      // literal keeps growing until one is.
      literal.append(text.substr(at, open + 2 - at));
      at = open + 2;
      continue;
    }
    literal.append(text.substr(at, open - at));
    literals_.push_back(std::move(literal));
    // A moved-from string has an unspecified value, so it is cleared before it is filled again.
    literal.clear();
    names_.emplace_back(name);
    at = close + 2;
  }
  literal.append(text.substr(std::min(at, text.size())));
  // Pushed even when empty, because render writes the last literal after the loop.
  literals_.push_back(std::move(literal));
}

// Each value passes through quote before it is inserted, so the caller must choose the function
// that fits the script's language. Inserted values are not searched for placeholders, so a display
// name containing {{TOKEN}} is not expanded.
std::string ScriptTemplate::render(const std::map<std::string_view, std::string>& values, Quote quote) const {
  std::string out;
  out.reserve(literals_.empty() ? 0 : literals_.front().size() + literals_.back().size() + 4096);
  for (size_t i = 0; i < names_.size(); ++i) {
    out += literals_[i];
    if (auto it = values.find(names_[i]); it != values.end()) {
      out += quote(it->second);
    } else {
      // A name without a value is written back unchanged, so a missing entry shows up in the
      // output.
      out += "{{" + names_[i] + "}}";
    }
  }
  if (!literals_.empty()) out += literals_.back();
  return out;
}

// Included files are assembled in turn, so includes may nest, but they must not form a cycle.
// Placeholders are left alone here and are found later by ScriptTemplate.
std::string assembleScript(std::string_view name) {
  const std::string_view text = scriptFile(name);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kInclude)) {
      std::string_view other = line.substr(kInclude.size());
      while (!other.empty() && (other.back() == '\n' || other.back() == '\r')) other.remove_suffix(1);
      std::string included = assembleScript(other);
      // The include line's own line break is dropped, so an included file that lacks a final one
      // gets it here. Otherwise the next line would be joined to its last.
      if (!included.empty() && !included.ends_with('\n')) included += '\n';
      out += included;
    } else {
      out.append(line);
    }
    at = end;
  }
  return out;
}

// Texts that take values become templates; the refusal texts stay plain strings and are sent as
// they are, so a placeholder in one would reach the client unfilled.
ScriptTemplates buildScriptTemplates() {
  ScriptTemplates t;
  t.installSh = ScriptTemplate(assembleScript("install.sh"));
  t.installPs1 = ScriptTemplate(assembleScript("install.ps1"));
  t.joinSh = ScriptTemplate(assembleScript("join.sh"));
  t.joinPs1 = ScriptTemplate(assembleScript("join.ps1"));
  t.selfHostSh = ScriptTemplate(assembleScript("self-host.sh"));
  t.setup = ScriptTemplate(assembleScript("setup.md"));
  t.inviteOnlySh = assembleScript("invite-only.sh");
  t.inviteOnlyPs1 = assembleScript("invite-only.ps1");
  t.invalidInviteSh = assembleScript("invalid-invite.sh");
  t.invalidInvitePs1 = assembleScript("invalid-invite.ps1");
  t.setupInviteOnly = assembleScript("setup-invite-only.md");
  return t;
}

void Site::serveInstallScript(ResponseWriter& w, std::string_view kind) {
  const bool sh = kind == "sh";
  // Counted before the sign-up check, so fetches that get the invitation-only text are included.
  ctx_.counters.bump(sh ? "installer_fetch:install_sh" : "installer_fetch:install_ps1");
  const ScriptTemplates& t = scripts_;
  std::string body;
  // Only the exact value "open" hands out the installer; any other setting gives the
  // invitation-only script.
  if (ctx_.cfg.signup != "open") {
    body = sh ? t.inviteOnlySh : t.inviteOnlyPs1;
  } else {
    const std::map<std::string_view, std::string> values = {{"BASE_URL", ctx_.cfg.publicBaseURL}};
    body = sh ? t.installSh.render(values, base::shellQuote) : t.installPs1.render(values, base::powerShellQuote);
  }
  answer(w, sh ? kShellType : kPlainType, "no-store", body);
}

void Site::serveJoinScript(ResponseWriter& w, std::string_view token, std::string_view kind) {
  const bool sh = kind == "sh";
  ctx_.counters.bump(sh ? "installer_fetch:join_sh" : "installer_fetch:join_ps1");
  const ScriptTemplates& t = scripts_;
  const auto found = invites_.lookupOpenInvite(token);
  // An unknown or no longer open invitation still gets a script in the requested language, so
  // whatever runs the answer can read it.
  if (!found) return answer(w, sh ? kShellType : kPlainType, "no-store", sh ? t.invalidInviteSh : t.invalidInvitePs1);
  const auto& [invite, inviter] = *found;
  const base::JsonValue org = invites_.inviteOrgPreview(invite);
  // The preview may be something other than an object or may lack a text name; ORG_NAME is then
  // empty but still present, so its placeholder is filled.
  const base::JsonValue* orgName = org.isObject() ? org.find("name") : nullptr;
  // The script learns only whether a first message exists, as "1" or "0", not what it says. All
  // these values, names chosen by people included, go through the quote function in render.
  const std::map<std::string_view, std::string> values = {
      {"BASE_URL", ctx_.cfg.publicBaseURL},
      {"TOKEN", std::string(token)},
      {"INVITER", base::firstName(inviter.displayName)},
      {"INTENDED_NAME", base::displayText(invite.intendedDisplayName, 40)},
      {"HAS_MESSAGE", invites_.firstMessagePreview(invite).isNull() ? "0" : "1"},
      {"ORG_NAME", orgName != nullptr && orgName->isString() ? orgName->text() : std::string()},
  };
  answer(w, sh ? kShellType : kPlainType, "no-store",
         sh ? t.joinSh.render(values, base::shellQuote) : t.joinPs1.render(values, base::powerShellQuote));
}

void Site::serveSetup(ResponseWriter& w) {
  ctx_.counters.bump("setup_fetch");
  const ScriptTemplates& t = scripts_;
  const std::string body =
      ctx_.cfg.signup == "open" ? t.setup.render({{"BASE_URL", ctx_.cfg.publicBaseURL}}, asIs) : t.setupInviteOnly;
  // Unlike the scripts, this text may be stored by a cache, which must check back before reusing
  // it.
  answer(w, kPlainType, "no-cache", body);
}

// Served whatever the sign-up setting is. The base URL loses its trailing slashes here, so the
// script can append paths to it.
void Site::serveSelfHostScript(ResponseWriter& w) {
  ctx_.counters.bump("installer_fetch:self_host_sh");
  const std::map<std::string_view, std::string> values = {{"BASE_URL", trimmedSlashes(ctx_.cfg.publicBaseURL)}};
  answer(w, kShellType, "no-store", scripts_.selfHostSh.render(values, base::shellQuote));
}

}  // namespace vask::relay
