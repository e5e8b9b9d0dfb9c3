// Organization auto-connect on the real vask-server, seeded with Tavo and
// Marlo: Tavo owns hollin and Marlo is a member. Claude is an HTTPS stand-in
// serving its client document and, per issuer, a discovery document and keys;
// a DNS stand-in answers the domain checks; jose signs assertions as Claude's
// own stack would.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "base/http.hpp"
#include "support/dns_stand_in.hpp"
#include "support/e2e_helpers.hpp"
#include "support/jws_keys.hpp"
#include "support/npm_clients.hpp"
#include "support/org_people.hpp"
#include "support/seeded_relay.hpp"
#include "support/tls_stand_in.hpp"

namespace vask::testing {
namespace {

constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kBase = "https://vask.example";

base::JsonValue object(std::initializer_list<std::pair<const char*, base::JsonValue>> members) {
  base::JsonValue v = base::JsonValue::object();
  for (const auto& [k, value] : members) v.set(k, value);
  return v;
}

base::JsonValue list(const std::vector<std::string>& texts) {
  base::JsonValue v = base::JsonValue::array();
  for (const auto& t : texts) v.push(t);
  return v;
}

struct Claude {
  TlsStandIn https;
  Pkey ec = ecP256Key();

  std::string host() const { return "localhost:" + std::to_string(https.port()); }
  std::string base() const { return "https://" + host(); }
  std::string clientId() const { return base() + "/oauth/client.json"; }
  std::string callback() const { return base() + "/api/mcp/auth_callback"; }
  std::string issuer(const std::string& id = "hollin") const { return base() + "/issuers/" + id; }
  std::string configPath(const std::string& id) const { return "/issuers/" + id + "/.well-known/openid-configuration"; }

  Claude() {
    const std::pair<const char*, const char*> clients[] = {{"/oauth/client.json", "Claude"}, {"/oauth/other.json", "Other"}};
    for (const auto& [path, name] : clients) {
      https.set(path, {200, {{"Content-Type", "application/json"}},
                       base::encodeJson(object({{"client_id", base() + path}, {"client_name", name},
                                                {"redirect_uris", list({callback()})}}))});
    }
    publish("hollin", {jwkOf(ec.get(), "k1")});
  }
  // The issuer's discovery document and its own key set.
  void publish(const std::string& id, const std::vector<base::JsonValue>& keys) {
    https.set(configPath(id),
              {200, {}, base::encodeJson(object({{"issuer", issuer(id)}, {"jwks_uri", base() + "/jwks/" + id}}))});
    base::JsonValue set = base::JsonValue::array();
    for (const auto& k : keys) set.push(k);
    https.set("/jwks/" + id, {200, {}, base::encodeJson(object({{"keys", std::move(set)}}))});
  }
  int fetches(const std::string& id) const { return https.hits(configPath(id)) + https.hits("/jwks/" + id); }

  base::JsonValue header(const std::string& alg = "ES256", const std::string& kid = "k1") const {
    return object({{"alg", alg}, {"typ", "oauth-id-jag+jwt"}, {"kid", kid}});
  }
  // Claims for the address from the issuer, valid for five minutes, each with a new jti.
  base::JsonValue claims(const std::string& email, const std::string& id = "hollin") {
    const int64_t now = base::nowUTC().unix();
    return object({{"iss", issuer(id)},
                   {"sub", "claude-user"},
                   {"email", email},
                   {"aud", kBase},
                   {"client_id", clientId()},
                   {"iat", now},
                   {"exp", std::to_string(now + 300)},
                   {"jti", "jti-" + std::to_string(++jtis_)}});
  }

