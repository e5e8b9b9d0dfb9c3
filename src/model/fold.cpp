#include "model/fold.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "base/record.hpp"
#include "model/changes.hpp"
#include "model/state.hpp"

namespace vask::model {
namespace {

constexpr size_t kMembers = base::detail::fieldCount<State>();

template <class M>
constexpr bool kIsMap = requires { typename M::mapped_type; };

// Calls fn with the field at index i of the document.
template <class F>
void visitMember(size_t i, F&& fn) {
  base::detail::visitFieldAt<State>(i, std::forward<F>(fn), std::make_index_sequence<kMembers>());
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && base::isJsonSpace(text[i])) ++i;
  return i;
}

// Past the string whose opening quote is at i.
size_t skipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Past the value that begins at i.
size_t skipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !base::isJsonSpace(text[i])) ++i;
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return i;
}

struct Span {
  size_t from = 0, to = 0;
};

// Where the values of the object at text[from, to) lie, in document order:
// the order of the members parseJson gave for the same text, duplicates
// included, so the two are matched by position. The text is one parseJson
// accepted, so it is only walked, not checked again.
std::vector<Span> memberSpans(std::string_view text, Span object) {
  std::vector<Span> out;
  text = text.substr(0, object.to);
  size_t i = skipSpace(text, object.from);
  if (i >= text.size() || text[i] != '{') return out;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    i = skipSpace(text, skipString(text, i));
    i = skipSpace(text, i + 1);  // the colon
    const size_t from = i;
    i = skipValue(text, i);
    out.push_back({from, i});
    i = skipSpace(text, i);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

}  // namespace

const base::Error& ErrFoldOrder() {
  static const base::Error err = base::Error::make("state file is not in the order the store writes");
  return err;
}

Fold::Fold() : members_(kMembers) {}
Fold::~Fold() = default;

base::Error Fold::add(std::string_view entry, int64_t at) {
  auto parsed = base::parseJson(entry);
  if (!parsed) return parsed.error();
  if (!parsed->isObject()) return base::Error::make("journal entry is not an object");
  const auto unreadable = [&] {
    return base::Error::make("journal entry at offset " + std::to_string(at) + " could not be walked");
  };
  const auto spans = memberSpans(entry, {0, entry.size()});
  if (spans.size() != parsed->members().size()) return unreadable();
  const auto where = [&](Span sp) { return Where{at, uint32_t(sp.from), uint32_t(sp.to - sp.from)}; };
  const auto& keys = base::detail::FieldIndex<State>::get().keys;
  for (size_t n = 0; n < spans.size(); ++n) {
    const auto& member = parsed->members()[n];
    // Matched as ApplyChanges matches them: exactly.
    size_t i = 0;
    while (i < keys.size() && keys[i] != member.key) ++i;
    if (i == keys.size()) return base::Error::make("journal entry names unknown member " + member.key);
    Member& m = members_[i];
    base::Error err;
    visitMember(i, [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(std::declval<State&>().*(f.member))>;
      if constexpr (kIsMap<M>) {
        if (!member.value.isObject()) {
          err = base::Error::make("journal entry member " + member.key + " is not an object");
          return;
        }
        const auto& ops = member.value.members();
        const auto opSpans = memberSpans(entry, spans[n]);
        if (opSpans.size() != ops.size()) {
          err = unreadable();
          return;
        }
        // Sets first, then deletions, as ApplyChanges applies them.
        for (size_t k = 0; k < ops.size(); ++k) {
          if (ops[k].key != "set" || !ops[k].value.isObject()) continue;
          const auto& recs = ops[k].value.members();
          const auto recSpans = memberSpans(entry, opSpans[k]);
          if (recSpans.size() != recs.size()) {
            err = unreadable();
            return;
          }
          for (size_t r = 0; r < recs.size(); ++r) m.records[recs[r].key] = where(recSpans[r]);
        }
        if (const auto* del = member.value.find("del")) {
          for (const auto& k : del->members()) m.records[k.value.text()] = Where{kDeleted};
        }
      } else {
        m.parts.push_back(where(spans[n]));
      }
    });
    if (err) return err;
  }
  return {};
}

// One pass over the old file. Members come out in field order: each one the
// old file holds is written as it is read (its records merged by key with the
// ones the entries set), and members it lacks are written from the entries
// alone where they fall.
class Fold::Writer {
 public:
  Writer(const Fold& fold, const Fetch& fetch, size_t chunk, const std::function<base::Error(std::string_view)>& sink)
      : fold_(fold), fetch_(fetch), sink_(sink), w_(chunk, [this](std::string_view piece) {
          if (!sinkErr_) sinkErr_ = sink_(piece);
        }) {}

