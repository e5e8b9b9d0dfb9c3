#include "model/changes.hpp"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace vask::model {
namespace {

template <class M>
struct IsTrackedMap : std::false_type {};
template <class E>
struct IsTrackedMap<TrackedMap<E>> : std::true_type {};

template <class M>
struct IsTrackedList : std::false_type {};
template <class E>
struct IsTrackedList<TrackedList<E>> : std::true_type {};

constexpr size_t kMembers = std::tuple_size_v<decltype(State::jsonFields())>;

// Calls fn(index, field) for every member of the document in file order.
template <class F>
void forEachMember(F&& fn) {
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        (fn(i++, f), ...);
      },
      State::jsonFields());
}

// Indentation of a top-level member and of a map's record in the file.
constexpr std::string_view kMemberPrefix = "  ";
constexpr std::string_view kRecordPrefix = "    ";

// `"key": value` as the file holds it at the given depth.
template <class V>
void encodeKeyed(std::string& out, std::string_view prefix, std::string_view key, const V& v) {
  out.clear();
  base::JsonWriter w(out, prefix, "  ");
  w.key(key);
  base::writeJsonValue(w, v);
}

// An item of a list as the file holds it.
template <class V>
void encodeItem(std::string& out, const V& v) {
  out.clear();
  base::JsonWriter w(out, kRecordPrefix, "  ");
  base::writeJsonValue(w, v);
}

size_t quotedLength(std::string_view s) {
  std::string q;
  base::appendJsonString(q, s);
  return q.size();
}

// Bytes a member takes in the file given its recorded length, or -1 when it
// is left out.
template <class Field, class M>
int64_t memberBytes(const Field& f, const M& m, int64_t len) {
  if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) {
    const int64_t n = int64_t(m.size());
    if (n == 0 && f.omitEmpty) return -1;
    const int64_t head = int64_t(quotedLength(f.key)) + 2;
    // "{" or "[" then per record ",\n    " (no comma before the first), then
    // "\n  }" or "\n  ]".
    return n == 0 ? head + 2 : head + 1 + 5 * n + len + (n - 1) + 4;
  } else {
    return len == 0 ? -1 : len;
  }
}

template <class Field, class M>
int64_t scalarLength(std::string& scratch, const Field& f, const M& m) {
  if (f.omitEmpty && base::JsonCodec<M>::empty(m)) return 0;
  encodeKeyed(scratch, kMemberPrefix, f.key, m);
  return int64_t(scratch.size());
}

// The sum of the encoded lengths of a list's items.
template <class R>
int64_t itemsLength(std::string& scratch, const R& items) {
  int64_t sum = 0;
  for (const auto& e : items) {
    encodeItem(scratch, e);
    sum += int64_t(scratch.size());
  }
  return sum;
}

// What a list entry must find to apply: the length the list had and its last
// item. An append applied twice would add its items twice, so replaying an
// entry over a document that already holds it must be told apart from the
// first time; the items the relay appends carry random ids, so after the
// entry the last item is another.
struct ListAnchor {
  int64_t length = 0;
  std::string last;  // the last item's compact text, empty for an empty list
};

template <class T>
ListAnchor anchorOf(const TrackedList<T>& l) {
  return ListAnchor{int64_t(l.size()), l.empty() ? std::string() : base::toJson(l.back())};
}

// Applies {"length":n,"last":item,"drop":d,"append":[...]} to l, unless l no
// longer is what the entry was written for.
template <class T>
base::Error applyListChange(TrackedList<T>& l, const base::JsonValue& change) {
  const auto* length = change.find("length");
  const auto* drop = change.find("drop");
  const auto* append = change.find("append");
  const auto n = length == nullptr ? std::nullopt : length->asInt64();
  const auto d = drop == nullptr ? std::nullopt : drop->asInt64();
  if (!n || !d || append == nullptr || !append->isArray()) {
    return base::Error::make("list change needs length, drop and append");
  }
  if (*n < 0 || *d < 0 || *d > *n) return base::Error::make("list change drops more than the list held");
  ListAnchor want{*n, {}};
  if (const auto* last = change.find("last")) {
    T item{};
    if (auto err = base::readJsonTolerant(*last, item)) return err.wrap("last");
    want.last = base::toJson(item);
  }
  if ((*n > 0) != !want.last.empty()) return base::Error::make("list change names no last item of a list that had one");
  const ListAnchor now = anchorOf(l);
  // Already applied: the document holds this entry and maybe later ones.
  if (now.length != want.length || now.last != want.last) return {};
  std::vector<T> items;
  for (const auto& v : append->members()) {
    T item{};
    if (auto err = base::readJsonTolerant(v.value, item)) return err.wrap("append");
    items.push_back(std::move(item));
  }
  l.dropFront(size_t(*d));
  for (auto& item : items) l.push_back(std::move(item));
  return {};
}

}  // namespace

