// The auto-connect settings of an organization as its owners and admins see
// and change them: trusted issuers, listed and verified domains.

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

constexpr size_t kMaxIssuers = 10;
constexpr size_t kMaxDomains = 10;
constexpr int kVerifyChecksPerHour = 30;

struct patchAutoConnectRequest {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> issuers;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("enabled", &patchAutoConnectRequest::enabled),
                      field("issuers", &patchAutoConnectRequest::issuers)};
  }
};

struct addDomainRequest {
  std::string domain;
  static constexpr auto jsonFields() { return std::tuple{base::field("domain", &addDomainRequest::domain)}; }
};

Error errDomainNotListed(std::string_view message) { return base::notFound("domain_not_found", std::string(message)); }

base::JsonValue domainView(const model::VerifiedDomain& d) {
  return replyObject({
      {"domain", d.domain},
      {"verified", d.verifiedAt.has_value()},
      {"verified_at", d.verifiedAt ? base::JsonValue(*d.verifiedAt) : base::JsonValue(nullptr)},
      {"record_type", "TXT"},
      {"record_name", domainRecordName(d.domain)},
      {"record_value", domainRecordValue(d.token)},
  });
}

}  // namespace

void AutoConnect::addRoutes(RouteTable& t) {
  t.add({"GET /api/v1/orgs/{orgSlug}/auto-connect", t.session(this, &AutoConnect::handleGetAutoConnect)});
  t.add({"PATCH /api/v1/orgs/{orgSlug}/auto-connect", t.session(this, &AutoConnect::handlePatchAutoConnect),
         kFormBody});
  t.add({"POST /api/v1/orgs/{orgSlug}/auto-connect/domains",
         t.session(this, &AutoConnect::handleAddAutoConnectDomain), kTinyBody});
  // The DNS lookup may hold the handler for up to five seconds, so it waits
  // on the outbound pool rather than on a thread the store's work needs.
  t.add({"POST /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}/verify",
         t.session(this, &AutoConnect::handleVerifyAutoConnectDomain), 0, false, Work::Outbound});
  t.add({"DELETE /api/v1/orgs/{orgSlug}/auto-connect/domains/{domain}",
         t.session(this, &AutoConnect::handleDeleteAutoConnectDomain)});
  t.add({"PUT /api/v1/orgs/{orgSlug}/members/{handle}/email", t.session(this, &AutoConnect::handleSetMemberEmail),
         kTinyBody});
  t.add({"GET /api/v1/orgs/{orgSlug}/me/email", t.session(this, &AutoConnect::handleGetOwnEmail)});
  t.add({"PUT /api/v1/orgs/{orgSlug}/me/email", t.session(this, &AutoConnect::handleSetOwnEmail), kTinyBody});
}

Result<model::Org> AutoConnect::managedOrg(std::string_view slug, const model::User& person) {
  model::Org found;
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    auto org = orgBySlugLocked(slug, st);
    if (!org || !canManageLocked(st, *org, person)) return errOrgNotManaged();
    found = std::move(*org);
    return {};
  });
  if (err) return err;
  return found;
}

void AutoConnect::updateAutoConnect(ResponseWriter& w, std::string_view slug, const autoConnectChange& change,
                               const model::User& person) {
  const base::Time now = nowUTC();
  std::string orgId;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto org = orgBySlugLocked(slug, st);
    if (!org || !canManageLocked(st, *org, person)) return errOrgNotManaged();
    // The change works on a copy, so a refusal leaves the stored settings as they were.
    model::AutoConnect settings = org->autoConnect.value_or(model::AutoConnect{});
    if (Error e = change(st, settings, now, *org)) return e;
    settings.updatedAt = now;
    org->updatedAt = now;
    org->autoConnect = std::move(settings);
    orgId = org->id;
    st.orgs[org->id] = std::move(*org);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeResult(w, 200, autoConnectView(orgId));
}

Result<base::JsonValue> AutoConnect::autoConnectView(const std::string& orgId) {
  base::JsonValue view;
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    auto org = st.orgs.find(orgId);
    if (org == st.orgs.end()) return errOrgNotManaged();
    const model::AutoConnect settings = org->second.autoConnect.value_or(model::AutoConnect{});
    base::JsonValue issuers = base::JsonValue::array();
    for (const auto& i : settings.issuers) issuers.push(i);
    base::JsonValue domains = base::JsonValue::array();
    for (const auto& d : settings.domains) domains.push(domainView(d));

    struct shown {
      const model::User* person;
      const model::Membership* membership;
    };
    std::vector<shown> people;
    for (const model::Membership* m : membersOfLocked(st, orgId)) {
      auto u = st.users.find(m->userId);
      if (u != st.users.end()) people.push_back({&u->second, m});
    }
    std::ranges::sort(people, {}, [](const shown& s) -> const std::string& { return s.person->handle; });
    base::JsonValue members = base::JsonValue::array();
    for (const shown& s : people) {
      members.push(replyObject({
          {"handle", s.person->handle},
          {"display_name", base::displayName(s.person->displayName)},
          {"role", s.membership->role},
          {"email", memberEmail(*s.membership)},
          {"email_confirmed", s.membership->emailConfirmedAt.has_value()},
          {"auto_created", s.person->signupSource == "auto_connect"},
      }));
    }
    view = replyObject({
        {"enabled", settings.enabled},
        {"issuers", std::move(issuers)},
        {"tenant_id", orgId},
        {"domains", std::move(domains)},
        {"members", std::move(members)},
        {"mcp_url", ctx_.cfg.publicBaseURL + "/mcp"},
        {"guide_url", ctx_.cfg.publicBaseURL + "/docs/auto-connect"},
    });
    return {};
  });
  if (err) return err;
  return view;
}

