// Organization auto-connect's costs, each beside a baseline of the same run:
//
// - an ES256 and an RS256 signature check with the key parsed once and kept,
//   as the issuer key cache keeps it, against the same check parsing the JWK
//   every time;
// - assertion grants over HTTP on loopback against the real vask-server on a
//   store of 1,000 organizations (each trusting its own issuer, with its own
//   verified domain) and 100,000 memberships with confirmed work addresses,
//   the issuer's keys cached after a first grant, against GET /health on the
//   same relay.
//
// Claude's documents come from an HTTPS stand-in on loopback, which the relay
// may reach with its test-only fetch settings.
//
// Run: auto_connect_bench [path/to/vask-server] [--benchmark_min_time=...]
// (the default binary is ../vask-server beside this program's folder)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "base/http_client.hpp"
#include "cryptox/cipher.hpp"
#include "cryptox/jws.hpp"
#include "model/state.hpp"
#include "support/jws_keys.hpp"
#include "support/tls_stand_in.hpp"

#include "bench_relay.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vask::bench;
using vask::base::JsonValue;
using vask::base::Time;

constexpr int kOrgs = 1000;
constexpr int kMembersPerOrg = 100;  // 100,000 memberships in all
constexpr const char* kBase = "https://vask.example";

std::string orgId(int i) { return hexId("org_", static_cast<uint64_t>(i) + 1); }
std::string memberId(int i) { return hexId("usr_", 0x100000 + static_cast<uint64_t>(i)); }
std::string domainOf(int org) { return "d" + std::to_string(org) + ".example"; }
std::string emailOf(int member) { return "member" + std::to_string(member) + "@" + domainOf(member / kMembersPerOrg); }

vask::cryptox::Jwk jwkFrom(const JsonValue& v) {
  auto get = [&](const char* k) {
    const JsonValue* m = v.find(k);
    return m != nullptr && m->isString() ? m->text() : std::string();
  };
  return {get("kty"), get("kid"), get("use"), get("alg"), get("crv"), get("x"), get("y"), get("n"), get("e")};
}

// One key, a signed input and the key's JWK, for the signature checks.
struct Signed {
  vask::testing::Pkey key;
  vask::cryptox::Jwk jwk;
  std::string alg, input, signature;

  Signed(vask::testing::Pkey k, std::string a) : key(std::move(k)), alg(std::move(a)) {
    jwk = jwkFrom(vask::testing::jwkOf(key.get(), "k1"));
    const std::string jws = vask::testing::signCompact(key.get(), header(), JsonValue::object());
    input = jws.substr(0, jws.rfind('.'));
    signature = must(vask::cryptox::base64UrlDecode(jws.substr(jws.rfind('.') + 1)), "signature");
  }
  JsonValue header() const {
    JsonValue h = JsonValue::object();
    h.set("alg", alg);
    h.set("typ", "oauth-id-jag+jwt");
    h.set("kid", "k1");
    return h;
  }
};

Signed& es256() {
  static Signed s(vask::testing::ecP256Key(), "ES256");
  return s;
}
Signed& rs256() {
  static Signed s(vask::testing::rsaKey(2048), "RS256");
  return s;
}

