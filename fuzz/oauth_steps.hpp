#pragma once
// The OAuth steps the OAuth targets take on a world, as an app and Tavo's
// browser take them, and what every answer of the OAuth routes must hold.

#include <boost/url/parse.hpp>

#include <set>
#include <string>
#include <string_view>

#include "relay_world.hpp"

namespace vask::fuzz {

namespace oauth {

inline base::http::Recorder describe(World& w, const relay::oauthAuthorizeRequest& req) {
  return w.call("POST", "/api/v1/oauth/describe", {{"Content-Type", "application/json"}}, base::toJson(req));
}
// Tavo, signed in, allows it.
inline base::http::Recorder approve(World& w, const relay::oauthAuthorizeRequest& req) {
  return w.call("POST", "/api/v1/oauth/approve",
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + Fixed::tavoSession}},
                base::toJson(req));
}

// A code exchange as a client sends it; the secret, when given, in the form.
inline base::http::Recorder exchange(World& w, std::string_view clientId, std::string_view secret,
                                     std::string_view code, std::string_view redirect) {
  base::http::Values form = {{"grant_type", {"authorization_code"}},
                             {"client_id", {std::string(clientId)}},
                             {"code", {std::string(code)}},
                             {"code_verifier", {Fixed::verifier}},
                             {"redirect_uri", {std::string(redirect)}}};
  if (!secret.empty()) form["client_secret"] = {std::string(secret)};
  return w.call("POST", "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                base::http::encodeQuery(form));
}

// Scheme (in lower case), authority and path: where a browser is sent.
inline std::string destination(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "<unparsable>";
  return base::toLower(u->scheme()) + "|" + std::string(u->encoded_authority()) + "|" +
         std::string(u->encoded_path());
}
inline base::http::Values queryOf(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return {};
  return base::http::parseQuery(std::string_view(u->encoded_query()));
}

// An answer of /oauth/register or /oauth/token: JSON, never stored by a
// cache, open to any origin, and an error is the OAuth envelope alone.
inline void checkEnvelope(const base::http::Recorder& w, const std::set<int>& statuses,
                          const std::set<std::string>& errors) {
  if (statuses.count(w.status()) == 0) {
    std::fprintf(stderr, "%d %s\n", w.status(), w.body().c_str());
    fail("an unexpected status");
  }
  if (w.headers().get("Cache-Control") != "no-store") fail("an answer a cache may store");
  if (w.headers().get("Access-Control-Allow-Origin") != "*") fail("an answer closed to other origins");
  auto v = World::json(w);
  if (!v || !v->isObject()) fail("an answer that is not a JSON object");
  if (w.status() < 400) return;
  const base::JsonValue* error = v->find("error");
  const base::JsonValue* description = v->find("error_description");
  if (v->size() != 2 || error == nullptr || !error->isString() || description == nullptr ||
      !description->isString() || description->text().empty()) {
    fail("an error that is not the OAuth envelope");
  }
  if (errors.count(error->text()) == 0) {
    std::fprintf(stderr, "%s\n", w.body().c_str());
    fail("an unexpected error code");
  }
  if (w.status() == 401 && w.headers().get("WWW-Authenticate") != "Basic realm=\"Vaskel\"") {
    fail("a 401 without its challenge");
  }
}

}  // namespace oauth

}  // namespace vask::fuzz