void AutoConnect::handleGetAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  auto org = managedOrg(r.pathValue("orgSlug"), u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  writeResult(w, 200, autoConnectView(org->id));
}

void AutoConnect::handlePatchAutoConnect(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  patchAutoConnectRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const std::string host = ctx_.cfg.claudeIssuerHost;
  auto change = [&](model::State& st, model::AutoConnect& settings, base::Time, const model::Org& org) -> Error {
    if (req.issuers) {
      std::vector<std::string> kept;
      for (const std::string& entry : *req.issuers) {
        const std::string issuer(base::trimSpace(entry));
        if (issuer.empty() || std::ranges::find(kept, issuer) != kept.end()) continue;
        if (host.empty()) return base::badRequest("invalid_issuer", claudeSettingMissing("VASK_CLAUDE_ISSUER_HOST"));
        if (!isClaudeIssuer(issuer, host)) {
          return base::badRequest("invalid_issuer", "Enter the Issuer URL Claude shows, like https://" + host +
                                                        "/issuers/... Vaskel accepts Claude issuers only.");
        }
        if (const model::Org* owner = issuerOwnerLocked(st, issuer); owner != nullptr && owner->id != org.id) {
          return base::conflict("issuer_in_use", "Another Vaskel organization has registered that issuer.");
        }
        kept.push_back(issuer);
      }
      if (kept.size() > kMaxIssuers) return base::badRequest("too_many_issuers", "Up to 10 issuers.");
      settings.issuers = std::move(kept);
    }
    if (req.enabled) settings.enabled = *req.enabled;
    return {};
  };
  updateAutoConnect(w, r.pathValue("orgSlug"), change, u);
}

void AutoConnect::handleAddAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u,
                                        const model::Session&) {
  addDomainRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  std::string domain = base::toLower(base::trimSpace(req.domain));
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.starts_with('@')) domain.erase(0, 1);
  if (!validDomain(domain)) {
    writeError(w, base::badRequest("invalid_domain", "Enter an email domain, like example.com."));
    return;
  }
  auto change = [&](model::State&, model::AutoConnect& settings, base::Time now, const model::Org&) -> Error {
    const auto& listed = settings.domains;
    if (std::ranges::any_of(listed, [&](const model::VerifiedDomain& d) { return d.domain == domain; })) {
      return base::conflict("domain_exists", domain + " is already listed.");
    }
    if (listed.size() >= kMaxDomains) return base::badRequest("too_many_domains", "Up to 10 domains.");
    auto token = cryptox::RandomToken("", 16);
    if (!token) return token.error();
    model::VerifiedDomain d;
    d.domain = domain;
    d.token = std::move(*token);
    d.addedAt = now;
    settings.domains.push_back(std::move(d));
    return {};
  };
  updateAutoConnect(w, r.pathValue("orgSlug"), change, u);
}

void AutoConnect::handleVerifyAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u,
                                           const model::Session&) {
  auto org = managedOrg(r.pathValue("orgSlug"), u);
  if (!org) {
    writeError(w, org.error());
    return;
  }
  if (!ctx_.limiter.Allow("domain-verify:" + org->id, kVerifyChecksPerHour, std::chrono::hours(1))) {
    writeError(w, base::apiError(429, "rate_limited",
                                 "Too many checks. Wait a few minutes; DNS changes can take that long anyway."));
    return;
  }
  const std::string domain = base::toLower(r.pathValue("domain"));
  const auto& listed = org->autoConnect ? org->autoConnect->domains : std::vector<model::VerifiedDomain>{};
  auto entry = std::ranges::find(listed, domain, &model::VerifiedDomain::domain);
  if (entry == listed.end()) {
    writeError(w, errDomainNotListed("That domain is not listed. Add it first."));
    return;
  }
  const std::string token = entry->token;
  // Outside any transaction: the lookup may take seconds, and the token is
  // compared again inside the Update in case the domain changed meanwhile.
  const std::string wanted = domainRecordValue(token);
  const auto records = lookupTXT(domainRecordName(domain));
  if (std::ranges::none_of(records, [&](const std::string& v) { return base::trimSpace(v) == wanted; })) {
    writeError(w, base::badRequest("record_not_found", "No TXT record " + domainRecordName(domain) +
                                                           " with the value shown yet. DNS changes can take a "
                                                           "few minutes."));
    return;
  }
  auto change = [&](model::State& st, model::AutoConnect& settings, base::Time now, const model::Org& self) -> Error {
    for (const model::Org* other : orgsVerifyingDomainLocked(st, domain)) {
      if (other->id != self.id) {
        return base::conflict("domain_in_use", "Another Vaskel organization has verified " + domain + ".");
      }
    }
    for (auto& d : settings.domains) {
      if (d.domain == domain && d.token == token) {
        d.verifiedAt = now;
        return {};
      }
    }
    return errDomainNotListed("That domain was removed.");
  };
  updateAutoConnect(w, r.pathValue("orgSlug"), change, u);
}

void AutoConnect::handleDeleteAutoConnectDomain(ResponseWriter& w, Request& r, const model::User& u,
                                           const model::Session&) {
  const std::string domain = base::toLower(r.pathValue("domain"));
  auto change = [&](model::State&, model::AutoConnect& settings, base::Time, const model::Org&) -> Error {
    if (std::erase_if(settings.domains, [&](const model::VerifiedDomain& d) { return d.domain == domain; }) == 0) {
      return errDomainNotListed("That domain is not listed.");
    }
    return {};
  };
  updateAutoConnect(w, r.pathValue("orgSlug"), change, u);
}

}  // namespace vask::relay
