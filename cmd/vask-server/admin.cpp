#include "admin.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/http_client.hpp"
#include "base/text.hpp"

namespace vask::cmd {
namespace {

constexpr const char* kKeyWarning =
    "warning: --admin-key is visible to other users of this machine in process lists and shell history; set "
    "VASK_ADMIN_KEY instead";

std::string normalizedRelay(std::string_view relay) {
  std::string_view url = base::trimSpace(relay);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    const std::string_view trimmed = base::trimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

void addAdminFlags(base::FlagSet& fs, adminFlags& af) {
  fs.stringFlag(&af.relay, "relay", "", "relay base URL (or VASK_RELAY_URL)");
  fs.stringFlag(&af.key, "admin-key", "", "admin key (or VASK_ADMIN_KEY)");
}

std::optional<int> parseAdminFlags(base::FlagSet& fs, adminFlags& af, const Args& args) {
  if (auto status = parseFlags(fs, args)) return status;
  if (!fs.given("relay")) af.relay = firstEnv({"VASK_RELAY_URL", "ZEPHRIN_RELAY_URL"});
  if (fs.given("admin-key")) {
    std::cerr << kKeyWarning << "\n";
  } else {
    af.key = firstEnv({"VASK_ADMIN_KEY", "ZEPHRIN_ADMIN_KEY"});
  }
  return std::nullopt;
}

base::Error checkKeyTransport(std::string_view relayURL) {
  if (relayURL.starts_with("https://")) return {};
  if (relayURL.starts_with("http://")) {
    // Read by hand and strictly: the authority must be exactly the host and
    // an optional port, so neither "localhost.evil.example", "127.0.0.1.nip.io"
    // nor a user part around "@" can pass for this machine, however a URL
    // parser would read them.
    std::string_view authority = relayURL.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority;
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = authority.substr(colon + 1);
      if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        host = authority.substr(0, colon);
      }
    }
    if (host == "localhost" || host == "127.0.0.1") return {};
  }
  return base::Error::make("refusing to send the admin key over plaintext HTTP to a non-loopback relay");
}

std::string pathValue(std::string_view value) { return base::http::escapeUnreserved(value); }

std::string dropAt(std::string_view handle) {
  if (handle.starts_with("@")) handle.remove_prefix(1);
  return std::string(handle);
}

base::Result<Reply> request(const adminFlags& af, std::string_view method, const std::string& path,
                            const base::JsonValue* body, std::string_view bearer) {
  const std::string relay = normalizedRelay(af.relay);
  if (relay.empty() || af.key.empty()) {
    return base::Error::make("--relay and --admin-key are required (or VASK_RELAY_URL / VASK_ADMIN_KEY)");
  }
  if (base::Error err = checkKeyTransport(relay)) return err;

  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = relay + path;
  req.headers = {{"Authorization", "Bearer " + std::string(bearer.empty() ? std::string_view(af.key) : bearer)},
                 {"Accept", "application/json"}};
  if (body != nullptr) {
    req.body = base::encodeJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::seconds(30);
  req.maxBody = 1 << 20;
  // Every call carries the operator key or a fresh token: a redirect is
  // reported, never followed, wherever it points.
  req.followRedirects = false;
  auto reply = base::http::fetch(req);
  if (!reply) return reply.error();
  if (reply->status >= 300 && reply->status <= 399) {
    return base::Error::make("relay answered " + std::to_string(reply->status) + " with a redirect to " +
                             reply->headers.get("Location") +
                             "; redirects are not followed while carrying the admin key, so give the relay's final "
                             "address with --relay");
  }
  if (reply->status < 200 || reply->status > 299) {
    return base::Error::make("relay returned " + std::to_string(reply->status) + ": " +
                             std::string(base::trimSpace(reply->body)));
  }
  Reply out;
  if (auto v = base::parseJson(reply->body); v && v->isObject()) out = std::move(*v);
  return out;
}

Reply call(const adminFlags& af, std::string_view method, const std::string& path, const base::JsonValue* body) {
  auto reply = request(af, method, path, body);
  if (!reply) throw Fatal(reply.error().message());
  return std::move(*reply);
}

void printJSON(std::ostream& out, const Reply& reply) {
  out << (reply ? base::encodeJsonIndented(*reply) : "null") << "\n";
}

}  // namespace vask::cmd
