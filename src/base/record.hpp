#pragma once
// One declarative field table per record drives the writer and both readers,
// so no record's list of keys is ever written twice.
//
// A record declares its table as a static member function:
//
//   struct Agent {
//     std::string id;
//     std::optional<Time> lastSeenAt;
//     static constexpr auto jsonFields() {
//       return std::tuple{field("id", &Agent::id),
//                         field("last_seen_at", &Agent::lastSeenAt, kOmitEmpty)};
//     }
//   };
//
// Member types understood: std::string, bool, int64_t, int, double, Time,
// std::optional<T> of any of them (absent when unset), std::vector<T>,
// std::map<std::string, T>, nested records and JsonValue (any JSON).
//
// Writing has two paths to the same bytes: JsonWriter for any text, and
// IndentedWriter for the state file's indented form of a whole document,
// which compaction and Cloud Storage pay for on every save.
//
// Reading follows the decoding rules callers rely on: keys match exactly or,
// failing that, without regard to case; of repeated keys the last counts; null
// leaves a member as it was (and clears an optional); integers come only from
// in-range integer literals.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vask::base {

inline constexpr bool kOmitEmpty = true;

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  bool omitEmpty;
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

template <class T>
concept JsonRecord = requires { T::jsonFields(); };

// What went wrong while reading a value into a record, first problem first.
struct ReadProblem {
  enum class Kind { None, UnknownField, WrongType, Invalid };
  Kind kind = Kind::None;
  std::string path;      // dotted path of keys: "from.name"
  std::string name;      // the offending key as sent (unknown fields)
  std::string expected;  // Go-style type name: "string", "bool", "int", "[]string", "object"
  std::string detail;    // for Invalid: what could not be read
};

// Hears the text of every stored encrypted value (a string member whose key
// ends in "_encrypted") as a document is read, so a load learns which keys
// sealed the document in the same pass that decodes it.
class SealedValueSink {
 public:
  virtual void seen(std::string_view value) = 0;

 protected:
  ~SealedValueSink() = default;
};

class ReadContext {
 public:
  explicit ReadContext(bool strict, SealedValueSink* sealed = nullptr) : strict_(strict), sealed_(sealed) {}
  bool strict() const { return strict_; }
  SealedValueSink* sealed() const { return sealed_; }
  bool failed() const { return problem_.kind != ReadProblem::Kind::None; }
  const ReadProblem& problem() const { return problem_; }

  // Only the first problem is kept.
  void unknownField(std::string_view key);
  void wrongType(std::string_view expected);
  void invalid(std::string detail);

  void push(std::string_view key) { path_.emplace_back(key); }
  void pop() { path_.pop_back(); }
  // Dotted path of the keys being read.
  std::string joinedPath() const;

 private:
  bool strict_;
  SealedValueSink* sealed_;
  std::vector<std::string> path_;
  ReadProblem problem_;
};

// Writes a value in the state file's indented form (two spaces per level, no
// line prefix) through a pointer into room made ahead: either the end of a
// string, or a buffer of its own that goes to drain whenever it fills. Bytes
// are those JsonWriter makes for the same value; what makes this path faster
// is that fixed pieces (a record's key lines) are made once per record type,
// times and numbers are formatted in place, no value gets a string of its
// own, and the records a map walk reaches next are fetched into the cache
// ahead of it.
class IndentedWriter {
 public:
  // Room is made at least this much at a time, so any fixed piece fits.
  static constexpr size_t kMinRoom = 4096;

  // Appends to out.
  explicit IndentedWriter(std::string& out);
  // Hands the text to drain in pieces of about buffer bytes, in order.
  IndentedWriter(size_t buffer, std::function<void(std::string_view)> drain);
  IndentedWriter(const IndentedWriter&) = delete;
  IndentedWriter& operator=(const IndentedWriter&) = delete;

  // At least n bytes of room at the returned write position (n at most kMinRoom).
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) makeRoom();
    return p_;
  }
  // Moves the write position to p, past what was written at room().
  void advanceTo(char* p) { p_ = p; }

  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view s) {
    if (s.size() <= static_cast<size_t>(end_ - p_)) {
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
    } else {
      putLong(s);
    }
  }
  // A line break and the indent of depth levels.
  void newline(size_t depth);
  void string(std::string_view s);
  void time(const Time& t);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  // A value with no fast path, through JsonWriter at the given depth.
  template <class Fn>
  void viaJsonWriter(size_t depth, Fn&& write) {
    scratch_.clear();
    JsonWriter jw(scratch_, std::string(2 * depth, ' '), "  ");
    write(jw);
    put(scratch_);
  }
  // Hands over what is left, or cuts the string to what was written.
  void finish();

 private:
  void makeRoom();
  void putLong(std::string_view s);

  std::string* out_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t bufSize_ = 0;
  std::function<void(std::string_view)> drain_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  std::string scratch_;  // escaped strings, kept across values
};

