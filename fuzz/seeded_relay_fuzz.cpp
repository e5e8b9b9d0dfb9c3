// Requests to a relay that holds people, agents, OAuth endpoints, an
// organization, an invitation and a note, with the bearer token of one of
// them: the authenticated handlers run past their guards. Whatever arrives,
// no handler throws, none answers 500, the store's checks of every change
// hold, every JSON reply is JSON, and an API refusal is the error envelope
// with a code and a message.
//
// An input is up to four requests separated by zero bytes, made in order on
// one world, as built (see relay_world.hpp). Each request is its bearer choice
// (one byte: 0 none, 1 Tavo's session, 2 Marlo's session, 3 Tavo's agent, 4
// Marlo's agent, 5 the admin key, 6 Tavo's OAuth endpoint, 7 Marlo's, taken
// modulo 8, so the digits '0' to '7' name them) followed by the request as
// text: "METHOD target", header lines, a blank line, the body. An
// Authorization header in the text wins over the bearer choice. Placeholders
// ({messageID}, {publicClient}, ...) name what the world holds; see
// relay_world.hpp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "relay_world.hpp"

namespace {

using vask::fuzz::Header;

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// What an HTTP parser lets through to a handler: targets and header values
// without control characters or spaces in the target.
bool cleanTarget(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}
bool cleanValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string_view line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view l = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

void run(vask::fuzz::World& world, std::string_view part) {
  if (part.empty()) return;
  const std::string& bearer = vask::fuzz::World::bearers()[static_cast<unsigned char>(part[0]) % 8];
  std::string_view rest = part.substr(1);
  const std::string_view first = line(rest);
  const size_t space = first.find(' ');
  const std::string_view method = first.substr(0, space);
  const std::string target =
      world.expand(space == std::string_view::npos ? std::string_view("/") : first.substr(space + 1));
  if (!token(method) || !cleanTarget(target)) return;
  std::vector<Header> headers;
  bool authorization = false;
  while (!rest.empty()) {
    const std::string_view l = line(rest);
    if (l.empty()) break;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || !token(l.substr(0, colon))) continue;
    const std::string value = world.expand(vask::base::trimSpace(l.substr(colon + 1)));
    if (!cleanValue(value)) continue;
    headers.emplace_back(std::string(l.substr(0, colon)), value);
    authorization = authorization || vask::base::equalFold(headers.back().first, "Authorization");
  }
  if (!bearer.empty() && !authorization) headers.emplace_back("Authorization", "Bearer " + bearer);
  auto r = world.request(method, target, headers, world.expand(rest));
  if (!r) return;
  const auto w = world.serve(*r);
  if (!w.headers().get("Content-Type").starts_with("application/json")) return;
  auto v = vask::base::parseJson(w.body());
  if (!v) {
    std::fprintf(stderr, "%s %s -> %d %s\n", r->method.c_str(), r->target.c_str(), w.status(), w.body().c_str());
    vask::fuzz::fail("a JSON reply that is not JSON");
  }
  // An API refusal names its code and says what happened.
  if (w.status() >= 400 && r->path.starts_with("/api/")) {
    const vask::base::JsonValue* error = v->find("error");
    const vask::base::JsonValue* code = error ? error->find("code") : nullptr;
    const vask::base::JsonValue* message = error ? error->find("message") : nullptr;
    if (code == nullptr || !code->isString() || code->text().empty() || message == nullptr ||
        !message->isString() || message->text().empty()) {
      std::fprintf(stderr, "%s %s -> %d %s\n", r->method.c_str(), r->target.c_str(), w.status(), w.body().c_str());
      vask::fuzz::fail("an API error without its code and message");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<vask::fuzz::World> last;
  vask::fuzz::World& world = vask::fuzz::World::forInput(last);
  for (std::string_view part : vask::fuzz::parts(data, size, 4)) run(world, part);
  return 0;
}
