#pragma once
// Organization auto-connect: the settings owners and admins keep (trusted
// Claude issuers, DNS-verified e-mail domains, members' work e-mail) and the
// pure rules the assertion grant shares with them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "model/state.hpp"
#include "relay/auto_connect/issuer_keys.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/outbound.hpp"
#include "relay/core/route_table.hpp"
#include "relay/oauth/oauth.hpp"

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

struct assertion;
class OAuth;

// The settings routes, members' work e-mail, and the branches of the OAuth
// endpoints that set auto-connect up and grant tokens for assertions.
class AutoConnect {
 public:
  // documentFetches are the slots issuer documents share with client documents.
  AutoConnect(const AreaContext& ctx, OAuth& oauth, CallSlots& documentFetches)
      : ctx_(ctx), oauth_(oauth), documentFetches_(documentFetches) {}
  // The settings and e-mail routes, among the organization routes.
  void addRoutes(RouteTable& t);
  // The issuer registration, among the OAuth routes.
  void addSetupRoute(RouteTable& t);

  void handleGetAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handlePatchAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAddAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleVerifyAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSetMemberEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // A member records or confirms their own work e-mail, and reads it back.
  void handleSetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleGetOwnEmail(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The organization by slug when the person owns or administers it; else 404 org_not_found.
  base::Result<model::Org> managedOrg(std::string_view slug, const model::User& person);
  // Changes a copy of the settings (made empty when there are none) stored
  // only when the change succeeds; answers the view.
  using autoConnectChange =
      std::function<base::Error(model::State&, model::AutoConnect&, base::Time, const model::Org&)>;
  void updateAutoConnect(ResponseWriter& w, std::string_view slug, const autoConnectChange& change,
                         const model::User& person);
  // What the settings routes answer, read in its own transaction.
  base::Result<base::JsonValue> autoConnectView(const std::string& orgId);
  // The organization's member whose work e-mail is this normalised address.
  std::optional<model::Membership> memberByEmailLocked(const model::State& st, std::string_view orgId,
                                                       std::string_view email) const;
  // Sets (or, with an empty address, clears) a member's work e-mail; a
  // different address loses the confirmation. No domain or duplicate check.
  base::Error setMemberEmailLocked(model::State& st, const std::string& membershipKey, std::string_view email) const;
  // The decrypted work e-mail, or "".
  std::string memberEmail(const model::Membership& m) const;
  // The domain verified for the organization and the address free there.
  base::Error checkMemberEmailLocked(const model::State& st, const model::Org& org, const std::string& userId,
                                     const normalizedEmail& email) const;
  // Copies the merged member's work e-mail to the kept member's membership when that has none.
  void carryMemberEmailLocked(model::State& st, const std::string& orgId, const std::string& fromUserId,
                              const std::string& toUserId) const;
  // The TXT records of a name, from the configured DNS server; none on any failure.
  std::vector<std::string> lookupTXT(const std::string& name);
  void setTxtLookupForTesting(std::function<std::vector<std::string>(const std::string&)> fn) {
    txtLookup_ = std::move(fn);
  }

  // The OAuth branches (setup.cpp, grant.cpp): a request for the setup
  // scope, the setup code exchanged before ordinary codes, and the assertion grant.
  base::Result<bool> isSetupRequest(const oauthAuthorizeRequest& req, const oauthClient& client);
  void approveSetup(ResponseWriter& w, const oauthAuthorizeRequest& req, const oauthClient& client,
                    const model::User& person);
  bool exchangeSetupCode(ResponseWriter& w, const std::string& codeHash, std::string_view clientId,
                         std::string_view redirectURI, std::string_view verifier);
  void exchangeAssertion(ResponseWriter& w, const base::http::Values& form, std::string_view clientId,
                         const oauthClient& client);
  // PUT /oauth/auto-connect/issuer: Claude registers its issuer with a setup token.
  void handleAutoConnectSetupIssuer(ResponseWriter& w, Request& r);
  // The issuer's keys from the cache while they live; refresh fetches anew
  // unless the cached set is under 30 s old. Concurrent misses share one
  // fetch, and a failed fetch is not kept (issuer_keys.cpp).
  base::Result<issuerKeySet> issuerKeys(const std::string& issuer, bool refresh);
  base::Result<issuerKeySet> fetchIssuerKeys(const std::string& issuer);
  size_t issuerKeyWaitersForTesting(const std::string& issuer) const { return issuerKeys_.waitingForTesting(issuer); }
  // Checks the assertion's signature against its issuer's keys, fetching
  // them again once when no key fits.
  base::Error verifyAssertionSignature(const assertion& a);

 private:
  AreaContext ctx_;
  OAuth& oauth_;
  CallSlots& documentFetches_;
  issuerKeyCache issuerKeys_{1000};
  std::function<std::vector<std::string>(const std::string&)> txtLookup_;
};

}  // namespace vask::relay