template <class M, class Enable = void>
struct JsonCodec;

// --- scalars ---

template <>
struct JsonCodec<std::string> {
  static std::string type() { return "string"; }
  static bool empty(const std::string& v) { return v.empty(); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static void writeIndented(IndentedWriter& w, const std::string& v, size_t) { w.string(v); }
  static void read(const JsonValue& j, std::string& v, ReadContext& ctx) {
    if (j.isString()) {
      v = j.text();
    } else if (!j.isNull()) {
      ctx.wrongType(type());
    }
  }
};

template <>
struct JsonCodec<bool> {
  static std::string type() { return "bool"; }
  static bool empty(bool v) { return !v; }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static void writeIndented(IndentedWriter& w, bool v, size_t) { w.put(v ? "true" : "false"); }
  static void read(const JsonValue& j, bool& v, ReadContext& ctx) {
    if (j.isBool()) {
      v = j.asBool();
    } else if (!j.isNull()) {
      ctx.wrongType(type());
    }
  }
};

template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string type() { return "int"; }
  static bool empty(I v) { return v == 0; }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<int64_t>(v));
    } else {
      w.unsignedInteger(static_cast<uint64_t>(v));
    }
  }
  static void writeIndented(IndentedWriter& w, I v, size_t) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<int64_t>(v));
    } else {
      w.unsignedInteger(static_cast<uint64_t>(v));
    }
  }
  static void read(const JsonValue& j, I& v, ReadContext& ctx) {
    if (j.isNull()) return;
    const auto n = j.asInt64();
    if (!n || *n < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (std::is_signed_v<I> && *n > static_cast<int64_t>(std::numeric_limits<I>::max()))) {
      ctx.wrongType(type());
      return;
    }
    v = static_cast<I>(*n);
  }
};

template <>
struct JsonCodec<double> {
  static std::string type() { return "float64"; }
  static bool empty(double v) { return v == 0; }
  static void write(JsonWriter& w, double v) { w.number(v); }
  static void writeIndented(IndentedWriter& w, double v, size_t) { w.put(formatJsonFloat(v)); }
  static void read(const JsonValue& j, double& v, ReadContext& ctx) {
    if (j.isNull()) return;
    const auto d = j.asDouble();
    if (!d) {
      ctx.wrongType(type());
      return;
    }
    v = *d;
  }
};

template <>
struct JsonCodec<Time> {
  static std::string type() { return "time"; }
  // A time is never "empty" for the omit rule: optional times are std::optional.
  static bool empty(const Time&) { return false; }
  static void write(JsonWriter& w, const Time& v) { w.time(v); }
  static void writeIndented(IndentedWriter& w, const Time& v, size_t) { w.time(v); }
  static void read(const JsonValue& j, Time& v, ReadContext& ctx) {
    if (j.isNull()) return;
    if (!j.isString()) {
      ctx.invalid("time is not a JSON string");
      return;
    }
    const auto t = Time::parseRFC3339(j.text());
    if (!t) {
      ctx.invalid("time " + quote(j.text()) + " is not RFC 3339");
      return;
    }
    // An offset can carry a time past the four-digit years, which could then
    // not be written back in a form anyone reads.
    if (!t->inFourDigitYears()) {
      ctx.invalid("time " + quote(j.text()) + " of " + ctx.joinedPath() + " is outside the years 0 to 9999");
      return;
    }
    v = *t;
  }
};

template <>
struct JsonCodec<JsonValue> {
  static std::string type() { return "value"; }
  static bool empty(const JsonValue& v) { return v.isNull(); }
  static void write(JsonWriter& w, const JsonValue& v) { v.write(w); }
  static void writeIndented(IndentedWriter& w, const JsonValue& v, size_t depth) {
    w.viaJsonWriter(depth, [&](JsonWriter& jw) { v.write(jw); });
  }
  static void read(const JsonValue& j, JsonValue& v, ReadContext&) { v = j; }
};

