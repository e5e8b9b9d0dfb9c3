#pragma once
// The project's one JSON writer and its readers.
//
// Writing follows the rules every stored document and every reply relies on:
// records in the order of their field table, maps in ascending byte order of
// their keys, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as
// \ufffd, short escapes for \b \f \n \r \t and \u00xx for other controls, floats
// in shortest round-trip plain form. The same writer makes compact and indented
// text, so the bytes of a document never depend on who wrote it.
//
// Reading goes through JsonValue, a small tree that keeps members in document
// order (so the last of two keys that differ only in case wins) and numbers as
// their literal text (so integers are taken only from in-range integer literals).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"

namespace vask::base {

class JsonWriter {
 public:
  // Compact when indent is empty; otherwise every element starts on a new line
  // that begins with prefix and one indent per level.
  explicit JsonWriter(std::string& out, std::string_view prefix = {}, std::string_view indent = {});

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  // A key already written as a JSON string literal, quotes included.
  void quotedKey(std::string_view quoted);

  void string(std::string_view s);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);
  void numberLiteral(std::string_view literal);  // already valid JSON number text
  // A value this writer (or one like it) already encoded, written as it is.
  void raw(std::string_view encoded);
  void boolean(bool v);
  void null();
  void time(const Time& t);

  // Off: "<", ">" and "&" are written as they are, for output that no browser
  // reads as HTML (the bridge's protocol lines). U+2028 and U+2029 stay escaped.
  void setEscapeHTML(bool on) { escapeHTML_ = on; }

  bool escapeHTML() const { return escapeHTML_; }
  bool indented() const { return !indent_.empty(); }

  // A string value written in pieces, each escaped as it goes: the same bytes
  // as string() of the pieces joined, as long as every piece after the first
  // begins with an ASCII byte (so no UTF-8 sequence spans two pieces).
  void beginString();
  void stringPart(std::string_view text);
  void endString();
  // A piece laid out from JSON text: json is compact, as a writer with this
  // writer's escaping writes a value; the piece is the text a writer with
  // this (non-empty) indent, no prefix and its default escaping writes for
  // the same value, without the members of a top-level object whose keys are
  // listed. Laying out text already written costs far less than writing the
  // value again, and the indented text is never held and escaped twice.
  void stringPartOfJson(std::string_view json, std::string_view indent, const std::vector<std::string>& skipTopKeys);

  // Whenever the output holds at least threshold bytes at the start of a
  // value, hands it to drain and clears it, so a large document goes out in
  // pieces and never sits whole in memory. The writer keeps no offsets into
  // its output, so what was handed over is never looked at again.
  void drainEvery(size_t threshold, std::function<void(std::string_view)> drain) {
    drainAt_ = threshold;
    drain_ = std::move(drain);
  }

 private:
  void beforeValue();
  void newline(size_t depth);

  std::string& out_;
  std::string prefix_;
  std::string indent_;
  struct Level {
    bool array;
    size_t count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::vector<std::string> lineStarts_;
  bool escapeHTML_ = true;
  size_t drainAt_ = 0;
  std::function<void(std::string_view)> drain_;
};

// Appends s as a JSON string literal with the escaping rules above.
void appendJsonString(std::string& out, std::string_view s, bool escapeHTML = true);
// The same without the quotes around it.
void appendJsonStringContent(std::string& out, std::string_view s, bool escapeHTML = true);
// Copies to dst the leading bytes of s that a JSON string literal holds as
// they are, and says how many (all of them when s needs no escape). dst has
// room for s.size() + 16 bytes: whole blocks are stored before they are looked at.
size_t copyJsonPlain(char* dst, std::string_view s, bool escapeHTML = true);
// Go's float formatting for JSON: plain for 1e-6 <= |v| < 1e21, else exponent form.
std::string formatJsonFloat(double v);

// ---------------------------------------------------------------------------
// A JSON value: the result of parsing, and a builder for replies.

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;

