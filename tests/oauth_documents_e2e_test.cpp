// Client metadata documents fetched by the real relay from an HTTPS stand-in
// on loopback, trusted through a CA made for the run.

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "support/e2e_helpers.hpp"
#include "support/seeded_relay.hpp"
#include "support/tls_stand_in.hpp"

namespace vask::testing {
namespace {

constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kDocPath = "/oauth/client.json";

std::string authorizeBody(const std::string& clientId) {
  base::JsonValue v = base::JsonValue::object();
  v.set("client_id", clientId);
  v.set("redirect_uri", "http://127.0.0.1/cb");
  v.set("response_type", "code");
  v.set("code_challenge", kChallenge);
  v.set("code_challenge_method", "S256");
  return base::encodeJson(v);
}

std::string document(const std::string& clientId, const std::string& extra = "") {
  return "{\"client_id\":\"" + clientId + "\",\"client_name\":\"Doc App\",\"redirect_uris\":[\"http://127.0.0.1/cb\"]" +
         extra + "}";
}

std::vector<std::string> fetchEnv(const TlsStandIn& standIn, bool loopback) {
  std::vector<std::string> env = {"VASK_FETCH_CA_FILE=" + standIn.caFile(),
                                  // A proxy that would swallow every request, were it used.
                                  "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  if (loopback) env.push_back("VASK_FETCH_ALLOW_LOOPBACK=true");
  return env;
}

TEST(OAuthClientDocuments, OneFetchServesDescribeApprovalAndExchange) {
  TlsStandIn standIn;
  const std::string url = standIn.url(kDocPath);
  standIn.set(kDocPath, {200, {{"Content-Type", "application/json"}}, document(url)});
  SeededRelay seeded(fetchEnv(standIn, true));

  auto described = seeded.call("POST", "/api/v1/oauth/describe", "", authorizeBody(url));
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(text(body(described), {"client_name"}), "Doc App");
  auto approved = seeded.call("POST", "/api/v1/oauth/approve", seeded.tokens().tavoSession, authorizeBody(url));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string to = text(body(approved), {"redirect_to"});
  const std::string code = base::http::firstValue(base::http::parseQuery(to.substr(to.find('?') + 1)), "code");
  auto tokens = seeded.relay().request(
      "POST", "/oauth/token",
      "grant_type=authorization_code&code=" + code + "&code_verifier=" + kVerifier +
          "&client_id=" + base::http::escapeQuery(url),
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(tokens.status, 200) << tokens.body;

  EXPECT_EQ(standIn.hits(kDocPath), 1);
  const std::string request = standIn.lastRequest(kDocPath);
  EXPECT_NE(request.find("Accept: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: Vaskel/0.33.1\r\n"), std::string::npos) << request;
}

TEST(OAuthClientDocuments, FailuresAreLoggedOnceAndRememberedForAMinute) {
  TlsStandIn standIn;
  struct Case {
    std::string name, path;
    TlsStandIn::Reply reply;
  };
  const std::string padded = [&] {
    std::string doc = document(standIn.url("/big.json"));
    doc.insert(doc.size() - 1, 65537 - doc.size(), ' ');
    return doc;
  }();
  const std::vector<Case> cases = {
      {"wrong client_id", "/wrong.json", {200, {}, document(standIn.url("/wrong.json/"))}},
      {"redirect", "/moved.json", {302, {{"Location", standIn.url("/wrong.json")}}, ""}},
      {"65537 bytes", "/big.json", {200, {}, padded}},
      {"secret method", "/secret.json",
       {200, {}, document(standIn.url("/secret.json"), ",\"token_endpoint_auth_method\":\"client_secret_basic\"")}},
  };
  for (const auto& c : cases) standIn.set(c.path, c.reply);
  std::string exact = document(standIn.url("/exact.json"));
  exact.insert(exact.size() - 1, 65536 - exact.size(), ' ');
  standIn.set("/exact.json", {200, {}, exact});
  SeededRelay seeded(fetchEnv(standIn, true));

  size_t logged = 0;
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = seeded.call("POST", "/api/v1/oauth/describe", "", authorizeBody(standIn.url(c.path)));
      EXPECT_EQ(errorOf(r),
                "400 invalid_client: This app is not registered with Vaskel. Try connecting again from the app.")
          << c.name;
    }
    EXPECT_EQ(standIn.hits(c.path), 1) << c.name << ": no refetch within 60 s";
    ++logged;
    EXPECT_GE(seeded.relay().waitForLogCount("oauth_client_document_failed", logged), logged) << c.name;
  }
  EXPECT_EQ(seeded.relay().waitForLogCount("oauth_client_document_failed", logged), logged) << "one line per fetch";

  auto r = seeded.call("POST", "/api/v1/oauth/describe", "", authorizeBody(standIn.url("/exact.json")));
  EXPECT_EQ(r.status, 200) << "65,536 bytes is read: " << r.body;
}

TEST(OAuthClientDocuments, LoopbackTargetsAreRefusedUnlessAllowed) {
  TlsStandIn standIn;
  SeededRelay seeded(fetchEnv(standIn, false));
  const std::string port = std::to_string(standIn.port());
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
    const std::string url = "https://" + host + ":" + port + kDocPath;
    standIn.set(kDocPath, {200, {}, document(url)});
    auto r = seeded.call("POST", "/api/v1/oauth/describe", "", authorizeBody(url));
    EXPECT_EQ(r.status, 400) << host;
  }
  EXPECT_EQ(standIn.totalHits(), 0);
  const auto refusal = [](const base::JsonValue& line) {
    const base::JsonValue* err = line.find("error");
    return err != nullptr && err->text().find("refusing to connect to") != std::string::npos;
  };
  EXPECT_GE(seeded.relay().waitForLogLines(refusal, 1), 1u) << "the log names the refusal";
}

}  // namespace
}  // namespace vask::testing