namespace detail {

// Asks for the cache lines of [p, p + n) without waiting for them.
inline void prefetchBytes(const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  for (size_t i = 0; i < n; i += 64) __builtin_prefetch(c + i);
}

// Asks for the text a value's strings point to (a record's, field by field).
template <class M>
void prefetchValue(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    // The start of long text too: the copy reads it a block at a time.
    prefetchBytes(v.data(), std::min<size_t>(v.size(), 1024));
  } else if constexpr (requires { M::jsonFields(); }) {
    static constexpr auto fields = M::jsonFields();
    std::apply([&](const auto&... f) { (prefetchValue(v.*(f.member)), ...); }, fields);
  }
}

}  // namespace detail

// --- containers ---

template <class E>
struct JsonCodec<std::optional<E>> {
  static std::string type() { return JsonCodec<E>::type(); }
  static bool empty(const std::optional<E>& v) { return !v.has_value(); }
  static void write(JsonWriter& w, const std::optional<E>& v) {
    if (v) {
      JsonCodec<E>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void writeIndented(IndentedWriter& w, const std::optional<E>& v, size_t depth) {
    if (v) {
      JsonCodec<E>::writeIndented(w, *v, depth);
    } else {
      w.put("null");
    }
  }
  static void read(const JsonValue& j, std::optional<E>& v, ReadContext& ctx) {
    if (j.isNull()) {
      v.reset();
      return;
    }
    E e{};
    JsonCodec<E>::read(j, e, ctx);
    if (!ctx.failed()) v = std::move(e);
  }
};

// An array written from any sequence of E (a vector, the document's lists).
template <class E>
struct JsonSequence {
  template <class R>
  static void write(JsonWriter& w, const R& v) {
    w.beginArray();
    for (const auto& e : v) JsonCodec<E>::write(w, e);
    w.endArray();
  }
  template <class R>
  static void writeIndented(IndentedWriter& w, const R& v, size_t depth) {
    if (v.empty()) {
      w.put("[]");
      return;
    }
    w.put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.put(',');
      first = false;
      w.newline(depth + 1);
      JsonCodec<E>::writeIndented(w, e, depth + 1);
    }
    w.newline(depth);
    w.put(']');
  }
};

template <class E>
struct JsonCodec<std::vector<E>> {
  static std::string type() { return "[]" + JsonCodec<E>::type(); }
  static bool empty(const std::vector<E>& v) { return v.empty(); }
  static void write(JsonWriter& w, const std::vector<E>& v) { JsonSequence<E>::write(w, v); }
  static void writeIndented(IndentedWriter& w, const std::vector<E>& v, size_t depth) {
    JsonSequence<E>::writeIndented(w, v, depth);
  }
  static void read(const JsonValue& j, std::vector<E>& v, ReadContext& ctx) {
    if (j.isNull()) {
      v.clear();
      return;
    }
    if (!j.isArray()) {
      ctx.wrongType(type());
      return;
    }
    v.clear();
    v.reserve(j.size());
    for (const auto& m : j.members()) {
      E e{};
      JsonCodec<E>::read(m.value, e, ctx);
      if (ctx.failed() && ctx.strict()) return;
      v.push_back(std::move(e));
    }
  }
};

template <class E>
struct JsonCodec<std::map<std::string, E>> {
  static std::string type() { return "map"; }
  static bool empty(const std::map<std::string, E>& v) { return v.empty(); }
  static void write(JsonWriter& w, const std::map<std::string, E>& v) {
    // std::map orders std::string keys by unsigned byte, the order the document needs.
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      JsonCodec<E>::write(w, e);
    }
    w.endObject();
  }
  static void writeIndented(IndentedWriter& w, const std::map<std::string, E>& v, size_t depth) {
    if (v.empty()) {
      w.put("{}");
      return;
    }
    w.put('{');
    // A large map's records lie wherever they were allocated, seldom in key
    // order, so a plain walk waits on memory at every node and every string.
    // The walk runs ahead of the writing: each node is asked for kAhead
    // records early, and the text its strings point to kNear records early,
    // when the node itself is in the cache.
    using Entry = typename std::map<std::string, E>::value_type;
    constexpr size_t kAhead = 8;
    constexpr size_t kNear = 4;
    const Entry* ring[kAhead];
    auto next = v.begin();
    for (size_t j = 0; j < kAhead && next != v.end(); ++j, ++next) {
      ring[j] = &*next;
      detail::prefetchBytes(ring[j], sizeof(Entry));
    }
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
      const Entry& entry = *ring[i % kAhead];
      if (next != v.end()) {
        ring[i % kAhead] = &*next;
        detail::prefetchBytes(&*next, sizeof(Entry));
        ++next;
      }
      if (i + kNear < n) {
        const Entry& soon = *ring[(i + kNear) % kAhead];
        detail::prefetchValue(soon.first);
        detail::prefetchValue(soon.second);
      }
      if (i > 0) w.put(',');
      w.newline(depth + 1);
      w.string(entry.first);
      w.put(": ");
      JsonCodec<E>::writeIndented(w, entry.second, depth + 1);
    }
    w.newline(depth);
    w.put('}');
  }
  static void read(const JsonValue& j, std::map<std::string, E>& v, ReadContext& ctx) {
    if (j.isNull()) {
      v.clear();
      return;
    }
    if (!j.isObject()) {
      ctx.wrongType(type());
      return;
    }
    for (const auto& m : j.members()) {
      ctx.push(m.key);
      E e{};
      JsonCodec<E>::read(m.value, e, ctx);
      ctx.pop();
      if (ctx.failed()) return;
      v.insert_or_assign(m.key, std::move(e));
    }
  }
};