void ChangeTracker::measure(State& s) {
  lens_.assign(kMembers, 0);
  forEachMember([&](size_t i, const auto& f) {
    auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) {
      m.track(false);
      m.stamps().clear();
    }
    if constexpr (IsTrackedMap<M>::value) {
      int64_t sum = 0;
      for (const auto& [k, v] : m.raw()) {
        encodeKeyed(new_, kRecordPrefix, k, v);
        sum += int64_t(new_.size());
      }
      lens_[i] = sum;
    } else if constexpr (IsTrackedList<M>::value) {
      lens_[i] = itemsLength(new_, m);
    } else {
      lens_[i] = scalarLength(new_, f, m);
    }
  });
  version_ = s.version;
  pending_ = lens_;
  changed_.clear();
  s.indexes.rebuild(s);
  accept(s);
}

void ChangeTracker::begin(State& s) {
  version_ = s.version;
  forEachMember([&](size_t, const auto& f) {
    auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) m.track(true);
  });
}

bool ChangeTracker::diff(const State& s, std::string& entry) {
  pending_ = lens_;
  changedKeys_.resize(kMembers);
  for (auto& keys : changedKeys_) keys.clear();
  changed_.assign(kMembers, 0);
  entry.clear();
  base::JsonWriter w(entry);
  w.beginObject();
  bool any = false;
  struct Set {
    std::string key;
    std::string text;
    size_t valueAt;
  };
  std::vector<Set> sets;
  std::vector<std::string> dels;
  forEachMember([&](size_t i, const auto& f) {
    const auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value) {
      if (!m.touched()) return;
      sets.clear();
      dels.clear();
      m.forEachCandidate([&](const std::string& k, const auto* before, const auto* now) {
        if (before) encodeKeyed(old_, kRecordPrefix, k, *before);
        if (now) encodeKeyed(new_, kRecordPrefix, k, *now);
        if (before && now && old_ == new_) return;
        if (!before && !now) return;
        if (before) pending_[i] -= int64_t(old_.size());
        if (now) {
          pending_[i] += int64_t(new_.size());
          sets.push_back({k, new_, quotedLength(k) + 2});
        } else {
          dels.push_back(k);
        }
      });
      if (sets.empty() && dels.empty()) return;
      any = true;
      changed_[i] = 1;
      for (const auto& e : sets) changedKeys_[i].push_back(e.key);
      for (const auto& k : dels) changedKeys_[i].push_back(k);
      w.key(f.key);
      w.beginObject();
      if (!sets.empty()) {
        w.key("set");
        w.beginObject();
        for (const auto& e : sets) {
          w.key(e.key);
          w.raw(std::string_view(e.text).substr(e.valueAt));
        }
        w.endObject();
      }
      if (!dels.empty()) {
        w.key("del");
        w.beginArray();
        for (const auto& k : dels) w.string(k);
        w.endArray();
      }
      w.endObject();
    } else if constexpr (IsTrackedList<M>::value) {
      if (!m.touched()) return;
      if (m.touchedAll()) {
        const int64_t before = scalarLength(old_, f, *m.before());
        const bool wasEmpty = before == 0;
        const int64_t now = scalarLength(new_, f, m);
        if (before == now && (wasEmpty || old_ == new_)) return;
        pending_[i] = itemsLength(new_, m);
        any = true;
        changed_[i] = 1;
        w.key(f.key);
        base::writeJsonValue(w, m);
        return;
      }
      any = true;
      changed_[i] = 1;
      w.key(f.key);
      int64_t len = lens_[i] - itemsLength(old_, m.dropped());
      if (m.size() == m.kept()) {
        // Only dropped: an entry that only drops cannot tell whether it was
        // applied already, so the list goes whole, as any other change does.
        pending_[i] = len;
        base::writeJsonValue(w, m);
        return;
      }
      w.beginObject();
      w.key("length");
      w.integer(int64_t(m.sizeBefore()));
      if (const auto* last = m.lastBefore()) {
        encodeItem(old_, *last);
        w.key("last");
        w.raw(old_);
      }
      w.key("drop");
      w.integer(int64_t(m.dropped().size()));
      w.key("append");
      w.beginArray();
      for (size_t k = m.kept(); k < m.size(); ++k) {
        encodeItem(new_, m[k]);
        len += int64_t(new_.size());
        w.raw(new_);
      }
      w.endArray();
      w.endObject();
      pending_[i] = len;
    } else {
      if (m == version_) return;
      pending_[i] = scalarLength(new_, f, m);
      any = true;
      changed_[i] = 1;
      w.key(f.key);
      base::writeJsonValue(w, m);
    }
  });
  w.endObject();
  return any;
}

