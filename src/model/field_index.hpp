#pragma once
// The records of one map of the document that carry a given value in one text
// field (the memberships of a person, the invites with a token hash...), found
// without walking the map, and exact at every moment:
//
// - between transactions the index holds what the map holds: it is built when
//   the document is measured (load, reload, journal replay) and folds in what
//   each finished transaction touched, before tracking stops;
// - inside a write transaction the map's own record of what it touched is laid
//   over the index, so a writer reads its own changes, and a rolled-back
//   transaction leaves nothing to undo here;
// - a map changed where nothing tracked it (a document built by hand, a copy)
//   no longer matches the index's epoch, and the lookup walks the map. The one
//   change it cannot see is a write through a reference taken before the index
//   was built; the store never keeps one across transactions.
//
// Records whose field is empty are not indexed, and an empty value finds
// nothing. Lookups only read, so any number may run under the store's shared
// lock; rebuild and commit run only under its write lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/tracked.hpp"

namespace vask::model {

// Whether what was built over a map still follows it: built at all, no
// change since that tracking could not see (the map's epoch), and no
// whole-map walk in the running transaction. Shared by the structures the
// document derives from its maps.
class MapFollow {
 public:
  template <class M>
  void built(const M& m) {
    live_ = true;
    epoch_ = m.epoch();
  }
  void forget() { live_ = false; }
  template <class M>
  bool behind(const M& m) const {
    return !live_ || m.epoch() != epoch_ || m.touchedAll();
  }

 private:
  bool live_ = false;
  uint64_t epoch_ = 0;
};

// Hashes text of any string type, so a table keyed by std::string is
// searched with a string_view and no copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
class FieldIndex {
 public:
  explicit FieldIndex(std::string T::*field) : field_(field) {}
  // Indexes a record under every value of a list field (the notes a note
  // answers); a value listed twice finds the record once.
  explicit FieldIndex(std::vector<std::string> T::*list) : list_(list) {}
  // Indexes a record under a value made from it (a handle with its case folded).
  using Derive = std::string (*)(const T&);
  explicit FieldIndex(Derive derive) : derive_(derive) {}
  // The same for several values the record derives (the issuers of an
  // organization's settings, its verified domains).
  using DeriveAll = std::vector<std::string> (*)(const T&);
  explicit FieldIndex(DeriveAll deriveAll) : deriveAll_(deriveAll) {}
  // A copy belongs to another document: it starts unbuilt.
  FieldIndex(const FieldIndex& o)
      : field_(o.field_), list_(o.list_), derive_(o.derive_), deriveAll_(o.deriveAll_) {}
  FieldIndex& operator=(const FieldIndex& o) {
    if (this != &o) {
      field_ = o.field_;
      list_ = o.list_;
      derive_ = o.derive_;
      deriveAll_ = o.deriveAll_;
      by_.clear();
      stamps_.clear();
      follow_.forget();
    }
    return *this;
  }

  void rebuild(const TrackedMap<T>& m) {
    by_.clear();
    stamps_.clear();
    // The walk is in key order, so appending keeps every list sorted.
    for (const auto& e : m.raw()) {
      valuesOf(e.second, [&](const std::string& v) {
        if (v.empty()) return;
        Entries& list = by_[v];
        if (list.empty() || list.back() != &e) list.push_back(&e);
      });
    }
    follow_.built(m);
  }