void verifyCached(benchmark::State& state, Signed* s) {
  const auto key = vask::cryptox::JwsKey::From(s->jwk);
  for (auto _ : state) {
    if (key.verify(s->alg, s->input, s->signature)) die("signature check failed");
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void verifyParsed(benchmark::State& state, Signed* s) {
  for (auto _ : state) {
    if (vask::cryptox::JwsKey::From(s->jwk).verify(s->alg, s->input, s->signature)) die("signature check failed");
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Claude's side: its client document, organization 0's issuer and its keys.
struct Claude {
  vask::testing::TlsStandIn https;
  std::string host() const { return "localhost:" + std::to_string(https.port()); }
  std::string base() const { return "https://" + host(); }
  std::string clientId() const { return base() + "/oauth/client.json"; }
  std::string callback() const { return base() + "/api/mcp/auth_callback"; }
  std::string issuer(int org) const { return base() + "/issuers/org" + std::to_string(org); }

  Claude() {
    JsonValue client = JsonValue::object();
    client.set("client_id", clientId());
    client.set("client_name", "Claude");
    JsonValue uris = JsonValue::array();
    uris.push(callback());
    client.set("redirect_uris", uris);
    https.set("/oauth/client.json", {200, {{"Content-Type", "application/json"}}, vask::base::encodeJson(client)});
    JsonValue config = JsonValue::object();
    config.set("issuer", issuer(0));
    config.set("jwks_uri", base() + "/jwks");
    https.set("/issuers/org0/.well-known/openid-configuration", {200, {}, vask::base::encodeJson(config)});
    JsonValue keys = JsonValue::array();
    keys.push(vask::testing::jwkOf(es256().key.get(), "k1"));
    JsonValue set = JsonValue::object();
    set.set("keys", keys);
    https.set("/jwks", {200, {}, vask::base::encodeJson(set)});
  }
};

// seed-demo's store with the organizations, their members and addresses.
void seed(const std::string& path, const EnvMap& env, const Claude& claude) {
  auto demo = seedDemoStore(path, env);
  vask::model::State& st = demo.st;
  const Time at = vask::base::nowUTC().add(-std::chrono::hours(1));
  for (int o = 0; o < kOrgs; ++o) {
    vask::model::Org org;
    org.id = orgId(o);
    org.slug = "bench-org-" + std::to_string(o);
    org.name = "Bench org " + std::to_string(o);
    org.createdByUserId = memberId(o * kMembersPerOrg);
    org.createdAt = org.updatedAt = at;
    vask::model::AutoConnect ac;
    ac.enabled = true;
    ac.issuers = {claude.issuer(o)};
    ac.domains = {vask::model::VerifiedDomain{domainOf(o), "benchtokenbenchtoken00", at, at}};
    ac.updatedAt = at;
    org.autoConnect = ac;
    st.orgs[org.id] = org;
  }
  for (int i = 0; i < kOrgs * kMembersPerOrg; ++i) {
    vask::model::User u;
    u.id = memberId(i);
    u.handle = "member" + std::to_string(i);
    u.displayName = "Member " + std::to_string(i);
    u.createdAt = u.updatedAt = u.verifiedAt = at;
    st.users[u.id] = u;
    vask::model::Membership m;
    m.orgId = orgId(i / kMembersPerOrg);
    m.userId = u.id;
    m.role = i % kMembersPerOrg == 0 ? "owner" : "member";
    m.joinedAt = at;
    const std::string key = vask::model::MembershipKey(m.orgId, m.userId);
    m.emailHash = demo.cipher.BlindIndex(emailOf(i));
    m.emailEncrypted = must(demo.cipher.EncryptField(emailOf(i), key, "email"), "seal");
    m.emailConfirmedAt = at;
    st.memberships[key] = m;
  }
  writeState(path, st);
}

struct Run {
  std::unique_ptr<Claude> claude;
  std::unique_ptr<Relay> relay;
  int grants = 0;
};
Run& run() {
  static Run r;
  return r;
}

// An assertion for one of organization 0's members, with a jti of its own.
std::string assertionFor(int n) {
  const Claude& claude = *run().claude;
  const int64_t now = vask::base::nowUTC().unix();
  JsonValue c = JsonValue::object();
  c.set("iss", claude.issuer(0));
  c.set("sub", "claude-user-" + std::to_string(n));
  c.set("email", emailOf(n % kMembersPerOrg));
  c.set("aud", kBase);
  c.set("client_id", claude.clientId());
  c.set("iat", now);
  c.set("exp", now + 300);
  c.set("jti", "bench-" + std::to_string(n));
  return vask::testing::signCompact(es256().key.get(), es256().header(), c);
}

// The token endpoint allows 120 requests a minute from one address, so each
// grant comes from an address of its own behind the trusted proxy.
vask::base::http::ClientResponse postGrant(const std::string& assertion, int n) {
  vask::base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + run().relay->address() + "/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"X-Forwarded-For", "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
                                         "." + std::to_string(n & 255)}};
  req.body = "grant_type=" + vask::base::http::escapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&client_id=" + vask::base::http::escapeQuery(run().claude->clientId()) + "&assertion=" + assertion;
  req.timeout = 60s;
  req.keepAlive = true;
  return must(vask::base::http::fetch(req), "grant");
}

void grantOverHttp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const int n = ++run().grants;
    const std::string assertion = assertionFor(n);
    state.ResumeTiming();
    auto r = postGrant(assertion, n);
    if (r.status != 200) die("grant: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void healthOverHttp(benchmark::State& state) {
  for (auto _ : state) {
    if (run().relay->call("GET", "/health", "").status != 200) die("health");
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto args = benchArgs(argc, argv);

  Run& r = run();
  r.claude = std::make_unique<Claude>();
  auto [dir, path, env] = benchDir("vask-auto-connect-bench");
  env["VASK_PUBLIC_BASE_URL"] = kBase;
  env["VASK_TRUSTED_PROXY_HOPS"] = "1";
  env["VASK_FETCH_ALLOW_LOOPBACK"] = "true";
  env["VASK_FETCH_CA_FILE"] = r.claude->https.caFile();
  env["VASK_CLAUDE_CLIENT_ID_URL"] = r.claude->clientId();
  env["VASK_CLAUDE_REDIRECT_URI"] = r.claude->callback();
  env["VASK_CLAUDE_ISSUER_HOST"] = r.claude->host();
  seed(path, env, *r.claude);
  r.relay = std::make_unique<Relay>(args.bin, dir, env);
  // The first grant fetches the issuer's keys; the measured ones find them cached.
  auto first = postGrant(assertionFor(0), 0);
  if (first.status != 200) die("first grant: " + std::to_string(first.status) + " " + first.body.substr(0, 300));
  std::printf("auto-connect: %d organizations, %d memberships, %u cores, document %.1f MB; a bare fdatasync p50 %.3f ms\n",
              kOrgs, kOrgs * kMembersPerOrg, std::thread::hardware_concurrency(),
              static_cast<double>(fileSize(path)) / (1 << 20), syncFloorMs(dir));

  benchmark::RegisterBenchmark("verify_ES256_cached_key", verifyCached, &es256());
  benchmark::RegisterBenchmark("verify_ES256_parsed_each_time", verifyParsed, &es256());
  benchmark::RegisterBenchmark("verify_RS256_cached_key", verifyCached, &rs256());
  benchmark::RegisterBenchmark("verify_RS256_parsed_each_time", verifyParsed, &rs256());
  benchmark::RegisterBenchmark("grant_http", grantOverHttp)->UseRealTime();
  benchmark::RegisterBenchmark("health_http", healthOverHttp)->UseRealTime();

  PairReporter reporter({{"verify_ES256_cached_key", "verify_ES256_parsed_each_time"},
                         {"verify_RS256_cached_key", "verify_RS256_parsed_each_time"},
                         {"grant_http/real_time", "health_http/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  r.relay->stop();
  r.relay.reset();
  return 0;
}
