#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "relay/mcp_http/local_backend.hpp"

namespace vask::relay {

namespace {
constexpr int kMCPRequestsPerWindow = 600;
constexpr auto kMCPWindow = std::chrono::seconds(60);
constexpr int64_t kEnvelopeRoom = 65536;
}  // namespace

int64_t Server::mcpBodyCap() const { return std::max<int64_t>(cfg_.maxMessageBytes + kEnvelopeRoom, 0); }

void Server::handleMCP(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  if (!limiter_.Allow("mcp:" + a.id, kMCPRequestsPerWindow, kMCPWindow)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many MCP requests from this endpoint."));
    return;
  }
  const int64_t cap = mcpBodyCap();
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(cap)) {
    w.closeAfterReply();
    writeError(w, base::badRequest("body_too_large", "MCP request body is too large."));
    return;
  }
  // Decoded once: the method decides the session check, and the server answers it.
  const auto decoded = mcp::decodeRequest(r.body);
  const std::string method = decoded ? decoded->method : std::string();
  const std::string sessionId(base::trimSpace(r.headers.get("Mcp-Session-Id")));

  mcp::CallContext ctx;
  ctx.requestId = w.header().get("X-Request-ID");
  catalogTracker::Verdict verdict;
  if (method == "initialize") {
    w.header().set("Mcp-Session-Id", newMCPSessionID());
  } else {
    verdict = catalogs_.check(sessionId, method, nowUTC());
    ctx.staleCatalog = verdict.stale;
  }

  localBackend backend(*this, u, a);
  mcp::Server server(backend);
  auto reply = server.HandleRaw(ctx, r.body, decoded);
  if (!reply) {
    writeError(w, reply.error());
    return;
  }
  if (!*reply) {
    w.writeHeader(202);
    return;
  }
  const std::string& bytes = **reply;
  if (verdict.notify && acceptsEventStream(r)) {
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.writeHeader(200);
    std::string body;
    body.reserve(bytes.size() + 128);
    body += "event: message\ndata: ";
    body += mcp::ToolListChangedNotification();
    body += "\n\nevent: message\ndata: ";
    body += bytes;
    body += "\n\n";
    w.write(body);
    catalogs_.notified(sessionId);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.writeOwned(std::move(**reply));
}

void Server::handleMCPGet(ResponseWriter& w, Request& r) {
  if (!parseBearer(r).empty()) {
    w.header().set("Allow", "POST, DELETE");
    writeError(w, base::apiError(405, "no_server_stream",
                                 "This MCP endpoint is stateless; send JSON-RPC requests with POST."));
    return;
  }
  writeError(w, base::unauthorized("A valid agent bearer token is required."));
}

void Server::handleMCPDelete(ResponseWriter& w, Request&) { w.writeHeader(204); }

Server::PlainHandler Server::withMCPChallenge(PlainHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    mcpChallenge challenged(w, "Bearer resource_metadata=\"" + cfg_.publicBaseURL +
                                   "/.well-known/oauth-protected-resource/mcp\", scope=\"vask\"");
    next(challenged, r);
  };
}

}  // namespace vask::relay