 private:
  int jtis_ = 0;
};

// Tavo owns hollin (and kestrel, which trusts nothing); Marlo joined hollin
// through an invite. Every relay check goes to the DNS stand-in, and the
// guarded fetcher may reach the HTTPS stand-in on loopback.
struct AutoConnect : ::testing::Test {
  Claude claude;
  DnsStandIn dns;
  SeededRelay seeded{{"VASK_DNS_SERVER=" + dns.address(), "VASK_FETCH_ALLOW_LOOPBACK=true",
                      "VASK_FETCH_CA_FILE=" + claude.https.caFile(),
                      "VASK_CLAUDE_CLIENT_ID_URL=" + claude.clientId(), "VASK_CLAUDE_REDIRECT_URI=" + claude.callback(),
                      "VASK_CLAUDE_ISSUER_HOST=" + claude.host(), std::string("VASK_PUBLIC_BASE_URL=") + kBase}};
  RelayProcess& relay = seeded.relay();
  const std::string tavo = seeded.tokens().tavoSession;
  const std::string marlo = seeded.tokens().marloSession;

  void SetUp() override {
    for (const char* slug : {"hollin", "kestrel"}) {
      ASSERT_EQ(call(relay, "POST", "/api/v1/orgs", tavo, R"({"slug":")" + std::string(slug) + R"("})").status, 201);
    }
    join("hollin", marlo);
  }

  // The person with the session joins Tavo's organization through an invite.
  void join(const std::string& slug, const std::string& session) {
    auto invite = call(relay, "POST", "/api/v1/invites", tavo, R"({"org":")" + slug + R"("})");
    ASSERT_EQ(invite.status, 201) << invite.body;
    ASSERT_EQ(call(relay, "POST", "/api/v1/invites/claim", session,
                   R"({"token":")" + text(body(invite), {"token"}) + R"("})")
                  .status,
              200);
  }

  Reply settings(const std::string& method, const std::string& path = "", const std::string& json = "",
                 const std::string& who = "") {
    return call(relay, method, "/api/v1/orgs/hollin/auto-connect" + path, who.empty() ? tavo : who, json);
  }
  base::JsonValue view() { return body(settings("GET")); }
  std::vector<std::string> issuers() {
    std::vector<std::string> out;
    const base::JsonValue v = view();
    for (const auto& m : v.find("issuers")->members()) out.push_back(m.value.text());
    return out;
  }
  // Lists the domain and publishes its record, as the owner would.
  base::JsonValue listDomain(const std::string& domain) {
    auto added = settings("POST", "/domains", R"({"domain":")" + domain + R"("})");
    EXPECT_EQ(added.status, 200) << added.body;
    base::JsonValue v = body(added);
    for (const auto& m : v.find("domains")->members()) {
      if (text(m.value, {"domain"}) == domain) dns.set(text(m.value, {"record_name"}), {{text(m.value, {"record_value"})}});
    }
    return v;
  }
  Reply check(const std::string& domain) { return settings("POST", "/domains/" + domain + "/verify"); }
  // hollin trusts the listed issuers and has example.com verified.
  void trust(const std::vector<std::string>& ids) {
    std::vector<std::string> urls;
    for (const auto& id : ids) urls.push_back(claude.issuer(id));
    ASSERT_EQ(settings("PATCH", "", base::encodeJson(object({{"enabled", true}, {"issuers", list(urls)}}))).status, 200);
    listDomain("example.com");
    ASSERT_EQ(check("example.com").status, 200);
  }