bool ChangeTracker::accept(State& s, uint64_t stamp, uint64_t settled) {
  bool plainChanged = false;
  if (stamp != 0) {
    forEachMember([&](size_t i, const auto& f) {
      auto& m = s.*(f.member);
      using M = std::remove_cvref_t<decltype(m)>;
      const bool changed = i < changed_.size() && changed_[i] != 0;
      if constexpr (IsTrackedMap<M>::value) {
        m.stamps().prune(settled);
        if (changed) {
          for (const auto& k : changedKeys_[i]) m.stamps().stamp(k, stamp);
        }
      } else if constexpr (IsTrackedList<M>::value) {
        m.stamps().prune(settled);
        if (changed) m.stamps().stampAll(stamp);
      } else {
        plainChanged = plainChanged || changed;
      }
    });
  }
  // Before tracking stops: the indexes learn what changed from what it recorded.
  s.indexes.commit(s, stamp, settled);
  lens_ = pending_;
  version_ = s.version;
  int64_t total = 1 + 2;  // "{" and "\n}"
  int64_t present = 0;
  forEachMember([&](size_t i, const auto& f) {
    auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) m.track(false);
    const int64_t bytes = memberBytes(f, m, lens_[i]);
    if (bytes < 0) return;
    total += 3 + bytes;  // "\n  " before each member
    ++present;
  });
  if (present > 1) total += present - 1;  // the commas
  size_ = total;
  return plainChanged;
}

std::string_view ChangeTracker::touchedWholeUnsaid(const State& s) const {
  std::string_view found;
  forEachMember([&](size_t, const auto& f) {
    const auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) {
      if (found.empty() && m.touchedAllUnsaid()) found = f.key;
    }
  });
  return found;
}

bool ChangeTracker::rollback(State& s) {
  std::string scratch;
  const bool changed = diff(s, scratch);
  s.version = version_;
  forEachMember([&](size_t, const auto& f) {
    auto& m = s.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsTrackedMap<M>::value || IsTrackedList<M>::value) {
      m.undo();
      m.track(false);
    }
  });
  pending_ = lens_;
  return changed;
}

base::Error ApplyChanges(State& s, std::string_view entry, base::SealedValueSink* sealed) {
  auto parsed = base::parseJson(entry);
  if (!parsed) return parsed.error();
  if (!parsed->isObject()) return base::Error::make("journal entry is not an object");
  for (const auto& member : parsed->members()) {
    bool known = false;
    base::Error err;
    forEachMember([&](size_t, const auto& f) {
      if (known || f.key != member.key) return;
      known = true;
      auto& m = s.*(f.member);
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (IsTrackedMap<M>::value) {
        using E = typename M::mapped_type;
        if (!member.value.isObject()) {
          err = base::Error::make("journal entry member " + member.key + " is not an object");
          return;
        }
        if (const auto* set = member.value.find("set")) {
          for (const auto& rec : set->members()) {
            E v{};
            if (auto e = base::readJsonTolerant(rec.value, v, sealed)) {
              err = e.wrap(member.key + " " + rec.key);
              return;
            }
            m.untracked().insert_or_assign(rec.key, std::move(v));
          }
        }
        if (const auto* del = member.value.find("del")) {
          for (const auto& k : del->members()) m.untracked().erase(k.value.text());
        }
      } else if constexpr (IsTrackedList<M>::value) {
        // An object is appends and drops; an array the whole list, as any
        // other change to it and every entry of older journals write it.
        if (member.value.isObject()) {
          if (auto e = applyListChange(m, member.value)) err = e.wrap(member.key);
        } else if (auto e = base::readJsonTolerant(member.value, m)) {
          err = e.wrap(member.key);
        }
      } else {
        if (auto e = base::readJsonTolerant(member.value, m, sealed)) err = e.wrap(member.key);
      }
    });
    if (err) return err;
    if (!known) return base::Error::make("journal entry names unknown member " + member.key);
  }
  return {};
}

}  // namespace vask::model
