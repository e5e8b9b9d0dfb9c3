#pragma once
// Organization auto-connect: the settings owners and admins keep (trusted
// Claude issuers, DNS-verified e-mail domains, members' work e-mail) and the
// pure rules the assertion grant shares with them.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "model/state.hpp"

namespace vask::relay {

// Whether url is exactly "https://" + issuerHost + "/issuers/" + 1 to 200 of
// [A-Za-z0-9._~-]. The host is compared as written, port included, so a port
// passes only when the setting names it; an empty setting passes nothing.
bool isClaudeIssuer(std::string_view url, std::string_view issuerHost);

// The refusal's text while a Claude setting is empty: naming the setting tells
// the person that the server's operator has something to do, not them.
std::string claudeSettingMissing(std::string_view setting);

// Lower-case e-mail domain syntax: at least one dot, labels of 1 to 63
// letters, digits or inner "-", a final label of 2 to 63 letters.
bool validDomain(std::string_view domain);

struct normalizedEmail {
  std::string email;
  std::string domain;
};
// Trimmed and lower-cased, 3 to 254 bytes, one "@", no white space or
// control character, a local part and a valid domain.
std::optional<normalizedEmail> normalizeEmail(std::string_view address);

// A display name for an account made from an address: the local part up to
// "+", its pieces at ".", "_" and "-" capitalised; "Member" when none is left.
std::string nameFromEmail(std::string_view email);

// The TXT record that proves a domain.
std::string domainRecordName(std::string_view domain);
std::string domainRecordValue(std::string_view token);

// Settings present, enabled, and listing exactly this issuer.
bool trustsIssuer(const model::Org& org, std::string_view issuer);
// The settings list the domain with a verification time.
bool domainVerified(const model::Org& org, std::string_view domain);
// The organization an assertion is for: the one aud_tenant names when it
// trusts the issuer, else the only one that does. Errors are the grant's texts
// without their final ".".
base::Result<model::Org> autoConnectOrgLocked(const model::State& st, std::string_view issuer,
                                              std::string_view audTenant);
// An organization whose settings list the issuer, enabled or not.
const model::Org* issuerOwnerLocked(const model::State& st, std::string_view issuer);

}  // namespace vask::relay