  // Through the relay running now, which a restart replaces.
  Reply form(const std::string& text) {
    return seeded.relay().request("POST", "/oauth/token", text, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  Reply grant(const std::string& assertion, const std::string& extra = "", const std::string& clientId = "") {
    return form("grant_type=" + base::http::escapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                "&client_id=" + base::http::escapeQuery(clientId.empty() ? claude.clientId() : clientId) +
                "&assertion=" + assertion + extra);
  }
  // "ok" or the refusal as "status error: description".
  static std::string outcome(const Reply& r) {
    if (r.status == 200) return "ok";
    const base::JsonValue v = body(r);
    return std::to_string(r.status) + " " + text(v, {"error"}) + ": " + text(v, {"error_description"});
  }
  std::string tried(const base::JsonValue& header, const base::JsonValue& claims, const std::string& extra = "") {
    return outcome(grant(signCompact(claude.ec.get(), header, claims), extra));
  }

  std::string authorize(const std::string& scope, const std::string& clientId = "") {
    return base::encodeJson(object({{"client_id", clientId.empty() ? claude.clientId() : clientId},
                                    {"redirect_uri", claude.callback()},
                                    {"response_type", "code"},
                                    {"code_challenge", kChallenge},
                                    {"code_challenge_method", "S256"},
                                    {"state", "s1"},
                                    {"scope", scope},
                                    {"org", "hollin"}}));
  }
  // Claude's side of an approved setup: the code it was sent back with, exchanged.
  Reply exchangeSetupCode(const std::string& redirectTo) {
    EXPECT_TRUE(redirectTo.starts_with(claude.callback() + "?")) << redirectTo;
    const std::string code =
        base::http::firstValue(base::http::parseQuery(redirectTo.substr(redirectTo.find('?') + 1)), "code");
    return form("grant_type=authorization_code&client_id=" + base::http::escapeQuery(claude.clientId()) +
                "&code=" + code + "&code_verifier=" + kVerifier +
                "&redirect_uri=" + base::http::escapeQuery(claude.callback()));
  }
  Reply putIssuer(const std::string& bearer, const std::string& issuer) {
    return relay.request("PUT", "/oauth/auto-connect/issuer", base::encodeJson(object({{"ema_issuer", issuer}})),
                         {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}});
  }
};

TEST_F(AutoConnect, SettingsAndIssuers) {
  EXPECT_TRUE(relay.waitForLog("fetch_test_settings_on")) << "the test-only fetch settings are announced";
  const std::string notFound = "404 org_not_found: Organization not found or you cannot manage it.";
  EXPECT_EQ(errorOf(settings("GET", "", "", marlo)), notFound) << "a member";
  EXPECT_EQ(errorOf(call(relay, "GET", "/api/v1/orgs/nowhere/auto-connect", tavo)), notFound);

  auto made = settings("PATCH", "", "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(keys(body(made)), (std::vector<std::string>{"domains", "enabled", "guide_url", "issuers", "mcp_url",
                                                         "members", "tenant_id"}));
  EXPECT_EQ(text(body(made), {"enabled"}), "false");
  EXPECT_EQ(text(body(made), {"mcp_url"}), std::string(kBase) + "/mcp");

  const std::string good = claude.issuer("hollin-1");
  EXPECT_EQ(settings("PATCH", "", R"({"issuers":["  ",")" + good + R"(", ")" + good + R"( "]})").status, 200);
  EXPECT_EQ(issuers(), std::vector<std::string>{good}) << "a blank and a repeated issuer store it once";

