/*
 * Drives the OAuth endpoints of a whole relay in process, from discovery and registration through
 * describe, approval, code exchange and refresh. OAuthFixture builds the relay with one signed-in
 * person and a movable clock, and its helpers chain the steps: registerClient gives an ID, codeFor
 * approves it and returns a code, exchange and refresh turn that into tokens, and probe tells
 * whether an access token still works. Tests compare the status, error code and message as one
 * string, so a change of wording fails them too. State lives in the fixture, and each test builds
 * its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/oauth/oauth.hpp"
#include "relay/server.hpp"
#include "relay/testing/relay_fixture.hpp"

namespace vask::relay {
namespace {

using base::Time;
using base::http::Recorder;

// The verifier and the challenge must stay a matching S256 pair: the challenge is the base64url
// SHA-256 of the verifier. Changing one alone makes the successful exchanges fail.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Carries a query of its own so the tests can see that added parameters join team=7 instead of
// replacing it.
constexpr const char* kRedirect = "https://claude.ai/api/mcp/auth_callback?team=7";

// Walks nested keys and returns the value as text. Strings come back bare and other values as
// JSON, so true reads "true" and 0 reads "0". Bad JSON and absent keys give marker strings, which
// lets a test compare against "<absent>" directly.
std::string field(const std::string& json, std::initializer_list<std::string_view> path) {
  auto v = base::parseJson(json);
  if (!v) return "<not json>";
  const base::JsonValue* cur = &*v;
  for (auto k : path) {
    cur = cur->find(k);
    if (cur == nullptr) return "<absent>";
  }
  return cur->isString() ? cur->text() : base::encodeJson(*cur);
}

// For the flat error shape, where error is a string beside error_description. A result reads like
// "401 invalid_client: Unknown client."
std::string oauthErr(const Recorder& w) {
  return std::to_string(w.status()) + " " + field(w.body(), {"error"}) + ": " + field(w.body(), {"error_description"});
}
// For the nested error shape of the /api routes, where code and message sit inside an error
// object. Using oauthErr on such a body would not give the code on its own.
std::string apiErr(const Recorder& w) {
  return std::to_string(w.status()) + " " + field(w.body(), {"error", "code"}) + ": " +
         field(w.body(), {"error", "message"});
}

std::string formEscape(const std::string& s) { return base::http::escapeQuery(s); }

// A relay on a memory store with Tavo signed in, and an agent-guarded probe.
struct OAuthFixture : testing::RelayFixture {
  // The token from the constructor's sign-in, which approve uses by default. Later signIn calls
  // return their token and leave this one alone.
  std::string session;
  std::string sessionId = "sess_tavo";

  // The tweak runs after the defaults, so a test can override them. The public base URL set here
  // is the issuer that the redirect and discovery expectations spell out.
  explicit OAuthFixture(std::function<void(config::Config&)> tweak = {})
      : RelayFixture(Time::fromCivil(2027, 1, 5, 12), [&](config::Config& cfg) {
          cfg.devMode = true;
          cfg.publicBaseURL = "https://relay.example";
          if (tweak) tweak(cfg);
        }) {
    // Sits behind withAgent, so an access token that is accepted gives 200. This is the route that
    // probe calls.
    server->routeForTesting("GET /probe/agent", server->withAgent([](ResponseWriter& w, Request&, const model::User&,
                                                                      const model::Agent& a) {
      writeJSON(w, 200, base::JsonValue(a.id));
    }));
    update([&](model::State& st) {
      model::User& u = st.users["usr_tavo"];
      u.id = "usr_tavo";
      u.handle = "tavo";
      u.displayName = "Tavo Ruiz";
    });
    session = signIn(clock.now());
  }

  // The token is built from sessionId, so set a new sessionId first to get a second session. The
  // store receives only the token's hash, as it would in a real sign-in, and createdAt matters
  // because endpoint adoption compares it.
  std::string signIn(Time createdAt) {
    const std::string token = "vask_sess_" + sessionId;
    update([&](model::State& st) {
      model::Session s;
      s.id = sessionId;
      s.userId = "usr_tavo";
      s.tokenHash = cryptox::HashToken(token);
      s.createdAt = createdAt;
      s.expiresAt = createdAt.add(std::chrono::hours(24));
      server->accounts().addSessionLocked(st, clock.now(), s);
    });
    return token;
  }

  // Hands a built request straight to the server without a socket. The ip argument stands for the
  // caller, which lets a test keep its per-address rate limits apart from other calls.
  Recorder call(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& ip = "198.51.100.7") {
    Request r;
    r.method = method;
    // Without a question mark q is npos, so substr takes the whole path and rawQuery stays empty.
    const size_t q = path.find('?');
    r.rawPath = r.path = path.substr(0, q);
    r.target = path;
    if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
    r.remoteAddr = ip + ":1234";
    r.body = body;
    for (auto& [k, v] : headers) r.headers.set(k, v);
    Recorder w;
    server->serveHTTP(w, r);
    return w;
  }

  // An empty method leaves the field out of the body, which registers a client without a secret.
  // The check is EXPECT because ASSERT can't be used in a function that returns a value; after a
  // failure the returned ID is "<absent>" or another marker.
  std::string registerClient(const std::string& name, const std::vector<std::string>& uris,
                             const std::string& method = "") {
    std::string body = "{\"client_name\":" + base::toJson(name) + ",\"redirect_uris\":" + base::toJson(uris);
    if (!method.empty()) body += ",\"token_endpoint_auth_method\":\"" + method + "\"";
    body += "}";
    Recorder w = call("POST", "/oauth/register", body);
    EXPECT_EQ(w.status(), 201) << w.body();
    return field(w.body(), {"client_id"});
  }

  // The defaults make a valid request; tests override one part to make a fault. The space in the
  // state value shows that it is escaped on the way back, as st+1.
  std::string authorizeBody(const std::string& clientId, const std::string& redirect = kRedirect,
                            const std::string& challenge = kChallenge, const std::string& method = "S256") {
    oauthAuthorizeRequest req;
    req.clientId = clientId;
    req.redirectURI = redirect;
    req.responseType = "code";
    req.codeChallenge = challenge;
    req.codeChallengeMethod = method;
    req.state = "st 1";
    return base::toJson(req);
  }

  // An empty token means the fixture's own session. The sign-up test passes another one.
  Recorder approve(const std::string& body, const std::string& token = "") {
    return call("POST", "/api/v1/oauth/approve", body,
                {{"Authorization", "Bearer " + (token.empty() ? session : token)}});
  }

  // Approves and answers the code the redirect carries.
  std::string codeFor(const std::string& clientId, const std::string& redirect = kRedirect) {
    Recorder w = approve(authorizeBody(clientId, redirect));
    EXPECT_EQ(w.status(), 200) << w.body();
    const std::string to = field(w.body(), {"redirect_to"});
    // Parsed as a query, not cut by position, because the redirect carries iss, state and the
    // app's own parameters next to the code.
    const auto q = base::http::parseQuery(to.substr(to.find('?') + 1));
    return base::http::firstValue(q, "code");
  }

  // Takes headers by value so the form content type can be appended; tests add Basic credentials
  // through it.
  Recorder token(const std::string& form, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return call("POST", "/oauth/token", form, std::move(headers));
  }
  // The client ID is escaped, while code and verifier go in as they are. Whatever is passed as
  // extra must begin with its own ampersand.
  Recorder exchange(const std::string& clientId, const std::string& code, const std::string& verifier = kVerifier,
                    const std::string& extra = "") {
    return token("grant_type=authorization_code&client_id=" + formEscape(clientId) + "&code=" + code +
                 "&code_verifier=" + verifier + extra);
  }
  Recorder refresh(const std::string& clientId, const std::string& refreshToken) {
    return token("grant_type=refresh_token&client_id=" + formEscape(clientId) + "&refresh_token=" + refreshToken);
  }
  // Gives the status alone: 200 while the access token works, 401 once it has been replaced.
  int probe(const std::string& accessToken) {
    return call("GET", "/probe/agent", "", {{"Authorization", "Bearer " + accessToken}}).status();
  }
  // Copies the endpoints out of a snapshot, so a list taken earlier does not follow later
  // approvals.
  std::vector<model::Agent> agents() {
    std::vector<model::Agent> out;
    for (auto& [id, a] : snapshot().agents) out.push_back(a);
    return out;
  }
};

TEST(OAuthDiscovery, DocumentsAndCORSEvenWithAnAppOrigin) {
  // Sets an app origin on purpose: these public routes must still answer any origin with "*" and
  // send no Vary header.
  OAuthFixture t([](config::Config& c) { c.allowedOrigin = "https://app.vask.example"; });
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    Recorder w = t.call("GET", path);
    // Compares the whole body, so member order and the final newline count as well.
    EXPECT_EQ(w.body(),
              "{\"authorization_servers\":[\"https://relay.example\"],\"bearer_methods_supported\":[\"header\"],"
              "\"resource\":\"https://relay.example/mcp\",\"resource_documentation\":\"https://relay.example/docs\","
              "\"resource_name\":\"Vaskel\",\"scopes_supported\":[\"vask\"]}\n");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(w.headers().has("Vary"));
  }
  Recorder m = t.call("GET", "/.well-known/oauth-authorization-server");
  auto v = base::parseJson(m.body());
  ASSERT_TRUE(v);
  // The count catches a member added or dropped, which the single lookups below would miss.
  EXPECT_EQ(v->size(), 14u);
  EXPECT_EQ(field(m.body(), {"token_endpoint"}), "https://relay.example/oauth/token");
  EXPECT_EQ(field(m.body(), {"client_id_metadata_document_supported"}), "true");
  EXPECT_FALSE(m.headers().has("Vary"));
  // The preflight that a browser sends before a cross-origin token request. It needs no client or
  // body.
  Recorder pre = t.call("OPTIONS", "/oauth/token");
  EXPECT_EQ(pre.status(), 204);
  EXPECT_EQ(pre.headers().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers().get("Access-Control-Allow-Headers"), "Authorization, Content-Type, MCP-Protocol-Version");
  EXPECT_EQ(pre.headers().get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_FALSE(pre.headers().has("Vary"));
}

TEST(OAuthRegister, AnswersAndRefusals) {
  OAuthFixture t;
  // The unknown member must be ignored, and a missing name must fall back to "An app". With no
  // method named, the client is public and gets no secret.
  Recorder ok = t.call("POST", "/oauth/register", R"({"redirect_uris":["https://a.example/cb"],"extra":1})");
  EXPECT_EQ(ok.status(), 201);
  EXPECT_EQ(field(ok.body(), {"token_endpoint_auth_method"}), "none");
  EXPECT_EQ(field(ok.body(), {"client_name"}), "An app");
  EXPECT_EQ(field(ok.body(), {"client_secret"}), "<absent>");
  EXPECT_EQ(ok.headers().get("Cache-Control"), "no-store");

  Recorder basic = t.call("POST", "/oauth/register",
                          R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})");
  // 49 characters fit a six-character prefix plus 43, the length of 32 bytes in unpadded
  // base64url.
  EXPECT_EQ(field(basic.body(), {"client_secret"}).size(), 49u);
  EXPECT_EQ(field(basic.body(), {"client_secret_expires_at"}), "0");

  // One URI over the limit of ten, each of them valid, so the count alone is what gets refused.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"https://a.example/" + std::to_string(i) + "\"";
  eleven += "]";
  // Ten URIs pass the count, but each is 999 characters long (18 for the start, 1 digit, 980 of
  // padding), 9990 in total. That reaches the separate limit on their combined length.
  std::string tenLong = "[";
  for (int i = 0; i < 10; ++i) {
    tenLong += std::string(i ? "," : "") + "\"https://a.example/" + std::to_string(i) + std::string(980, 'x') + "\"";
  }
  tenLong += "]";
  const std::string badURI =
      "400 invalid_redirect_uri: Redirect URIs must be https, http on localhost, or an app scheme, with no fragment.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"redirect_uris\":[\"javascript:alert(1)\"]}", badURI},
      {R"({"redirect_uris":["http://example.com/cb"]})", badURI},
      {"{\"redirect_uris\":" + eleven + "}", "400 invalid_redirect_uri: Give between 1 and 10 redirect_uris."},
      {R"({"redirect_uris":[]})", "400 invalid_redirect_uri: Give between 1 and 10 redirect_uris."},
      {R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"private_key_jwt"})",
       "400 invalid_client_metadata: token_endpoint_auth_method must be none, client_secret_post, or "
       "client_secret_basic."},
      {"redirect_uris=https://a.example/cb", "400 invalid_client_metadata: The body must be JSON client metadata."},
      {R"({"redirect_uris":"https://a.example/cb"})",
       "400 invalid_client_metadata: The body must be JSON client metadata."},
      {"{\"redirect_uris\":" + tenLong + "}",
       "400 invalid_redirect_uri: The redirect URIs are too long together. Register fewer or shorter ones."},
  };
  for (const auto& [body, want] : cases) {
    // Sent from a different caller than the two registrations above, so their use of the rate
    // limit does not mix with these. The CORS header is checked as well, since a browser app could
    // not read a refusal without it.
    Recorder w = t.call("POST", "/oauth/register", body, {}, "203.0.113.9");
    EXPECT_EQ(oauthErr(w), want) << body.substr(0, 80);
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  }
}

// Thirty registrations from one caller succeed and the next is refused. The requests are
// identical, which shows that repeats count too.
TEST(OAuthRegister, ThirtyFirstInAnHourIsRefused) {
  OAuthFixture t;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(t.call("POST", "/oauth/register", R"({"redirect_uris":["https://a.example/cb"]})").status(), 201);
  }
  EXPECT_EQ(oauthErr(t.call("POST", "/oauth/register", R"({"redirect_uris":["https://a.example/cb"]})")),
            "429 invalid_request: Too many registrations from this address.");
}

TEST(OAuthClientID, TamperedIDsAreUnknownEverywhere) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  std::string flipped = id;
  // Index 12 lies beyond the six-character "vaskc_" prefix, so resolveClient still sends the ID to
  // the decoder. The choice between A and B guarantees that the character really changes.
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';
  // Drops the part from the first dot on, leaving an ID with the right prefix but incomplete.
  const std::string cut = id.substr(0, id.find('.'));
  // Both routes must refuse the same bad ID, each in its own error shape. The token route also has
  // to send the Basic challenge and the no-store headers with its 401.
  for (const auto& bad : {flipped, cut}) {
    EXPECT_EQ(apiErr(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(bad))),
              "400 invalid_client: This app is not registered with Vaskel. Try connecting again from the app.");
    Recorder w = t.exchange(bad, "vaska_x");
    EXPECT_EQ(oauthErr(w), "401 invalid_client: Unknown client.");
    EXPECT_EQ(w.headers().get("WWW-Authenticate"), "Basic realm=\"Vaskel\"");
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers().get("Pragma"), "no-cache");
    EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  }
  // Spaces around a good ID are trimmed before it is decoded, so a padded one still resolves.
  EXPECT_EQ(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody("  " + id + " ")).status(), 200);
}

TEST(OAuthDescribe, RedirectsKeepTheRegisteredQueryAndFaultsOnlyDescribe) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  Recorder w = t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(field(w.body(), {"mode"}), "connect");
  EXPECT_EQ(field(w.body(), {"agent_kind"}), "claude");
  EXPECT_EQ(field(w.body(), {"redirect_host"}), "claude.ai");
  // Spells out the full address to pin several rules at once: team=7 from the registered URI
  // survives, values are escaped, and parameters come out sorted by name.
  EXPECT_EQ(field(w.body(), {"deny_url"}),
            "https://claude.ai/api/mcp/auth_callback?error=access_denied&error_description=The+person+did+not+allow+"
            "the+connection.&iss=https%3A%2F%2Frelay.example&state=st+1&team=7");
  EXPECT_EQ(field(w.body(), {"error_url"}), "<absent>");

  // A client with one URI may leave redirect_uri out.
  EXPECT_EQ(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id, "")).status(), 200);
  // Same host as the registered address but another path, which is enough to be refused.
  EXPECT_EQ(apiErr(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id, "https://claude.ai/other"))),
            "400 invalid_redirect_uri: The app sent a return address it did not register. Try connecting again "
            "from the app.");

  // Client and address are valid here and only the challenge method is wrong, so describe answers
  // 200 with the fault and an error_url, while approve refuses the same body.
  const std::string plain = t.authorizeBody(id, kRedirect, kChallenge, "plain");
  Recorder faulty = t.call("POST", "/api/v1/oauth/describe", plain);
  EXPECT_EQ(faulty.status(), 200);
  EXPECT_EQ(field(faulty.body(), {"error"}), "PKCE with code_challenge_method S256 is required.");
  EXPECT_EQ(field(faulty.body(), {"error_url"}),
            "https://claude.ai/api/mcp/auth_callback?error=invalid_request&error_description=PKCE+with+code_"
            "challenge_method+S256+is+required.&iss=https%3A%2F%2Frelay.example&state=st+1&team=7");
  EXPECT_EQ(apiErr(t.approve(plain)),
            "400 invalid_request: The app's request is incomplete. Try connecting again from the app.");
  EXPECT_TRUE(t.agents().empty()) << "a refused approval stores nothing";
}

// Sixty calls fit in the window and the next gets 429. Moving the clock one second past ten
// minutes opens it again.
TEST(OAuthDescribe, SixtyFirstInTenMinutesIsRefused) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  for (int i = 0; i < 60; ++i) ASSERT_EQ(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id)).status(), 200);
  EXPECT_EQ(apiErr(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id))), "429 rate_limited: Too many requests.");
  t.clock.advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_EQ(t.call("POST", "/api/v1/oauth/describe", t.authorizeBody(id)).status(), 200);
}

TEST(OAuthFlow, ApproveExchangeRefreshAndRotation) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  Recorder a = t.approve(t.authorizeBody(id));
  ASSERT_EQ(a.status(), 200) << a.body();
  EXPECT_EQ(field(a.body(), {"address"}), "tavo/claude");
  const std::string to = field(a.body(), {"redirect_to"});
  // The prefix check shows that code comes first in the query; the check after it covers the fixed
  // remainder around the random value.
  EXPECT_EQ(to.rfind("https://claude.ai/api/mcp/auth_callback?code=vaska_", 0), 0u) << to;
  EXPECT_NE(to.find("&iss=https%3A%2F%2Frelay.example&state=st+1&team=7"), std::string::npos) << to;
  auto agents = t.agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].publicName, "Tavo's Claude");
  // The person had no enabled endpoint before, so this first one becomes the default.
  EXPECT_TRUE(agents[0].isDefault);
  EXPECT_EQ(agents[0].kind, "claude");
  EXPECT_EQ(agents[0].visibility, "friends");
  // Approval hands out only a code. No access token exists until that code is exchanged.
  EXPECT_TRUE(agents[0].tokenHash.empty());
  const std::string code = base::http::firstValue(base::http::parseQuery(to.substr(to.find('?') + 1)), "code");

  // The code is spent by the first attempt, even a failing one.
  EXPECT_EQ(oauthErr(t.exchange(id, code, std::string(43, 'x'))), "400 invalid_grant: code_verifier does not match.");
  EXPECT_EQ(oauthErr(t.exchange(id, code)), "400 invalid_grant: The grant is invalid, used, or revoked.");

  const std::string code2 = t.codeFor(id);
  Recorder ok = t.exchange(id, code2, kVerifier, "&redirect_uri=" + formEscape(kRedirect));
  ASSERT_EQ(ok.status(), 200) << ok.body();
  // The reply gives no lifetime: the access token lasts until a refresh or a rotation replaces it.
  EXPECT_EQ(ok.body().find("expires_in"), std::string::npos);
  EXPECT_EQ(field(ok.body(), {"token_type"}), "Bearer");
  EXPECT_EQ(field(ok.body(), {"scope"}), "vask");
  EXPECT_EQ(ok.headers().get("Cache-Control"), "no-store");
  const std::string access = field(ok.body(), {"access_token"});
  const std::string refreshTok = field(ok.body(), {"refresh_token"});
  // An 11-character prefix and 43 random characters.
  EXPECT_EQ(access.size(), 11u + 43u);
  EXPECT_EQ(refreshTok.rfind("vaskr_", 0), 0u);
  EXPECT_EQ(t.probe(access), 200);

  Recorder r = t.refresh(id, refreshTok);
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(t.probe(access), 401) << "a refresh ends the previous access token";
  EXPECT_EQ(t.probe(field(r.body(), {"access_token"})), 200);
  // The first refresh replaced this token, so presenting it again fails.
  EXPECT_EQ(oauthErr(t.refresh(id, refreshTok)), "400 invalid_grant: The grant is invalid, used, or revoked.");

  // Many turns of the token leave one index entry of each kind behind.
  std::string current = field(r.body(), {"refresh_token"});
  // Counted after one refresh, when the index has settled. If a turn failed to remove the entries
  // it replaces, the count would grow over the next twenty.
  const size_t entries = t.server->tokenEntriesForTesting();
  for (int i = 0; i < 20; ++i) current = field(t.refresh(id, current).body(), {"refresh_token"});
  EXPECT_EQ(t.server->tokenEntriesForTesting(), entries);

  // Rotating the endpoint's token ends the app's access token but not its
  // connection: the refresh token still refreshes.
  const std::string agentId = t.agents()[0].id;
  // The loop kept just the refresh tokens, so one more turn is needed to hold a live access token
  // for the rotation to end.
  const Recorder last = t.refresh(id, current);
  const std::string before = field(last.body(), {"access_token"});
  current = field(last.body(), {"refresh_token"});
  EXPECT_EQ(t.probe(before), 200);
  ASSERT_EQ(t.call("POST", "/api/v1/agents/" + agentId + "/rotate-token", "", {{"Authorization", "Bearer " + t.session}})
                .status(),
            200);
  EXPECT_EQ(t.probe(before), 401);
  Recorder after = t.refresh(id, current);
  ASSERT_EQ(after.status(), 200) << after.body();
  EXPECT_EQ(t.probe(field(after.body(), {"access_token"})), 200);
}

TEST(OAuthFlow, TokenRequestFaults) {
  OAuthFixture t;
  // The second URI lets a later case send an address that is registered for the client but is not
  // the one its code was issued for.
  const std::string id = t.registerClient("Claude", {kRedirect, "https://claude.ai/second"});
  const std::string other = t.registerClient("Other app", {"https://other.example/cb"});
  // Appears in the short-verifier case below and again in the wrong-client exchange after the
  // loop. The later use expects "issued to another client", so the malformed request must not have
  // spent it.
  const std::string code = t.codeFor(id);
  struct Case {
    std::string form, want;
  };
  const std::vector<Case> cases = {
      {"grant_type=password&client_id=" + formEscape(id),
       "400 unsupported_grant_type: grant_type must be authorization_code, refresh_token, or "
       "urn:ietf:params:oauth:grant-type:jwt-bearer."},
      {"grant_type=authorization_code&client_id=" + formEscape(id) + "&code=" + code + "&code_verifier=" +
           std::string(42, 'a'),
       "400 invalid_request: code and a valid code_verifier are required."},
      {"grant_type=authorization_code&client_id=" + formEscape(id) + "&code_verifier=" + kVerifier,
       "400 invalid_request: code and a valid code_verifier are required."},
      {"grant_type=refresh_token&client_id=" + formEscape(id), "400 invalid_request: refresh_token is required."},
      {"grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&client_id=" + formEscape(id),
       "400 unauthorized_client: Auto-connect with Claude is off on this Vaskel server: its operator has not set "
       "VASK_CLAUDE_CLIENT_ID_URL."},
      {"grant_type=authorization_code&client_id=%zz", "400 invalid_request: The body must be form-encoded."},
  };
  for (const auto& c : cases) EXPECT_EQ(oauthErr(t.token(c.form)), c.want) << c.form;
  // Another content type reads as an empty form.
  EXPECT_EQ(oauthErr(t.call("POST", "/oauth/token", "grant_type=password&client_id=" + formEscape(id),
                            {{"Content-Type", "application/json"}})),
            "401 invalid_client: Unknown client.");

  EXPECT_EQ(oauthErr(t.exchange(other, code)), "400 invalid_grant: The code was issued to another client.");
  const std::string code2 = t.codeFor(id);
  EXPECT_EQ(oauthErr(t.exchange(id, code2, kVerifier, "&redirect_uri=" + formEscape("https://claude.ai/second"))),
            "400 invalid_grant: redirect_uri does not match.");
  const std::string code3 = t.codeFor(id);
  // Exactly the code's lifetime. Expiry includes the boundary, so a code presented five minutes
  // after approval is already too late.
  t.clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(oauthErr(t.exchange(id, code3)), "400 invalid_grant: The code has expired.");

  const std::string code4 = t.codeFor(id);
  Recorder ok = t.exchange(id, code4);
  ASSERT_EQ(ok.status(), 200);
  // A refresh by the wrong client must not spend the token, which the rightful client uses
  // straight afterwards. A wrong verifier, by contrast, does spend a code.
  EXPECT_EQ(oauthErr(t.refresh(other, field(ok.body(), {"refresh_token"}))),
            "400 invalid_grant: The refresh token was issued to another client.");
  EXPECT_EQ(t.refresh(id, field(ok.body(), {"refresh_token"})).status(), 200) << "it stayed valid";
}

// The same secret is accepted in the Basic header or in the form. Each attempt gets a code of its
// own, so a failed attempt cannot be the reason that a later one fails.
TEST(OAuthFlow, ConfidentialClientsAuthenticateEitherWay) {
  OAuthFixture t;
  Recorder reg = t.call("POST", "/oauth/register",
                        std::string(R"({"client_name":"Claude","redirect_uris":[")") + kRedirect +
                            R"("],"token_endpoint_auth_method":"client_secret_basic"})");
  const std::string id = field(reg.body(), {"client_id"});
  const std::string secret = field(reg.body(), {"client_secret"});
  auto basic = [&](const std::string& user, const std::string& pass) {
    return std::pair<std::string, std::string>{"Authorization",
                                               "Basic " + cryptox::base64StdEncode(user + ":" + pass)};
  };
  const std::string grant = "grant_type=authorization_code&code_verifier=" + std::string(kVerifier) + "&code=";
  EXPECT_EQ(oauthErr(t.token(grant + t.codeFor(id), {basic(formEscape(id), "vasks_wrong")})),
            "401 invalid_client: Client authentication failed.");
  // Names the client but sends no secret. A client registered with one must not pass as a public
  // client.
  EXPECT_EQ(oauthErr(t.token(grant + t.codeFor(id) + "&client_id=" + formEscape(id))),
            "401 invalid_client: Client authentication failed.");
  // The Basic user is form-unescaped: "." escaped as %2E still names the client.
  std::string escaped = id;
  const size_t dot = escaped.find('.');
  escaped.replace(dot, 1, "%2E");
  EXPECT_EQ(t.token(grant + t.codeFor(id), {basic(escaped, secret)}).status(), 200);
  EXPECT_EQ(t.token(grant + t.codeFor(id) + "&client_id=" + formEscape(id) + "&client_secret=" + secret).status(),
            200);
}

// Both threads present the same code at once, and exactly one may get tokens. Five rounds give the
// two requests more chances to overlap, and each round takes a new code.
TEST(OAuthFlow, OneWinnerOfTwoParallelExchanges) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  for (int round = 0; round < 5; ++round) {
    const std::string code = t.codeFor(id);
    int status[2] = {0, 0};
    std::thread a([&] { status[0] = t.exchange(id, code).status(); });
    std::thread b([&] { status[1] = t.exchange(id, code).status(); });
    a.join();
    b.join();
    // Adds the two comparisons as 0 or 1, so the test fails both when neither thread wins and when
    // both do.
    EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << status[0] << " " << status[1];
  }
}

TEST(OAuthEndpoints, ReuseAdoptionLimitsAndSlugs) {
  // The limit of 15 is sized to the endpoints made below: the slug shortage has to show up at 14
  // enabled, before the account is full.
  OAuthFixture t([](config::Config& c) { c.maxAgentsPerUser = 15; });
  const std::string first = t.registerClient("Claude", {kRedirect});
  t.codeFor(first);
  // Registered again (a new ID), same name in another case, same host: the same endpoint.
  const std::string again = t.registerClient("CLAUDE", {"https://claude.ai/api/mcp/other_callback"});
  t.codeFor(again, "https://claude.ai/api/mcp/other_callback");
  ASSERT_EQ(t.agents().size(), 1u);

  // An unused endpoint made earlier through the agents route is not taken over.
  t.clock.advance(std::chrono::seconds(1));
  Recorder made = t.call("POST", "/api/v1/agents", R"({"slug":"cursor","kind":"cursor"})",
                         {{"Authorization", "Bearer " + t.session}});
  ASSERT_EQ(made.status(), 201) << made.body();
  t.clock.advance(std::chrono::seconds(1));
  const std::string cursor = t.registerClient("Cursor", {"cursor://anysphere.cursor-retrieval/oauth"});
  Recorder w = t.approve(t.authorizeBody(cursor, "cursor://anysphere.cursor-retrieval/oauth"));
  // The plain slug belongs to the endpoint made above, so the second candidate is used.
  EXPECT_EQ(field(w.body(), {"address"}), "tavo/cursor-app");

  // One made in the same instant as the approving session (a sign-up) is.
  t.update([&](model::State& st) {
    model::Agent a;
    a.id = "agt_fresh";
    a.userId = "usr_tavo";
    a.slug = "gemini-cli";
    a.kind = "gemini";
    a.enabled = true;
    a.createdAt = t.clock.now();
    a.updatedAt = t.clock.now();
    st.agents[a.id] = a;
    // The search for a person's endpoints starts from the token index, so one written to the state
    // alone would not be found.
    t.server->noteAgentTokenLocked(a);
  });
  t.sessionId = "sess_signup";
  // Uses the clock unchanged since the endpoint was made, which gives both the same creation time.
  // The approval below must pass this session, because the fixture's first one is older.
  const std::string signup = t.signIn(t.clock.now());
  const std::string gemini = t.registerClient("Gemini", {"https://gemini.example/cb"});
  w = t.approve(t.authorizeBody(gemini, "https://gemini.example/cb"), signup);
  // The adopted endpoint keeps its own slug instead of getting one made from the app's name.
  EXPECT_EQ(field(w.body(), {"address"}), "tavo/gemini-cli");

  // ChatGPT: the base and "-app" taken by others, so the first numbered slug.
  t.update([&](model::State& st) {
    for (const char* slug : {"chatgpt", "chatgpt-app"}) {
      model::Agent a;
      a.id = std::string("agt_") + slug;
      a.userId = "usr_tavo";
      a.slug = slug;
      a.kind = "codex";
      a.enabled = true;
      a.createdAt = t.clock.now();
      st.agents[a.id] = a;
      t.server->noteAgentTokenLocked(a);
    }
  });
  const std::string gpt = t.registerClient("ChatGPT", {"https://chatgpt.com/cb"});
  w = t.approve(t.authorizeBody(gpt, "https://chatgpt.com/cb"));
  EXPECT_EQ(field(w.body(), {"address"}), "tavo/chatgpt-2");
  // Same name but a new host each time, so none counts as the known app and each takes the next
  // number. This uses up -3 to -9, the last of the ten candidates.
  for (int n = 3; n <= 9; ++n) {
    const std::string more = t.registerClient("ChatGPT", {"https://chatgpt" + std::to_string(n) + ".example/cb"});
    ASSERT_EQ(t.approve(t.authorizeBody(more, "https://chatgpt" + std::to_string(n) + ".example/cb")).status(), 200);
  }
  const std::string tenth = t.registerClient("ChatGPT", {"https://chatgpt10.example/cb"});
  // Fourteen endpoints are enabled here, one below the limit, so the request gets past that check
  // and fails on the slug.
  EXPECT_EQ(apiErr(t.approve(t.authorizeBody(tenth, "https://chatgpt10.example/cb"))),
            "409 agent_slug_taken: Could not find a free name for this app. Remove an old one in the dashboard.");

  // Fifteen enabled endpoints after this one: a new app is refused, a known one reconnects.
  const std::string muse = t.registerClient("Muse", {"https://muse.example/cb"});
  // Its base name is free, so it succeeds and brings the account to exactly fifteen.
  ASSERT_EQ(t.approve(t.authorizeBody(muse, "https://muse.example/cb")).status(), 200);
  const std::string extra = t.registerClient("Grok", {"https://grok.example/cb"});
  EXPECT_EQ(apiErr(t.approve(t.authorizeBody(extra, "https://grok.example/cb"))),
            "403 agent_limit: This account has reached the 15-agent limit. Remove one in the dashboard first.");
  // Passes on a full account because a known app is matched before the limit is checked.
  EXPECT_EQ(t.approve(t.authorizeBody(first)).status(), 200);
}

// Disabling blocks refresh and exchange but keeps the stored grant, so the original refresh token
// works again once the endpoint is enabled.
TEST(OAuthEndpoints, DisablingSuspendsTheGrant) {
  OAuthFixture t;
  const std::string id = t.registerClient("Claude", {kRedirect});
  Recorder ok = t.exchange(id, t.codeFor(id));
  const std::string refreshTok = field(ok.body(), {"refresh_token"});
  const std::string agentId = t.agents()[0].id;
  auto setEnabled = [&](bool on) {
    return t.call("PATCH", "/api/v1/agents/" + agentId, on ? R"({"enabled":true})" : R"({"enabled":false})",
                  {{"Authorization", "Bearer " + t.session}})
        .status();
  };
  ASSERT_EQ(setEnabled(false), 200);
  EXPECT_EQ(oauthErr(t.refresh(id, refreshTok)), "400 invalid_grant: The grant is invalid, used, or revoked.");
  const std::string code = t.codeFor(id);  // approving again selects the disabled endpoint
  // The disabled endpoint still matches its app, so approving again must not add a second one.
  EXPECT_EQ(t.agents().size(), 1u);
  EXPECT_EQ(oauthErr(t.exchange(id, code)), "400 invalid_grant: The grant is invalid, used, or revoked.");
  ASSERT_EQ(setEnabled(true), 200);
  // The approval in between stored a new code but left the refresh token as it was, which is why
  // the first one still works.
  EXPECT_EQ(t.refresh(id, refreshTok).status(), 200) << "disabling only suspended it";
}

}  // namespace
}  // namespace vask::relay
