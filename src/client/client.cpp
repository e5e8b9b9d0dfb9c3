#include "client/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"

namespace vask::client {
namespace {

using base::Error;
using base::JsonValue;
using base::Result;

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string queryBool(bool b) { return b ? "true" : "false"; }

// The text of a refusal: "code: message", or the message alone.
Error relayRefusal(int status, std::string code, std::string message) {
  std::string text = code.empty() ? message : code + ": " + message;
  return Error::withPayload(std::move(text), base::ApiError{status, std::move(code), std::move(message)});
}

// How much of a Location header a message repeats: enough to see where it
// points, short enough for one log line.
constexpr int kShownChars = 200;

// A refusal without the relay's envelope comes from something in front of it
// or from a URL that is not the relay's. Its body is the message, trimmed, so
// a proxy's page or text reads as it was sent; only an empty body leaves
// nothing to say, and then the status says what happened, with a redirect's
// target, which usually shows the fix (most often http where the relay wants
// https).
std::string unexplained(const base::http::ClientResponse& reply) {
  const std::string_view body = base::trimSpace(reply.body);
  if (!body.empty()) return std::string(body);
  std::string text = "relay answered " + std::string(base::trimSpace(base::http::statusLine(reply)));
  if (reply.status >= 300 && reply.status <= 399) {
    const std::string location = base::displayText(reply.headers.get("Location"), kShownChars);
    if (!location.empty()) text += " with Location " + location;
    text += " (redirects are not followed; check the relay URL)";
  }
  return text;
}

Error refusalFrom(const base::http::ClientResponse& reply) {
  if (auto v = base::parseJson(reply.body); v && v->isObject()) {
    if (const JsonValue* env = v->find("error"); env != nullptr && env->isObject()) {
      const JsonValue* m = env->find("message");
      const JsonValue* c = env->find("code");
      if (m != nullptr && m->isString() && !m->text().empty()) {
        return relayRefusal(reply.status, c != nullptr && c->isString() ? c->text() : "", m->text());
      }
    }
  }
  return relayRefusal(reply.status, "", unexplained(reply));
}

}  // namespace

bool allowsInsecureHTTP() {
  const char* v = std::getenv("VASK_ALLOW_INSECURE_HTTP");
  if (v == nullptr) return false;
  const std::string_view t = base::trimSpace(v);
  return t == "1" || base::equalFold(t, "true");
}

URLProblem checkRelayURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return URLProblem::NotAbsolute;
  }
  const std::string scheme = lowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") return URLProblem::Scheme;
  // An empty "?" or "#" counts too: appended paths would land inside it.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return URLProblem::Parts;
  if (scheme == "http" && !isLoopbackHost(parsed->host_address()) && !allowsInsecureHTTP()) {
    return URLProblem::InsecureHTTP;
  }
  return URLProblem::None;
}

const base::ApiError* apiErrorOf(const Error& err) { return err.as<base::ApiError>(); }

Client::Client(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)), authorization_("Bearer " + std::move(token)) {}

Result<Client> Client::New(std::string_view relayURL, std::string_view token) {
  const std::string_view url = withoutTrailingSlashes(base::trimSpace(relayURL));
  if (url.empty()) return Error::make("relay URL is required");
  switch (checkRelayURL(url)) {
    case URLProblem::NotAbsolute: return Error::make("relay URL must be an absolute http(s) URL");
    case URLProblem::Scheme: return Error::make("relay URL scheme must be http or https");
    case URLProblem::Parts: return Error::make("relay URL must not contain credentials, a query, or a fragment");
    case URLProblem::InsecureHTTP:
      return Error::make(
          "refusing to send an agent token over non-loopback HTTP; use HTTPS or set "
          "VASK_ALLOW_INSECURE_HTTP=true for an intentional private test");
    case URLProblem::None: break;
  }
  const std::string_view t = base::trimSpace(token);
  if (t.empty()) return Error::make("agent token is required");
  return Client(std::string(url), std::string(t));
}

