// Dynamic client registration: any body gives 201 or the OAuth envelope.
// What a 201 hands out is a client the relay knows again: its ID decodes to
// the registered name and addresses, its secret matches, and every address it
// registered carries a whole connection: describe, Tavo's approval, and the
// code exchanged for tokens.
//
// Input: the request body. Placeholders name the world's redirect URIs
// (relay_world.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "oauth_steps.hpp"

namespace {

using namespace vask;
using fuzz::Fixed;
using fuzz::World;

std::vector<std::string> strings(const base::JsonValue* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->isArray()) return out;
  for (const auto& m : list->members()) out.push_back(m.value.isString() ? m.value.text() : "<not a string>");
  return out;
}

// One registered address, from describe to tokens.
void connect(World& world, const std::string& clientId, const std::string& secret, const std::string& redirect) {
  relay::oauthAuthorizeRequest req;
  req.clientId = clientId;
  req.redirectURI = redirect;
  req.responseType = "code";
  req.codeChallenge = Fixed::challenge;
  req.codeChallengeMethod = "S256";
  req.state = "fuzz";
  const auto described = fuzz::oauth::describe(world, req);
  if (described.status() != 200 || World::member(described, "error_url") != "") {
    std::fprintf(stderr, "%s\n%d %s\n", redirect.c_str(), described.status(), described.body().c_str());
    fuzz::fail("a registered address that describe refuses");
  }
  const auto approved = fuzz::oauth::approve(world, req);
  const std::string to = World::member(approved, "redirect_to");
  if (approved.status() != 200 || fuzz::oauth::destination(to) != fuzz::oauth::destination(redirect)) {
    std::fprintf(stderr, "%s\n%d %s\n", redirect.c_str(), approved.status(), approved.body().c_str());
    fuzz::fail("a registered address that approval does not send the code to");
  }
  const std::string code = base::http::firstValue(fuzz::oauth::queryOf(to), "code");
  const auto tokens = fuzz::oauth::exchange(world, clientId, secret, code, redirect);
  if (tokens.status() != 200) {
    std::fprintf(stderr, "%s\n%d %s\n", redirect.c_str(), tokens.status(), tokens.body().c_str());
    fuzz::fail("a code for a registered client that does not exchange");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<World> last;
  World& world = World::forInput(last, fuzz::WorldOptions{.full = false});
  const std::string body = world.expand(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto w = world.call("POST", "/oauth/register", {{"Content-Type", "application/json"}}, body);
  fuzz::oauth::checkEnvelope(w, {201, 400}, {"invalid_client_metadata", "invalid_redirect_uri"});
  if (w.status() != 201) return 0;

  auto v = World::json(w);
  const std::string clientId = World::member(w, "client_id");
  auto client = world.clientKeys().decodeClientID(clientId);
  if (!client) fuzz::fail("a registered client ID that does not decode");
  const std::vector<std::string> uris = strings(v->find("redirect_uris"));
  if (client->redirectURIs != uris || client->name != World::member(w, "client_name") || client->name.empty()) {
    fuzz::fail("a client ID that holds other than was registered");
  }
  for (const auto& uri : uris) {
    if (!relay::validRedirectURI(uri)) fuzz::fail("a registered redirect URI the rule refuses");
  }
  const std::string method = World::member(w, "token_endpoint_auth_method");
  const std::string secret = World::member(w, "client_secret");
  const bool confidential = method == "client_secret_post" || method == "client_secret_basic";
  if (confidential != !client->auth.empty() || confidential != !secret.empty() ||
      (confidential && !world.clientKeys().clientSecretMatches(clientId, secret))) {
    fuzz::fail("a client secret that does not go with the client");
  }
  // Every address in turn: the app's one endpoint gets a new code each time.
  for (const auto& uri : uris) connect(world, clientId, secret, uri);
  return 0;
}