  base::Error run(const base::JsonChunkReader& base) {
    w_.put('{');
    bool any = false;
    auto err = base::parseJsonStream(
        [&](char* buf, size_t cap) -> base::Result<size_t> {
          auto n = base(buf, cap);
          if (n && *n > 0) any = true;
          return n;
        },
        2, [&](const std::vector<std::string>& keys, base::JsonValue v) { return take(keys, std::move(v)); });
    // An empty old file is a new document, as loading takes it.
    if (err && any) return err;
    if (auto e = closeOpen()) return e;
    if (auto e = writeUpTo(kMembers)) return e;
    if (wroteAny_) w_.newline(0);
    w_.put('}');
    w_.finish();
    return sinkErr_;
  }

 private:
  base::Error take(const std::vector<std::string>& keys, base::JsonValue v) {
    if (sinkErr_) return sinkErr_;
    if (keys.empty()) {
      if (!v.isObject()) return base::Error::make("json: cannot unmarshal into state document");
      return {};
    }
    const auto found = base::detail::FieldIndex<State>::get().lookup(keys[0]);
    if (!found) return {};  // unknown members are left out, as loading leaves them
    const size_t i = *found;
    if (keys.size() == 1) {
      if (auto e = closeOpen()) return e;
      if (i < next_) return ErrFoldOrder();
      if (auto e = writeUpTo(i)) return e;
      next_ = i + 1;
      return beginMember(i, v);
    }
    if (int(i) != open_) return {};  // records of a member that is not a map, which loading skips too
    return takeRecord(keys[1], v);
  }

  // Members before i that the old file does not hold: the entries alone.
  base::Error writeUpTo(size_t i) {
    for (; next_ < i; ++next_) {
      if (auto e = beginMember(next_, std::nullopt)) return e;
      if (auto e = closeOpen()) return e;
    }
    return {};
  }

  // v is the member's value in the old file: an opening object for a map
  // whose records follow, otherwise whole; nothing when the file lacks it.
  base::Error beginMember(size_t i, const std::optional<base::JsonValue>& v) {
    base::Error err;
    visitMember(i, [&](const auto& f) {
      auto& m = small_.*(f.member);
      using M = std::remove_cvref_t<decltype(m)>;
      ctx_.push(f.key);
      if constexpr (kIsMap<M>) {
        open_ = int(i);
        headed_ = false;
        lastKey_.reset();
        overlay_ = fold_.members_[i].records.begin();
        if (v && !(v->isObject() && v->members().empty())) {
          // Not walked record by record: a map given whole (null, say) or a
          // wrong kind, which reading refuses as loading does.
          M whole;
          base::JsonCodec<M>::read(*v, whole, ctx_);
          if (ctx_.failed()) {
            err = base::tolerantReadError(ctx_);
          } else {
            for (const auto& [k, rec] : whole.raw()) {
              if (err) break;
              err = takeRecordValue<typename M::mapped_type>(k, &rec);
            }
          }
        }
      } else {
        if (v) base::JsonCodec<M>::read(*v, m, ctx_);
        if (ctx_.failed()) {
          err = base::tolerantReadError(ctx_);
        } else {
          // The version a document without one gets, before any entry.
          if (i == 0) small_.EnsureMaps();
          err = applyParts(i, f.key);
          if (!err && !(f.omitEmpty && base::JsonCodec<M>::empty(m))) {
            head(i);
            base::JsonCodec<M>::writeIndented(w_, m, 1);
          }
        }
      }
      ctx_.pop();
    });
    return err;
  }

  base::Error takeRecord(const std::string& key, const base::JsonValue& v) {
    base::Error err;
    visitMember(size_t(open_), [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(small_.*(f.member))>;
      if constexpr (kIsMap<M>) {
        using E = typename M::mapped_type;
        if (lastKey_ && key <= *lastKey_) {
          err = ErrFoldOrder();
          return;
        }
        const auto it = fold_.members_[size_t(open_)].records.find(key);
        if (it != fold_.members_[size_t(open_)].records.end()) {
          // The entries' version replaces the file's: its own text is not read.
          err = takeRecordValue<E>(key, nullptr);
          return;
        }
        E rec{};
        ctx_.push(f.key);
        ctx_.push(key);
        base::JsonCodec<E>::read(v, rec, ctx_);
        ctx_.pop();
        ctx_.pop();
        if (ctx_.failed()) {
          err = base::tolerantReadError(ctx_);
          return;
        }
        err = takeRecordValue<E>(key, &rec);
      }
    });
    return err;
  }

