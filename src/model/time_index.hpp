#pragma once
// The records of one map ordered by a time each carries (when a replay entry
// runs out), so a sweep reads only the records whose time has passed rather
// than the whole map. It keeps step with the map exactly as FieldIndex does:
// built when the document is measured, folding in each finished transaction,
// and inside a write transaction the touched records decide for themselves,
// so a writer sees its own changes and a rolled-back transaction leaves
// nothing to undo. A map changed where nothing tracked it is walked instead.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "model/field_index.hpp"
#include "model/tracked.hpp"

namespace vask::model {

template <class T>
class TimeIndex {
 public:
  using At = base::Time (*)(const T&);

  explicit TimeIndex(At at) : at_(at) {}
  // A copy belongs to another document: it starts unbuilt.
  TimeIndex(const TimeIndex& o) : at_(o.at_) {}
  TimeIndex& operator=(const TimeIndex& o) {
    if (this != &o) {
      at_ = o.at_;
      order_.clear();
      stamps_.clear();
      follow_.forget();
    }
    return *this;
  }

  void rebuild(const TrackedMap<T>& m) {
    order_.clear();
    stamps_.clear();
    for (const auto& [k, v] : m.raw()) order_.emplace(at_(v), k);
    follow_.built(m);
  }

  // Takes in what the running transaction touched; call before tracking stops.
  // With a stamp (see pending): a change to any record stamps the whole order.
  void commit(const TrackedMap<T>& m, uint64_t stamp = 0, uint64_t settled = 0) {
    if (stamp != 0 && m.touched()) {
      stamps_.prune(settled);
      bool changed = false;
      m.forEachCandidate([&](const std::string& k, const T*, const T*) { changed = changed || m.stamps().of(k) == stamp; });
      if (changed) stamps_.stampAll(stamp);
    }
    if (follow_.behind(m)) {
      rebuild(m);
      return;
    }
    if (!m.touched()) return;
    m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
      if (before != nullptr) order_.erase({at_(*before), k});
      if (now != nullptr) order_.emplace(at_(*now), k);
    });
  }

  // Whether both hold the same order (the debug check against a rebuild).
  bool sameAs(const TimeIndex& o) const { return order_ == o.order_; }

  // The keys of the records whose time is before bound, earliest first.
  std::vector<std::string> keysBefore(const TrackedMap<T>& m, base::Time bound) const {
    std::vector<std::string> out;
    stamps_.noteAll();
    if (follow_.behind(m)) {
      std::vector<std::pair<base::Time, std::string>> found;
      for (const auto& [k, v] : m.raw()) {
        if (at_(v).before(bound)) found.emplace_back(at_(v), k);
      }
      std::sort(found.begin(), found.end());
      for (auto& f : found) out.push_back(std::move(f.second));
      return out;
    }
    if (!m.touched()) {
      for (auto it = order_.begin(); it != order_.end() && it->first.before(bound); ++it) out.push_back(it->second);
      return out;
    }
    // Inside a transaction the records it touched stand for themselves; the
    // order still lists them as they were when it began.
    std::unordered_set<std::string> touched;
    std::set<std::pair<base::Time, std::string>> found;
    m.forEachCandidate([&](const std::string& k, const T*, const T* now) {
      touched.insert(k);
      if (now != nullptr && at_(*now).before(bound)) found.emplace(at_(*now), k);
    });
    for (auto it = order_.begin(); it != order_.end() && it->first.before(bound); ++it) {
      if (!touched.contains(it->second)) found.insert(*it);
    }
    for (const auto& f : found) out.push_back(f.second);
    return out;
  }

 private:
  At at_;
  std::set<std::pair<base::Time, std::string>> order_;
  pending::Stamps stamps_;
  MapFollow follow_;
};

}  // namespace vask::model
