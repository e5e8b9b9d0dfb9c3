// Organization auto-connect on the real vask-server: an owner verifies a
// domain through a DNS stand-in, Claude (an HTTPS stand-in serving its client
// document, discovery document and keys) runs the express setup and then
// trades a signed assertion for a member's agent token.

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "cryptox/cipher.hpp"
#include "support/dns_stand_in.hpp"
#include "support/e2e_helpers.hpp"
#include "support/jws_keys.hpp"
#include "support/npm_clients.hpp"
#include "support/org_people.hpp"
#include "support/tls_stand_in.hpp"

namespace vask::testing {
namespace {

constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

struct Claude {
  TlsStandIn https;
  Pkey key = ecP256Key();
  std::string host() const { return "localhost:" + std::to_string(https.port()); }
  std::string base() const { return "https://" + host(); }
  std::string clientId() const { return base() + "/oauth/client.json"; }
  std::string callback() const { return base() + "/api/mcp/auth_callback"; }
  std::string issuer() const { return base() + "/issuers/hollin"; }

  Claude() {
    https.set("/oauth/client.json", {200, {{"Content-Type", "application/json"}},
                                     "{\"client_id\":\"" + clientId() + "\",\"client_name\":\"Claude\",\"redirect_uris\":[\"" +
                                         callback() + "\"]}"});
    https.set("/issuers/hollin/.well-known/openid-configuration",
              {200, {}, "{\"issuer\":\"" + issuer() + "\",\"jwks_uri\":\"" + base() + "/jwks\"}"});
    https.set("/jwks", {200, {},
                        "{\"keys\":[{\"kty\":\"EC\",\"crv\":\"P-256\",\"kid\":\"k1\",\"x\":\"" +
                            cryptox::base64UrlEncode(keyNumber(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32)) +
                            "\",\"y\":\"" +
                            cryptox::base64UrlEncode(keyNumber(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + "\"}]}"});
  }
  std::string assertion(const std::string& claims) const {
    const std::string input = cryptox::base64UrlEncode(R"({"alg":"ES256","typ":"oauth-id-jag+jwt","kid":"k1"})") +
                              "." + cryptox::base64UrlEncode(claims);
    return input + "." + cryptox::base64UrlEncode(rawEcSignature(signSha256(key.get(), input)));
  }
};

RelayOptions autoConnectRelay(const Claude& claude, const DnsStandIn& dns) {
  RelayOptions o;
  o.env = {"VASK_TRUSTED_PROXY_HOPS=1",
           "VASK_DNS_SERVER=" + dns.address(),
           "VASK_FETCH_ALLOW_LOOPBACK=true",
           "VASK_FETCH_CA_FILE=" + claude.https.caFile(),
           "VASK_CLAUDE_CLIENT_ID_URL=" + claude.clientId(),
           "VASK_CLAUDE_REDIRECT_URI=" + claude.callback(),
           "VASK_CLAUDE_ISSUER_HOST=" + claude.host(),
           "VASK_PUBLIC_BASE_URL=https://vask.example"};
  return o;
}

// Claims for the address with a fresh jti, valid for five minutes.
std::string claimsFor(const Claude& claude, const std::string& email, const std::string& jti) {
  const int64_t now = base::nowUTC().unix();
  return "{\"iss\":\"" + claude.issuer() + "\",\"sub\":\"u-1\",\"email\":\"" + email +
         "\",\"aud\":\"https://vask.example\",\"client_id\":\"" + claude.clientId() +
         "\",\"iat\":" + std::to_string(now) + ",\"exp\":\"" + std::to_string(now + 300) + "\",\"jti\":\"" + jti +
         "\"}";
}

std::string grantForm(const Claude& claude, const std::string& assertion) {
  return "grant_type=" + base::http::escapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") +
         "&client_id=" + base::http::escapeQuery(claude.clientId()) + "&assertion=" + assertion;
}

// The owner's organization with example.com verified through the DNS stand-in.
Person ownerWithVerifiedDomain(RelayProcess& relay, DnsStandIn& dns) {
  Person olive = signIn(relay, "+13175550101", "Olive Hart", "olive", "10.0.0.1");
  EXPECT_EQ(call(relay, "POST", "/api/v1/orgs", olive.session, R"({"slug":"hollin"})").status, 201);
  // The domain, proved by a TXT record whose value has spaces around it.
  auto added = call(relay, "POST", "/api/v1/orgs/hollin/auto-connect/domains", olive.session,
                    R"({"domain":"  @Example.COM. "})");
  EXPECT_EQ(added.status, 200) << added.body;
  const base::JsonValue listed = body(added);
  const base::JsonValue& d = listed.find("domains")->at(0);
  EXPECT_EQ(text(d, {"domain"}), "example.com");
  dns.set(text(d, {"record_name"}), {{"  " + text(d, {"record_value"}) + " "}});
  auto verified = call(relay, "POST", "/api/v1/orgs/hollin/auto-connect/domains/example.com/verify", olive.session);
  EXPECT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(text(body(verified).find("domains")->at(0), {"verified"}), "true");
  return olive;
}

Reply form(RelayProcess& relay, const std::string& body) {
  return relay.request("POST", "/oauth/token", body, {{"Content-Type", "application/x-www-form-urlencoded"}});
}

TEST(AutoConnect, ExpressSetupThenAnAssertionConnectsANewMember) {
  Claude claude;
  DnsStandIn dns;
  RelayProcess relay(autoConnectRelay(claude, dns));
  EXPECT_TRUE(relay.waitForLog("fetch_test_settings_on"));
  Person olive = ownerWithVerifiedDomain(relay, dns);

  // Express setup: approve, exchange, register the issuer.
  base::JsonValue req = base::JsonValue::object();
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"client_id", claude.clientId()}, {"redirect_uri", claude.callback()}, {"response_type", "code"},
           {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "ema_issuer:manage"},
           {"org", "hollin"}}) {
    req.set(k, v);
  }
  auto approved = call(relay, "POST", "/api/v1/oauth/approve", olive.session, base::encodeJson(req));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string to = text(body(approved), {"redirect_to"});
  const std::string code = base::http::firstValue(base::http::parseQuery(to.substr(to.find('?') + 1)), "code");
  auto exchanged = form(relay, "grant_type=authorization_code&client_id=" + base::http::escapeQuery(claude.clientId()) +
                                   "&code=" + code + "&code_verifier=" + kVerifier);
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string setupToken = text(body(exchanged), {"access_token"});
  auto registered = relay.request("PUT", "/oauth/auto-connect/issuer", "{\"ema_issuer\":\"" + claude.issuer() + "\"}",
                                  {{"Authorization", "Bearer " + setupToken}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string tenant = text(body(registered), {"aud_tenant"});

  // The grant for an address nobody has recorded yet, naming the tenant.
  std::string claims = claimsFor(claude, "mia.ops+ci@example.com", "j-1");
  claims.insert(1, "\"aud_tenant\":\"" + tenant + "\",");
  const std::string grant = grantForm(claude, claude.assertion(claims));
  auto granted = form(relay, grant);
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(keys(body(granted)), (std::vector<std::string>{"access_token", "expires_in", "scope", "token_type"}));
  auto who = call(relay, "GET", "/api/v1/agent/whoami", text(body(granted), {"access_token"}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(text(body(who), {"person", "handle"}), "mia");
  EXPECT_EQ(text(body(form(relay, grant)), {"error_description"}), "This assertion was already used.");
  EXPECT_EQ(claude.https.hits("/jwks"), 1);
}

// Assertions signed by jose, as Claude's own stack would, with ES256 and RS256
// keys it made; the owner trusts the issuer through the settings route.
TEST(AutoConnect, JoseSignedAssertionsOfBothAlgorithms) {
  NpmClients js({"sign_assertion.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();
  auto keygen = [&](const std::string& alg, const std::string& kid) {
    const RunResult run = js.node("sign_assertion.mjs", {"keygen", alg, kid});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    auto v = base::parseJson(run.out);
    return v ? std::move(*v) : base::JsonValue();
  };
  const base::JsonValue ec = keygen("ES256", "e1"), rsa = keygen("RS256", "r1");
  Claude claude;
  base::JsonValue keys = base::JsonValue::array();
  keys.push(*ec.find("public"));
  keys.push(*rsa.find("public"));
  base::JsonValue set = base::JsonValue::object();
  set.set("keys", std::move(keys));
  claude.https.set("/jwks", {200, {}, base::encodeJson(set)});

  DnsStandIn dns;
  RelayProcess relay(autoConnectRelay(claude, dns));
  Person olive = ownerWithVerifiedDomain(relay, dns);
  ASSERT_EQ(call(relay, "PATCH", "/api/v1/orgs/hollin/auto-connect", olive.session,
                 R"({"enabled":true,"issuers":[")" + claude.issuer() + R"("]})")
                .status,
            200);
  int n = 0;
  for (const auto* key : {&ec, &rsa}) {
    const std::string email = "person" + std::to_string(++n) + "@example.com";
    const RunResult signedRun = js.node(
        "sign_assertion.mjs", {"sign", base::encodeJson(*key->find("private")), claimsFor(claude, email, "jose-" + email)});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.out;
    auto granted = form(relay, grantForm(claude, signedRun.out));
    EXPECT_EQ(granted.status, 200) << email << ": " << granted.body;
  }
}

}  // namespace
}  // namespace vask::testing
