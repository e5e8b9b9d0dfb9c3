#include "mcp/server.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "mcp/catalog.hpp"
#include "mcp/tools.hpp"

namespace vask::mcp {

namespace {

std::shared_mutex versionMu;
std::string& versionSetting() {
  static std::string v = "0.33.1";
  return v;
}

constexpr std::string_view kBatchMessage =
    "Batch requests are not supported. Send one JSON-RPC message per request.";

bool silentMethod(std::string_view m) {
  return m == "notifications/initialized" || m == "notifications/cancelled" || m == "notifications/progress" ||
         m == "notifications/roots/list_changed";
}

// The params as decodeRequest read them, or else parsed from their text
// into parsed; nothing when the text does not parse.
const JsonValue* paramsOf(const rpcRequest& req, std::optional<JsonValue>& parsed) {
  if (req.paramsValue) return &*req.paramsValue;
  auto p = base::parseJson(req.params);
  if (!p) return nullptr;
  parsed = std::move(*p);
  return &*parsed;
}

JsonValue emptyListResult(const char* key) {
  JsonValue v = JsonValue::object();
  v.set(key, JsonValue::array());
  return v;
}

// A connection without a session id gets the tools note on every call: it is
// built once per thread for each version and tool list, without a lock.
struct ToolsNote {
  std::string version;
  std::vector<std::string> offered;  // as in Options::tools: empty for all
  JsonValue value;
  std::string text;
  std::shared_ptr<const std::string> quoted;  // text as a string literal, escaped for HTML
};

const ToolsNote& toolsNoteFor(const std::string& version, const std::vector<std::string>& offered) {
  thread_local std::optional<ToolsNote> cached;
  if (!cached || cached->version != version || cached->offered != offered) {
    std::vector<std::string> names;
    for (const auto& n : toolNames()) {
      if (offered.empty() || std::find(offered.begin(), offered.end(), n) != offered.end()) names.push_back(n);
    }
    JsonValue value = toolsNote(version, names);
    std::string text = toolsNoteText(value);
    std::string quoted;
    base::appendJsonString(quoted, text);
    cached = ToolsNote{version, offered, std::move(value), std::move(text),
                       std::make_shared<const std::string>(std::move(quoted))};
  }
  return *cached;
}

// Whether the tool's listed description carries the session start line.
bool carriesStartLine(std::string_view name) {
  const Tool* tool = findTool(name);
  return tool != nullptr && tool->has(kStartLine);
}

void withStartLine(JsonValue& tool, const std::string& line) {
  JsonValue* d = tool.find("description");
  *d = JsonValue(d->text() + line);
}

// The listed definitions, each written once per thread for each tool list
// and escaping: a listing copies them instead of copying and writing the
// whole catalogue tree, which cost far more than anything else it does.
struct ListedTools {
  std::vector<std::string> offered;  // as in Options::tools: empty for all
  bool escapeHTML = true;
  std::vector<std::string> encoded;
  size_t size = 0;  // of all the encoded definitions
  size_t startLineAt = std::string::npos;
  const JsonValue* startLineTool = nullptr;
};

const ListedTools& listedToolsFor(const std::vector<std::string>& offered, bool escapeHTML) {
  thread_local std::optional<ListedTools> cached;
  if (!cached || cached->offered != offered || cached->escapeHTML != escapeHTML) {
    ListedTools listed{offered, escapeHTML, {}, 0, std::string::npos, nullptr};
    for (const auto& m : toolDefinitionsShared().members()) {
      const std::string& name = m.value.find("name")->text();
      if (!offered.empty() && std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
      if (carriesStartLine(name)) {
        listed.startLineAt = listed.encoded.size();
        listed.startLineTool = &m.value;
      }
      std::string& out = listed.encoded.emplace_back();
      base::JsonWriter w(out);
      w.setEscapeHTML(escapeHTML);
      m.value.write(w);
      listed.size += out.size() + 1;
    }
    cached = std::move(listed);
  }
  return *cached;
}

}  // namespace

bool supportedProtocolVersion(std::string_view v) {
  return v == "2024-11-05" || v == "2025-03-26" || v == "2025-06-18" || v == "2025-11-25";
}

void SetServerVersion(std::string_view version) {
  if (base::trimSpace(version).empty()) return;
  std::unique_lock lock(versionMu);
  versionSetting() = std::string(version);
}

std::string serverVersion() {
  std::shared_lock lock(versionMu);
  return versionSetting();
}

Server::Server(Backend& backend, Options options) : backend_(backend), options_(std::move(options)) {}

bool Server::offers(std::string_view tool) const {
  if (options_.tools.empty()) return true;
  return std::find(options_.tools.begin(), options_.tools.end(), tool) != options_.tools.end();
}

JsonValue Server::catalogue() const {
  if (options_.catalogue) return options_.catalogue();
  if (options_.tools.empty()) return ToolDefinitions();
  JsonValue out = JsonValue::array();
  for (const auto& m : toolDefinitionsShared().members()) {
    if (offers(m.value.find("name")->text())) out.push(m.value);
  }
  return out;
}

Result<std::optional<std::string>> Server::HandleRaw(const CallContext& ctx, std::string_view body) {
  return HandleRaw(ctx, body, decodeRequest(body));
}

Result<std::optional<std::string>> Server::HandleRaw(const CallContext& ctx, std::string_view body,
                                                     const Result<rpcRequest>& req) {
  const std::string_view trimmed = base::trimSpace(body);
  if (!trimmed.empty() && trimmed.front() == '[') {
    rpcResponse r = options_.batchAnswer == BatchAnswer::ParseError
                        ? errorResponse({}, kParseError, "Parse error")
                        : errorResponse({}, kInvalidRequest, std::string(kBatchMessage));
    return std::optional<std::string>(encodeResponse(r, options_.escapeHTML));
  }
  if (!req) {
    return std::optional<std::string>(
        encodeResponse(errorResponse({}, kParseError, "Parse error"), options_.escapeHTML));
  }
  auto resp = respond(ctx, *req, true);
  if (!resp) return std::optional<std::string>();
  return std::optional<std::string>(encodeResponse(*resp, options_.escapeHTML));
}

std::optional<rpcResponse> Server::Handle(const CallContext& ctx, const rpcRequest& req) {
  auto resp = respond(ctx, req, false);
  if (resp && resp->tool) {
    resp->result = std::move(*resp->tool).toJson();
    resp->tool.reset();
  }
  return resp;
}

std::optional<rpcResponse> Server::respond(const CallContext& ctx, const rpcRequest& req, bool encoded) {
  const bool answer = !req.notification();
  auto reply = [&](JsonValue result) -> std::optional<rpcResponse> {
    if (!answer) return std::nullopt;
    rpcResponse r;
    r.id = req.id;
    r.result = std::move(result);
    return r;
  };
  auto fail = [&](int64_t code, std::string message) -> std::optional<rpcResponse> {
    if (!answer) return std::nullopt;
    return errorResponse(req.id, code, std::move(message));
  };

  if (req.jsonrpc != "2.0") return fail(kInvalidRequest, "Invalid Request");
  const std::string& m = req.method;
  if (m == "initialize") return reply(initializeResult(ctx, req));
  if (m == "ping" || m == "logging/setLevel") return reply(JsonValue::object());
  if (m == "tools/list") {
    // The list is built only when someone will read it.
    if (!answer) return std::nullopt;
    const std::string line = options_.startLine ? sessionStartLine(ctx, " ") : std::string();
    if (encoded && !options_.catalogue) {
      rpcResponse r;
      r.id = req.id;
      r.encodedResult = toolsListEncoded(line);
      return r;
    }
    return reply(toolsListResult(line));
  }
  if (m == "tools/call") {
    std::string name;
    JsonValue args = JsonValue::object();
    std::optional<JsonValue> parsed;
    const JsonValue* params = paramsOf(req, parsed);
    if (params == nullptr) return fail(kInvalidParams, "Invalid tool call parameters");
    if (params->isObject()) {
      // Keys match as a record's do: any case, the last one winning.
      for (const auto& member : params->members()) {
        if (base::equalFold(member.key, "name")) {
          if (member.value.isString()) {
            name = member.value.text();
          } else if (!member.value.isNull()) {
            return fail(kInvalidParams, "Invalid tool call parameters");
          }
        } else if (base::equalFold(member.key, "arguments")) {
          if (member.value.isObject()) {
            // Numbers in arguments are general floating-point values.
            bool finite = true;
            for (const auto& a : member.value.members()) {
              if (a.value.isNumber() && !a.value.asDouble()) finite = false;
            }
            if (!finite) return fail(kInvalidParams, "Invalid tool call parameters");
            args = normalizeNumbers(copyMap(member.value));
          } else if (member.value.isNull()) {
            args = JsonValue::object();
          } else {
            return fail(kInvalidParams, "Invalid tool call parameters");
          }
        }
      }
    } else if (!params->isNull()) {
      return fail(kInvalidParams, "Invalid tool call parameters");
    }
    auto result = runTool(ctx, name, std::move(args));
    if (!answer) return std::nullopt;
    rpcResponse r;
    r.id = req.id;
    r.tool = result ? std::move(*result) : ToolResult::error(result.error(), options_.errorText);
    return r;
  }
  if (m == "prompts/list") return reply(emptyListResult("prompts"));
  if (m == "resources/list") return reply(emptyListResult("resources"));
  if (m == "resources/templates/list") return reply(emptyListResult("resourceTemplates"));
  if (silentMethod(m)) return std::nullopt;
  return fail(kMethodNotFound, "Method not found");
}

JsonValue Server::initializeResult(const CallContext& ctx, const rpcRequest& req) {
  std::string requested;
  std::optional<JsonValue> parsed;
  if (const JsonValue* p = paramsOf(req, parsed); p != nullptr && p->isObject()) {
    for (const auto& member : p->members()) {
      if (base::equalFold(member.key, "protocolVersion")) {
        if (member.value.isString()) {
          requested = member.value.text();
        } else if (!member.value.isNull()) {
          requested.clear();
          break;
        }
      }
    }
  }
  JsonValue tools = JsonValue::object();
  tools.set("listChanged", options_.listChanged);
  JsonValue capabilities = JsonValue::object();
  capabilities.set("tools", std::move(tools));
  JsonValue info = JsonValue::object();
  info.set("name", "vask");
  info.set("version", options_.version ? *options_.version : serverVersion());
  std::string instructions = options_.instructions ? *options_.instructions : std::string(instructionsText());
  if (options_.startLine) instructions += sessionStartLine(ctx, "\n\n");

  JsonValue result = JsonValue::object();
  result.set("protocolVersion",
             supportedProtocolVersion(requested) ? requested : std::string(kDefaultProtocolVersion));
  result.set("capabilities", std::move(capabilities));
  result.set("serverInfo", std::move(info));
  result.set("instructions", std::move(instructions));
  return result;
}

JsonValue Server::toolsListResult(const std::string& line) {
  JsonValue tools = catalogue();
  if (!line.empty()) {
    for (auto& t : tools.members()) {
      if (carriesStartLine(t.value.find("name")->text())) withStartLine(t.value, line);
    }
  }
  JsonValue result = JsonValue::object();
  result.set("tools", std::move(tools));
  return result;
}

std::string Server::toolsListEncoded(const std::string& line) {
  const ListedTools& listed = listedToolsFor(options_.tools, options_.escapeHTML);
  std::string out;
  out.reserve(listed.size + line.size() + 64);
  out += "{\"tools\":[";
  for (size_t i = 0; i < listed.encoded.size(); ++i) {
    if (i > 0) out += ',';
    if (i == listed.startLineAt && !line.empty()) {
      JsonValue t = *listed.startLineTool;
      withStartLine(t, line);
      base::JsonWriter w(out);
      w.setEscapeHTML(options_.escapeHTML);
      t.write(w);
    } else {
      out += listed.encoded[i];
    }
  }
  out += "]}";
  return out;
}

std::string Server::sessionStartLine(const CallContext& ctx, std::string_view prefix) {
  auto* counter = dynamic_cast<UnopenedCounter*>(&backend_);
  if (counter == nullptr) return {};
  auto answer = counter->Unopened(ctx.withTimeout(options_.startLineTimeout));
  if (!answer) return {};
  return startLineFor(*answer, prefix);
}

Result<JsonValue> Server::callTool(const CallContext& ctx, std::string_view name, JsonValue args) {
  auto result = runTool(ctx, name, std::move(args));
  if (!result) return result.error();
  return std::move(*result).toJson();
}

Result<JsonValue> Server::callToolInner(const CallContext& ctx, std::string_view name, const JsonValue& args) {
  auto result = dispatchTool(ctx, name, args);
  if (!result) return result.error();
  return std::move(*result).toJson();
}

Result<ToolResult> Server::runTool(const CallContext& outer, std::string_view name, JsonValue args) {
  const CallContext ctx = outer.withTimeout(options_.toolTimeout);
  auto result = dispatchTool(ctx, name, args);
  if (!result) return result;
  // The dispatch answered, so the tool has a row.
  const Tool& tool = *findTool(name);
  if (options_.toolsNote && ctx.staleCatalog && tool.has(kToolsNote)) {
    const ToolsNote& note = toolsNoteFor(options_.version ? *options_.version : serverVersion(), options_.tools);
    result->addToolsNote(note.value, note.text, note.quoted);
  }
  if (!tool.has(kFooter)) return result;
  if (auto* counter = dynamic_cast<UnopenedCounter*>(&backend_)) {
    if (auto answer = counter->Unopened(ctx)) result->addUnopenedFooter(*answer);
  }
  return result;
}

}  // namespace vask::mcp
