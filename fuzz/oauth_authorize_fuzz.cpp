// The authorization request, as the consent page reads it from its query and
// posts it to describe and, for Tavo signed in, to approve. Whatever the
// query holds: describe and approve agree; every address the browser is sent
// to (deny_url, error_url, redirect_to) is the request's effective return
// address with the relay's parameters added; and an approved code exchanges
// for tokens exactly when the request's PKCE challenge is the verifier's.
//
// Input: the query of /oauth/authorize, without "?". Placeholders in its
// values name the world's clients, return addresses and challenge
// (relay_world.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "oauth_steps.hpp"

namespace {

using namespace vask;
using fuzz::Fixed;
using fuzz::World;

// Where the relay sends the browser for a request it accepted: the address,
// and in its query what the relay adds.
void checkSent(std::string_view what, const std::string& url, const std::string& effective,
               const relay::oauthAuthorizeRequest& req) {
  if (fuzz::oauth::destination(url) != fuzz::oauth::destination(effective)) {
    std::fprintf(stderr, "%.*s %s for %s\n", static_cast<int>(what.size()), what.data(), url.c_str(),
                 effective.c_str());
    fuzz::fail("the browser sent to another address than the request's");
  }
  const auto q = fuzz::oauth::queryOf(url);
  if (base::http::firstValue(q, "iss") != Fixed::baseURL) fuzz::fail("a redirect without the issuer");
  if (!req.state.empty() && base::http::firstValue(q, "state") != req.state) fuzz::fail("a redirect that lost state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<World> last;
  World& world = World::forInput(last, fuzz::WorldOptions{.full = false});
  const auto query = base::http::parseQuery(std::string_view(reinterpret_cast<const char*>(data), size));
  auto param = [&](std::string_view name) { return world.expand(base::http::firstValue(query, name)); };
  relay::oauthAuthorizeRequest sent;
  sent.clientId = param("client_id");
  sent.redirectURI = param("redirect_uri");
  sent.responseType = param("response_type");
  sent.codeChallenge = param("code_challenge");
  sent.codeChallengeMethod = param("code_challenge_method");
  sent.state = param("state");
  sent.scope = param("scope");
  sent.resource = param("resource");
  // What the relay reads of it (text that is not UTF-8 arrives mended).
  relay::oauthAuthorizeRequest req;
  if (base::decodeJsonTolerant(base::toJson(sent), req)) fuzz::fail("an authorization request that does not read back");

  const auto described = fuzz::oauth::describe(world, sent);
  const auto approved = fuzz::oauth::approve(world, sent);
  if (described.status() != 200) {
    if (described.status() != 400 || approved.status() != 400) fuzz::fail("describe refused, approve did not");
    const auto v = World::json(described);
    const base::JsonValue* error = v ? v->find("error") : nullptr;
    const base::JsonValue* code = error ? error->find("code") : nullptr;
    if (code == nullptr || (code->text() != "invalid_client" && code->text() != "invalid_redirect_uri")) {
      fuzz::fail("describe refused for no known reason");
    }
    return 0;
  }

  // Accepted: the client is one the world holds, and so is its return address.
  const std::string_view id = base::trimSpace(req.clientId);
  std::optional<relay::oauthClient> client;
  if (id == Fixed::documentClient) {
    client = relay::oauthClient{};
    client->redirectURIs = {Fixed::documentRedirect};
  } else {
    client = world.clientKeys().decodeClientID(id);
  }
  if (!client) fuzz::fail("describe accepted an unknown client");
  const std::string effective = req.redirectURI.empty() ? client->redirectURIs.front() : req.redirectURI;
  if (!client->allowsRedirect(effective)) fuzz::fail("describe accepted an address the client did not register");

  checkSent("deny_url", World::member(described, "deny_url"), effective, req);
  const std::string errorURL = World::member(described, "error_url");
  if (!errorURL.empty()) {
    checkSent("error_url", errorURL, effective, req);
    if (approved.status() != 400) fuzz::fail("approve ignored what describe found wrong");
    return 0;
  }
  if (approved.status() != 200) {
    std::fprintf(stderr, "%d %s\n", approved.status(), approved.body().c_str());
    fuzz::fail("approve refused what describe accepted");
  }
  const std::string to = World::member(approved, "redirect_to");
  checkSent("redirect_to", to, effective, req);

  const std::string code = base::http::firstValue(fuzz::oauth::queryOf(to), "code");
  const std::string secret = client->auth.empty() ? std::string() : world.clientKeys().clientSecret(req.clientId);
  const auto tokens = fuzz::oauth::exchange(world, req.clientId, secret, code, effective);
  const bool pkce = req.codeChallenge == Fixed::challenge;
  if ((tokens.status() == 200) != pkce) {
    std::fprintf(stderr, "%d %s\n", tokens.status(), tokens.body().c_str());
    fuzz::fail(pkce ? "an approved code that does not exchange" : "a code exchanged without its verifier");
  }
  return 0;
}
