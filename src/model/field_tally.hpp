#pragma once
// How many records of one map carry a given value in one text field, and the
// sum of a weight over them (the notes a person sent and their payload bytes),
// answered without visiting the records. It keeps step with the map exactly as
// FieldIndex does: built when the document is measured, folding in each
// finished transaction, and inside a write transaction the touched records
// laid over the committed totals, so a writer counts its own changes and a
// rolled-back transaction leaves nothing to undo. A map changed where nothing
// tracked it is walked instead.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/field_index.hpp"
#include "model/tracked.hpp"

namespace vask::model {

struct Tally {
  int64_t count = 0;
  int64_t weight = 0;
  bool operator==(const Tally&) const = default;
};

template <class T>
class FieldTally {
 public:
  using Weight = int64_t (*)(const T&);

  FieldTally(std::string T::*field, Weight weight) : field_(field), weight_(weight) {}
  // A copy belongs to another document: it starts unbuilt.
  FieldTally(const FieldTally& o) : field_(o.field_), weight_(o.weight_) {}
  FieldTally& operator=(const FieldTally& o) {
    if (this != &o) {
      field_ = o.field_;
      weight_ = o.weight_;
      by_.clear();
      stamps_.clear();
      follow_.forget();
    }
    return *this;
  }

  void rebuild(const TrackedMap<T>& m) {
    by_.clear();
    stamps_.clear();
    for (const auto& [k, v] : m.raw()) add(v, 1);
    follow_.built(m);
  }

  // Takes in what the running transaction touched; call before tracking stops.
  // With a stamp (see pending), after the map stamped the records that
  // changed: the values whose totals those changes moved are stamped.
  void commit(const TrackedMap<T>& m, uint64_t stamp = 0, uint64_t settled = 0) {
    if (stamp != 0 && m.touched()) {
      stamps_.prune(settled);
      m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
        if (m.stamps().of(k) != stamp) return;
        if (before != nullptr && !(before->*field_).empty()) stamps_.stamp(before->*field_, stamp);
        if (now != nullptr && !(now->*field_).empty()) stamps_.stamp(now->*field_, stamp);
      });
    }
    if (follow_.behind(m)) {
      rebuild(m);
      return;
    }
    if (!m.touched()) return;
    m.forEachCandidate([&](const std::string&, const T* before, const T* now) {
      // Most touched records keep their value and weight (a note marked read).
      if (before != nullptr && now != nullptr && before->*field_ == now->*field_ && weight_(*before) == weight_(*now)) {
        return;
      }
      if (before != nullptr) add(*before, -1);
      if (now != nullptr) add(*now, 1);
    });
  }

  // Whether both hold the same totals (the debug check against a rebuild).
  bool sameAs(const FieldTally& o) const { return by_ == o.by_; }

  // The records whose field equals value (none for an empty value).
  Tally of(const TrackedMap<T>& m, std::string_view value) const {
    Tally t;
    if (value.empty()) return t;
    stamps_.noteKey(value);
    if (follow_.behind(m)) {
      for (const auto& [k, v] : m.raw()) {
        if (v.*field_ == value) {
          ++t.count;
          t.weight += weight_(v);
        }
      }
      return t;
    }
    if (auto it = by_.find(value); it != by_.end()) t = it->second;
    if (!m.touched()) return t;
    // The committed totals hold each touched record as it was before.
    m.forEachCandidate([&](const std::string&, const T* before, const T* now) {
      if (before != nullptr && before->*field_ == value) {
        --t.count;
        t.weight -= weight_(*before);
      }
      if (now != nullptr && now->*field_ == value) {
        ++t.count;
        t.weight += weight_(*now);
      }
    });
    return t;
  }

 private:
  void add(const T& rec, int64_t sign) {
    const std::string& value = rec.*field_;
    if (value.empty()) return;
    auto it = by_.find(value);
    if (it == by_.end()) it = by_.emplace(value, Tally{}).first;
    it->second.count += sign;
    it->second.weight += sign * weight_(rec);
    if (it->second.count == 0) by_.erase(it);
  }

  std::string T::*field_;
  Weight weight_;
  std::unordered_map<std::string, Tally, TextHash, std::equal_to<>> by_;
  pending::Stamps stamps_;
  MapFollow follow_;
};

}  // namespace vask::model