  // The old file's record key, with its value unless the entries changed it:
  // first the entries' records that sort before it, then it.
  template <class E>
  base::Error takeRecordValue(const std::string& key, const E* fromFile) {
    const auto& records = fold_.members_[size_t(open_)].records;
    for (; overlay_ != records.end() && overlay_->first < key; ++overlay_) {
      if (auto e = writeFromEntries<E>(overlay_->first, overlay_->second)) return e;
    }
    lastKey_ = key;
    if (overlay_ != records.end() && overlay_->first == key) {
      const Where where = overlay_->second;
      ++overlay_;
      return writeFromEntries<E>(key, where);
    }
    writeRecord(key, *fromFile);
    return {};
  }

  template <class E>
  base::Error writeFromEntries(const std::string& key, const Where& where) {
    if (where.at == kDeleted) return {};
    auto text = fetch_(where.at, where.from, where.size);
    if (!text) return text.error();
    E rec{};
    if (auto e = base::decodeJsonTolerant(*text, rec)) {
      return e.wrap("journal entry at offset " + std::to_string(where.at) + ": " +
                    std::string(base::detail::FieldIndex<State>::get().keys[size_t(open_)]) + " " + key);
    }
    writeRecord(key, rec);
    return {};
  }

  template <class E>
  void writeRecord(const std::string& key, const E& rec) {
    if (!headed_) {
      head(size_t(open_));
      w_.put('{');
      headed_ = true;
    } else {
      w_.put(',');
    }
    w_.newline(2);
    w_.string(key);
    w_.put(": ");
    base::JsonCodec<E>::writeIndented(w_, rec, 2);
  }

  // Ends the open map: the entries' records after the file's last one, then
  // the closing brace, or the empty map (or nothing) when no record is left.
  base::Error closeOpen() {
    if (open_ < 0) return {};
    base::Error err;
    visitMember(size_t(open_), [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(small_.*(f.member))>;
      if constexpr (kIsMap<M>) {
        const auto& records = fold_.members_[size_t(open_)].records;
        for (; overlay_ != records.end() && !err; ++overlay_) {
          err = writeFromEntries<typename M::mapped_type>(overlay_->first, overlay_->second);
        }
        if (err) return;
        if (headed_) {
          w_.newline(1);
          w_.put('}');
        } else if (!f.omitEmpty) {
          head(size_t(open_));
          w_.put("{}");
        }
      }
    });
    open_ = -1;
    return err;
  }

  void head(size_t i) {
    const std::string_view line = base::detail::KeyLines<State>::forDepth(0)->line(i);
    w_.put(wroteAny_ ? line : line.substr(1));
    wroteAny_ = true;
  }

  // The entries' changes to a member that is not a map, applied in order on
  // the value from the old file, through ApplyChanges as a replay applies them.
  base::Error applyParts(size_t i, std::string_view key) {
    for (const Where& where : fold_.members_[i].parts) {
      auto part = fetch_(where.at, where.from, where.size);
      if (!part) return part.error();
      std::string one = "{";
      base::appendJsonString(one, key);
      one += ':';
      one += *part;
      one += '}';
      if (auto e = ApplyChanges(small_, one)) return e.wrap("journal entry at offset " + std::to_string(where.at));
    }
    return {};
  }

  const Fold& fold_;
  const Fetch& fetch_;
  const std::function<base::Error(std::string_view)>& sink_;
  base::Error sinkErr_;
  base::IndentedWriter w_;
  base::ReadContext ctx_{false};
  // The members that are not maps, built here; its maps stay empty.
  State small_;
  size_t next_ = 0;  // the first member not yet written
  bool wroteAny_ = false;
  int open_ = -1;  // the map being written
  bool headed_ = false;
  std::optional<std::string> lastKey_;
  std::map<std::string, Where>::const_iterator overlay_;
};

base::Error Fold::write(const base::JsonChunkReader& base, const Fetch& fetch, size_t chunk,
                        const std::function<base::Error(std::string_view)>& sink) const {
  Writer w(*this, fetch, chunk, sink);
  return w.run(base);
}

}  // namespace vask::model
