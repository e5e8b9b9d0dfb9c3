/*
 * Mints client IDs and secrets under one list of masters and verifies them under others, runs URLs
 * through tables of accepted and refused forms, and maps app names to kind, slug and label. The
 * order of the masters carries meaning: the first mints, and the others only verify. Lengths,
 * prefixes and rebuilt URLs are pinned as well, because clients hold on to these strings. The last
 * test drives remoteCache on a fake clock, where lifetimes and the order of puts decide which
 * entry leaves.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "relay/oauth/oauth.hpp"

namespace vask::relay {
namespace {

const std::string kSigning(32, 's'), kData(32, 'd'), kOld(32, 'o');

// One web redirect and one loopback redirect without a port, so that both branches of
// allowsRedirect can be reached.
oauthClient sample() {
  oauthClient c;
  c.name = "Claude";
  c.redirectURIs = {"https://claude.ai/api/mcp/auth_callback", "http://127.0.0.1/cb"};
  c.issuedAt = 1797480000;
  return c;
}

TEST(ClientID, DecodesWhatItMintsAndNothingAltered) {
  ClientKeys keys({kSigning, kData});
  const std::string id = keys.encodeClientID(sample());
  ASSERT_EQ(id.rfind("vaskc_", 0), 0u);
  const size_t dot = id.find('.');
  // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters.
  EXPECT_EQ(id.size() - dot - 1, 22u) << "the tag is 16 bytes of MAC";

  auto c = keys.decodeClientID(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Claude");
  EXPECT_EQ(c->redirectURIs, sample().redirectURIs);
  EXPECT_EQ(c->issuedAt, 1797480000);
  EXPECT_FALSE(c->document);
  EXPECT_TRUE(keys.decodeClientID(" \t" + id + "\n")) << "blanks around it are fine";

  std::string flipped = id;
  // The prefix fills positions 0 to 5, so position 10 lies in the payload. Choosing between A and
  // B makes sure that the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(keys.decodeClientID(flipped)) << "one character of the payload changed";
  EXPECT_FALSE(keys.decodeClientID(id.substr(0, id.size() - 1))) << "tag cut short";
  EXPECT_FALSE(keys.decodeClientID(id.substr(0, dot))) << "tag cut off";
  EXPECT_FALSE(keys.decodeClientID("vaskc_" + std::string(8193, 'A') + ".x")) << "payload over 8192 bytes";
  EXPECT_FALSE(keys.decodeClientID(id.substr(6))) << "no prefix";
}

TEST(ClientID, SurvivesRotationOnlyWhileItsMasterIsConfigured) {
  // The signing key mints; later it stands among the older data keys.
  const std::string id = ClientKeys({kSigning, kData}).encodeClientID(sample());
  // Here kData would mint new IDs, and kSigning is kept only to verify. That is the state after a
  // rotation, and the old ID must still decode.
  EXPECT_TRUE(ClientKeys({kData, kSigning}).decodeClientID(id));
  EXPECT_TRUE(ClientKeys({kOld, kData, kSigning}).decodeClientID(id));
  EXPECT_FALSE(ClientKeys({kData}).decodeClientID(id)) << "the data key alone does not verify it";
  EXPECT_FALSE(ClientKeys({kData, kOld}).decodeClientID(id));
}

// A secret depends on the exact bytes of the ID and on a master. Changing either must break the
// match, while moving the master to a later place must not.
TEST(ClientSecret, IsBoundToTheExactIDAndEveryMasterVerifies) {
  ClientKeys keys({kSigning, kData});
  const std::string id = keys.encodeClientID(sample());
  const std::string secret = keys.clientSecret(id);
  // 6 characters of prefix plus 43 for the 32-byte HMAC.
  EXPECT_EQ(secret.size(), 49u);
  EXPECT_EQ(secret.rfind("vasks_", 0), 0u);
  EXPECT_TRUE(keys.clientSecretMatches(id, secret));
  EXPECT_TRUE(ClientKeys({kData, kSigning}).clientSecretMatches(id, secret));
  EXPECT_FALSE(ClientKeys({kData}).clientSecretMatches(id, secret));
  EXPECT_FALSE(keys.clientSecretMatches(id + " ", secret)) << "the ID as received, no trimming";
  EXPECT_FALSE(keys.clientSecretMatches(id, secret.substr(0, 48)));
  EXPECT_FALSE(keys.clientSecretMatches(id, ""));
}

// The http rows show that only three loopback names pass, with or without a port and with the
// scheme in either case. The last row is 20 characters plus 2000, which is over the limit of 2000.
TEST(RedirectRules, ValidRedirectURI) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://app.example/cb", true},
      {"https://app.example/cb?x=1", true},
      {"http://localhost:8080/cb", true},
      {"HTTP://127.0.0.1:51234/callback", true},
      {"http://[::1]/cb", true},
      {"http://example.com/cb", false},
      {"http://127.0.0.2/cb", false},
      {"myapp:/oauth", true},
      {"com.example.app:/cb", true},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ws://localhost/cb", false},
      {"wss://app.example/cb", false},
      {"file:///etc/passwd", false},
      {"https:///cb", false},
      {"/relative/cb", false},
      {"https://app.example/cb#frag", false},
      {"https://app.example/cb#", false},
      {"", false},
      {"https://app.example/" + std::string(2000, 'a'), false},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(validRedirectURI(uri), want) << uri;
}

TEST(RedirectRules, LoopbackMatchIgnoresOnlyThePort) {
  // Registered without a port, so a request may name one of its own. Each refused row changes one
  // further part: host, query, path, userinfo or scheme.
  const std::string reg = "http://127.0.0.1/callback";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:51234/callback", true},
      {"http://localhost:51234/callback", false},     // host differs
      {"http://127.0.0.1:51234/callback?x=1", false},  // query differs
      {"http://127.0.0.1:51234/other", false},
      {"http://u@127.0.0.1:51234/callback", false},
      {"https://127.0.0.1:51234/callback", false},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(loopbackRedirectMatches(reg, uri), want) << uri;
  // The freedom of the port belongs to loopback http. An https redirect on another port does not
  // match.
  EXPECT_FALSE(loopbackRedirectMatches("https://app.example/cb", "https://app.example:8443/cb"));
  oauthClient c = sample();
  EXPECT_TRUE(c.allowsRedirect("https://claude.ai/api/mcp/auth_callback"));
  // Outside loopback the comparison is on the exact string, so a trailing slash is enough to
  // refuse.
  EXPECT_FALSE(c.allowsRedirect("https://claude.ai/api/mcp/auth_callback/"));
  EXPECT_TRUE(c.allowsRedirect("http://127.0.0.1:40000/cb"));
}

TEST(RedirectRules, HostsAndDocumentURLs) {
  // Lower-casing applies to the host, and the port is kept as part of the result.
  EXPECT_EQ(redirectHost("https://Claude.AI:8443/cb"), "claude.ai:8443");
  EXPECT_EQ(redirectHost("MyApp:/oauth"), "myapp:");
  EXPECT_EQ(redirectHostAsWritten("https://Claude.AI/cb"), "Claude.AI");
  EXPECT_EQ(redirectHostAsWritten("myapp:/oauth"), "myapp:");
  // A blank in the host cannot be parsed, which gives nullopt rather than an empty host.
  EXPECT_FALSE(redirectHostAsWritten("http://a b/"));

  // The document needs https, a host without userinfo, and a path of its own beyond "/". Dot-dot
  // segments are refused both inside the path and at its end.
  const std::vector<std::pair<std::string, bool>> docs = {
      {"https://app.example/oauth/client.json", true},
      {"https://app.example", false},
      {"https://app.example/", false},
      {"https://user@app.example/client.json", false},
      {"https://app.example/a/../client.json", false},
      {"https://app.example/a/..", false},
      {"https://app.example/client.json#x", false},
      {"http://app.example/client.json", false},
  };
  for (const auto& [url, want] : docs) EXPECT_EQ(validClientDocumentURL(url), want) << url;
}

TEST(RedirectRules, WithQueryKeepsTheRegisteredQueryInGoForm) {
  // The query is rebuilt rather than appended to, so its keys come out sorted: z=1 came first and
  // now stands last. Values are form-encoded, with a blank as "+" and a colon as "%3A".
  EXPECT_EQ(withQuery("https://app.example/cb?z=1&a=b", {{"code", {"vaska_x"}}, {"iss", {"https://r.example"}}}),
            "https://app.example/cb?a=b&code=vaska_x&iss=https%3A%2F%2Fr.example&z=1");
  EXPECT_EQ(withQuery("myapp:/oauth", {{"error_description", {"The person did not allow it."}}}),
            "myapp:/oauth?error_description=The+person+did+not+allow+it.");
  EXPECT_EQ(withQuery("https://app.example/cb?state=old", {{"state", {"new"}}}), "https://app.example/cb?state=new");
}

TEST(AuthorizeRequest, ProtocolErrors) {
  oauthAuthorizeRequest ok;
  ok.responseType = "code";
  ok.codeChallengeMethod = "S256";
  ok.codeChallenge = std::string(43, 'a');
  EXPECT_FALSE(ok.protocolError());
  // Starts from a copy of the valid request and applies one change, so the reported fault can only
  // stem from that change.
  auto fault = [&](auto change) {
    oauthAuthorizeRequest r = ok;
    change(r);
    auto f = r.protocolError();
    return f ? f->code + ": " + f->description : std::string("none");
  };
  EXPECT_EQ(fault([](auto& r) { r.responseType = "token"; }), "unsupported_response_type: response_type must be code.");
  const std::string pkce = "invalid_request: PKCE with code_challenge_method S256 is required.";
  EXPECT_EQ(fault([](auto& r) { r.codeChallengeMethod = "plain"; }), pkce);
  EXPECT_EQ(fault([](auto& r) { r.codeChallenge = std::string(42, 'a'); }), pkce);
  // The length is the right 43, but "=" is not a base64url character, so this row reaches the
  // alphabet check that the row above does not.
  EXPECT_EQ(fault([](auto& r) { r.codeChallenge = std::string(42, 'a') + "="; }), pkce);
  // The verifier and challenge are the well-known example pair of RFC 7636.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AppNames, KindSlugAndLabel) {
  struct Case {
    std::string name, kind, slug, label;
  };
  // The fourth and fifth rows show rows of the table that name no kind: Grok falls back to
  // "other", and the Muse name goes on to match gemini. The long name is cut to 20 characters for
  // the slug but kept whole as a label, where the limit is 40.
  const std::vector<Case> cases = {
      {"Claude", "claude", "claude", "Claude"},
      {"ChatGPT by OpenAI", "chatgpt", "chatgpt", "ChatGPT"},
      {"Anthropic Console", "claude", "claude", "Claude"},
      {"Grok", "other", "grok", "Grok"},
      {"Muse for Gemini", "gemini", "muse", "Muse"},
      {"Cursor", "cursor", "cursor", "Cursor"},
      {"My  Fancy, Tool!", "other", "my-fancy-tool", "My Fancy, Tool!"},
      {"A very long application name indeed", "other", "a-very-long-applicat", "A very long application name indeed"},
      {"!!!", "other", "app", "!!!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauthKind(c.name), c.kind) << c.name;
    EXPECT_EQ(oauthSlugBase(c.name), c.slug) << c.name;
    EXPECT_EQ(oauthLabel(c.name), c.label) << c.name;
  }
}

TEST(RemoteCache, ExpiresAndStaysBounded) {
  // The cache is not handed the clock, so the fake one has to exist before the first put for the
  // lifetimes to run on it.
  base::FakeClock clock(base::Time::fromCivil(2027, 1, 1));
  remoteCache<int> cache(3);
  cache.put("a", 1, {}, std::chrono::seconds(60));
  cache.put("b", 2, {}, std::chrono::hours(1));
  cache.put("c", 3, {}, std::chrono::hours(1));
  // One second past the lifetime of "a", while "b" and "c" still have most of their hour left.
  clock.advance(std::chrono::seconds(61));
  cache.put("d", 4, {}, std::chrono::hours(1));  // full: the expired "a" goes
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("b"));
  cache.put("e", 5, {}, std::chrono::hours(1));  // full, none expired: the oldest goes
  // "b" was read just before and still goes, so age is counted from the put and not from the last
  // read.
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(*cache.get("e")->value, 5);
  clock.advance(std::chrono::hours(2));
  EXPECT_FALSE(cache.get("e")) << "an expired entry is absent and dropped";
  // All three entries have expired by now, but only the one asked for is removed. "c" and "d"
  // still count towards the size.
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace vask::relay
