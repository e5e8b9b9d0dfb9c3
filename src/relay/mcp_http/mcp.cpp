/*
 * Registers the /mcp routes and answers them. A POST passes the rate limit, the body cap, one
 * decoding and the session check, then runs on a backend and server built for that request alone.
 * The reply goes out as an empty 202, as JSON, or as an event stream that first announces a
 * changed tool list. Only the limiter and the catalogue tracker carry anything from one request to
 * the next.
 */
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "relay/frame/frame.hpp"
#include "relay/mcp_http/local_backend.hpp"
#include "relay/mcp_http/mcp_http.hpp"

namespace vask::relay {

namespace {
// Counted for each agent id: 600 requests in 60 seconds, ten a second on average.
constexpr int kMCPRequestsPerWindow = 600;
constexpr auto kMCPWindow = std::chrono::seconds(60);
constexpr int64_t kEnvelopeRoom = 65536;
}  // namespace

void McpHttp::addRoutes(RouteTable& t) {
  // The challenge must be the outer wrapper: the agent guard writes its own 401, which gets the
  // header only when it goes through the wrapped writer.
  t.add({"POST /mcp", withMCPChallenge(t.agent(this, &McpHttp::handleMCP)), mcpBodyCap()});
  t.add({"GET /mcp", withMCPChallenge(t.plain(this, &McpHttp::handleMCPGet))});
  t.add({"DELETE /mcp", t.plain(this, &McpHttp::handleMCPDelete)});
}

// With maxMessageBytes at 100000 the cap is 165536. A negative sum becomes 0, since handleMCP
// casts the cap to size_t, where a negative number would turn into a huge one.
int64_t McpHttp::mcpBodyCap() const { return std::max<int64_t>(ctx_.cfg.maxMessageBytes + kEnvelopeRoom, 0); }

void McpHttp::handleMCP(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  if (!ctx_.limiter.Allow("mcp:" + a.id, kMCPRequestsPerWindow, kMCPWindow)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many MCP requests from this endpoint."));
    return;
  }
  const int64_t cap = mcpBodyCap();
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(cap)) {
    // Part of an oversized body may still be unread, and on a reused connection it would be taken
    // for the next request.
    w.closeAfterReply();
    writeError(w, base::badRequest("body_too_large", "MCP request body is too large."));
    return;
  }
  // Decoded once: the method decides the session check, and the server answers it.
  const auto decoded = mcp::decodeRequest(r.body);
  // A body that fails to decode gives an empty method and still goes on to HandleRaw, which
  // receives the failed decoding and answers it.
  const std::string method = decoded ? decoded->method : std::string();
  const std::string sessionId(base::trimSpace(r.headers.get("Mcp-Session-Id")));

  mcp::CallContext ctx;
  ctx.requestId = w.header().get("X-Request-ID");
  catalogTracker::Verdict verdict;
  // A new connection gets an id with the current fingerprint, so there is nothing to check and the
  // verdict keeps its false defaults.
  if (method == "initialize") {
    w.header().set("Mcp-Session-Id", newMCPSessionID());
  } else {
    verdict = catalogs_.check(sessionId, method, nowUTC());
    ctx.staleCatalog = verdict.stale;
  }

  localBackend backend(ctx_, areas_, u, a);
  mcp::Server server(backend);
  auto reply = server.HandleRaw(ctx, r.body, decoded);
  if (!reply) {
    writeError(w, reply.error());
    return;
  }
  // The outer result tells failure, the inner one whether there is anything to send; a JSON-RPC
  // notification has no response.
  if (!*reply) {
    w.writeHeader(202);
    return;
  }
  const std::string& bytes = **reply;
  // A client that does not accept event streams gets plain JSON and stays unmarked, so a later
  // tools/ call can still bring it the event.
  if (verdict.notify && acceptsEventStream(r)) {
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.writeHeader(200);
    std::string body;
    body.reserve(bytes.size() + 128);
    // A blank line ends each event and a data field ends at the newline, so both JSON texts must
    // be free of raw line breaks.
    body += "event: message\ndata: ";
    body += mcp::ToolListChangedNotification();
    body += "\n\nevent: message\ndata: ";
    body += bytes;
    body += "\n\n";
    w.write(body);
    // Marked only after the write: a request that returned earlier leaves the event due.
    catalogs_.notified(sessionId);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // This empties the string that bytes refers to, so bytes must not be read afterwards.
  w.writeOwned(std::move(**reply));
}

void McpHttp::handleMCPGet(ResponseWriter& w, Request& r) {
  // The token is tested only for presence. Without one the answer is a 401, which the wrapper
  // completes with the challenge that starts OAuth discovery.
  if (!parseBearer(r).empty()) {
    w.header().set("Allow", "POST, DELETE");
    writeError(w, base::apiError(405, "no_server_stream",
                                 "This MCP endpoint is stateless; send JSON-RPC requests with POST."));
    return;
  }
  writeError(w, base::unauthorized("A valid agent bearer token is required."));
}

// No tracker entry is removed here; entries leave only by pruning.
void McpHttp::handleMCPDelete(ResponseWriter& w, Request&) { w.writeHeader(204); }

PlainHandler McpHttp::withMCPChallenge(PlainHandler next) {
  // The handler keeps this, so the McpHttp must outlive the routes. The wrapping writer lives only
  // for the call of next.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    mcpChallenge challenged(w, "Bearer resource_metadata=\"" + ctx_.cfg.publicBaseURL +
                                   "/.well-known/oauth-protected-resource/mcp\", scope=\"vask\"");
    next(challenged, r);
  };
}

}  // namespace vask::relay
