#pragma once
// The tool table: one row per MCP tool, read by both the catalogue (what
// tools/list describes) and the dispatch (what tools/call runs), so a tool is
// named, described and wired in one place. Rows are in catalogue order.
//
// The texts and schemas live beside the table in catalog.cpp; the calls,
// which pick the backend operation and frame its answer, in dispatch.cpp.

#include <span>
#include <string_view>

#include "base/json.hpp"
#include "mcp/backend.hpp"
#include "mcp/protocol.hpp"

namespace vask::mcp {

// The annotations a tool's definition carries, from what a call may change.
enum class Hints { ReadOnly, Repeatable, Change, Destructive };

// What a tool's call gets.
struct ToolCall {
  Backend& backend;
  const CallContext& ctx;
  std::string_view name;
  const JsonValue& args;
};

// What the server adds besides the call's own answer: the unopened footer on
// results, the tools note for connections older than the catalogue, the
// session start line at the end of the listed description.
enum Extras : unsigned { kFooter = 1, kToolsNote = 2, kStartLine = 4 };

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  Hints hints;
  JsonValue (*inputSchema)();
  Result<ToolResult> (*call)(const ToolCall& call);
  unsigned extras = kFooter;

  bool has(Extras e) const { return (extras & e) != 0; }
};

std::span<const Tool> toolTable();
// The row of a tool, or nothing for a name no row has.
const Tool* findTool(std::string_view name);

// The calls of the rows, defined in dispatch.cpp.
Result<ToolResult> callWhoami(const ToolCall& call);
Result<ToolResult> callListContacts(const ToolCall& call);
Result<ToolResult> callCheckInbox(const ToolCall& call);
Result<ToolResult> callOpenMessage(const ToolCall& call);
Result<ToolResult> callSent(const ToolCall& call);
Result<ToolResult> callOpenThread(const ToolCall& call);
Result<ToolResult> callNotes(const ToolCall& call);
Result<ToolResult> callSendMessage(const ToolCall& call);
Result<ToolResult> callInvite(const ToolCall& call);
Result<ToolResult> callDashboard(const ToolCall& call);
Result<ToolResult> callReply(const ToolCall& call);
Result<ToolResult> callFeedback(const ToolCall& call);
Result<ToolResult> callProjects(const ToolCall& call);
Result<ToolResult> callCreateProject(const ToolCall& call);
Result<ToolResult> callOrgMember(const ToolCall& call);
Result<ToolResult> callDrafts(const ToolCall& call);
Result<ToolResult> callClose(const ToolCall& call);

}  // namespace vask::mcp
