/*
 * Tests organization auto-connect from the pure rules up to the token grant. Most requests go
 * through the relay's serveHTTP in this process, with a clock the tests move and local servers for
 * TLS, DNS and storage; replies, the state document and the log are then compared. The fixtures
 * build on each other: people and organizations first, then Claude's client settings, then an
 * issuer with a verified domain, then shared storage. A fixture that rebuilds the relay has to
 * seed the people again before it sends requests. The DNS lookup has tests of its own at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "base/dns.hpp"
#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"
#include "store/store_test_util.hpp"
#include "support/dns_stand_in.hpp"
#include "support/fake_gcs.hpp"
#include "support/jws_keys.hpp"
#include "support/process.hpp"
#include "support/tls_stand_in.hpp"

namespace vask::relay {
namespace {

using base::http::Recorder;
using testing::errorOf;

// The clock of the fixtures starts here, so expected times are written as kStart plus what a test
// has advanced.
const base::Time kStart = base::Time::fromCivil(2027, 3, 1, 9);
constexpr const char* kHost = "claude.test";
const std::string kIssuer = "https://claude.test/issuers/hollin-1";

// The list must be present: a null pointer is dereferenced here. The members are copied out, so
// the result may outlive the reply it came from.
std::vector<base::JsonValue> items(const base::JsonValue* list) {
  std::vector<base::JsonValue> out;
  for (const auto& m : list->members()) out.push_back(m.value);
  return out;
}

TEST(AutoConnectRules, ClaudeIssuer) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The refused rows each spoil an otherwise good URL in one place, so a failing row points at the
  // rule that broke. The rows of 200 and 201 characters sit on both sides of the length limit, and
  // "a%2Fb" shows that an escaped slash is refused as well as a plain one.
  const std::vector<Case> cases = {
      {kIssuer, true},
      {"https://claude.test/issuers/a.b_c~d-E9", true},
      {"https://claude.test/issuers/" + std::string(200, 'a'), true},
      {"https://claude.test/issuers/" + std::string(201, 'a'), false},
      {"https://claude.test/issuers/", false},
      {kIssuer + "/", false},
      {kIssuer + "?x=1", false},
      {kIssuer + "#f", false},
      {"https://claude.test:8443/issuers/hollin-1", false},
      {"https://Claude.test/issuers/hollin-1", false},
      {"http://claude.test/issuers/hollin-1", false},
      {"https://user@claude.test/issuers/hollin-1", false},
      {"https://claude.test/issuers/a%2Fb", false},
      {"https://claude.test/issuers/a/b", false},
      {"https://claude.test/other/hollin-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isClaudeIssuer(c.url, kHost), c.ok) << c.url;
  EXPECT_TRUE(isClaudeIssuer("https://localhost:4443/issuers/x", "localhost:4443")) << "a port the setting names";
  EXPECT_FALSE(isClaudeIssuer("https://claude.test/issuers/x", "")) << "no setting refuses every issuer";
}

TEST(AutoConnectRules, DomainsAndAddresses) {
  for (const char* d : {"example.com", "a.b-c.example.co", "x1.io", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(validDomain(d)) << d;
  }
  // Labels may not be empty or have "-" at either end, and the final label must be letters: "c" is
  // too short and "c0m" has a digit. A capital is refused too, since lower-casing is the caller's
  // part.
  for (std::string d : {"example", "Example.com", "-a.com", "a-.com", "a..com", ".a.com", "a.c", "a.c0m", "a.com.",
                        "a_b.com"}) {
    EXPECT_FALSE(validDomain(d)) << d;
  }
  // Three labels of 63 and one of 58, with their dots and "com", make 63+1+63+1+63+1+58+4 = 254
  // bytes. No label is too long by itself, so only the total can refuse this name.
  EXPECT_FALSE(validDomain(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(58, 'd') + ".com"))
      << "254 bytes";
  EXPECT_FALSE(validDomain(std::string(64, 'a') + ".com"));

  // The surrounding blanks go and both halves are lower-cased, but the "+ci" tag stays part of the
  // address, so a tagged address differs from the plain one.
  auto n = normalizeEmail("  Mia.Ops+CI@Example.COM ");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->email, "mia.ops+ci@example.com");
  EXPECT_EQ(n->domain, "example.com");
  // The less visible entries hold a no-break space, the DEL character and the control character
  // U+0085, the first and last of these in UTF-8. They show that the refusal of blanks and
  // controls is not limited to plain spaces. The last entry fails by its domain, which has no dot.
  for (std::string bad : {"", "@example.com", "mia@", "mia@@example.com", "mia@a@example.com", "mi a@example.com",
                          "mia\u00a0x@example.com", "mia\x7f@example.com", "mia\xc2\x85@example.com",
                          "mia@example"}) {
    EXPECT_FALSE(normalizeEmail(bad)) << bad;
  }

  struct Name {
    const char* email;
    const char* name;
  };
  // Runs of separators leave no empty pieces, so "a__b--c.d" gives four words. With "+ci" the part
  // before "+" is empty and the fallback name is used. The accented row shows that capitals are
  // not limited to ASCII letters.
  for (const auto& c : std::vector<Name>{{"ops.team+ci@example.com", "Ops Team"},
                                         {"mia.ops+ci@example.com", "Mia Ops"},
                                         {"m@example.com", "M"},
                                         {"+ci@example.com", "Member"},
                                         {"a__b--c.d@example.com", "A B C D"},
                                         {"élodie_roux@example.com", "Élodie Roux"}}) {
    EXPECT_EQ(nameFromEmail(c.email), c.name) << c.email;
  }
}

// Olive owns hollin, Ada administers it, Marlo and Tavo are members, Sol is
// an outsider who owns kestrel. Every person signs in with "vask_sess_tok_<handle>".
struct AutoConnectRoutes : ::testing::Test {
  testing::RelayFixture f{kStart, [](config::Config& cfg) {
                            cfg.claudeIssuerHost = kHost;
                            cfg.publicBaseURL = "https://vask.example";
                          }};
  // The TXT records the relay will see, by record name. The lookup uses operator[], so a name that
  // was not set answers with an empty list, just like a name without records.
  std::map<std::string, std::vector<std::string>> txt;

  void SetUp() override {
    // The replacement is set on the server that exists now, so this SetUp has to run again after a
    // build. It reads the map at call time, which lets a test change records between two requests.
    f.server->autoConnect().setTxtLookupForTesting([this](const std::string& name) { return txt[name]; });
    // The people are written straight into the document, without the sign-up routes. Ids follow
    // the handle, such as "usr_olive", and tests rely on that when they look up memberships.
    f.update([&](model::State& st) {
      for (const char* handle : {"olive", "ada", "marlo", "tavo", "sol"}) {
        model::User u;
        u.id = std::string("usr_") + handle;
        u.handle = handle;
        u.displayName = std::string(handle) + " Example";
        u.createdAt = u.updatedAt = kStart;
        st.users[u.id] = u;
        model::Session s;
        s.id = std::string("sess_") + handle;
        s.userId = u.id;
        // The document holds the hash of the token, while call() sends the plain one; both must be
        // built from the same prefix and handle, or no one is signed in.
        s.tokenHash = cryptox::HashToken(std::string("vask_sess_tok_") + handle);
        s.createdAt = kStart;
        // 240 hours is longer than any test here moves the clock, so a refusal after an advance
        // comes from the code, token or key under test and not from an ended session.
        s.expiresAt = kStart.add(std::chrono::hours(240));
        f.server->accounts().addSessionLocked(st, kStart, s);
      }
      for (auto [id, slug, name] : {std::tuple{"org_hollin", "hollin", "Hollin"}, {"org_kestrel", "kestrel", "Kestrel"}}) {
        model::Org& org = st.orgs[id];
        org.id = id;
        org.slug = slug;
        org.name = name;
      }
      const auto join = [&](const char* org, const char* user, const char* role) {
        // The organizations and users must be in the document by now: operator[] would quietly
        // create an empty entry for a mistyped id.
        joinOrgLocked(st, role, "", kStart, st.orgs[org], st.users[user]);
      };
      join("org_hollin", "usr_olive", "owner");
      join("org_hollin", "usr_ada", "admin");
      join("org_hollin", "usr_marlo", "member");
      join("org_hollin", "usr_tavo", "member");
      join("org_kestrel", "usr_sol", "owner");
    });
  }

  // A request with a bearer token; a form body when form is set.
  Recorder send(const std::string& method, const std::string& path, const std::string& bearer,
                const std::string& body = "", bool form = false) {
    base::http::Request r;
    r.method = method;
    // The paths used by these tests have no query and no percent escapes, so the raw, decoded and
    // full forms are the same string.
    r.rawPath = r.path = r.target = path;
    r.remoteAddr = "198.51.100.7:1234";
    if (!bearer.empty()) r.headers.set("Authorization", "Bearer " + bearer);
    if (form) r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    Recorder w;
    // The request is handled in this call, without a socket, and the reply is complete in the
    // recorder when it returns.
    f.server->serveHTTP(w, r);
    return w;
  }
  Recorder call(const std::string& method, const std::string& path, const std::string& who,
                const std::string& body = "") {
    return send(method, path, "vask_sess_tok_" + who, body);
  }
  // An unexpected status is recorded as a failure but does not end the test, since a helper that
  // returns a value cannot use ASSERT. A body that is not JSON then gives a null value.
  base::JsonValue ok(const Recorder& w) {
    EXPECT_EQ(w.status(), 200) << w.body();
    auto v = base::parseJson(w.body());
    return v ? std::move(*v) : base::JsonValue();
  }
  // Empty until something has stored settings for the organization, which differs from settings
  // that are stored but disabled. An unknown organization id throws from at().
  std::optional<model::AutoConnect> settings(const std::string& orgId = "org_hollin") {
    return f.snapshot().orgs.at(orgId).autoConnect;
  }
  // Lists and verifies the domain for the organization through the routes.
  void verify(const std::string& slug, const std::string& owner, const std::string& domain) {
    // The record is copied from the reply into the map, as a person would copy it into DNS. That
    // has to happen between the two requests, because the second one looks the record up.
    auto added = ok(call("POST", "/api/v1/orgs/" + slug + "/auto-connect/domains", owner,
                         R"({"domain":")" + domain + R"("})"));
    for (const auto& d : items(added.find("domains"))) {
      if (d.find("domain")->text() == domain) txt[d.find("record_name")->text()] = {d.find("record_value")->text()};
    }
    ok(call("POST", "/api/v1/orgs/" + slug + "/auto-connect/domains/" + domain + "/verify", owner));
  }
  // The address is pasted into the JSON unescaped, so the tests must pass none that contains a
  // quote or a backslash.
  std::string setEmail(const std::string& who, const std::string& handle, const std::string& email) {
    auto w = call("PUT", "/api/v1/orgs/hollin/members/" + handle + "/email", who, R"({"email":")" + email + R"("})");
    return w.status() == 200 ? "ok" : errorOf(w);
  }
  // The pointer leads into the view it was given, so the view must stay alive while the result is
  // used. A view made within the same expression lives just long enough.
  const base::JsonValue* member(const base::JsonValue& view, const std::string& handle) {
    for (const auto& m : view.find("members")->members()) {
      if (m.value.find("handle")->text() == handle) return &m.value;
    }
    return nullptr;
  }
};

// A plain member, an outsider and an unknown slug must get the same words, so that the answer does
// not tell a stranger whether the organization exists.
TEST_F(AutoConnectRoutes, OnlyManagersSeeTheSettings) {
  const std::string notFound = "404 org_not_found: Organization not found or you cannot manage it.";
  EXPECT_EQ(errorOf(call("GET", "/api/v1/orgs/hollin/auto-connect", "marlo")), notFound);
  EXPECT_EQ(errorOf(call("GET", "/api/v1/orgs/nowhere/auto-connect", "olive")), notFound);
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "sol", "{}")), notFound);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/hollin/auto-connect/domains/example.com/verify", "marlo")), notFound);

  // The slug is matched without regard to case, and an admin may read the settings just as the
  // owner may.
  const auto v = ok(call("GET", "/api/v1/orgs/HOLLIN/auto-connect", "ada"));
  EXPECT_EQ(testing::keys(v), (std::vector<std::string>{"domains", "enabled", "guide_url", "issuers", "mcp_url",
                                                        "members", "tenant_id"}));
  EXPECT_FALSE(v.find("enabled")->asBool());
  EXPECT_EQ(v.find("tenant_id")->text(), "org_hollin");
  EXPECT_EQ(v.find("mcp_url")->text(), "https://vask.example/mcp");
  EXPECT_EQ(v.find("guide_url")->text(), "https://vask.example/docs/auto-connect");
  std::vector<std::string> handles;
  for (const auto& m : items(v.find("members"))) handles.push_back(m.find("handle")->text());
  // The order is by handle: the people joined as olive, ada, marlo, tavo.
  EXPECT_EQ(handles, (std::vector<std::string>{"ada", "marlo", "olive", "tavo"}));
  EXPECT_EQ(testing::keys(*member(v, "ada")), (std::vector<std::string>{"auto_created", "display_name", "email",
                                                                         "email_confirmed", "handle", "role"}));
  EXPECT_EQ(member(v, "ada")->find("email")->text(), "");
  EXPECT_FALSE(settings()) << "reading creates nothing";
}

TEST_F(AutoConnectRoutes, PatchIssuers) {
  // An empty patch still stores settings: disabled, without issuers and stamped with the current
  // time.
  ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", "{}"));
  ASSERT_TRUE(settings());
  EXPECT_FALSE(settings()->enabled);
  EXPECT_EQ(settings()->updatedAt, kStart);

  // Three entries come to one: the blank is dropped, the padded one is trimmed, and the third is
  // then a duplicate.
  auto v = ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive",
                   R"({"enabled":true,"issuers":["  ", " )" + kIssuer + R"( ",")" + kIssuer + R"("]})"));
  EXPECT_EQ(settings()->issuers, std::vector<std::string>{kIssuer});
  EXPECT_TRUE(v.find("enabled")->asBool());
  EXPECT_EQ(v.find("issuers")->size(), 1u);

  const std::string invalid =
      "400 invalid_issuer: Enter the Issuer URL Claude shows, like https://claude.test/issuers/... Vaskel accepts "
      "Claude issuers only.";
  // The host is compared as written, so even the default port and a host in capitals are refused,
  // although an ordinary URL comparison would take them as equal.
  for (const std::string& bad : {kIssuer + "/", kIssuer + "?q=1", std::string("https://claude.test:443/issuers/a"),
                                 std::string("https://CLAUDE.test/issuers/a"),
                                 std::string("http://claude.test/issuers/a"),
                                 "https://claude.test/issuers/" + std::string(201, 'x')}) {
    EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive",
                           R"({"issuers":[")" + bad + R"("]})")),
              invalid)
        << bad;
  }
  // Eleven well-formed, distinct issuers, i0 to i10, so that nothing but their number can be wrong
  // with the request.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"https://claude.test/issuers/i" + std::to_string(i) + "\"";
  // The patch also asks to disable auto-connect. The checks below that enabled and issuers are
  // unchanged show that a refused patch is not stored in part.
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", R"({"enabled":false,"issuers":[)" + eleven + "]}")),
            "400 too_many_issuers: Up to 10 issuers.");
  // An invalid entry is reported before the count.
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive",
                         R"({"issuers":[)" + eleven + R"(,"http://x"]})")),
            invalid);
  EXPECT_EQ(settings()->issuers, std::vector<std::string>{kIssuer}) << "a refusal changes nothing";
  EXPECT_TRUE(settings()->enabled);

  // An issuer belongs to one organization at a time. Hollin still lists it here, so kestrel is
  // refused; once the next patch empties hollin's list, the same request passes.
  EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/kestrel/auto-connect", "sol", R"({"issuers":[")" + kIssuer + R"("]})")),
            "409 issuer_in_use: Another Vaskel organization has registered that issuer.");
  // An empty list is a value and clears the issuers, while null stands for a field that was not
  // given.
  ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", R"({"enabled":null,"issuers":[]})"));
  EXPECT_TRUE(settings()->issuers.empty());
  EXPECT_TRUE(settings()->enabled) << "null leaves a setting unchanged";
  ok(call("PATCH", "/api/v1/orgs/kestrel/auto-connect", "sol", R"({"issuers":[")" + kIssuer + R"("]})"));
}

TEST_F(AutoConnectRoutes, DomainsAreListedVerifiedAndRemoved) {
  // The blanks, the leading "@", the capitals and the final dot all go before the domain is
  // stored, so the later add of plain "example.com" is a duplicate.
  auto v = ok(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive", R"({"domain":"  @Example.COM. "})"));
  ASSERT_EQ(v.find("domains")->size(), 1u);
  const base::JsonValue& d = v.find("domains")->at(0);
  EXPECT_EQ(testing::keys(d), (std::vector<std::string>{"domain", "record_name", "record_type", "record_value",
                                                        "verified", "verified_at"}));
  EXPECT_EQ(d.find("domain")->text(), "example.com");
  EXPECT_FALSE(d.find("verified")->asBool());
  EXPECT_TRUE(d.find("verified_at")->isNull());
  EXPECT_EQ(d.find("record_type")->text(), "TXT");
  EXPECT_EQ(d.find("record_name")->text(), "_vask-verification.example.com");
  const std::string token = settings()->domains.at(0).token;
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(d.find("record_value")->text(), "vask-verification=" + token);

  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive", R"({"domain":"example.com"})")),
            "409 domain_exists: example.com is already listed.");
  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive", R"({"domain":"example"})")),
            "400 invalid_domain: Enter an email domain, like example.com.");
  // Nine more make ten with example.com, the most an organization may list; the request after the
  // loop is the eleventh.
  for (int i = 1; i < 10; ++i) {
    ok(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive",
            R"({"domain":"d)" + std::to_string(i) + R"(.example.org"})"));
  }
  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive", R"({"domain":"last.example"})")),
            "400 too_many_domains: Up to 10 domains.");

  const std::string verifyPath = "/api/v1/orgs/hollin/auto-connect/domains/EXAMPLE.com/verify";
  // The token is compared with its case kept, so a lower-cased copy must not prove the domain.
  txt["_vask-verification.example.com"] = {"vask-verification=" + base::toLower(token)};
  // A token that happens to have no capitals is unchanged by lower-casing and would rightly match,
  // so the refusal is expected only when the two differ.
  if (base::toLower(token) != token) {
    EXPECT_EQ(errorOf(call("POST", verifyPath, "olive")),
              "400 record_not_found: No TXT record _vask-verification.example.com with the value shown yet. DNS "
              "changes can take a few minutes.");
  }
  // Other TXT records at the same name do no harm, and blanks or a tab around the value are
  // ignored, as DNS panels may add them.
  txt["_vask-verification.example.com"] = {"unrelated", "  vask-verification=" + token + "\t"};
  // The minute separates the time of verifying from the time the domain was added, so the check
  // below cannot pass with the wrong one.
  f.clock.advance(std::chrono::minutes(1));
  v = ok(call("POST", verifyPath, "olive"));
  EXPECT_TRUE(v.find("domains")->at(0).find("verified")->asBool());
  EXPECT_EQ(settings()->domains.at(0).verifiedAt, kStart.add(std::chrono::minutes(1)));
  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/hollin/auto-connect/domains/none.example/verify", "olive")),
            "404 domain_not_found: That domain is not listed. Add it first.");

  // Another organization may list the domain but not verify it too.
  ok(call("POST", "/api/v1/orgs/kestrel/auto-connect/domains", "sol", R"({"domain":"example.com"})"));
  const std::string kestrelToken = settings("org_kestrel")->domains.at(0).token;
  // Both organizations' values now stand under the one record name. Kestrel's own record is
  // therefore found, and the refusal can only come from hollin having verified the domain first.
  txt["_vask-verification.example.com"].push_back("vask-verification=" + kestrelToken);
  EXPECT_EQ(errorOf(call("POST", "/api/v1/orgs/kestrel/auto-connect/domains/example.com/verify", "sol")),
            "409 domain_in_use: Another Vaskel organization has verified example.com.");
  EXPECT_FALSE(settings("org_kestrel")->domains.at(0).verifiedAt);

  ok(call("DELETE", "/api/v1/orgs/hollin/auto-connect/domains/Example.com", "ada"));
  // Ten were listed and one was removed. Removing also gives up hollin's claim, which is why
  // kestrel's verification passes at the end with the same records.
  EXPECT_EQ(settings()->domains.size(), 9u);
  EXPECT_EQ(errorOf(call("DELETE", "/api/v1/orgs/hollin/auto-connect/domains/example.com", "ada")),
            "404 domain_not_found: That domain is not listed.");
  ok(call("POST", "/api/v1/orgs/kestrel/auto-connect/domains/example.com/verify", "sol"));
}

TEST_F(AutoConnectRoutes, DomainChecksAreLimitedPerOrganization) {
  ok(call("POST", "/api/v1/orgs/hollin/auto-connect/domains", "olive", R"({"domain":"example.com"})"));
  // The two managers take turns, so the thirty checks show that the count belongs to the
  // organization and not to the person. A check of a domain that is not listed counts too,
  // although it answers 404.
  for (int i = 0; i < 30; ++i) {
    const auto w = call("POST", "/api/v1/orgs/hollin/auto-connect/domains/other.example/verify", i % 2 ? "ada" : "olive");
    ASSERT_EQ(w.status(), 404) << i;
  }
  // The domain of this request is listed, so without the limit the answer would be about its
  // missing record.
  const auto w = call("POST", "/api/v1/orgs/hollin/auto-connect/domains/example.com/verify", "olive");
  EXPECT_EQ(errorOf(w), "429 rate_limited: Too many checks. Wait a few minutes; DNS changes can take that long anyway.");
  EXPECT_EQ(w.headers().get("Retry-After"), "");
  EXPECT_EQ(call("POST", "/api/v1/orgs/kestrel/auto-connect/domains/example.com/verify", "sol").status(), 404)
      << "another organization has its own allowance";
}

TEST_F(AutoConnectRoutes, MemberEmail) {
  // The address itself is fine here; what is missing is a verified domain. The same request passes
  // once verify() has run.
  EXPECT_EQ(setEmail("olive", "marlo", "marlo@example.com"),
            "400 domain_not_verified: Verify example.com for Hollin first.");
  EXPECT_EQ(setEmail("olive", "marlo", "not an address"), "400 invalid_email: Enter a work email address.");
  EXPECT_EQ(setEmail("olive", "nobody", "x@example.com"), "404 member_not_found: That person is not a member.");
  // Sol has an account but belongs to another organization, and gets the same answer as a handle
  // nobody has, so accounts elsewhere are not given away.
  EXPECT_EQ(setEmail("olive", "sol", "x@example.com"), "404 member_not_found: That person is not a member.");
  // Marlo belongs to the organization but does not manage it, and this route is for managers even
  // when the address is the caller's own. Members use the "me/email" route.
  EXPECT_EQ(setEmail("marlo", "marlo", "x@example.com"),
            "404 org_not_found: Organization not found or you cannot manage it.");
  verify("hollin", "olive", "example.com");

  // A leading "@" and capitals in the handle are accepted, and the address is stored in its
  // normalised form, as the view read next shows.
  EXPECT_EQ(setEmail("olive", "@Marlo", " Marlo@Example.com "), "ok");
  auto view = ok(call("GET", "/api/v1/orgs/hollin/auto-connect", "olive"));
  EXPECT_EQ(member(view, "marlo")->find("email")->text(), "marlo@example.com");
  EXPECT_FALSE(member(view, "marlo")->find("email_confirmed")->asBool());
  // An address belongs to one member of an organization. The member who already has it does not
  // count as a clash, so the same value may be set again.
  EXPECT_EQ(setEmail("ada", "tavo", "marlo@example.com"), "409 email_in_use: Another member already has that address.");
  EXPECT_EQ(setEmail("ada", "marlo", "marlo@example.com"), "ok") << "the same member again";

  const model::State st = f.snapshot();
  const auto found = f.server->autoConnect().memberByEmailLocked(st, "org_hollin", "marlo@example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->userId, "usr_marlo");
  // The lookup is bound to the organization: the same address finds nobody in kestrel.
  EXPECT_FALSE(f.server->autoConnect().memberByEmailLocked(st, "org_kestrel", "marlo@example.com"));

  // The member reads what a manager recorded, then confirms it; a manager
  // changing it takes the confirmation away, setting it unchanged keeps it.
  auto mine = [&](const std::string& who, const std::string& slug = "hollin") {
    return testing::envelope(call("GET", "/api/v1/orgs/" + slug + "/me/email", who));
  };
  EXPECT_EQ(mine("marlo"), "200 {\"confirmed\":false,\"email\":\"marlo@example.com\",\"org\":\"hollin\"}\n");
  EXPECT_EQ(mine("tavo"), "200 {\"confirmed\":false,\"email\":\"\",\"org\":\"hollin\"}\n");
  EXPECT_EQ(errorOf(call("GET", "/api/v1/orgs/kestrel/me/email", "marlo")),
            "404 org_not_found: Organization not found or you are not a member.");
  // Entering the address oneself confirms it in the same step. The capitals make no difference,
  // because the address is normalised before it is compared with the recorded one.
  auto own = call("PUT", "/api/v1/orgs/hollin/me/email", "marlo", R"({"email":"MARLO@example.com"})");
  EXPECT_EQ(testing::envelope(own), "200 {\"confirmed\":true,\"email\":\"marlo@example.com\",\"org\":\"hollin\"}\n");
  EXPECT_EQ(mine("marlo"), testing::envelope(own));
  EXPECT_TRUE(member(ok(call("GET", "/api/v1/orgs/hollin/auto-connect", "olive")), "marlo")
                  ->find("email_confirmed")->asBool());
  EXPECT_EQ(setEmail("olive", "marlo", "marlo@example.com"), "ok");
  // The manager sent the address it already had, so marlo's confirmation stands.
  EXPECT_TRUE(f.snapshot().memberships.at(model::MembershipKey("org_hollin", "usr_marlo")).emailConfirmedAt);
  EXPECT_EQ(setEmail("olive", "marlo", "m.other@example.com"), "ok");
  // Another address is one marlo has not vouched for, so the confirmation time is gone until marlo
  // enters the new address.
  EXPECT_FALSE(f.snapshot().memberships.at(model::MembershipKey("org_hollin", "usr_marlo")).emailConfirmedAt);
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/orgs/kestrel/me/email", "marlo", R"({"email":"m@example.com"})")),
            "404 org_not_found: Organization not found or you are not a member.");
  // Members meet the same two rules as managers: an address taken by someone else is refused, and
  // so is one on a domain the organization has not verified.
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/orgs/hollin/me/email", "tavo", R"({"email":"m.other@example.com"})")),
            "409 email_in_use: Another member already has that address.");
  EXPECT_EQ(errorOf(call("PUT", "/api/v1/orgs/hollin/me/email", "tavo", R"({"email":"tavo@elsewhere.example"})")),
            "400 domain_not_verified: Verify elsewhere.example for Hollin first.");

  // A handle that changed is found through its redirect; a blank address clears both fields.
  f.update([](model::State& st) {
    st.users["usr_marlo"].handle = "marlo2";
    st.handleRedirects["marlo"].userId = "usr_marlo";
  });
  EXPECT_EQ(setEmail("olive", "marlo", ""), "ok");
  const auto m = f.snapshot().memberships.at(model::MembershipKey("org_hollin", "usr_marlo"));
  // Both fields are checked because they serve different ends: the hash finds a member by address,
  // the encrypted text gives the address back. One left behind would keep a cleared address
  // findable or readable.
  EXPECT_EQ(m.emailHash, "");
  EXPECT_EQ(m.emailEncrypted, "");
}

TEST_F(AutoConnectRoutes, MergeCarriesAnAddressOnlyToAMemberWithout) {
  verify("hollin", "olive", "example.com");
  ASSERT_EQ(setEmail("olive", "marlo", "marlo@example.com"), "ok");
  ASSERT_EQ(setEmail("olive", "tavo", "tavo@example.com"), "ok");
  const auto key = [](const char* user) { return model::MembershipKey("org_hollin", user); };
  // The carry works on the state of the surrounding update, so both calls are stored together.
  // Tavo already has an address and keeps it; ada has none and takes marlo's.
  f.update([&](model::State& st) {
    f.server->autoConnect().carryMemberEmailLocked(st, "org_hollin", "usr_marlo", "usr_tavo");
    f.server->autoConnect().carryMemberEmailLocked(st, "org_hollin", "usr_marlo", "usr_ada");
  });
  const model::State st = f.snapshot();
  EXPECT_EQ(f.server->autoConnect().memberEmail(st.memberships.at(key("usr_tavo"))), "tavo@example.com");
  EXPECT_EQ(f.server->autoConnect().memberEmail(st.memberships.at(key("usr_ada"))), "marlo@example.com");
  EXPECT_FALSE(st.memberships.at(key("usr_ada")).emailConfirmedAt) << "a carried address arrives unconfirmed";
}

// Claude's express setup against the owner of hollin. Claude's client is a
// stateless client here; what matters is that its id is the configured one.
struct ExpressSetup : AutoConnectRoutes {
  static constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // This is the base64url SHA-256 of the verifier above, as the method S256 asks; change the two
  // together or the code exchanges fail.
  static constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  static constexpr const char* kCallback = "https://claude.test/api/mcp/auth_callback";
  std::string claudeId, otherId;

  void SetUp() override {
    config::Config keys;
    keys.dataKey = std::string(32, 'k');
    // A stateless client's id carries its own data under keys derived from the data key. The ids
    // made here can be read by the relay only if it runs with the same data key.
    const ClientKeys clientKeys(keys.SigningMasters());
    claudeId = clientKeys.encodeClientID(oauthClient{"Claude", {kCallback}, "", 1});
    // This client has the same callback as Claude's, so when it is refused the reason is its id
    // and not where it redirects.
    otherId = clientKeys.encodeClientID(oauthClient{"Other", {kCallback}, "", 1});
    // The relay is built anew because its settings contain the id that was just made. The new
    // relay is then seeded by the base SetUp.
    f.build([&](config::Config& cfg) {
      cfg.claudeIssuerHost = kHost;
      cfg.publicBaseURL = "https://vask.example";
      cfg.claudeClientIdURL = claudeId;
      cfg.claudeRedirectURI = kCallback;
    });
    AutoConnectRoutes::SetUp();
  }

  std::string authorizeBody(const std::string& scope, const std::string& org = "",
                            const std::string& clientId = "") {
    oauthAuthorizeRequest req;
    // An empty id stands for Claude's own client, so tests name a client only when they want
    // another one.
    req.clientId = clientId.empty() ? claudeId : clientId;
    req.redirectURI = kCallback;
    req.responseType = "code";
    req.codeChallenge = kChallenge;
    req.codeChallengeMethod = "S256";
    req.state = "s1";
    req.scope = scope;
    req.org = org;
    return base::toJson(req);
  }
  // The code of an approval by who, or the error.
  std::string approve(const std::string& who, const std::string& org = "hollin") {
    // On success this returns the code, otherwise the error text. Codes start with "vaska_" and
    // errors with a status, so a test can tell them apart.
    auto w = call("POST", "/api/v1/oauth/approve", who, authorizeBody("ema_issuer:manage", org));
    if (w.status() != 200) return errorOf(w);
    const std::string to = base::parseJson(w.body())->find("redirect_to")->text();
    EXPECT_TRUE(to.starts_with(std::string(kCallback) + "?")) << to;
    // The code travels in the query of the redirect address; parsing the query undoes its escaping
    // before the code is sent on.
    return base::http::firstValue(base::http::parseQuery(to.substr(to.find('?') + 1)), "code");
  }
  Recorder exchange(const std::string& code, const std::string& verifier = kVerifier) {
    return send("POST", "/oauth/token", "",
                "grant_type=authorization_code&client_id=" + base::http::escapeQuery(claudeId) + "&code=" + code +
                    "&code_verifier=" + verifier + "&redirect_uri=" + base::http::escapeQuery(kCallback),
                true);
  }
  Recorder putIssuer(const std::string& bearer, const std::string& body) {
    return send("PUT", "/oauth/auto-connect/issuer", bearer, body);
  }
  // The OAuth endpoints answer with error and error_description, unlike the API routes that
  // errorOf reads. A reply in another form comes back whole, so a failed comparison shows what was
  // received.
  static std::string oauthErr(const Recorder& w) {
    auto v = base::parseJson(w.body());
    if (!v || !v->find("error_description")) return testing::envelope(w);
    return std::to_string(w.status()) + " " + v->find("error")->text() + ": " + v->find("error_description")->text();
  }
  std::string setupToken() {
    // A setup code works once, so each call makes a new approval by olive and exchanges its code.
    auto w = exchange(approve("olive"));
    EXPECT_EQ(w.status(), 200) << w.body();
    return base::parseJson(w.body())->find("access_token")->text();
  }
};

TEST_F(ExpressSetup, RequestsForTheSetupScope) {
  auto describe = [&](const std::string& body) { return call("POST", "/api/v1/oauth/describe", "olive", body); };
  // The setup scope must stand alone, but blanks around it do not matter, as the padded request
  // below shows. Without it the same client gets an ordinary connection.
  EXPECT_EQ(errorOf(describe(authorizeBody("ema_issuer:manage vask"))),
            "400 invalid_scope: Auto-connect setup can't be combined with other access. Start the setup again from "
            "Claude.");
  EXPECT_EQ(errorOf(describe(authorizeBody("ema_issuer:manage", "", otherId))),
            "400 invalid_client: Only Claude can turn on auto-connect.");
  EXPECT_EQ(base::parseJson(describe(authorizeBody(" ema_issuer:manage ")).body())->find("mode")->text(),
            "auto_connect_setup");
  EXPECT_EQ(base::parseJson(describe(authorizeBody("vask")).body())->find("mode")->text(), "connect");

  const std::string notAdmin =
      "403 not_org_admin: Only an owner or admin of the organization can turn on auto-connect.";
  // A plain member, a missing organization and an organization olive does not manage all get the
  // same refusal.
  EXPECT_EQ(approve("marlo"), notAdmin);
  EXPECT_EQ(approve("olive", ""), notAdmin);
  EXPECT_EQ(approve("olive", "kestrel"), notAdmin);
  EXPECT_TRUE(approve("ada", " HOLLIN ").starts_with("vaska_"));
  // The three refused approvals above wrote no such line; only ada's did.
  ASSERT_EQ(f.logged("auto_connect_setup_approved").size(), 1u);
  EXPECT_EQ(f.logged("auto_connect_setup_approved")[0].find("org")->text(), "hollin");

  // A later approval sweeps the setups that ran out.
  f.clock.advance(std::chrono::minutes(6));
  // Ada's setup is six minutes old and lasts five, so it leaves when olive's is stored and one
  // remains.
  approve("olive");
  EXPECT_EQ(f.snapshot().autoConnectSetups.size(), 1u);
}

// An unset Claude setting is named in the refusal: never a URL with an empty host.
TEST_F(ExpressSetup, AnUnsetClaudeSettingIsNamed) {
  struct Case {
    std::string setting, route;
    std::function<void(config::Config&)> unset;
  };
  const std::vector<Case> cases = {
      {"VASK_CLAUDE_ISSUER_HOST", "patch", [](config::Config& c) { c.claudeIssuerHost.clear(); }},
      {"VASK_CLAUDE_CLIENT_ID_URL", "describe", [](config::Config& c) { c.claudeClientIdURL.clear(); }},
      {"VASK_CLAUDE_REDIRECT_URI", "describe", [](config::Config& c) { c.claudeRedirectURI.clear(); }},
  };
  for (const auto& c : cases) {
    // Each round builds a relay with the complete settings and then empties one. The unset call
    // comes last, because the assignments before it would fill the setting again.
    f.build([&](config::Config& cfg) {
      cfg.claudeIssuerHost = kHost;
      cfg.publicBaseURL = "https://vask.example";
      cfg.claudeClientIdURL = claudeId;
      cfg.claudeRedirectURI = kCallback;
      c.unset(cfg);
    });
    // The relay is new in this round, so the people, sessions and organizations have to be put in
    // again.
    AutoConnectRoutes::SetUp();
    const std::string told = "Auto-connect with Claude is off on this Vaskel server: its operator has not set " +
                             c.setting + ".";
    if (c.route == "patch") {
      const std::string body = R"({"issuers":[")" + kIssuer + R"("]})";
      EXPECT_EQ(errorOf(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", body)), "400 invalid_issuer: " + told);
      // Without an issuer host the rest of the patch still works: only a new issuer needs the
      // host, and an empty list names none.
      ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", R"({"enabled":true,"issuers":[]})"));
    } else {
      EXPECT_EQ(errorOf(call("POST", "/api/v1/oauth/describe", "olive", authorizeBody("ema_issuer:manage"))),
                "400 invalid_client: " + told);
    }
  }
}

TEST_F(ExpressSetup, CodeTokenAndIssuer) {
  const std::string code = approve("olive");
  // The wrong verifier has 43 characters, the least PKCE allows, so it is refused for not matching
  // and not for its form. The attempt still spends the code, which the right verifier on the next
  // line can no longer use.
  EXPECT_EQ(oauthErr(exchange(code, std::string(43, 'x'))), "400 invalid_grant: code_verifier does not match.");
  EXPECT_EQ(oauthErr(exchange(code)), "400 invalid_grant: The grant is invalid, used, or revoked.")
      << "a setup code is tried once, then it is no setup code at all";

  auto w = exchange(approve("olive"));
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto v = *base::parseJson(w.body());
  EXPECT_EQ(testing::keys(v),
            (std::vector<std::string>{"access_token", "ema_setup_endpoint", "expires_in", "scope", "token_type"}));
  EXPECT_EQ(v.find("expires_in")->text(), "300");
  EXPECT_EQ(v.find("scope")->text(), "ema_issuer:manage");
  EXPECT_EQ(v.find("token_type")->text(), "Bearer");
  EXPECT_EQ(v.find("ema_setup_endpoint")->text(), "https://vask.example/oauth/auto-connect/issuer");
  const std::string token = v.find("access_token")->text();
  ASSERT_TRUE(token.starts_with("vask_acsetup_"));

  // The object has an extra member and is followed by loose text. Both are tolerated, as the
  // successful request further down shows with this same body.
  const std::string body = R"({"ema_issuer":")" + kIssuer + R"(","other":1} trailing)";
  // A bearer that is no setup token gets a challenge header. A setup token that has been spent
  // gets the same status and error code but no such header, which the end of the test checks.
  auto foreign = putIssuer("vask_agent_abc", body);
  EXPECT_EQ(oauthErr(foreign),
            "401 invalid_token: A setup token from Vaskel's auto-connect setup is required.");
  EXPECT_EQ(foreign.headers().get("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  EXPECT_EQ(foreign.headers().get("Cache-Control"), "no-store");
  // Neither this refusal nor the next one spends the token: the same token registers the issuer
  // afterwards.
  EXPECT_EQ(oauthErr(putIssuer(token, R"({"ema_issuer":5})")),
            "400 invalid_request: The body must be JSON with ema_issuer.");
  // The leading blank is refused here, while the settings route trims its entries. This value
  // comes from a program and not from a person's typing.
  EXPECT_EQ(oauthErr(putIssuer(token, R"({"ema_issuer":" )" + kIssuer + R"("})")),
            "400 invalid_issuer: Vaskel accepts Claude issuer URLs only (https://claude.test/issuers/...).");

  // An issuer is listed beforehand so that the test can tell replacing the list from adding to it.
  ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive",
          R"({"issuers":["https://claude.test/issuers/old"]})"));
  auto set = putIssuer(token, body);
  EXPECT_EQ(testing::envelope(set), "200 {\"aud_tenant\":\"org_hollin\"}\n");
  EXPECT_EQ(set.headers().get("Cache-Control"), "no-store");
  ASSERT_TRUE(settings());
  // The settings were stored without being enabled; registering an issuer also turns auto-connect
  // on.
  EXPECT_TRUE(settings()->enabled);
  EXPECT_EQ(settings()->issuers, std::vector<std::string>{kIssuer}) << "the registered issuer replaces the others";
  EXPECT_EQ(f.logged("auto_connect_issuer_set").size(), 1u);

  auto again = putIssuer(token, body);
  EXPECT_EQ(oauthErr(again),
            "401 invalid_token: The setup token is invalid, used or expired. Start the setup again from Claude.");
  EXPECT_EQ(again.headers().get("WWW-Authenticate"), "");
}

TEST_F(ExpressSetup, CodesAndTokensLastFiveMinutes) {
  const std::string code = approve("olive");
  // Exactly five minutes is already too late: the last moment a code is accepted lies before its
  // expiry time.
  f.clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(oauthErr(exchange(code)), "400 invalid_grant: The code has expired.");

  const std::string token = setupToken();
  // The first token is made at time T and the second at T+4:59. One second later the first is
  // exactly five minutes old and refused, while the second is one second old and serves the checks
  // below.
  f.clock.advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  const std::string stillGood = setupToken();
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(putIssuer(token, R"({"ema_issuer":")" + kIssuer + R"("})").status(), 401);

  // The approver who lost the admin role can no longer finish.
  f.update([](model::State& st) { st.memberships[model::MembershipKey("org_hollin", "usr_olive")].role = "member"; });
  // The role is checked again when the token is used, not just at the approval. This refusal
  // leaves the token usable: with the role restored, the next attempt gets as far as the issuer
  // clash.
  EXPECT_EQ(oauthErr(putIssuer(stillGood, R"({"ema_issuer":")" + kIssuer + R"("})")),
            "403 access_denied: The person who approved this no longer administers the organization.");
  f.update([](model::State& st) { st.memberships[model::MembershipKey("org_hollin", "usr_olive")].role = "owner"; });
  // Kestrel takes the issuer first, so the last attempt fails on the one-organization rule
  // although its token and its approver are in order.
  ok(call("PATCH", "/api/v1/orgs/kestrel/auto-connect", "sol", R"({"issuers":[")" + kIssuer + R"("]})"));
  EXPECT_EQ(oauthErr(putIssuer(stillGood, R"({"ema_issuer":")" + kIssuer + R"("})")),
            "409 issuer_in_use: Another Vaskel organization has registered this issuer.");
}

// Claude's issuer: a TLS stand-in serving the discovery document and the
// key set, and the keys that sign its assertions.
struct TestIssuer {
  // The server comes first among the members, since its port is part of the issuer's URL and of
  // each document that publish writes.
  vask::testing::TlsStandIn https;
  vask::testing::Pkey ec = vask::testing::ecP256Key();
  vask::testing::Pkey rsa = vask::testing::rsaKey(2048);

  // Both keys are offered from the start, one for ES256 and one for RS256, under the ids that the
  // tests put into the kid header.
  TestIssuer() { publish({jwkOf(ec.get(), "ec1"), jwkOf(rsa.get(), "rsa1")}); }
  std::string host() const { return "localhost:" + std::to_string(https.port()); }
  std::string issuer() const { return "https://" + host() + "/issuers/hollin"; }
  std::string configPath() const { return "/issuers/hollin/.well-known/openid-configuration"; }
  // Counts requests for the configuration document, which begins each fetch of the keys; failed
  // replies count as well. The key set's own requests are not included.
  int fetches() const { return https.hits(configPath()); }

  // Replaces what the issuer serves but does not touch the relay's cached keys. A test that wants
  // the new set noticed has to move the clock or start from an empty cache.
  void publish(const std::vector<base::JsonValue>& keys) {
    https.set(configPath(), {200, {}, base::toJson(replyObject({{"issuer", issuer()},
                                                                {"jwks_uri", "https://" + host() + "/jwks"}}))});
    base::JsonValue list = base::JsonValue::array();
    for (const auto& k : keys) list.push(k);
    https.set("/jwks", {200, {}, base::toJson(replyObject({{"keys", std::move(list)}}))});
  }

  static base::JsonValue jwkOf(EVP_PKEY* k, const std::string& kid) { return vask::testing::jwkOf(k, kid); }
  // With der the ECDSA signature is written in DER and not as the two fixed-length numbers JWS
  // asks for, which gives a signature by the right key in the wrong form.
  static std::string sign(EVP_PKEY* key, const base::JsonValue& header, const base::JsonValue& claims,
                          bool der = false) {
    return vask::testing::signCompact(key, header, claims, der);
  }
};

// hollin trusts the issuer and has example.com verified.
struct AssertionGrant : ExpressSetup {
  TestIssuer claude;
  // Goes up with each set of claims and makes the jti unique, so a refusal for a used assertion
  // appears only where a test sends the same one twice.
  int jtis = 0;

  // Where the document lives: in memory unless a fixture says otherwise.
  virtual void placeState(config::Config&) {}

  void SetUp() override {
    // The base SetUp makes claudeId, which the settings below need. Its relay is then replaced by
    // one that expects the issuer at the local server's host and port.
    ExpressSetup::SetUp();
    f.build([&](config::Config& cfg) {
      cfg.devMode = true;
      // The issuer runs on this machine with a certificate of its own, so the relay must be
      // allowed to fetch from loopback and be given the file that vouches for that certificate.
      cfg.fetchAllowLoopback = true;
      cfg.fetchCAFile = claude.https.caFile();
      cfg.claudeIssuerHost = claude.host();
      cfg.publicBaseURL = "https://vask.example";
      cfg.claudeClientIdURL = claudeId;
      cfg.claudeRedirectURI = kCallback;
      placeState(cfg);
    });
    AutoConnectRoutes::SetUp();
    // These two calls are what a grant needs at the organization: a trusted issuer with
    // auto-connect on, and a verified domain for the members' addresses.
    ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive",
            R"({"enabled":true,"issuers":[")" + claude.issuer() + R"("]})"));
    verify("hollin", "olive", "example.com");
  }

  base::JsonValue header(const std::string& alg = "ES256", const std::string& kid = "ec1") {
    return replyObject({{"alg", alg}, {"typ", "oauth-id-jag+jwt"}, {"kid", kid}});
  }
  // Valid claims for the address, each with a new jti.
  base::JsonValue claims(const std::string& email) {
    // The times come from the fixture's clock, which is the one the relay compares them with. The
    // claims stay valid for five minutes of that clock, however long the test really takes.
    const int64_t now = f.clock.now().unix();
    return replyObject({{"iss", claude.issuer()},
                        {"sub", "claude-user-1"},
                        {"email", email},
                        {"aud", "https://vask.example"},
                        {"client_id", claudeId},
                        {"iat", now},
                        {"exp", now + 300},
                        {"jti", "jti-" + std::to_string(++jtis)}});
  }
  Recorder grant(const std::string& assertionText, const std::string& extra = "") {
    // The assertion goes in unescaped: base64url text and dots have no special meaning in a form
    // body. The extra text is appended as it stands, so it must begin with "&".
    return send("POST", "/oauth/token", "",
                "grant_type=" + base::http::escapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                    "&client_id=" + base::http::escapeQuery(claudeId) + "&assertion=" + assertionText + extra,
                true);
  }
  // "ok" or the refusal's description.
  std::string outcome(const Recorder& w) {
    if (w.status() == 200) return "ok";
    auto v = base::parseJson(w.body());
    return v && v->find("error_description") ? v->find("error_description")->text() : testing::envelope(w);
  }
  std::string tried(const base::JsonValue& h, const base::JsonValue& c, const std::string& extra = "") {
    // The EC key signs whatever the header says. A header that names another key or algorithm is
    // therefore a way to test a mismatch.
    return outcome(grant(TestIssuer::sign(claude.ec.get(), h, c), extra));
  }
  Recorder whoami(const std::string& token) { return send("GET", "/api/v1/agent/whoami", token); }
};

TEST_F(AssertionGrant, NewAddressGetsAnAccountAndAnHourToken) {
  const std::string signedText = TestIssuer::sign(claude.ec.get(), header(), claims("Mia.Ops+CI@example.com"));
  auto w = grant(signedText);
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto v = *base::parseJson(w.body());
  EXPECT_EQ(testing::keys(v), (std::vector<std::string>{"access_token", "expires_in", "scope", "token_type"}));
  EXPECT_EQ(v.find("expires_in")->text(), "3600");
  EXPECT_EQ(v.find("scope")->text(), "vask");
  EXPECT_EQ(v.find("token_type")->text(), "Bearer");
  const std::string token = v.find("access_token")->text();

  const model::State st = f.snapshot();
  // The new account's handle is "mia" and its display name "Mia Ops", both made from the address
  // "mia.ops+ci".
  const model::User* mia = userByHandleLocked(st, "mia");
  ASSERT_NE(mia, nullptr);
  EXPECT_EQ(mia->displayName, "Mia Ops");
  EXPECT_EQ(mia->signupSource, "auto_connect");
  ASSERT_TRUE(membershipLocked(st, "org_hollin", mia->id));
  EXPECT_EQ(f.server->autoConnect().memberEmail(*membershipLocked(st, "org_hollin", mia->id)),
            "mia.ops+ci@example.com");
  ASSERT_EQ(f.logged("auto_connect_token").size(), 1u);
  EXPECT_TRUE(f.logged("auto_connect_token")[0].find("created")->asBool());

  EXPECT_EQ(whoami(token).status(), 200) << whoami(token).body();
  const Recorder link = send("POST", "/api/v1/agent/dashboard", token);
  ASSERT_EQ(link.status(), 201) << link.body();
  // The clock has not moved since the grant, so an hour from now is exactly when the agent's token
  // ends.
  EXPECT_EQ(base::parseJson(link.body())->find("expires_at")->text(), f.clock.now().add(std::chrono::hours(1)).rfc3339())
      << "a sign-in link ends with the agent's token";
  EXPECT_EQ(outcome(grant(signedText)), "This assertion was already used.");
  EXPECT_EQ(claude.fetches(), 1) << "keys come from the cache";

  // The same person again, signed with the RSA key: the same account.
  auto again = grant(TestIssuer::sign(claude.rsa.get(), header("RS256", "rsa1"), claims("mia.ops+ci@example.com")));
  ASSERT_EQ(again.status(), 200) << again.body();
  // The first assertion wrote the address with capitals and this one without. Both mean one
  // member, so no second account appears.
  EXPECT_EQ(f.snapshot().users.size(), st.users.size());
  // An empty kid does not prevent a match: the RSA key is still found in a set that also holds the
  // EC key.
  EXPECT_EQ(outcome(grant(TestIssuer::sign(claude.rsa.get(), header("RS256", ""), claims("noor@example.com")))), "ok");

  // At exactly one hour the token is refused. The clock stood still until here, so the tokens of
  // both grants for mia end at this same moment.
  f.clock.advance(std::chrono::hours(1));
  EXPECT_EQ(errorOf(whoami(base::parseJson(again.body())->find("access_token")->text())),
            "401 unauthorized: Agent token has expired.");
  // Replay entries leave with the next grant once their assertions are a minute past exp.
  EXPECT_EQ(f.snapshot().assertionIds.size(), 3u);
  // The three recorded assertions were for mia twice and for noor; the replayed one added nothing.
  // They expired five minutes after the start and it is now an hour later, so this grant removes
  // them and leaves its own.
  grant(TestIssuer::sign(claude.ec.get(), header(), claims("zoe@example.com")));
  EXPECT_EQ(f.snapshot().assertionIds.size(), 1u);
}

TEST_F(AssertionGrant, ClaimsAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::function<void(base::JsonValue& h, base::JsonValue& c)> change;
    std::string extra;
    std::string want;
  };
  const int64_t now = f.clock.now().unix();
  // The value is captured by copy, since the change runs later in the loop, when the argument
  // given here is gone.
  auto set = [](const char* key, base::JsonValue value) {
    return [key, value](base::JsonValue&, base::JsonValue& c) { c.set(key, value); };
  };
  // Sets both times together, because the checks of age, future and lifetime depend on how the two
  // lie to each other and to now.
  auto times = [](int64_t iat, int64_t exp) {
    return [iat, exp](base::JsonValue&, base::JsonValue& c) {
      c.set("iat", iat);
      c.set("exp", exp);
    };
  };
  base::JsonValue oneAud = base::JsonValue::array();
  oneAud.push("https://vask.example");
  base::JsonValue twoAud = oneAud;
  twoAud.push("https://other.example");
  // Each row changes one thing in a valid assertion or adds a resource, and gives the expected
  // outcome. The time rows stand on both sides of their limits: 59 seconds past exp passes and 61
  // does not, 60 seconds ahead passes for iat and 61 does not, and a lifetime of 900 seconds
  // passes but 901 does not. In "wrong tenant" the organization exists but does not trust this
  // issuer.
  const std::vector<Case> cases = {
      {"typ in other case", [](base::JsonValue& h, base::JsonValue&) { h.set("typ", "OAUTH-ID-JAG+JWT"); }, "", "ok"},
      {"other typ", [](base::JsonValue& h, base::JsonValue&) { h.set("typ", "JWT"); }, "",
       "The assertion's typ must be oauth-id-jag+jwt."},
      {"crit", [](base::JsonValue& h, base::JsonValue&) { h.set("crit", base::JsonValue::array()); }, "",
       "assertion header has crit"},
      {"one-element aud", set("aud", oneAud), "", "ok"},
      {"two-element aud", set("aud", twoAud), "", "The assertion's aud must be https://vask.example."},
      {"other client", set("client_id", "vaskc_other"), "", "The assertion was issued to another client."},
      {"blank sub", set("sub", "  "), "", "The assertion has no sub."},
      {"exp as text", set("exp", std::to_string(now + 60)), "", "ok"},
      {"exp not whole", set("exp", "1.5"), "", "The assertion needs numeric exp and iat."},
      {"exp 59 s past", times(now - 120, now - 59), "", "ok"},
      {"exp 61 s past", times(now - 120, now - 61), "", "The assertion has expired."},
      {"iat 60 s ahead", times(now + 60, now + 300), "", "ok"},
      {"iat 61 s ahead", times(now + 61, now + 300), "", "The assertion was issued in the future."},
      {"exp 900 s ahead", times(now, now + 900), "", "ok"},
      {"exp 901 s ahead", times(now, now + 901), "", "The assertion lives too long."},
      {"jti of 256", set("jti", std::string(256, 'j')), "", "ok"},
      {"jti of 257", set("jti", std::string(257, 'k')), "", "The assertion needs a jti."},
      {"resource with port", nullptr, "&resource=" + base::http::escapeQuery("https://VASK.example:443/mcp/"), "ok"},
      {"resource elsewhere", nullptr, "&resource=" + base::http::escapeQuery("https://vask.example/other"),
       "Vaskel's MCP server is https://vask.example/mcp."},
      {"subdomain", set("email", "mia@dev.example.com"), "",
       "The address mia@dev.example.com is not on a domain Hollin verified on Vaskel."},
      {"no email", set("email", "nobody"), "", "The assertion has no usable email."},
      {"other issuer", set("iss", "https://claude.test/issuers/x"), "",
       "Vaskel accepts assertions issued by Claude only."},
      {"wrong tenant", set("aud_tenant", "org_kestrel"), "",
       "aud_tenant names no Vaskel organization that trusts this issuer."},
      {"right tenant", set("aud_tenant", "org_hollin"), "", "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own address and jti, so an account or a used assertion left by an earlier
    // case cannot affect it.
    base::JsonValue h = header(), cl = claims("case" + std::to_string(++n) + "@example.com");
    // The rows for resource leave the change empty; calling an empty std::function would throw.
    if (c.change) c.change(h, cl);
    EXPECT_EQ(tried(h, cl, c.extra), c.want) << c.name;
  }
  // The text has three parts, but the middle one is the single letter "a", and one base64url
  // character is too short to hold a byte.
  EXPECT_EQ(outcome(grant("not.a.jwt")), "assertion is not valid base64url");
  // One byte over kMaxAssertionBytes, so the length is refused before the text is searched for
  // dots.
  EXPECT_EQ(outcome(grant(std::string(16385, 'a'))), "assertion is missing or too long");
  auto other = grant(TestIssuer::sign(claude.ec.get(), header(), claims("x@example.com")));
  EXPECT_EQ(other.status(), 200);
}

TEST_F(AssertionGrant, SignaturesAndKeys) {
  // A function and not a value, so that each assertion below gets a new jti and current times.
  const auto c = [&] { return claims("keys@example.com"); };
  EXPECT_EQ(outcome(grant(TestIssuer::sign(claude.ec.get(), header(), c(), true))),
            "assertion signature does not verify.");
  EXPECT_EQ(claude.fetches(), 1);
  // The kid is in no published set, which would call for fetching the keys again, but the cached
  // set was fetched at this same clock time and is too young for that.
  EXPECT_EQ(tried(header("ES256", "unknown"), c()), "no key from the issuer matches the assertion.");
  EXPECT_EQ(claude.fetches(), 1) << "a refetch waits 30 s after the last fetch";
  // Now the cached set is over 30 seconds old, so the unknown kid leads to one new fetch. The set
  // is the same, and the refusal too.
  f.clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(tried(header("ES256", "unknown"), c()), "no key from the issuer matches the assertion.");
  EXPECT_EQ(claude.fetches(), 2) << "one refetch for a key not in the set";

  // The assertion is signed by the very key the issuer publishes, so the refusal is about the
  // key's size of 1024 bits. The 31 seconds let the relay fetch the new set when it meets the
  // unknown kid.
  const vask::testing::Pkey weak = vask::testing::rsaKey(1024);
  claude.publish({TestIssuer::jwkOf(weak.get(), "weak")});
  f.clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(outcome(grant(TestIssuer::sign(weak.get(), header("RS256", "weak"), c()))),
            "assertion signature does not verify.");

  // All 51 entries are the good key that signs the assertion. The set is refused as a whole for
  // its length, and no usable key is picked out of it.
  std::vector<base::JsonValue> many(51, TestIssuer::jwkOf(claude.ec.get(), "ec1"));
  claude.publish(many);
  f.clock.advance(std::chrono::minutes(11));
  EXPECT_EQ(tried(header(), c()), "the issuer publishes no usable key set.");
  // The cached set held just the weak key, so this assertion needed a fetch. Counting from here
  // shows that the next one fetches again although the clock stands still.
  const int after = claude.fetches();
  EXPECT_EQ(tried(header(), c()), "the issuer publishes no usable key set.");
  EXPECT_EQ(claude.fetches(), after + 1) << "a failure is not kept: the next assertion fetches again";

  // The organization is looked up before any keys are fetched. As no usable set is cached, a fetch
  // would show in the count if the order were the other way round.
  ok(call("PATCH", "/api/v1/orgs/hollin/auto-connect", "olive", R"({"enabled":false})"));
  f.clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(tried(header(), c()), "no Vaskel organization has auto-connect on for this issuer.");
  EXPECT_EQ(claude.fetches(), after + 1) << "no organization, no fetch";
}

TEST_F(AssertionGrant, AFailedFetchIsTriedAgainByTheNextAssertion) {
  // The configuration still answers, so the failure lies in the second step, the key set. The next
  // assertion fails one step earlier, and the texts name the step.
  claude.https.set("/jwks", {500, {}, "down"});
  EXPECT_EQ(tried(header(), claims("a@example.com")), "could not read the issuer's keys: fetch returned 500.");
  claude.https.set(claude.configPath(), {500, {}, "down"});
  EXPECT_EQ(tried(header(), claims("b@example.com")), "could not read the issuer's configuration: fetch returned 500.");
  EXPECT_EQ(claude.fetches(), 2);
  claude.publish({TestIssuer::jwkOf(claude.ec.get(), "ec1")});
  EXPECT_EQ(tried(header(), claims("c@example.com")), "ok") << "no clock moved: nothing of the failures was kept";
  // Three attempts each asked for the configuration once, including the one that got a 500 there.
  EXPECT_EQ(claude.fetches(), 3);
}

// Assertions that miss the cache together wait for the first one's fetch.
TEST_F(AssertionGrant, ABurstOfAssertionsMakesOneFetch) {
  constexpr int kBurst = 8;
  std::vector<std::string> signedTexts;
  for (int i = 0; i < kBurst; ++i) {
    const std::string email = "burst" + std::to_string(i) + "@example.com";
    // The assertions are signed before the threads start, because claims() counts up a plain int
    // that the threads would otherwise share.
    signedTexts.push_back(TestIssuer::sign(claude.ec.get(), header(), claims(email)));
  }
  // The server holds back its reply, so the first fetch stays under way while the other assertions
  // arrive and find no keys in the cache.
  claude.https.hold(claude.configPath());
  std::vector<std::string> outcomes(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    // Each thread writes its own element of a vector that already has its full size, so no lock is
    // needed; i is copied because the loop goes on changing it.
    threads.emplace_back([&, i] { outcomes[i] = outcome(grant(signedTexts[i])); });
  }
  // Released once every other assertion waits on the fetch under way.
  const bool asked = claude.https.waitForHits(claude.configPath(), 1);
  const auto giveUp = std::chrono::steady_clock::now() + vask::testing::kSettleWait;
  // One thread does the fetch and the other seven should wait for it. The time limit makes a relay
  // that does not share the fetch fail the checks below and not hang the test.
  while (asked && f.server->autoConnect().issuerKeyWaitersForTesting(claude.issuer()) < kBurst - 1 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reply must be released before the joins, which would otherwise wait for threads that
  // cannot finish. The assertion about asked comes after the joins, since leaving the test with
  // running threads would end the program.
  claude.https.release();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(outcomes, std::vector<std::string>(kBurst, "ok"));
  EXPECT_EQ(claude.fetches(), 1);
}

TEST_F(AssertionGrant, RecordedAddressNeedsTheMembersConfirmation) {
  ASSERT_EQ(setEmail("olive", "marlo", "marlo@example.com"), "ok");
  // One set of claims, and so one jti, is used before and after the confirmation. The second grant
  // could not pass if the refused one had been recorded as used.
  const base::JsonValue c = claims("marlo@example.com");
  EXPECT_EQ(tried(header(), c), "The member with the address marlo@example.com has not confirmed it on Vaskel.");
  // Counted before the successful grant, to show that it signs in the existing member and does not
  // make a second account for the address.
  const size_t users = f.snapshot().users.size();
  ok(call("PUT", "/api/v1/orgs/hollin/me/email", "marlo", R"({"email":"marlo@example.com"})"));
  auto w = grant(TestIssuer::sign(claude.ec.get(), header(), c));
  ASSERT_EQ(w.status(), 200) << w.body() << " (a refused grant records nothing, so the same assertion may come again)";
  EXPECT_EQ(f.snapshot().users.size(), users);
  const auto token = base::parseJson(w.body())->find("access_token")->text();
  EXPECT_EQ(base::parseJson(whoami(token).body())->find("person")->find("handle")->text(), "marlo");
  // The first entry is that of the successful grant, since the refused one wrote no such line.
  EXPECT_FALSE(f.logged("auto_connect_token")[0].find("created")->asBool());
}

// A consent-page connection of the same app keeps its endpoint and refresh
// token: the grant binds another endpoint, so the two stop replacing each
// other's tokens.
TEST_F(AssertionGrant, LeavesAConsentConnectionOfTheSameAppAlone) {
  // Marlo enters the address in person, which records and confirms it in one step; without that
  // the grants below would be refused.
  ok(call("PUT", "/api/v1/orgs/hollin/me/email", "marlo", R"({"email":"marlo@example.com"})"));
  // The scope "vask" makes this an ordinary approval on the consent page, whose code yields a
  // refresh token as well, unlike the assertion grant.
  auto approved = call("POST", "/api/v1/oauth/approve", "marlo", authorizeBody("vask"));
  ASSERT_EQ(approved.status(), 200) << approved.body();
  const std::string to = base::parseJson(approved.body())->find("redirect_to")->text();
  auto connected = exchange(base::http::firstValue(base::http::parseQuery(to.substr(to.find('?') + 1)), "code"));
  ASSERT_EQ(connected.status(), 200) << connected.body();
  const std::string consentToken = base::parseJson(connected.body())->find("access_token")->text();
  ASSERT_TRUE(base::parseJson(connected.body())->find("refresh_token"));

  // The first grant makes an endpoint of its own, and the second must find that one again. The
  // count of two at the end covers both: one from the consent page and one from the grants.
  for (int i = 0; i < 2; ++i) {
    auto w = grant(TestIssuer::sign(claude.ec.get(), header(), claims("marlo@example.com")));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(whoami(base::parseJson(w.body())->find("access_token")->text()).status(), 200);
  }
  EXPECT_EQ(whoami(consentToken).status(), 200) << "the consent connection's token still answers";
  const model::State st = f.snapshot();
  int marlos = 0, withRefresh = 0;
  for (const model::Agent* a : agentsOfLocked(st, "usr_marlo")) {
    if (a->oauthClientId != claudeId) continue;
    ++marlos;
    // Counts the endpoints that still have a refresh token. Zero would mean that a grant had wiped
    // the consent connection's.
    withRefresh += a->refreshHash.empty() ? 0 : 1;
  }
  EXPECT_EQ(marlos, 2) << "one endpoint for each way of connecting, the second grant reusing the first's";
  EXPECT_EQ(withRefresh, 1);
}

// The document on shared storage, where another process may write first.
struct AssertionGrantOnSharedState : AssertionGrant {
  // Declared before the variables below, which take their values from it. These members are
  // destroyed before the fixture in the base class, so the server has to be gone by then.
  vask::testing::FakeGcs gcs;
  store::testutil::ScopedEnv storage{"STORAGE_EMULATOR_HOST", gcs.storageHost()};
  store::testutil::ScopedEnv metadata{"GCE_METADATA_HOST", gcs.metadataHost()};
  store::testutil::ScopedEnv token{"VASK_GCS_ACCESS_TOKEN", std::nullopt};
  // The build in the base SetUp calls this after its own settings, so from then on the document
  // lives in the bucket of the local storage server.
  void placeState(config::Config& cfg) override { cfg.dataPath = "gs://bkt/vask/state.json"; }
  // The server goes before the storage it writes to.
  void TearDown() override { f.server.reset(); }
};

TEST_F(AssertionGrantOnSharedState, ALostWriteRaceIsBusyAndRecordsNothing) {
  const std::string signedText = TestIssuer::sign(claude.ec.get(), header(), claims("mia@example.com"));
  const model::State before = f.snapshot();
  // 412 is the storage's answer to a write whose precondition no longer holds, which is what a
  // relay sees when another process has written the document first.
  gcs.failNext(vask::testing::FakeGcs::Op::Upload, 412);
  EXPECT_EQ(oauthErr(grant(signedText)), "503 temporarily_unavailable: Busy; try again.");
  const model::State after = f.snapshot();
  EXPECT_EQ(after.users.size(), before.users.size());
  // The account, the used assertion and the token belong to one write, so losing it must leave no
  // trace of the three. The same text is then accepted.
  EXPECT_TRUE(after.assertionIds.empty()) << "the assertion is not spent";
  EXPECT_TRUE(f.logged("auto_connect_token").empty());
  EXPECT_EQ(grant(signedText).status(), 200) << "so Claude may present it again";
}

TEST(MemberByEmail, FindsAnAddressIndexedUnderAnOlderKey) {
  const std::string oldKey(32, 'o');
  // The relay runs with a new data key and knows the former one as an old key, as after a change
  // of keys.
  testing::RelayFixture f(kStart, [&](config::Config& cfg) {
    cfg.dataKey = std::string(32, 'n');
    cfg.oldDataKeys = {oldKey};
  });
  auto old = cryptox::Cipher::New(oldKey, {});
  ASSERT_TRUE(old);
  f.update([&](model::State& st) {
    model::Membership& m = st.memberships[model::MembershipKey("org_a", "usr_a")];
    m.orgId = "org_a";
    m.userId = "usr_a";
    // Written with the old key's index, as a membership stored before the change would be. The
    // lookup finds it only if it also tries the index under each old key.
    m.emailHash = old->BlindIndex("mia@example.com");
  });
  const model::State st = f.snapshot();
  EXPECT_TRUE(f.server->autoConnect().memberByEmailLocked(st, "org_a", "mia@example.com"));
  // An address that was not stored must still find nobody, so the lookup above did not simply take
  // the one member there is.
  EXPECT_FALSE(f.server->autoConnect().memberByEmailLocked(st, "org_a", "noor@example.com"));
}

TEST(DnsLookup, JoinsStringsAndFallsBackToTcp) {
  // The stand-in answers at once; the limit only has to outlast a busy machine.
  constexpr std::chrono::seconds kLimit{30};
  vask::testing::DnsStandIn dns;
  // The first record consists of two strings, as long TXT values do, and must come back joined
  // without a separator; the second stays a record of its own.
  dns.set("_vask-verification.example.com", {{"vask-verification=", "abc"}, {"other"}});
  const auto records = base::dns::lookupTXT("_vask-verification.example.com", dns.address(), kLimit);
  EXPECT_EQ(records, (std::vector<std::string>{"vask-verification=abc", "other"}));
  EXPECT_EQ(dns.tcpQueries(), 0);

  // A truncated UDP reply makes the lookup ask again over TCP. The final dot of the name in the
  // next call makes no difference to the records.
  dns.truncateUdp(true);
  EXPECT_EQ(base::dns::lookupTXT("_vask-verification.example.com.", dns.address(), kLimit), records);
  EXPECT_EQ(dns.tcpQueries(), 1);

  EXPECT_TRUE(base::dns::lookupTXT("missing.example.com", dns.address(), kLimit).empty());
  // A server address that cannot be read gives an empty list, like a name without records, so a
  // caller handles both in one way.
  EXPECT_TRUE(base::dns::lookupTXT("x.example.com", "not-an-address", kLimit).empty());
}

// A reply counts only for the question asked, and only its name's records
// (or those of a name it leads to by CNAME) are taken.
TEST(DnsLookup, OnlyTheAskedNamesRecordsCount) {
  constexpr std::chrono::seconds kLimit{30};
  using Record = vask::testing::DnsStandIn::Record;
  const std::string asked = "_vask-verification.victim.test";
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::string question;
    std::vector<std::string> want;
  };
  // A record gives its owner, its strings and the name it points to; an empty owner stands for the
  // asked name, and an empty question for the one really asked. In the chain the answer leads from
  // the asked name through a.dns.test to b.dns.test, while c.test is linked to nothing and left
  // out. The loop leads back to its start, so following it must end and still yield the record of
  // a.dns.test.
  const std::vector<Case> cases = {
      {"own record", {{"", {"v=1"}, ""}}, "", {"v=1"}},
      {"owner in other case", {{"_VASK-Verification.Victim.TEST", {"v=1"}, ""}}, "", {"v=1"}},
      {"another owner", {{"_vask-verification.other.test", {"v=1"}, ""}, {"", {"v=2"}, ""}}, "", {"v=2"}},
      {"another question", {{"", {"v=1"}, ""}}, "_vask-verification.other.test", {}},
      {"question in other case", {{"", {"v=1"}, ""}}, "_VASK-verification.VICTIM.test", {"v=1"}},
      {"through a CNAME chain",
       {{"", {}, "a.dns.test"}, {"a.dns.test", {}, "b.dns.test"}, {"b.dns.test", {"v=1"}, ""}, {"c.test", {"v=2"}, ""}},
       "",
       {"v=1"}},
      {"a CNAME of another name", {{"x.test", {}, "a.dns.test"}, {"a.dns.test", {"v=1"}, ""}}, "", {}},
      {"a CNAME loop", {{"", {}, "a.dns.test"}, {"a.dns.test", {}, asked}, {"a.dns.test", {"v=1"}, ""}}, "", {"v=1"}},
  };
  vask::testing::DnsStandIn dns;
  for (const auto& c : cases) {
    dns.setReply(asked, c.records, c.question);
    EXPECT_EQ(base::dns::lookupTXT(asked, dns.address(), kLimit), c.want) << c.name;
  }
  // Each query has its own id and source port.
  const auto seen = dns.udpSeen();
  // One UDP query for each case: a reply that is refused must not lead to a silent second try.
  ASSERT_EQ(seen.size(), cases.size());
  std::set<unsigned> ids, ports;
  for (const auto& q : seen) ids.insert(q.id), ports.insert(q.port);
  // Two random ids or ports may happen to be equal, so the check asks for more than one value and
  // not for all of them to differ.
  EXPECT_GT(ids.size(), 1u);
  EXPECT_GT(ports.size(), 1u);
}

TEST(DnsLookup, SilentServerTimesOut) {
  // A bound UDP socket that never answers.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  // The port is left at zero, so the system picks a free one; getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is bound, so the query is delivered and no error comes back. Only the limit of 200
  // ms can end the wait, and the result is the empty list.
  EXPECT_TRUE(base::dns::lookupTXT("x.example.com", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                                   std::chrono::milliseconds(200))
                  .empty());
  close(silent);
}

TEST(DnsLookup, WireForms) {
  // DNS allows labels of 1 to 63 bytes. The first name has one of 64 and the second an empty one,
  // so neither can be encoded.
  EXPECT_FALSE(base::dns::encodeTXTQuery(std::string(64, 'a') + ".com", 1));
  EXPECT_FALSE(base::dns::encodeTXTQuery("a..com", 1));
  // Comments and other settings are skipped and the first nameserver wins, with the DNS port
  // added. An IPv6 address loses its zone and is put in brackets, so that its colons are not mixed
  // up with the port's.
  EXPECT_EQ(base::dns::nameserverFrom("# c\nsearch x\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"), "10.0.0.2:53");
  EXPECT_EQ(base::dns::nameserverFrom("nameserver fe80::1%eth0\n"), "[fe80::1]:53");
  EXPECT_EQ(base::dns::nameserverFrom("options ndots:1\n"), "");
  // Five bytes are fewer than the 12 of a DNS header, so the reply is refused before any field is
  // read from it.
  EXPECT_FALSE(base::dns::decodeTXTAnswer("short", 1, "x.example.com"));
}

}  // namespace
}  // namespace vask::relay
