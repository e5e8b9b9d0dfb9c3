#pragma once
// The MCP server: one JSON-RPC message in, at most one reply out, nothing kept
// between messages. Tool calls go through the dispatch table to a Backend.
//
// Options select what differs between the two programs that serve it. The
// relay uses the defaults. A second configuration (the stdio bridge) sets:
//   tools          its eleven tool names (the catalogue is filtered to them,
//                  in catalogue order; a call to any other name is "unknown tool")
//   instructions   its own instructions text
//   version        its serverInfo version
//   listChanged    false
//   batchAnswer    BatchAnswer::ParseError (-32700 "Parse error" for "[")
//   errorText      ErrorText::CodeAndMessage
//   startLine      false (no start line in initialize or tools/list)
//   toolsNote      false (no tracker, so no stale connections)
// and a Backend of HTTP calls whose deadline is the CallContext's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/backend.hpp"
#include "mcp/protocol.hpp"

namespace vask::mcp {

// The versions initialize accepts; anything else is answered with the default.
bool supportedProtocolVersion(std::string_view v);
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The server version that initialize and the tools note report, set once at
// start before serving; a blank text leaves it unchanged.
void SetServerVersion(std::string_view version);
std::string serverVersion();

enum class BatchAnswer { InvalidRequest, ParseError };

struct Options {
  std::vector<std::string> tools;  // empty: all 17
  std::optional<std::string> instructions;  // none: the catalogue's
  std::optional<std::string> version;       // none: the server version
  bool listChanged = true;
  BatchAnswer batchAnswer = BatchAnswer::InvalidRequest;
  ErrorText errorText = ErrorText::Message;
  bool startLine = true;
  bool toolsNote = true;
  // Builds the listed catalogue instead of filtering the relay's, for a
  // configuration whose schemas and texts differ (called on every listing).
  std::function<JsonValue()> catalogue;
  // false: "<", ">" and "&" are written unescaped in replies.
  bool escapeHTML = true;
  // How long a tool and the start line's count may take.
  CallContext::Clock::duration toolTimeout = std::chrono::seconds(30);
  CallContext::Clock::duration startLineTimeout = std::chrono::seconds(3);
};

class Server {
 public:
  // backend must outlive the server.
  explicit Server(Backend& backend, Options options = {});

  // The reply bytes, or nothing when no reply is due. An error only when the
  // reply cannot be written.
  Result<std::optional<std::string>> HandleRaw(const CallContext& ctx, std::string_view body);
  // The same for a body the caller already ran through decodeRequest.
  Result<std::optional<std::string>> HandleRaw(const CallContext& ctx, std::string_view body,
                                               const Result<rpcRequest>& decoded);
  // One decoded message; nothing when no reply is due.
  std::optional<rpcResponse> Handle(const CallContext& ctx, const rpcRequest& req);

  // The 30 s limit, the tools note and the unopened footer around the dispatch.
  Result<JsonValue> callTool(const CallContext& ctx, std::string_view name, JsonValue args);
  // The dispatch table: one tool name to one backend call and its framing.
  Result<JsonValue> callToolInner(const CallContext& ctx, std::string_view name, const JsonValue& args);
  // The session start line with prefix, or "" when nothing is unopened.
  std::string sessionStartLine(const CallContext& ctx, std::string_view prefix);

  // The catalogue this server lists (a copy).
  JsonValue catalogue() const;
  bool offers(std::string_view tool) const;

 private:
  // Handle's answer with a tool's result kept as a ToolResult, which
  // HandleRaw writes without building the result as a tree.
  // encoded: the result may come already written, as HandleRaw wants it.
  std::optional<rpcResponse> respond(const CallContext& ctx, const rpcRequest& req, bool encoded);
  Result<ToolResult> runTool(const CallContext& ctx, std::string_view name, JsonValue args);
  Result<ToolResult> dispatchTool(const CallContext& ctx, std::string_view name, const JsonValue& args);
  JsonValue initializeResult(const CallContext& ctx, const rpcRequest& req);
  // The tools/list result with the start line (none when empty), as a tree
  // or written with this server's escaping.
  JsonValue toolsListResult(const std::string& line);
  std::string toolsListEncoded(const std::string& line);

  Backend& backend_;
  Options options_;
};

}  // namespace vask::mcp