  const std::string port = "https://localhost:" + std::to_string(claude.https.port() + 1) + "/issuers/x";
  std::string upper = claude.issuer("x");
  upper.replace(upper.find("localhost"), 9, "LOCALHOST");
  for (const std::string& bad : {good + "/", good + "?x=1", port, upper, "http://" + claude.host() + "/issuers/x",
                                 claude.issuer(std::string(201, 'a'))}) {
    auto r = settings("PATCH", "", base::encodeJson(object({{"issuers", list({bad})}})));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(text(body(r), {"error", "code"}), "invalid_issuer") << bad;
  }
  EXPECT_EQ(issuers(), std::vector<std::string>{good});
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(claude.issuer("i" + std::to_string(i)));
  EXPECT_EQ(errorOf(settings("PATCH", "", base::encodeJson(object({{"issuers", list(eleven)}})))),
            "400 too_many_issuers: Up to 10 issuers.");
  EXPECT_EQ(issuers(), std::vector<std::string>{good}) << "nothing changed";
}

TEST_F(AutoConnect, DomainsAreProvedByDns) {
  auto added = settings("POST", "/domains", R"({"domain":"  @Example.COM. "})");
  ASSERT_EQ(added.status, 200) << added.body;
  const base::JsonValue d = body(added).find("domains")->at(0);
  EXPECT_EQ(text(d, {"domain"}), "example.com");
  EXPECT_EQ(text(d, {"verified"}), "false");
  EXPECT_EQ(text(d, {"record_type"}), "TXT");
  EXPECT_EQ(text(d, {"record_name"}), "_vask-verification.example.com");
  const std::string value = text(d, {"record_value"});
  ASSERT_TRUE(value.starts_with("vask-verification="));
  const std::string token = value.substr(value.find('=') + 1);
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(errorOf(settings("POST", "/domains", R"({"domain":"example.com"})")),
            "409 domain_exists: example.com is already listed.");

  // The right value proves nothing when the reply is not about the record asked:
  // owned by another name, or answering another question.
  const std::string notFound =
      "400 record_not_found: No TXT record _vask-verification.example.com with the value shown yet. DNS changes can "
      "take a few minutes.";
  dns.setReply("_vask-verification.example.com", {{"_vask-verification.other.example", {value}, ""}});
  EXPECT_EQ(errorOf(check("example.com")), notFound) << "another owner";
  dns.setReply("_vask-verification.example.com", {{"", {value}, ""}}, "_vask-verification.other.example");
  EXPECT_EQ(errorOf(check("example.com")), notFound) << "another question";

  // A token in other case is another value.
  std::string swapped = token;
  for (char& c : swapped) c = std::islower(static_cast<unsigned char>(c)) ? char(std::toupper(c)) : char(std::tolower(c));
  ASSERT_NE(swapped, token);
  dns.set("_vask-verification.example.com", {{"vask-verification=" + swapped}});
  EXPECT_EQ(errorOf(check("example.com")), notFound);
  dns.set("_vask-verification.example.com", {{"  " + value + " "}});
  auto verified = check("example.com");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(text(body(verified).find("domains")->at(0), {"verified"}), "true");

  // Four checks so far; the 31st of the hour is refused whatever the domain.
  for (int i = 5; i <= 30; ++i) ASSERT_EQ(check("example.com").status, 200) << i;
  auto limited = check("other.example");
  EXPECT_EQ(errorOf(limited),
            "429 rate_limited: Too many checks. Wait a few minutes; DNS changes can take that long anyway.");
  EXPECT_FALSE(limited.headers.has("Retry-After"));
}

TEST_F(AutoConnect, ExpressSetupRegistersTheIssuer) {
  ASSERT_EQ(settings("PATCH", "", R"({"issuers":[")" + claude.issuer("old") + R"("]})").status, 200);
  auto describe = [&](const std::string& json) { return call(relay, "POST", "/api/v1/oauth/describe", "", json); };
  EXPECT_EQ(errorOf(describe(authorize("ema_issuer:manage vask"))),
            "400 invalid_scope: Auto-connect setup can't be combined with other access. Start the setup again from "
            "Claude.");
  EXPECT_EQ(errorOf(describe(authorize("ema_issuer:manage", claude.base() + "/oauth/other.json"))),
            "400 invalid_client: Only Claude can turn on auto-connect.");
  EXPECT_EQ(text(body(describe(authorize("ema_issuer:manage"))), {"mode"}), "auto_connect_setup");
  EXPECT_EQ(errorOf(call(relay, "POST", "/api/v1/oauth/approve", marlo, authorize("ema_issuer:manage"))),
            "403 not_org_admin: Only an owner or admin of the organization can turn on auto-connect.");

  auto approved = call(relay, "POST", "/api/v1/oauth/approve", tavo, authorize("ema_issuer:manage"));
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto exchanged = exchangeSetupCode(text(body(approved), {"redirect_to"}));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const base::JsonValue setup = body(exchanged);
  EXPECT_EQ(keys(setup), (std::vector<std::string>{"access_token", "ema_setup_endpoint", "expires_in", "scope",
                                                   "token_type"}));
  EXPECT_EQ(text(setup, {"expires_in"}), "300");
  EXPECT_EQ(text(setup, {"scope"}), "ema_issuer:manage");
  EXPECT_EQ(text(setup, {"token_type"}), "Bearer");
  EXPECT_EQ(text(setup, {"ema_setup_endpoint"}), std::string(kBase) + "/oauth/auto-connect/issuer");
  const std::string setupToken = text(setup, {"access_token"});
  EXPECT_TRUE(setupToken.starts_with("vask_acsetup_"));

  auto registered = putIssuer(setupToken, claude.issuer());
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(keys(body(registered)), std::vector<std::string>{"aud_tenant"});
  EXPECT_EQ(text(body(registered), {"aud_tenant"}), text(view(), {"tenant_id"}));
  EXPECT_EQ(registered.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(issuers(), std::vector<std::string>{claude.issuer()}) << "the one issuer replaces those before";
  EXPECT_EQ(text(view(), {"enabled"}), "true");

  auto again = putIssuer(setupToken, claude.issuer());
  EXPECT_EQ(outcome(again),
            "401 invalid_token: The setup token is invalid, used or expired. Start the setup again from Claude.");
  EXPECT_FALSE(again.headers.has("WWW-Authenticate"));
  auto agentBearer = putIssuer(seeded.tokens().tavoAgent, claude.issuer());
  EXPECT_EQ(outcome(agentBearer),
            "401 invalid_token: A setup token from Vaskel's auto-connect setup is required.");
  EXPECT_EQ(agentBearer.headers.get("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  EXPECT_EQ(agentBearer.headers.get("Cache-Control"), "no-store");
}

// The express setup as Claude opens it in a browser. Marlo owns alder,
// administers hollin and only belongs to kestrel; Ines only belongs to kestrel.
TEST_F(AutoConnect, ConsentPagePicksTheOrganizationInChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  NpmClients js({"consent_setup.mjs", "browser.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();

  const std::string hostile = "<img src=x onerror=alert(1)>";
  auto alder = call(relay, "POST", "/api/v1/orgs", marlo,
                    base::encodeJson(object({{"slug", "alder"}, {"name", hostile}})));
  ASSERT_EQ(alder.status, 201) << alder.body;
  join("kestrel", marlo);
  ASSERT_EQ(call(relay, "PATCH", "/api/v1/orgs/hollin/members/marlo", tavo, R"({"role":"admin"})").status, 200);
  listDomain("example.com");
  ASSERT_EQ(check("example.com").status, 200);
  listDomain("pending.example");
  const Person ines = signIn(relay, "+13175550177", "Ines Vale", "ines", "10.0.0.7");
  join("kestrel", ines.session);

  const RunResult run = js.node("consent_setup.mjs", {relay.url(""), claude.clientId(), claude.callback(), marlo,
                                                      "hollin", ines.session, "/usr/bin/chromium"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // What the pages showed is the script's last line.
  const std::string out = run.out.substr(0, run.out.find_last_not_of('\n') + 1);
  const auto seen = base::parseJson(out.substr(out.rfind('\n') + 1));
  ASSERT_TRUE(seen) << run.out;
  EXPECT_EQ(text(*seen, {"who"}), "Claude asks to turn on auto-connect for one of your organizations.");
  std::vector<std::string> offered;
  for (const auto& o : seen->find("options")->members()) {
    offered.push_back(o.value.at(0).text() + " " + o.value.at(1).text());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"alder " + hostile + " (alder)", "hollin Hollin (hollin)"}))
      << "kestrel, where Marlo is a plain member, is not offered";
  EXPECT_EQ(text(*seen, {"images"}), "0") << "names are text";
  const std::string hollinDomains = "Verified domains: example.com";
  EXPECT_EQ(text(*seen, {"picked"}), hollinDomains);
  EXPECT_EQ(text(*seen, {"afterLateAnswer"}), hollinDomains) << "alder's late answer is not shown for hollin";
  EXPECT_EQ(text(*seen, {"first"}), "No verified domain yet: members can connect once you verify one in Vaskel.");
  EXPECT_EQ(text(*seen, {"pickedAgain"}), hollinDomains);
  EXPECT_EQ(base::encodeJson(*seen->find("approvedOrgs")), R"(["hollin"])");
  EXPECT_EQ(text(*seen, {"refusal"}), "Only an owner or admin of an organization can turn on auto-connect.");
  EXPECT_EQ(text(*seen, {"allowWhileLoading"}), "false");
  EXPECT_EQ(text(*seen, {"refusalAllowVisible"}), "false");
  EXPECT_EQ(text(*seen, {"refusalApprovals"}), "0");
  EXPECT_EQ(base::encodeJson(*seen->find("ended")),
            R"({"consent":false,"error":false,"status":"Your session has ended. Sign in again.","stored":null})")
      << "an ended session asks for a sign-in, not the refusal";

  // Claude finishes the setup with the code the browser brought back.
  const std::string redirect = text(*seen, {"redirect"});
  EXPECT_EQ(base::http::firstValue(base::http::parseQuery(redirect.substr(redirect.find('?') + 1)), "state"),
            "setup 1");
  auto exchanged = exchangeSetupCode(redirect);
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  auto registered = putIssuer(text(body(exchanged), {"access_token"}), claude.issuer());
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(text(body(registered), {"aud_tenant"}), text(view(), {"tenant_id"}));
  EXPECT_EQ(issuers(), std::vector<std::string>{claude.issuer()});
  EXPECT_EQ(text(view(), {"enabled"}), "true");
  EXPECT_EQ(text(body(call(relay, "GET", "/api/v1/orgs/alder/auto-connect", marlo)), {"enabled"}), "false");
}

// The app's Organizations screen in Chromium, in two runs around the DNS
// record: the owner sets auto-connect up and verifies a domain, the member
// confirms his address, and Claude's assertion for it lands on his account.
TEST_F(AutoConnect, TheAppSetsItUpAndAMemberConfirmsInChromium) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/install-deps.sh";
  NpmClients js({"auto_connect_app.mjs", "browser.mjs"});
  if (!js.skipReason().empty()) GTEST_SKIP() << js.skipReason();
  ASSERT_TRUE(js.ok()) << js.failure();
  // Kept beside the test binary for a person to look at.
  const std::string shots = std::filesystem::absolute("screens");
  std::filesystem::create_directories(shots);
  auto phase = [&](const std::string& name) {
    return js.node("auto_connect_app.mjs",
                   {name, relay.url(""), tavo, marlo, claude.issuer(), shots, "/usr/bin/chromium"});
  };

  const RunResult added = phase("add");
  ASSERT_EQ(added.exitCode, 0) << added.out;
  const std::string out = added.out.substr(0, added.out.find_last_not_of('\n') + 1);
  const auto record = base::parseJson(out.substr(out.rfind('\n') + 1));
  ASSERT_TRUE(record) << added.out;
  EXPECT_EQ(text(*record, {"name"}), "_vask-verification.example.com");
  const base::JsonValue listed = view();
  EXPECT_EQ(text(listed, {"enabled"}), "true");
  EXPECT_EQ(issuers(), std::vector<std::string>{claude.issuer()});
  ASSERT_EQ(listed.find("domains")->size(), 1u) << "other.example was removed";
  EXPECT_EQ(text(*record, {"value"}), text(listed.find("domains")->at(0), {"record_value"}))
      << "the screen shows the record";

  dns.set(text(*record, {"name"}), {{text(*record, {"value"})}});
  const RunResult verified = phase("verify");
  ASSERT_EQ(verified.exitCode, 0) << verified.out;

  auto granted = grant(signCompact(claude.ec.get(), claude.header(), claude.claims("marlo@example.com")));
  ASSERT_EQ(granted.status, 200) << granted.body;
  auto who = call(relay, "GET", "/api/v1/agent/whoami", text(body(granted), {"access_token"}));
  EXPECT_EQ(text(body(who), {"person", "handle"}), "marlo") << "his own account";
}

// Assertions signed by jose with ES256 and RS256 keys it made.
TEST_F(AutoConnect, JoseSignedAssertionsConnectNewMembers) {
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
  claude.publish("hollin", {*ec.find("public"), *rsa.find("public")});
  trust({"hollin"});
  auto signWith = [&](const base::JsonValue& key, const base::JsonValue& claims) {
    const RunResult run =
        js.node("sign_assertion.mjs", {"sign", base::encodeJson(*key.find("private")), base::encodeJson(claims)});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return run.out;
  };

  const std::string mia = signWith(ec, claude.claims("mia.ops+ci@example.com"));
  auto granted = grant(mia);
  ASSERT_EQ(granted.status, 200) << granted.body;
  const base::JsonValue v = body(granted);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"access_token", "expires_in", "scope", "token_type"}))
      << "no refresh token";
  EXPECT_EQ(text(v, {"expires_in"}), "3600");
  EXPECT_EQ(text(v, {"scope"}), "vask");
  EXPECT_EQ(text(v, {"token_type"}), "Bearer");
  auto who = call(relay, "GET", "/api/v1/agent/whoami", text(v, {"access_token"}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(text(body(who), {"person", "handle"}), "mia");
  EXPECT_EQ(text(body(who), {"person", "display_name"}), "Mia Ops");
  std::map<std::string, std::string> members;
  const base::JsonValue shown = view();
  for (const auto& m : shown.find("members")->members()) {
    members[text(m.value, {"handle"})] = text(m.value, {"email"}) + " " + text(m.value, {"auto_created"});
  }
  EXPECT_EQ(members["mia"], "mia.ops+ci@example.com true") << "a member of hollin";
  EXPECT_EQ(outcome(grant(mia)), "400 invalid_grant: This assertion was already used.");

  EXPECT_EQ(outcome(grant(signWith(rsa, claude.claims("ren@example.com")))), "ok");
}

// Spent assertion ids live in the document, so a restarted relay (or
// another process on the same state) still refuses one it took.
TEST_F(AutoConnect, AUsedAssertionStaysUsedAcrossARestart) {
  trust({"hollin"});
  const std::string used = signCompact(claude.ec.get(), claude.header(), claude.claims("ren@example.com"));
  ASSERT_EQ(outcome(grant(used)), "ok");
  seeded.restart([](const std::string&) {});
  EXPECT_EQ(outcome(grant(used)), "400 invalid_grant: This assertion was already used.");
  EXPECT_EQ(outcome(grant(signCompact(claude.ec.get(), claude.header(), claude.claims("ren@example.com")))), "ok")
      << "a new assertion for the same person";
}

TEST_F(AutoConnect, AnAddressAManagerRecordedNeedsItsMembersConfirmation) {
  trust({"hollin"});
  ASSERT_EQ(call(relay, "PUT", "/api/v1/orgs/hollin/members/marlo/email", tavo, R"({"email":"Marlo@Example.com"})")
                .status,
            200);
  const base::JsonValue claims = claude.claims("marlo@example.com");
  EXPECT_EQ(tried(claude.header(), claims),
            "400 invalid_grant: The member with the address marlo@example.com has not confirmed it on Vaskel.");

  auto confirmed = call(relay, "PUT", "/api/v1/orgs/hollin/me/email", marlo, R"({"email":"marlo@example.com"})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.body, "{\"confirmed\":true,\"email\":\"marlo@example.com\",\"org\":\"hollin\"}\n");
  auto granted = grant(signCompact(claude.ec.get(), claude.header(), claims));
  ASSERT_EQ(granted.status, 200) << granted.body << " (a refused assertion is not spent)";
  auto who = call(relay, "GET", "/api/v1/agent/whoami", text(body(granted), {"access_token"}));
  EXPECT_EQ(text(body(who), {"person", "handle"}), "marlo") << "his own account";
}

TEST_F(AutoConnect, ClaimsAreChecked) {
  trust({"hollin"});
  ASSERT_EQ(call(relay, "PATCH", "/api/v1/orgs/kestrel/auto-connect", tavo, R"({"enabled":true})").status, 200);
  const int64_t now = base::nowUTC().unix();
  base::JsonValue oneAud = base::JsonValue::array();
  oneAud.push(kBase);
  base::JsonValue twoAud = oneAud;
  twoAud.push("https://other.example");
  const std::string tenant = text(view(), {"tenant_id"});
  const std::string kestrel = text(body(call(relay, "GET", "/api/v1/orgs/kestrel/auto-connect", tavo)), {"tenant_id"});
  struct Case {
    std::string name, key;
    base::JsonValue value;
    std::string extra, want;
  };
  const std::string invalid = "400 invalid_grant: ";
  const std::vector<Case> cases = {
      {"typ in upper case", "typ", "OAUTH-ID-JAG+JWT", "", "ok"},
      {"one-element aud", "aud", oneAud, "", "ok"},
      {"two-element aud", "aud", twoAud, "", invalid + "The assertion's aud must be https://vask.example."},
      {"exp long past", "exp", now - 3600, "", invalid + "The assertion has expired."},
      {"exp over 900 s ahead", "exp", now + 1000, "", invalid + "The assertion lives too long."},
      {"iat ahead", "iat", now + 600, "", invalid + "The assertion was issued in the future."},
      {"jti of 257 bytes", "jti", std::string(257, 'j'), "", invalid + "The assertion needs a jti."},
      {"claim of another client", "client_id", claude.base() + "/oauth/other.json", "",
       invalid + "The assertion was issued to another client."},
      {"resource with :443", "", {}, "&resource=" + base::http::escapeQuery("https://vask.example:443/mcp"), "ok"},
      {"resource with a trailing /", "", {}, "&resource=" + base::http::escapeQuery("https://vask.example/mcp/"), "ok"},
      {"resource elsewhere", "", {}, "&resource=" + base::http::escapeQuery("https://vask.example/api"),
       "400 invalid_target: Vaskel's MCP server is https://vask.example/mcp."},
      {"a subdomain", "email", "mia@dev.example.com", "",
       invalid + "The address mia@dev.example.com is not on a domain Hollin verified on Vaskel."},
      {"aud_tenant of an organization without the issuer", "aud_tenant", kestrel, "",
       invalid + "aud_tenant names no Vaskel organization that trusts this issuer."},
      {"aud_tenant of hollin", "aud_tenant", tenant, "", "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    base::JsonValue h = claude.header(), cl = claude.claims("case" + std::to_string(++n) + "@example.com");
    if (c.key == "typ") {
      h.set("typ", c.value);
    } else if (!c.key.empty()) {
      cl.set(c.key, c.value);
    }
    EXPECT_EQ(tried(h, cl, c.extra), c.want) << c.name;
  }
  EXPECT_EQ(outcome(grant(signCompact(claude.ec.get(), claude.header(), claude.claims("x@example.com")), "",
                          claude.base() + "/oauth/other.json")),
            "400 unauthorized_client: Only Claude may use the jwt-bearer grant on Vaskel.");
}

TEST_F(AutoConnect, SignaturesAndIssuerKeys) {
  const Pkey weak = rsaKey(1024);
  claude.publish("weak", {jwkOf(weak.get(), "w1")});
  claude.publish("many", std::vector<base::JsonValue>(51, jwkOf(claude.ec.get(), "k1")));
  claude.publish("nobody", {jwkOf(claude.ec.get(), "k1")});
  trust({"hollin", "weak", "many"});
  const std::string invalid = "400 invalid_grant: ";

  EXPECT_EQ(outcome(grant(signCompact(claude.ec.get(), claude.header(), claude.claims("a@example.com"), true))),
            invalid + "assertion signature does not verify.")
      << "r || s re-encoded as DER";
  EXPECT_EQ(claude.fetches("hollin"), 2);
  EXPECT_EQ(tried(claude.header("ES256", "k9"), claude.claims("b@example.com")),
            invalid + "no key from the issuer matches the assertion.");
  EXPECT_EQ(claude.fetches("hollin"), 2) << "an unknown kid right after a fetch asks the issuer nothing";
  base::JsonValue crit = claude.header();
  crit.set("crit", base::JsonValue::array());
  EXPECT_EQ(tried(crit, claude.claims("c@example.com")), invalid + "assertion header has crit");
  EXPECT_EQ(outcome(grant(signCompact(weak.get(), claude.header("RS256", "w1"), claude.claims("d@example.com", "weak")))),
            invalid + "assertion signature does not verify.")
      << "a 1,024-bit RSA key";
  EXPECT_EQ(tried(claude.header(), claude.claims("e@example.com", "many")),
            invalid + "the issuer publishes no usable key set.");
  EXPECT_EQ(tried(claude.header(), claude.claims("f@example.com", "nobody")),
            invalid + "no Vaskel organization has auto-connect on for this issuer.");
  EXPECT_EQ(claude.fetches("nobody"), 0) << "no trusting organization, no request at all";
  EXPECT_EQ(tried(claude.header(), claude.claims("g@example.com")), "ok");
}

}  // namespace
}  // namespace vask::testing
