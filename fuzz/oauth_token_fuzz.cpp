// The token endpoint's readers and its answers: any Authorization header,
// Content-Type and body give a form or none, client credentials, and an
// answer in the OAuth envelope. Tokens go only to a client that proved
// itself and to the endpoint whose grant it holds; a grant works once; the
// new access token works and the one it replaced does not.
//
// Input: Authorization value, zero byte, Content-Type value (no header when
// empty), zero byte, body. Placeholders name the world's clients, codes,
// refresh tokens and verifier (relay_world.hpp).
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

void checkReaders(const base::http::Request& r) {
  if (auto form = relay::postForm(r)) {
    bool ok = true;
    const auto again = base::http::parseQuery(base::http::encodeQuery(*form), &ok);
    if (!ok || again != *form) fuzz::fail("a form that does not survive encoding");
  }
  std::string user, password;
  if (relay::basicAuth(r, user, password)) {
    if (user.find(':') != std::string::npos) fuzz::fail("a Basic user with a colon");
    base::http::Request again;
    again.headers.add("Authorization", "Basic " + cryptox::base64StdEncode(user + ":" + password));
    std::string user2, password2;
    if (!relay::basicAuth(again, user2, password2) || user2 != user || password2 != password) {
      fuzz::fail("Basic credentials that do not survive encoding");
    }
  }
}

// The endpoint an access token names, by asking the relay.
std::string agentOf(World& world, const std::string& token) {
  auto w = world.call("GET", "/api/v1/agent/whoami", {{"Authorization", "Bearer " + token}}, "");
  if (w.status() != 200) return {};
  auto v = World::json(w);
  const base::JsonValue* agent = v ? v->find("agent") : nullptr;
  const base::JsonValue* id = agent ? agent->find("id") : nullptr;
  return id != nullptr && id->isString() ? id->text() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<World> last;
  World& world = World::forInput(last, fuzz::WorldOptions{.full = false});
  const auto p = fuzz::parts(data, size, 3);
  std::vector<fuzz::Header> headers;
  const std::string authorization = world.expand(p[0]);
  const std::string type = world.expand(p[1]);
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  if (!type.empty()) headers.emplace_back("Content-Type", type);
  auto r = world.request("POST", "/oauth/token", headers, world.expand(p[2]));
  checkReaders(*r);

  const auto form = relay::postForm(*r);
  std::string clientId, secret;
  if (form) relay::clientCredentials(*r, *form, clientId, secret);
  const auto w = world.serve(*r);
  fuzz::oauth::checkEnvelope(w, {200, 400, 401},
                             {"invalid_request", "invalid_client", "invalid_grant", "unsupported_grant_type",
                              "unauthorized_client"});
  if (w.status() != 200) return 0;

  // Issued: to a client that is what it claims to be...
  const std::string_view id = base::trimSpace(clientId);
  if (id != Fixed::documentClient) {
    auto client = world.clientKeys().decodeClientID(id);
    if (!client) fuzz::fail("tokens for an unknown client");
    if (!client->auth.empty() && !world.clientKeys().clientSecretMatches(clientId, secret)) {
      fuzz::fail("tokens for a confidential client without its secret");
    }
  }
  const std::string access = World::member(w, "access_token");
  const std::string refresh = World::member(w, "refresh_token");
  if (!access.starts_with("vask_agent_") || !refresh.starts_with("vaskr_") ||
      World::member(w, "token_type") != "Bearer") {
    fuzz::fail("a token answer without its tokens");
  }
  // ...for the endpoint that client connected...
  const std::string agent = agentOf(world, access);
  if (agent.empty()) fuzz::fail("an access token that does not work");
  const std::string connectedBy = world.server().store().View([&](const model::State& st) {
    auto it = st.agents.find(agent);
    return it == st.agents.end() ? std::string() : it->second.oauthClientId;
  });
  if (connectedBy != clientId) fuzz::fail("tokens for an endpoint another client connected");
  // ...ending the access token it had, once: the same grant again is refused.
  const std::string& before = agent == "agt_fuzz_tavo_cursor" ? Fixed::tavoOAuth : Fixed::marloOAuth;
  if (!agentOf(world, before).empty()) fuzz::fail("the replaced access token still works");
  auto again = world.request("POST", "/oauth/token", headers, world.expand(p[2]));
  const auto w2 = world.serve(*again);
  if (w2.status() != 400 || World::member(w2, "error") != "invalid_grant") fuzz::fail("a grant that worked twice");
  if (agentOf(world, access) != agent) fuzz::fail("a refused grant ended the tokens it had issued");
  return 0;
}
