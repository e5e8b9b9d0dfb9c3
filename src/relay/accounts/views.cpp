// Views of a person, the terms they accept, and the names nobody may take.

#include <unordered_set>

#include "base/text.hpp"
#include "relay/accounts/accounts.hpp"

namespace vask::relay {
namespace {

// Built once, on the first call, and shared from then on. An entry must be in lower case, since
// isReservedName lowers its input before the lookup and an entry with a capital could not match.
const std::unordered_set<std::string>& reservedNames() {
  static const std::unordered_set<std::string> names = [] {
    constexpr std::string_view kList =
        "admin administrator root system vask vaskdev vask-dev support security hello help api www app docs doc "
        "about vault join install download self-host selfhost mcp status blog mail email info contact team staff "
        "official moderator abuse postmaster anthropic claude claudecode openai codex chatgpt gpt google gemini "
        "github copilot microsoft cursor slack apple amazon aws meta facebook x twitter linkedin discord";
    std::unordered_set<std::string> out;
    for (auto w : base::fields(kList)) out.emplace(w);
    return out;
  }();
  return names;
}

}  // namespace

// ownUser starts from this object, so a key added here shows up in both views.
base::JsonValue publicUser(const model::User& u) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", u.id);
  v.set("handle", u.handle);
  v.set("display_name", base::displayName(u.displayName));
  v.set("verified_at", u.verifiedAt);
  v.set("created_at", u.createdAt);
  return v;
}

base::JsonValue ownUser(const model::User& u) {
  base::JsonValue v = publicUser(u);
  v.set("zero_retention", u.zeroRetention);
  v.set("terms", termsView(u));
  v.set("allow_sensitive_notes", u.allowSensitiveNotes);
  return v;
}

base::JsonValue termsView(const model::User& u) {
  base::JsonValue v = base::JsonValue::object();
  v.set("current", kTermsVersion);
  // Only an exact match counts: a person who accepted another version gets accepted false, while
  // version and accepted_at still tell what they agreed to and when.
  v.set("accepted", u.termsVersion == kTermsVersion);
  v.set("version", u.termsVersion);
  v.set("accepted_at", u.termsAcceptedAt ? base::JsonValue(*u.termsAcceptedAt) : base::JsonValue());
  v.set("terms_url", "/terms");
  v.set("privacy_url", "/privacy");
  v.set("notice", "By continuing you agree to the Terms and Privacy Policy and confirm you are 16 or older.");
  return v;
}

// Both fields change together, since termsView reports them side by side. Only the record passed
// in is written.
void acceptTerms(model::User& u, base::Time at) {
  u.termsVersion = kTermsVersion;
  u.termsAcceptedAt = at;
}

// Matches whole names: " Admin " is lowered and trimmed to "admin" and found, while "admin1" is
// not in the set.
bool isReservedName(std::string_view name) {
  return reservedNames().count(base::lowerTrimmed(name)) > 0;
}

}  // namespace vask::relay