  // The inline constructors are defined after Member: they build the member
  // vector, which needs its element type complete.
  JsonValue();
  JsonValue(std::nullptr_t);       // NOLINT
  JsonValue(bool b);               // NOLINT
  JsonValue(int v);                // NOLINT
  JsonValue(int64_t v);            // NOLINT
  JsonValue(uint64_t v);           // NOLINT
  JsonValue(double v);             // NOLINT
  JsonValue(std::string s);        // NOLINT
  JsonValue(std::string_view s);   // NOLINT
  JsonValue(const char* s);        // NOLINT
  JsonValue(const Time& t);        // NOLINT

  static JsonValue numberLiteral(std::string literal);
  static JsonValue array();
  // An object written with its keys in ascending byte order (a map).
  static JsonValue object();
  // An object written in the order its members were set (a record).
  static JsonValue record();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool ordered() const { return ordered_; }

  bool asBool() const { return bool_; }
  // The string's text, or a number's literal.
  const std::string& text() const { return text_; }
  // An integer literal that fits in 64 bits; nothing for fractions, exponents or overflow.
  std::optional<int64_t> asInt64() const;
  std::optional<double> asDouble() const;

  // Objects: set replaces a member of the same key.
  JsonValue& set(std::string key, JsonValue value);
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool erase(std::string_view key);
  // Arrays.
  JsonValue& push(JsonValue value);

  const std::vector<Member>& members() const { return children_; }
  std::vector<Member>& members() { return children_; }
  size_t size() const;
  const JsonValue& at(size_t i) const;

  void write(JsonWriter& w) const;
  // As write, leaving out the members of this object (not of those inside it)
  // whose keys are listed.
  void writeWithout(JsonWriter& w, const std::vector<std::string>& keys) const;
  // Marks this object and every object inside it to be written in member order.
  void keepOrder();
  // Marks this object alone.
  void keepOwnOrder() {
    if (kind_ == Kind::Object) ordered_ = true;
  }

 private:
  void writeMembers(JsonWriter& w, const std::vector<std::string>* skip) const;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool ordered_ = false;
  std::string text_;
  std::vector<Member> children_;  // array elements have empty keys
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : kind_(Kind::Bool), bool_(b) {}
inline JsonValue::JsonValue(int v) : JsonValue(static_cast<int64_t>(v)) {}
inline JsonValue::JsonValue(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
inline JsonValue::JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
inline JsonValue::JsonValue(const char* s) : JsonValue(std::string(s)) {}
inline JsonValue::JsonValue(const Time& t) : JsonValue(t.rfc3339()) {}
inline size_t JsonValue::size() const { return children_.size(); }

// Compact text, as replies are written.
std::string encodeJson(const JsonValue& v);
// Indented text with two spaces, keys of every object sorted (the command line's output).
std::string encodeJsonIndented(const JsonValue& v);

// ---------------------------------------------------------------------------
// Parsing.

enum class ParseStatus {
  Ok,
  Empty,       // nothing but white space
  Incomplete,  // the text ends inside the first value
  Syntax,      // the first value is not valid JSON
};

struct ParsedJson {
  ParseStatus status = ParseStatus::Empty;
  JsonValue value;
  size_t end = 0;  // offset just past the first value
};

// Parses the first JSON value of text and says where it ended. Invalid UTF-8 in
// strings and lone UTF-16 surrogate escapes read as U+FFFD.
ParsedJson parseFirstJson(std::string_view text);

// The whole text must be one JSON value (surrounding white space allowed).
Result<JsonValue> parseJson(std::string_view text);

bool isJsonSpace(char c);

// Fills buf with up to cap bytes and says how many; 0 at the end.
using JsonChunkReader = std::function<Result<size_t>(char* buf, size_t cap)>;
// Receives a value with the keys that lead to it.
using JsonStreamFn = std::function<Error(const std::vector<std::string>& keys, JsonValue value)>;

// Reads one JSON text in chunks without building it whole, by the rules of
// parseJson. Objects down to openDepth levels (1: the outermost) are walked:
// fn gets an empty object for each as it opens (so a reader learns a member
// is an object even when it has no members), then each member that is not
// itself walked, built on its own, in document order. So a document of many
// records costs memory for one record's tree at a time. An error from fn
// ends the reading and is returned.
Error parseJsonStream(const JsonChunkReader& read, size_t openDepth, const JsonStreamFn& fn);

}  // namespace vask::base
