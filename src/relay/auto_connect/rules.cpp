// The pure rules of auto-connect: Claude issuer URLs, domains, addresses and
// the names and records made from them.

#include <algorithm>

#include "base/text.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"

namespace vask::relay {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool issuerIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

// One label of a domain other than the last.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Unicode white space or a C0/C1 control: never part of an address.
bool forbiddenInEmail(char32_t c) { return base::isSpace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string claudeSettingMissing(std::string_view setting) {
  return "Auto-connect with Claude is off on this Vaskel server: its operator has not set " + std::string(setting) +
         ".";
}

bool isClaudeIssuer(std::string_view url, std::string_view issuerHost) {
  // Written out rather than parsed: the identifier's characters leave no room
  // for user information, a port, a query, a fragment or an escape, so the
  // URL a parser would write back is the input itself.
  if (issuerHost.empty()) return false;
  const std::string prefix = "https://" + std::string(issuerHost) + "/issuers/";
  if (!url.starts_with(prefix)) return false;
  const std::string_view id = url.substr(prefix.size());
  return !id.empty() && id.size() <= 200 && std::ranges::all_of(id, issuerIdChar);
}

bool validDomain(std::string_view domain) {
  if (domain.size() >= 254) return false;
  const size_t lastDot = domain.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  const std::string_view tld = domain.substr(lastDot + 1);
  if (tld.size() < 2 || tld.size() > 63 || !std::ranges::all_of(tld, [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  std::string_view rest = domain.substr(0, lastDot);
  while (true) {
    const size_t dot = rest.find('.');
    if (!validLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::optional<normalizedEmail> normalizeEmail(std::string_view address) {
  std::string email = base::toLower(base::trimSpace(address));
  if (email.size() < 3 || email.size() > 254) return std::nullopt;
  const size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return std::nullopt;
  for (size_t i = 0; i < email.size();) {
    const base::Rune r = base::decodeRune(email, i);
    if (forbiddenInEmail(r.cp)) return std::nullopt;
    i += static_cast<size_t>(r.width);
  }
  std::string domain = email.substr(at + 1);
  if (!validDomain(domain)) return std::nullopt;
  return normalizedEmail{std::move(email), std::move(domain)};
}

std::string nameFromEmail(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  local = local.substr(0, local.find('+'));
  std::string name;
  size_t start = 0;
  for (size_t i = 0; i <= local.size(); ++i) {
    if (i < local.size() && local[i] != '.' && local[i] != '_' && local[i] != '-') continue;
    if (i > start) {
      const std::string_view piece = local.substr(start, i - start);
      if (!name.empty()) name += ' ';
      const base::Rune first = base::decodeRune(piece, 0);
      base::appendRune(name, base::simpleUpper(first.cp));
      name += piece.substr(static_cast<size_t>(first.width));
    }
    start = i + 1;
  }
  name = base::displayText(name, 60);
  return name.empty() ? "Member" : name;
}

std::string domainRecordName(std::string_view domain) { return "_vask-verification." + std::string(domain); }
std::string domainRecordValue(std::string_view token) { return "vask-verification=" + std::string(token); }

bool trustsIssuer(const model::Org& org, std::string_view issuer) {
  if (!org.autoConnect || !org.autoConnect->enabled) return false;
  const auto& list = org.autoConnect->issuers;
  return std::ranges::find(list, issuer) != list.end();
}

bool domainVerified(const model::Org& org, std::string_view domain) {
  if (!org.autoConnect) return false;
  return std::ranges::any_of(org.autoConnect->domains,
                             [&](const model::VerifiedDomain& d) { return d.domain == domain && d.verifiedAt; });
}

const model::Org* issuerOwnerLocked(const model::State& st, std::string_view issuer) {
  const auto listing = orgsListingIssuerLocked(st, issuer);
  return listing.empty() ? nullptr : listing.front();
}

}  // namespace vask::relay