// --- records ---

namespace detail {

template <class T>
using FieldsTuple = decltype(T::jsonFields());

template <class T>
constexpr size_t fieldCount() {
  return std::tuple_size_v<FieldsTuple<T>>;
}

template <class T>
struct FieldIndex {
  std::unordered_map<std::string_view, size_t> exact;
  std::vector<std::string_view> keys;
  // Which fields hold encrypted values, by the naming rule of the document.
  std::array<bool, fieldCount<T>()> sealed{};

  static const FieldIndex& get() {
    static const FieldIndex index = [] {
      FieldIndex ix;
      std::apply([&](const auto&... f) { (ix.keys.push_back(f.key), ...); }, T::jsonFields());
      for (size_t i = 0; i < ix.keys.size(); ++i) {
        ix.exact.emplace(ix.keys[i], i);
        ix.sealed[i] = ix.keys[i].ends_with("_encrypted");
      }
      return ix;
    }();
    return index;
  }

  // Exact match first, then a match under simple case folding.
  std::optional<size_t> lookup(std::string_view key) const {
    if (auto it = exact.find(key); it != exact.end()) return it->second;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (equalFold(keys[i], key)) return i;
    }
    return std::nullopt;
  }
};

// Each field's key as a JSON string literal, made once per record type.
template <class T>
const std::vector<std::string>& quotedKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::string q;
                appendJsonString(q, f.key);
                out.push_back(std::move(q));
              }(),
              ...);
        },
        T::jsonFields());
    return out;
  }();
  return keys;
}

// Each field's line in the indented form, for a record at depth 0 to
// kDepths - 1: ",", a line break, the indent of the field's level, the quoted
// key and ": ". The first field written leaves out the comma.
template <class T>
class KeyLines {
 public:
  static constexpr size_t kDepths = 8;

  std::string_view line(size_t i) const { return {text_.data() + at_[i], at_[i + 1] - at_[i]}; }

  // Nothing for deeper records: they take JsonWriter's path.
  static const KeyLines* forDepth(size_t depth) {
    static const std::array<KeyLines, kDepths> all = [] {
      std::array<KeyLines, kDepths> out;
      for (size_t d = 0; d < kDepths; ++d) out[d].build(d);
      return out;
    }();
    return depth < kDepths ? &all[depth] : nullptr;
  }

 private:
  void build(size_t depth) {
    const auto& quoted = quotedKeys<T>();
    for (size_t i = 0; i < quoted.size(); ++i) {
      at_[i] = static_cast<uint32_t>(text_.size());
      text_.append(",\n").append(2 * (depth + 1), ' ').append(quoted[i]).append(": ");
    }
    at_[quoted.size()] = static_cast<uint32_t>(text_.size());
  }

  std::string text_;
  std::array<uint32_t, fieldCount<T>() + 1> at_{};
};

template <class T, class F, size_t... I>
void visitFieldAt(size_t index, F&& fn, std::index_sequence<I...>) {
  static constexpr auto fields = T::jsonFields();
  (void)((index == I ? (fn(std::get<I>(fields)), true) : false) || ...);
}

}  // namespace detail

template <JsonRecord T>
struct JsonCodec<T> {
  static std::string type() { return "object"; }
  static bool empty(const T&) { return false; }

