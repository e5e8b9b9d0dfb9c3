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

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/tracked.hpp"

namespace vask::model {

template <class T>
class FieldIndex {
 public:
  explicit FieldIndex(std::string T::*field) : field_(field) {}
  // A copy belongs to another document: it starts unbuilt.
  FieldIndex(const FieldIndex& o) : field_(o.field_) {}
  FieldIndex& operator=(const FieldIndex& o) {
    if (this != &o) {
      field_ = o.field_;
      by_.clear();
      live_ = false;
    }
    return *this;
  }

  void rebuild(const TrackedMap<T>& m) {
    by_.clear();
    for (const auto& [k, v] : m.raw()) add(v.*field_, k);
    live_ = true;
    epoch_ = m.epoch();
  }

  // Takes in what the running transaction touched; call before tracking stops.
  void commit(const TrackedMap<T>& m) {
    if (!live_ || m.epoch() != epoch_ || m.touchedAll()) {
      rebuild(m);
      return;
    }
    if (!m.touched()) return;
    m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
      if (before != nullptr) drop(before->*field_, k);
      if (now != nullptr) add(now->*field_, k);
    });
  }

  // Calls fn(key, record) for every record whose field equals value, in key order.
  template <class Fn>
  void forEach(const TrackedMap<T>& m, std::string_view value, Fn&& fn) const {
    if (value.empty()) return;
    if (!live_ || m.epoch() != epoch_ || m.touchedAll()) {
      for (const auto& [k, v] : m.raw()) {
        if (v.*field_ == value) fn(k, v);
      }
      return;
    }
    auto it = by_.find(value);
    if (!m.touched()) {
      if (it == by_.end()) return;
      for (const auto& k : it->second) {
        if (auto r = m.raw().find(k); r != m.raw().end()) fn(k, r->second);
      }
      return;
    }
    Keys keys;
    if (it != by_.end()) keys = it->second;
    m.forEachCandidate([&](const std::string& k, const T*, const T* now) {
      if (now != nullptr && now->*field_ == value) {
        keys.insert(k);
      } else {
        keys.erase(k);
      }
    });
    for (const auto& k : keys) {
      if (auto r = m.raw().find(k); r != m.raw().end()) fn(k, r->second);
    }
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

  // About how many records one lookup reads besides its answer: those the
  // running transaction touched, or the whole map when it must be walked. A
  // caller with many values to look up picks between lookups and one walk.
  size_t lookupCost(const TrackedMap<T>& m) const {
    if (!live_ || m.epoch() != epoch_ || m.touchedAll()) return m.size();
    return m.touchedCount();
  }

 private:
  using Keys = std::set<std::string, std::less<>>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void add(const std::string& value, const std::string& key) {
    if (!value.empty()) by_[value].insert(key);
  }
  void drop(const std::string& value, const std::string& key) {
    auto it = by_.find(value);
    if (it == by_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) by_.erase(it);
  }

  std::string T::*field_;
  std::unordered_map<std::string, Keys, Hash, std::equal_to<>> by_;
  bool live_ = false;
  uint64_t epoch_ = 0;
};

}  // namespace vask::model