  // Takes in what the running transaction touched; call before tracking
  // stops, while the nodes of erased records are still kept. With a stamp
  // (see pending), after the map stamped the records that changed: every
  // value those records held before or hold now is stamped, so a lookup of
  // a value learns of any change to what it finds, and to what it no longer
  // finds.
  void commit(const TrackedMap<T>& m, uint64_t stamp = 0, uint64_t settled = 0) {
    if (stamp != 0 && m.touched()) {
      stamps_.prune(settled);
      auto stampValues = [&](const T& r) {
        valuesOf(r, [&](const std::string& v) {
          if (!v.empty()) stamps_.stamp(v, stamp);
        });
      };
      m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
        if (m.stamps().of(k) != stamp) return;  // touched, unchanged
        if (before != nullptr) stampValues(*before);
        if (now != nullptr) stampValues(*now);
      });
    }
    if (follow_.behind(m)) {
      rebuild(m);
      return;
    }
    if (!m.touched()) return;
    // Every old entry goes before any new one: an erased record's node may
    // be reused by a record added in the same transaction. A record that
    // keeps its values keeps its place: untouched when it also kept its node,
    // re-pointed when it was erased and stored again. A transaction touching
    // many records of one long list (an inbox marked delivered) must not
    // search or shift that list once per record.
    auto kept = [&](const T* before, const T* now) {
      return before != nullptr && now != nullptr && sameValues(*before, *now);
    };
    m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
      if (before == nullptr || kept(before, now)) return;
      valuesOf(*before, [&](const std::string& v) { drop(v, k); });
    });
    m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
      if (now == nullptr || (kept(before, now) && !m.buried(k))) return;
      const Entry* e = &*m.raw().find(k);
      valuesOf(*now, [&](const std::string& v) { add(v, e); });
    });
  }

  // Calls fn(key, record) for every record whose field equals value, in key order.
  template <class Fn>
  void forEach(const TrackedMap<T>& m, std::string_view value, Fn&& fn) const {
    if (value.empty()) return;
    stamps_.noteKey(value);
    if (follow_.behind(m)) {
      for (const auto& [k, v] : m.raw()) {
        if (holds(v, value)) fn(k, v);
      }
      return;
    }
    auto it = by_.find(value);
    if (!m.touched()) {
      if (it == by_.end()) return;
      for (const Entry* e : it->second) fn(e->first, e->second);
      return;
    }
    // Inside a transaction the records it touched decide for themselves; the
    // index still points at the nodes of those it erased, which are kept
    // until it ends but never handed out. Both lists are in key order, so
    // one merge gives the answer in key order.
    struct Found {
      const std::string* key;
      const T* rec;
    };
    std::vector<Found> found;
    static const Entries kNone;
    const Entries& listed = it == by_.end() ? kNone : it->second;
    size_t i = 0;
    m.forEachCandidate([&](const std::string& k, const T*, const T* now) {
      for (; i < listed.size() && listed[i]->first < k; ++i) found.push_back({&listed[i]->first, &listed[i]->second});
      if (i < listed.size() && listed[i]->first == k) ++i;
      if (now != nullptr && holds(*now, value)) found.push_back({&k, now});
    });
    for (; i < listed.size(); ++i) found.push_back({&listed[i]->first, &listed[i]->second});
    for (const auto& f : found) fn(*f.key, *f.rec);
  }

  // The keys forEach would visit.
  std::vector<std::string> keys(const TrackedMap<T>& m, std::string_view value) const {
    std::vector<std::string> out;
    forEach(m, value, [&](const std::string& k, const T&) { out.push_back(k); });
    return out;
  }

  // Whether forEach would visit anything.
  bool any(const TrackedMap<T>& m, std::string_view value) const {
    bool found = false;
    forEach(m, value, [&](const std::string&, const T&) { found = true; });
    return found;
  }

  // Whether both hold the same lists (the debug check against a rebuild).
  bool sameAs(const FieldIndex& o) const { return by_ == o.by_; }

  // About how many records one lookup reads besides its answer: those the
  // running transaction touched, or the whole map when it must be walked. A
  // caller with many values to look up picks between lookups and one walk.
  size_t lookupCost(const TrackedMap<T>& m) const {
    if (follow_.behind(m)) return m.size();
    return m.touchedCount();
  }

 private:
  // A record as the map holds it: its node stays put while it is in the map,
  // so the index keeps a pointer rather than a copy of the key.
  using Entry = typename TrackedMap<T>::value_type;
  using Entries = std::vector<const Entry*>;  // in key order
  static bool keyBefore(const Entry* e, const std::string& k) { return e->first < k; }

  template <class Fn>
  void valuesOf(const T& r, Fn&& fn) const {
    if (derive_ != nullptr) {
      fn(derive_(r));
    } else if (deriveAll_ != nullptr) {
      for (const auto& v : deriveAll_(r)) fn(v);
    } else if (list_ == nullptr) {
      fn(r.*field_);
    } else {
      for (const auto& v : r.*list_) fn(v);
    }
  }
  bool holds(const T& r, std::string_view value) const {
    if (derive_ != nullptr) return derive_(r) == value;
    if (deriveAll_ != nullptr) {
      const auto all = deriveAll_(r);
      return std::find(all.begin(), all.end(), value) != all.end();
    }
    if (list_ == nullptr) return r.*field_ == value;
    const auto& l = r.*list_;
    return std::find(l.begin(), l.end(), value) != l.end();
  }
  bool sameValues(const T& a, const T& b) const {
    if (derive_ != nullptr) return derive_(a) == derive_(b);
    if (deriveAll_ != nullptr) return deriveAll_(a) == deriveAll_(b);
    return list_ == nullptr ? a.*field_ == b.*field_ : a.*list_ == b.*list_;
  }

  void add(const std::string& value, const Entry* e) {
    if (value.empty()) return;
    Entries& list = by_[value];
    auto at = std::lower_bound(list.begin(), list.end(), e->first, keyBefore);
    if (at != list.end() && (*at)->first == e->first) {
      *at = e;
    } else {
      list.insert(at, e);
    }
  }
  void drop(const std::string& value, const std::string& key) {
    auto it = by_.find(value);
    if (it == by_.end()) return;
    Entries& list = it->second;
    auto at = std::lower_bound(list.begin(), list.end(), key, keyBefore);
    if (at != list.end() && (*at)->first == key) list.erase(at);
    if (list.empty()) by_.erase(it);
  }

  std::string T::*field_ = nullptr;
  std::vector<std::string> T::*list_ = nullptr;
  Derive derive_ = nullptr;
  DeriveAll deriveAll_ = nullptr;
  std::unordered_map<std::string, Entries, TextHash, std::equal_to<>> by_;
  pending::Stamps stamps_;
  MapFollow follow_;
};

}  // namespace vask::model
