#pragma once
// JSON-RPC 2.0 records and the MCP tool result builders.
//
// Ids are kept as the raw bytes the client sent and echoed unchanged, so a
// client matching replies by its own serialisation ("1.50", "1e2", escaped
// strings, integers past 64 bits) always finds its request. Everything else
// is written by the project's JSON writer.
//
// A second configuration (the stdio bridge) uses these as they are: it decodes
// each line with decodeRequest, answers with encodeResponse, and builds its
// tool results with the same builders. Only the text of a tool error differs:
// it passes ErrorText::CodeAndMessage to toolErrorResult, and that text is
// both the result's text (after "Vaskel tool error: ") and its message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vask::mcp {

using base::Error;
using base::JsonValue;
using base::Result;

// --- JSON-RPC ---

struct rpcRequest {
  std::string jsonrpc;
  std::string id;      // raw JSON as sent; empty when absent
  std::string method;
  std::string params;  // raw JSON; empty when absent
  // params as decodeRequest read them, so a handler need not parse them again.
  std::optional<JsonValue> paramsValue;
  bool notification() const { return id.empty() || id == "null"; }
};

struct rpcError {
  int64_t code = 0;
  std::string message;
};

// What a tool error says after "Vaskel tool error: ", and in its message.
enum class ErrorText {
  Message,         // "<message>" (the relay)
  CodeAndMessage,  // "<code>: <message>" when a code is known (the bridge)
};

// A tool result kept in parts until it is written. The answer is held once,
// as the structured copy, and written once: the text copy is those bytes laid
// out again as indented text, without the members only the structured copy
// carries, straight into the reply. So a large answer is never copied, walked
// twice, nor held as text and escaped a second time. toJson() gives the same
// result as a tree, which is what the builders below return; write() writes
// exactly the bytes of that tree.
class ToolResult {
 public:
  // See toolResult, framedResult and toolErrorResult below.
  static ToolResult plain(std::string_view prefix, JsonValue data);
  static ToolResult framed(std::string_view header, std::string_view label, JsonValue data,
                           std::string_view textOmit = {});
  static ToolResult error(const Error& err, ErrorText form = ErrorText::Message);

  // As addUnopenedFooter and withToolsNote below. quotedText is noteText
  // already written as a string literal with HTML escaping, from a caller
  // that adds the same note often.
  void addUnopenedFooter(const JsonValue& answer);
  void addToolsNote(const JsonValue& note, std::string noteText,
                    std::shared_ptr<const std::string> quotedText = nullptr);

  // The first content item's text.
  std::string text() const;
  JsonValue toJson() &&;
  void write(base::JsonWriter& w) const;

 private:
  // Sets a member of the structured copy that the text leaves out.
  void setHidden(std::string key, JsonValue value);
  // Writes the answer into the text now, before a change the text must not show.
  void fixText();

  bool isError_ = false;
  std::string head_;          // the text before the answer
  bool answerInText_ = false;  // the answer, indented, follows head_
  std::vector<std::string> hidden_;  // top-level members the text leaves out
  std::string tail_;          // the text after it
  struct MoreText {
    std::string text;
    std::shared_ptr<const std::string> quoted;  // as a literal with HTML escaping, when known
  };
  std::vector<MoreText> moreTexts_;  // further content items
  JsonValue structured_;
};

struct rpcResponse {
  std::string id;  // raw, left out when empty
  std::optional<JsonValue> result;
  std::optional<ToolResult> tool;  // the result, when it is a tool's
  std::optional<std::string> encodedResult;  // the result already written, with the reply's escaping
  std::optional<rpcError> error;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// One message: the whole text must be one JSON object (or null) whose known
// members have the right JSON types; other members are ignored and keys match
// without regard to case, the last one winning. Fails on anything else.
Result<rpcRequest> decodeRequest(std::string_view body);
// Compact: {"jsonrpc":"2.0","id":<raw>,"result":...} or with "error".
std::string encodeResponse(const rpcResponse& r, bool escapeHTML = true);
rpcResponse errorResponse(std::string id, int64_t code, std::string message);

// {"jsonrpc":"2.0","method":"notifications/tools/list_changed"}: 61 bytes.
std::string_view ToolListChangedNotification();

// --- tool results ---

// A JSON number as a general value: what the tool arguments hold, so that a
// backend re-encoding them writes the number as a float is written.
JsonValue normalizeNumbers(JsonValue v);

// {content: [{type: "text", text: prefix + data indented}], structuredContent: data, isError: false}.
JsonValue toolResult(std::string_view prefix, JsonValue data);
// Other parties' text between tagged markers; the structured copy carries
// _security_notice. Members named in textOmits are left out of the text only.
JsonValue framedResult(std::string_view header, std::string_view label, JsonValue data,
                       std::string_view textOmit = {});
// 6 lowercase hex characters from the system's random source; "000000" when it fails.
std::string frameTag();

JsonValue toolErrorResult(const Error& err, ErrorText form = ErrorText::Message);

// --- arguments (an object, or null for none) ---

// The trimmed text when the key holds text; otherwise def.
std::string stringArg(const JsonValue& args, std::string_view name, std::string_view def = {});
// "<name> is required" when blank or absent.
Result<std::string> requiredString(const JsonValue& args, std::string_view name);
// A number truncated toward zero and saturated to 64 bits; otherwise def.
int64_t intArg(const JsonValue& args, std::string_view name, int64_t def);
bool boolArg(const JsonValue& args, std::string_view name);
// A copy of the members; an absent or non-object value gives an empty object.
JsonValue copyMap(const JsonValue& args);
// An integer, or a number truncated toward zero; anything else 0.
int64_t intFromAny(const JsonValue* v);

// --- footer and start line ---

struct UnopenedSummary {
  int64_t total = 0;
  std::string summary;  // "2 from marlo, 1 from hollin/tavo"
};
UnopenedSummary unopenedSummary(const JsonValue& answer);
// Adds the unopened note to the first text item and to structuredContent.
void addUnopenedFooter(JsonValue& result, const JsonValue& answer);
// The start line for an answer of Unopened; empty when nothing is unopened.
std::string startLineFor(const JsonValue& answer, std::string_view prefix);

// {server_version, tools, note} for connections older than the catalogue.
JsonValue toolsNote(std::string_view serverVersion, const std::vector<std::string>& toolNames);
// The text item withToolsNote adds: {"tools_note": note} indented.
std::string toolsNoteText(const JsonValue& note);
// noteText is toolsNoteText(note), made once by a caller that adds the same note often.
void withToolsNote(JsonValue& result, const JsonValue& note, std::string noteText);

// Indented by two spaces, as tool texts are written.
std::string indentJson(const JsonValue& v);

}  // namespace vask::mcp
