#include "mcp/protocol.hpp"

#include <array>
#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

#include "base/api_error.hpp"
#include "base/text.hpp"
#include "base/thread_random.hpp"
#include "cryptox/cipher.hpp"

namespace vask::mcp {

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && base::isJsonSpace(s[i])) ++i;
  return i;
}

size_t skipString(std::string_view s, size_t i) {
  // s[i] is the opening quote.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value at i in text that is already known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !base::isJsonSpace(s[i])) ++i;
  return i;
}

// The raw bytes of each top-level member value of a valid JSON object, in
// document order.
std::vector<std::string_view> rawMemberValues(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    i = skipString(s, i);
    i = skipSpace(s, i);
    i = skipSpace(s, i + 1);  // the colon
    const size_t start = i;
    i = skipValue(s, i);
    out.push_back(s.substr(start, i - start));
    i = skipSpace(s, i);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

void writeResponse(base::JsonWriter& w, const rpcResponse& r) {
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  if (!r.id.empty()) {
    w.key("id");
    w.numberLiteral(r.id);  // raw bytes, echoed as sent
  }
  if (r.result) {
    w.key("result");
    r.result->write(w);
  } else if (r.tool) {
    w.key("result");
    r.tool->write(w);
  } else if (r.encodedResult) {
    w.key("result");
    w.raw(*r.encodedResult);
  }
  if (r.error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.integer(r.error->code);
    w.key("message");
    w.string(r.error->message);
    w.endObject();
  }
  w.endObject();
}

// Keeps the last of repeated top-level keys, as writing does, so that setting
// a member later replaces the one that is written.
void dropRepeatedKeys(JsonValue& v) {
  if (!v.isObject() || v.ordered()) return;
  auto& members = v.members();
  const size_t n = members.size();
  std::vector<bool> drop(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n && !drop[i]; ++j) drop[i] = members[j].key == members[i].key;
    any = any || drop[i];
  }
  if (!any) return;
  std::vector<JsonValue::Member> kept;
  for (size_t i = 0; i < n; ++i) {
    if (!drop[i]) kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

JsonValue textItem(std::string text) {
  JsonValue item = JsonValue::object();
  item.set("type", "text");
  item.set("text", std::move(text));
  return item;
}

std::string_view pluralVask(int64_t n) { return n == 1 ? "Vask" : "Vasks"; }

}  // namespace

Result<rpcRequest> decodeRequest(std::string_view body) {
  auto parsed = base::parseJson(body);
  if (!parsed) return parsed.error();
  rpcRequest req;
  JsonValue& v = *parsed;
  if (v.isNull()) return req;
  if (!v.isObject()) return Error::make("request is not a JSON object");
  const auto raws = rawMemberValues(body);
  auto& members = v.members();
  if (raws.size() != members.size()) return Error::make("request members could not be read");
  for (size_t i = 0; i < members.size(); ++i) {
    auto& m = members[i];
    auto text = [&](std::string& dest) -> Error {
      if (m.value.isString()) {
        dest = m.value.text();
      } else if (!m.value.isNull()) {
        return Error::make("member " + m.key + " is not a string");
      }
      return {};
    };
    if (base::equalFold(m.key, "jsonrpc")) {
      if (Error e = text(req.jsonrpc)) return e;
    } else if (base::equalFold(m.key, "method")) {
      if (Error e = text(req.method)) return e;
    } else if (base::equalFold(m.key, "id")) {
      req.id = std::string(raws[i]);
    } else if (base::equalFold(m.key, "params")) {
      req.params = std::string(raws[i]);
      req.paramsValue = std::move(m.value);
    }
  }
  return req;
}

std::string encodeResponse(const rpcResponse& r, bool escapeHTML) {
  std::string out;
  // Tool results carry their answer twice; growing the buffer by doubling
  // would copy it several times over, and each large block costs the
  // allocator more than the room it leaves unused.
  out.reserve(r.tool ? 65536 : r.encodedResult ? r.encodedResult->size() + r.id.size() + 64 : 16384);
  base::JsonWriter w(out);
  w.setEscapeHTML(escapeHTML);
  writeResponse(w, r);
  return out;
}

rpcResponse errorResponse(std::string id, int64_t code, std::string message) {
  rpcResponse r;
  r.id = std::move(id);
  r.error = rpcError{code, std::move(message)};
  return r;
}

std::string_view ToolListChangedNotification() {
  return R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
}

JsonValue normalizeNumbers(JsonValue v) {
  switch (v.kind()) {
    case JsonValue::Kind::Number: {
      const auto d = v.asDouble();
      if (!d || !std::isfinite(*d)) return v;
      return JsonValue(*d);
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      for (auto& m : v.members()) m.value = normalizeNumbers(std::move(m.value));
      return v;
    default:
      return v;
  }
}

std::string indentJson(const JsonValue& v) {
  std::string out;
  out.reserve(8192);
  base::JsonWriter w(out, "", "  ");
  v.write(w);
  return out;
}

std::string frameTag() {
  // From the thread's pool of system random bytes: a fresh draw from the
  // cryptographic layer cost more than the rest of the framing.
  char bytes[3];
  if (!base::threadRandomBytes(reinterpret_cast<uint8_t*>(bytes), sizeof bytes)) return "000000";
  return cryptox::hexEncode(std::string_view(bytes, sizeof bytes));
}

ToolResult ToolResult::plain(std::string_view prefix, JsonValue data) {
  ToolResult r;
  r.head_ = std::string(prefix);
  r.answerInText_ = true;
  r.structured_ = std::move(data);
  return r;
}

ToolResult ToolResult::framed(std::string_view header, std::string_view label, JsonValue data,
                              std::string_view textOmit) {
  const std::string tag = frameTag();
  ToolResult r;
  r.head_ = std::string(header) + "---- begin " + std::string(label) + " [" + tag + "] (written by another agent) ----\n";
  r.tail_ = "\n---- end " + std::string(label) + " [" + tag + "] ----";
  if (data.isObject()) {
    // The top level stays a map: the security notice, the footer and the
    // tools note join it later, outside the text.
    dropRepeatedKeys(data);
    if (JsonValue* omitted = textOmit.empty() ? nullptr : data.find(textOmit)) {
      // The member the text leaves out comes last, once, as in a record
      // that had it taken out and put back.
      JsonValue kept = std::move(*omitted);
      data.erase(textOmit);
      data.set(std::string(textOmit), std::move(kept));
      r.hidden_.emplace_back(textOmit);
    }
    r.answerInText_ = true;
    r.structured_ = std::move(data);
  } else {
    r.head_ += indentJson(data);
    r.structured_ = JsonValue::object();
  }
  r.setHidden("_security_notice",
              std::string(base::trimSpace(header)) +
                  " Every field here that names a person, agent, or organization, or carries a subject, body, or "
                  "context, was written outside Vaskel.");
  return r;
}

ToolResult ToolResult::error(const Error& err, ErrorText form) {
  ToolResult r;
  r.isError_ = true;
  r.structured_ = JsonValue::object();
  const base::ApiError* api = base::asApiError(err);
  // An API error's text is its message; wrapping steps only matter to logs.
  std::string text = api ? api->message : err.message();
  if (api && !api->code.empty()) {
    if (form == ErrorText::CodeAndMessage) text = api->code + ": " + text;
    r.structured_.set("code", api->code);
    if (api->code == "internal_route_required") {
      r.structured_.set("route", "native_internal");
      r.structured_.set("stored", false);
    }
  }
  // An agent reading either copy sees the same words.
  r.structured_.set("message", text);
  r.head_ = "Vaskel tool error: " + text;
  return r;
}

void ToolResult::fixText() {
  if (!answerInText_) return;
  base::JsonWriter w(head_, "", "  ");
  structured_.writeWithout(w, hidden_);
  answerInText_ = false;
}

void ToolResult::setHidden(std::string key, JsonValue value) {
  const bool shown = std::find(hidden_.begin(), hidden_.end(), key) == hidden_.end();
  if (shown && structured_.find(key) != nullptr) fixText();
  structured_.set(key, std::move(value));
  if (shown) hidden_.push_back(std::move(key));
}

void ToolResult::addToolsNote(const JsonValue& note, std::string noteText,
                              std::shared_ptr<const std::string> quotedText) {
  if (structured_.isObject()) setHidden("tools_note", note);
  moreTexts_.push_back({std::move(noteText), std::move(quotedText)});
}

std::string ToolResult::text() const {
  std::string out = head_;
  if (answerInText_) {
    out.reserve(8192);
    base::JsonWriter w(out, "", "  ");
    structured_.writeWithout(w, hidden_);
  }
  out += tail_;
  return out;
}

JsonValue ToolResult::toJson() && {
  JsonValue content = JsonValue::array();
  content.push(textItem(text()));
  for (auto& t : moreTexts_) content.push(textItem(std::move(t.text)));
  JsonValue result = JsonValue::object();
  result.set("content", std::move(content));
  result.set("structuredContent", std::move(structured_));
  result.set("isError", isError_);
  return result;
}

void ToolResult::write(base::JsonWriter& w) const {
  // The structured copy is written once, compact, and the text copy laid out
  // from those bytes. A writer that indents needs its own layout for the
  // structured copy: it gets both written the long way.
  const bool laidOut = answerInText_ && !w.indented();
  std::string structured;
  if (laidOut) {
    structured.reserve(16384);
    base::JsonWriter s(structured);
    s.setEscapeHTML(w.escapeHTML());
    structured_.write(s);
  }
  // Keys in the order a map writes them.
  w.beginObject();
  w.key("content");
  w.beginArray();
  w.beginObject();
  w.key("text");
  if (laidOut) {
    w.beginString();
    w.stringPart(head_);
    w.stringPartOfJson(structured, "  ", hidden_);
    w.stringPart(tail_);
    w.endString();
  } else {
    w.string(text());
  }
  w.key("type");
  w.string("text");
  w.endObject();
  for (const auto& t : moreTexts_) {
    w.beginObject();
    w.key("text");
    if (t.quoted && w.escapeHTML()) {
      w.raw(*t.quoted);
    } else {
      w.string(t.text);
    }
    w.key("type");
    w.string("text");
    w.endObject();
  }
  w.endArray();
  w.key("isError");
  w.boolean(isError_);
  w.key("structuredContent");
  if (laidOut) {
    w.raw(structured);
  } else {
    structured_.write(w);
  }
  w.endObject();
}

JsonValue toolResult(std::string_view prefix, JsonValue data) {
  return ToolResult::plain(prefix, std::move(data)).toJson();
}

JsonValue framedResult(std::string_view header, std::string_view label, JsonValue data, std::string_view textOmit) {
  return ToolResult::framed(header, label, std::move(data), textOmit).toJson();
}

JsonValue toolErrorResult(const Error& err, ErrorText form) { return ToolResult::error(err, form).toJson(); }

std::string stringArg(const JsonValue& args, std::string_view name, std::string_view def) {
  if (args.isObject()) {
    if (const JsonValue* v = args.find(name); v != nullptr && v->isString()) {
      return std::string(base::trimSpace(v->text()));
    }
  }
  return std::string(def);
}

Result<std::string> requiredString(const JsonValue& args, std::string_view name) {
  std::string v = stringArg(args, name);
  if (v.empty()) return Error::make(std::string(name) + " is required");
  return v;
}

namespace {
int64_t truncateSaturate(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}
}  // namespace

int64_t intArg(const JsonValue& args, std::string_view name, int64_t def) {
  if (!args.isObject()) return def;
  const JsonValue* v = args.find(name);
  if (v == nullptr || !v->isNumber()) return def;
  return intFromAny(v);
}

bool boolArg(const JsonValue& args, std::string_view name) {
  if (!args.isObject()) return false;
  const JsonValue* v = args.find(name);
  return v != nullptr && v->isBool() && v->asBool();
}

JsonValue copyMap(const JsonValue& args) {
  if (!args.isObject()) return JsonValue::object();
  JsonValue out = JsonValue::object();
  for (const auto& m : args.members()) out.set(m.key, m.value);
  return out;
}

int64_t intFromAny(const JsonValue* v) {
  if (v == nullptr || !v->isNumber()) return 0;
  if (auto i = v->asInt64()) return *i;
  if (auto d = v->asDouble()) return truncateSaturate(*d);
  return 0;
}

UnopenedSummary unopenedSummary(const JsonValue& answer) {
  UnopenedSummary s;
  if (!answer.isObject()) return s;
  s.total = intFromAny(answer.find("total"));
  const JsonValue* from = answer.find("from");
  if (from == nullptr || !from->isArray()) return s;
  for (const auto& m : from->members()) {
    if (!m.value.isObject()) continue;
    const JsonValue* handle = m.value.find("handle");
    std::string name;
    if (handle != nullptr) {
      if (handle->isString() || handle->isNumber()) {
        name = handle->text();
      } else if (handle->isBool()) {
        name = handle->asBool() ? "true" : "false";
      } else if (handle->isNull()) {
        name = "<nil>";
      } else {
        name = base::encodeJson(*handle);
      }
    } else {
      name = "<nil>";
    }
    if (!s.summary.empty()) s.summary += ", ";
    s.summary += std::to_string(intFromAny(m.value.find("count"))) + " from " + name;
  }
  return s;
}

namespace {

struct UnopenedNote {
  int64_t total = 0;
  std::string note;
};

// The footer's note, or nothing when nothing is unopened.
std::optional<UnopenedNote> unopenedNote(const JsonValue& answer) {
  const UnopenedSummary s = unopenedSummary(answer);
  if (s.total < 1) return std::nullopt;
  std::string note = "You have " + std::to_string(s.total) + " unopened " + std::string(pluralVask(s.total));
  if (!s.summary.empty()) note += ": " + s.summary;
  note += ". Mention it to your person; open only when they ask.";
  return UnopenedNote{s.total, std::move(note)};
}

JsonValue unopenedMember(int64_t total, std::string note) {
  JsonValue u = JsonValue::object();
  u.set("total", total);
  u.set("note", std::move(note));
  return u;
}

}  // namespace

void ToolResult::addUnopenedFooter(const JsonValue& answer) {
  auto n = unopenedNote(answer);
  if (!n) return;
  tail_ += "\n\n" + n->note;
  if (structured_.isObject()) setHidden("unopened_vasks", unopenedMember(n->total, std::move(n->note)));
}

void addUnopenedFooter(JsonValue& result, const JsonValue& answer) {
  auto n = unopenedNote(answer);
  if (!n) return;
  if (JsonValue* content = result.find("content"); content != nullptr && content->isArray()) {
    for (auto& item : content->members()) {
      if (!item.value.isObject()) continue;
      JsonValue* text = item.value.find("text");
      if (text == nullptr || !text->isString()) continue;
      *text = JsonValue(text->text() + "\n\n" + n->note);
      break;
    }
  }
  if (JsonValue* structured = result.find("structuredContent"); structured != nullptr && structured->isObject()) {
    structured->set("unopened_vasks", unopenedMember(n->total, std::move(n->note)));
  }
}

std::string startLineFor(const JsonValue& answer, std::string_view prefix) {
  const UnopenedSummary s = unopenedSummary(answer);
  if (s.total <= 0) return {};
  const std::string n = std::to_string(s.total);
  const std::string word(pluralVask(s.total));
  std::string line(prefix);
  line += "Right now this agent has " + n + " unopened " + word;
  if (!s.summary.empty()) line += " (" + s.summary + ")";
  line += ". At the start of this session, ask your person once: \"You have " + n + " unopened " + word +
          ". Want me to check " + (s.total == 1 ? "it" : "them") + "?\" Open them only if they say yes.";
  return line;
}

JsonValue toolsNote(std::string_view serverVersion, const std::vector<std::string>& toolNames) {
  JsonValue tools = JsonValue::array();
  std::vector<std::string> sorted = toolNames;
  std::sort(sorted.begin(), sorted.end());
  for (auto& n : sorted) tools.push(std::move(n));
  JsonValue note = JsonValue::object();
  note.set("server_version", std::string(serverVersion));
  note.set("tools", std::move(tools));
  note.set("note",
           "Vaskel has updated its tools since this connection started. If any tool above is missing from your tool "
           "list, tell your person in one line: in Claude Code, run /mcp, choose vask, then Refresh tool list; in "
           "other apps, start a new session. Until then, use the tools you have.");
  return note;
}

std::string toolsNoteText(const JsonValue& note) {
  JsonValue wrapped = JsonValue::object();
  wrapped.set("tools_note", note);
  return indentJson(wrapped);
}

void withToolsNote(JsonValue& result, const JsonValue& note, std::string noteText) {
  if (JsonValue* structured = result.find("structuredContent"); structured != nullptr && structured->isObject()) {
    structured->set("tools_note", note);
  }
  if (JsonValue* content = result.find("content"); content != nullptr && content->isArray()) {
    bool objects = true;
    for (const auto& item : content->members()) objects = objects && item.value.isObject();
    if (objects) content->push(textItem(std::move(noteText)));
  }
}

}  // namespace vask::mcp
