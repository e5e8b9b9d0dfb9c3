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
// Reading follows the decoding rules callers rely on: keys match exactly or,
// failing that, without regard to case; of repeated keys the last counts; null
// leaves a member as it was (and clears an optional); integers come only from
// in-range integer literals.

#include <cstdint>
#include <limits>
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

class ReadContext {
 public:
  explicit ReadContext(bool strict) : strict_(strict) {}
  bool strict() const { return strict_; }
  bool failed() const { return problem_.kind != ReadProblem::Kind::None; }
  const ReadProblem& problem() const { return problem_; }

  // Only the first problem is kept.
  void unknownField(std::string_view key);
  void wrongType(std::string_view expected);
  void invalid(std::string detail);

  void push(std::string_view key) { path_.emplace_back(key); }
  void pop() { path_.pop_back(); }

 private:
  std::string joinedPath() const;
  bool strict_;
  std::vector<std::string> path_;
  ReadProblem problem_;
};

template <class M, class Enable = void>
struct JsonCodec;

// --- scalars ---

template <>
struct JsonCodec<std::string> {
  static std::string type() { return "string"; }
  static bool empty(const std::string& v) { return v.empty(); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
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
    v = *t;
  }
};

template <>
struct JsonCodec<JsonValue> {
  static std::string type() { return "value"; }
  static bool empty(const JsonValue& v) { return v.isNull(); }
  static void write(JsonWriter& w, const JsonValue& v) { v.write(w); }
  static void read(const JsonValue& j, JsonValue& v, ReadContext&) { v = j; }
};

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

template <class E>
struct JsonCodec<std::vector<E>> {
  static std::string type() { return "[]" + JsonCodec<E>::type(); }
  static bool empty(const std::vector<E>& v) { return v.empty(); }
  static void write(JsonWriter& w, const std::vector<E>& v) {
    w.beginArray();
    for (const auto& e : v) JsonCodec<E>::write(w, e);
    w.endArray();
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

  static const FieldIndex& get() {
    static const FieldIndex index = [] {
      FieldIndex ix;
      std::apply([&](const auto&... f) { (ix.keys.push_back(f.key), ...); }, T::jsonFields());
      for (size_t i = 0; i < ix.keys.size(); ++i) ix.exact.emplace(ix.keys[i], i);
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
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                const M& m = v.*(f.member);
                if (f.omitEmpty && JsonCodec<M>::empty(m)) return;
                w.key(f.key);
                JsonCodec<M>::write(w, m);
              }(),
              ...);
        },
        T::jsonFields());
    w.endObject();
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

// The tolerant reader of stored documents: unknown keys are ignored and
// missing ones stay empty; a value of the wrong type is an error.
template <class T>
Error readJsonTolerant(const JsonValue& j, T& v) {
  ReadContext ctx(false);
  JsonCodec<T>::read(j, v, ctx);
  if (!ctx.failed()) return {};
  const auto& p = ctx.problem();
  if (p.kind == ReadProblem::Kind::WrongType) {
    return Error::make("json: cannot unmarshal into field " + p.path + " of type " + p.expected);
  }
  return Error::make("json: " + p.detail);
}

template <class T>
Error decodeJsonTolerant(std::string_view text, T& v) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  return readJsonTolerant(*parsed, v);
}

// Strict reading of one parsed value: unknown keys refused at every depth.
template <class T>
ReadProblem readJsonStrict(const JsonValue& j, T& v) {
  ReadContext ctx(true);
  JsonCodec<T>::read(j, v, ctx);
  return ctx.problem();
}

}  // namespace vask::base