  static void write(JsonWriter& w, const T& v) {
    const auto& keys = detail::quotedKeys<T>();
    size_t i = 0;
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                const M& m = v.*(f.member);
                const std::string& key = keys[i++];
                if (f.omitEmpty && JsonCodec<M>::empty(m)) return;
                w.quotedKey(key);
                JsonCodec<M>::write(w, m);
              }(),
              ...);
        },
        T::jsonFields());
    w.endObject();
  }

  static void writeIndented(IndentedWriter& w, const T& v, size_t depth) {
    const auto* lines = detail::KeyLines<T>::forDepth(depth);
    if (lines == nullptr) {
      w.viaJsonWriter(depth, [&](JsonWriter& jw) { write(jw, v); });
      return;
    }
    static constexpr auto fields = T::jsonFields();
    w.put('{');
    bool first = true;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                const M& m = v.*(f.member);
                const std::string_view line = lines->line(i++);
                if (f.omitEmpty && JsonCodec<M>::empty(m)) return;
                w.put(first ? line.substr(1) : line);
                first = false;
                JsonCodec<M>::writeIndented(w, m, depth + 1);
              }(),
              ...);
        },
        fields);
    if (!first) w.newline(depth);
    w.put('}');
  }

  static void read(const JsonValue& j, T& v, ReadContext& ctx) {
    if (j.isNull()) return;
    if (!j.isObject()) {
      ctx.wrongType(type());
      return;
    }
    const auto& index = detail::FieldIndex<T>::get();
    for (const auto& m : j.members()) {
      const auto i = index.lookup(m.key);
      if (!i) {
        if (ctx.strict()) {
          ctx.unknownField(m.key);
          return;
        }
        continue;
      }
      detail::visitFieldAt<T>(
          *i,
          [&](const auto& f) {
            using M = std::remove_cvref_t<decltype(v.*(f.member))>;
            ctx.push(f.key);
            JsonCodec<M>::read(m.value, v.*(f.member), ctx);
            if constexpr (std::is_same_v<M, std::string>) {
              if (ctx.sealed() != nullptr && index.sealed[*i]) ctx.sealed()->seen(v.*(f.member));
            }
            ctx.pop();
          },
          std::make_index_sequence<detail::fieldCount<T>()>());
      if (ctx.failed()) return;
    }
  }
};

// --- entry points ---

template <class T>
void writeJsonValue(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

// Compact text of any value the codecs know.
template <class T>
std::string toJson(const T& v) {
  std::string out;
  JsonWriter w(out);
  JsonCodec<T>::write(w, v);
  return out;
}

// The state file's indented form handed to drain in pieces of about buffer bytes.
template <class T>
void writeIndentedTo(const T& v, size_t buffer, std::function<void(std::string_view)> drain) {
  IndentedWriter w(buffer, std::move(drain));
  JsonCodec<T>::writeIndented(w, v, 0);
  w.finish();
}

// The same text appended to out.
template <class T>
void appendIndented(const T& v, std::string& out) {
  IndentedWriter w(out);
  JsonCodec<T>::writeIndented(w, v, 0);
  w.finish();
}

// Indented text: two spaces per level after the given line prefix.
template <class T>
std::string toJsonIndented(const T& v, std::string_view prefix = {}, std::string_view indent = "  ") {
  std::string out;
  JsonWriter w(out, prefix, indent);
  JsonCodec<T>::write(w, v);
  return out;
}

// A record as a JsonValue that keeps its field order, for replies that embed it.
template <class T>
JsonValue toJsonValue(const T& v) {
  auto parsed = parseJson(toJson(v));
  if (!parsed) return JsonValue();
  // The text came out in field order and maps already sorted: keep it as it is.
  parsed->keepOrder();
  return std::move(*parsed);
}

// The error of a tolerant read that failed.
inline Error tolerantReadError(const ReadContext& ctx) {
  const auto& p = ctx.problem();
  if (p.kind == ReadProblem::Kind::WrongType) {
    return Error::make("json: cannot unmarshal into field " + p.path + " of type " + p.expected);
  }
  return Error::make("json: " + p.detail);
}

// The tolerant reader of stored documents: unknown keys are ignored and
// missing ones stay empty; a value of the wrong type is an error. sealed,
// when given, hears every encrypted value read.
template <class T>
Error readJsonTolerant(const JsonValue& j, T& v, SealedValueSink* sealed = nullptr) {
  ReadContext ctx(false, sealed);
  JsonCodec<T>::read(j, v, ctx);
  if (!ctx.failed()) return {};
  return tolerantReadError(ctx);
}

template <class T>
Error decodeJsonTolerant(std::string_view text, T& v, SealedValueSink* sealed = nullptr) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  return readJsonTolerant(*parsed, v, sealed);
}

// Strict reading of one parsed value: unknown keys refused at every depth.
template <class T>
ReadProblem readJsonStrict(const JsonValue& j, T& v) {
  ReadContext ctx(true);
  JsonCodec<T>::read(j, v, ctx);
  return ctx.problem();
}

}  // namespace vask::base