Result<JsonValue> Client::call(const CallContext& ctx, std::string_view method, const std::string& path,
                               const JsonValue* body, bool wantResult) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + path;
  req.keepAlive = true;
  req.maxBody = kMaxReplyBytes;
  req.cancel = ctx.cancelled;
  req.headers = {{"Authorization", authorization_}, {"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  if (body != nullptr) {
    req.body = base::encodeJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = timeout_;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error::make("relay request failed: " + base::http::fetchOperation(req.method) + " \"" + req.url +
                         "\": context deadline exceeded");
    }
    req.timeout = std::min(req.timeout, left);
  }
  auto reply = base::http::fetch(req);
  if (!reply) return Error::make("relay request failed: " + reply.error().message());
  if (reply->status < 200 || reply->status > 299) return refusalFrom(*reply);
  if (!wantResult || reply->body.empty()) return JsonValue::object();
  auto decoded = base::parseJson(reply->body);
  if (!decoded) return Error::make("decode relay response: " + decoded.error().message());
  if (!decoded->isObject()) {
    return Error::make("decode relay response: the reply is a JSON " +
                       std::string(decoded->isArray() ? "array" : "value") + ", not an object");
  }
  return std::move(*decoded);
}

Result<JsonValue> Client::WhoAmI(const CallContext& ctx) const {
  return call(ctx, "GET", "/api/v1/agent/whoami", nullptr);
}

Error Client::Heartbeat(const CallContext& ctx) const {
  const JsonValue empty = JsonValue::object();
  auto r = call(ctx, "POST", "/api/v1/agent/heartbeat", &empty, false);
  return r ? Error() : r.error();
}

Result<JsonValue> Client::Contacts(const CallContext& ctx) const {
  return call(ctx, "GET", "/api/v1/agent/contacts", nullptr);
}

Result<JsonValue> Client::Inbox(const CallContext& ctx, int64_t limit, bool includeRead) const {
  return call(ctx, "GET",
              "/api/v1/agent/inbox?limit=" + std::to_string(limit) + "&include_read=" + queryBool(includeRead),
              nullptr);
}

Result<JsonValue> Client::Sent(const CallContext& ctx, int64_t limit, std::string_view toHandle,
                               bool waitingOnly) const {
  return call(ctx, "GET",
              "/api/v1/agent/sent?limit=" + std::to_string(limit) + "&waiting_only=" + queryBool(waitingOnly) +
                  "&to=" + base::http::escapeQuery(toHandle),
              nullptr);
}

Result<JsonValue> Client::Thread(const CallContext& ctx, std::string_view threadID, int64_t limit) const {
  return call(ctx, "GET",
              "/api/v1/agent/threads/" + base::http::escapePathSegment(threadID) + "?limit=" + std::to_string(limit),
              nullptr);
}

Result<JsonValue> Client::Close(const CallContext& ctx, std::string_view messageID, std::string_view reason) const {
  JsonValue body = JsonValue::object();
  body.set("reason", std::string(reason));
  return call(ctx, "POST", "/api/v1/agent/messages/" + base::http::escapePathSegment(messageID) + "/close", &body);
}

Result<JsonValue> Client::Unopened(const CallContext& ctx) const {
  return call(ctx, "GET", "/api/v1/agent/unopened", nullptr);
}

Result<JsonValue> Client::OpenMessage(const CallContext& ctx, std::string_view messageID) const {
  return call(ctx, "GET", "/api/v1/agent/messages/" + base::http::escapePathSegment(messageID), nullptr);
}

Result<JsonValue> Client::SendMessage(const CallContext& ctx, const JsonValue& arguments) const {
  return call(ctx, "POST", "/api/v1/agent/messages", &arguments);
}

Result<JsonValue> Client::CreateInvite(const CallContext& ctx, const JsonValue& arguments) const {
  return call(ctx, "POST", "/api/v1/agent/invites", &arguments);
}

Result<JsonValue> Client::DashboardLink(const CallContext& ctx) const {
  const JsonValue empty = JsonValue::object();
  return call(ctx, "POST", "/api/v1/agent/dashboard", &empty);
}

}  // namespace vask::client
