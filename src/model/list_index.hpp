#pragma once
// The items of one list of the document (a log that grows at its end and is
// cut at its front) that carry a given value in one text field, found without
// walking the list: an organization's member changes among everyone's. It
// keeps step with the list as FieldIndex does with a map: built when the
// document is measured, folding in each finished transaction's appends and
// drops, and inside a write transaction the transaction's own appends and
// drops laid over it. A list changed where nothing tracked it, or rewritten
// whole, is walked instead until the next fold.
//
// Items are known by their number since the list was first built, so a drop
// at the front moves nothing: the first number still in the list says where
// the list starts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/field_index.hpp"
#include "model/tracked.hpp"

namespace vask::model {

template <class T>
class ListIndex {
 public:
  explicit ListIndex(std::string T::*field) : field_(field) {}
  // A copy belongs to another document: it starts unbuilt.
  ListIndex(const ListIndex& o) : field_(o.field_) {}
  ListIndex& operator=(const ListIndex& o) {
    if (this != &o) {
      field_ = o.field_;
      by_.clear();
      first_ = 0;
      stamps_.clear();
      follow_.forget();
    }
    return *this;
  }

  void rebuild(const TrackedList<T>& l) {
    by_.clear();
    first_ = 0;
    stamps_.clear();
    for (size_t i = 0; i < l.size(); ++i) add(l[i], i);
    follow_.built(l);
  }

  // Takes in what the running transaction appended and dropped; call before
  // tracking stops.
  // With a stamp (see pending), after the list stamped itself.
  void commit(const TrackedList<T>& l, uint64_t stamp = 0, uint64_t settled = 0) {
    if (stamp != 0) {
      stamps_.prune(settled);
      if (l.touched()) stamps_.stampAll(stamp);
    }
    if (follow_.behind(l)) {
      rebuild(l);
      return;
    }
    if (!l.touched()) return;
    // The dropped items were the oldest, so each is the first of its value.
    for (size_t k = 0; k < l.dropped().size(); ++k) {
      auto it = by_.find(l.dropped()[k].*field_);
      if (it == by_.end()) continue;
      auto& numbers = it->second;
      if (!numbers.empty() && numbers.front() == first_ + k) numbers.erase(numbers.begin());
      if (numbers.empty()) by_.erase(it);
    }
    first_ += l.dropped().size();
    for (size_t i = l.kept(); i < l.size(); ++i) add(l[i], i);
  }

  // The positions in the list, ascending, of the items whose field equals value.
  std::vector<size_t> positions(const TrackedList<T>& l, std::string_view value) const {
    std::vector<size_t> out;
    if (value.empty()) return out;
    stamps_.noteAll();
    if (follow_.behind(l)) {
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i].*field_ == value) out.push_back(i);
      }
      return out;
    }
    // Inside a transaction the list begins after what it dropped, and what
    // it appended follows the items it kept.
    const uint64_t start = first_ + (l.touched() ? l.dropped().size() : 0);
    if (auto it = by_.find(value); it != by_.end()) {
      for (const uint64_t n : it->second) {
        if (n >= start) out.push_back(size_t(n - start));
      }
    }
    if (l.touched()) {
      for (size_t i = l.kept(); i < l.size(); ++i) {
        if (l[i].*field_ == value) out.push_back(i);
      }
    }
    return out;
  }

  // Whether both hold the same positions (the debug check against a rebuild).
  bool sameAs(const ListIndex& o) const {
    if (by_.size() != o.by_.size()) return false;
    for (const auto& [value, numbers] : by_) {
      auto it = o.by_.find(value);
      if (it == o.by_.end() || it->second.size() != numbers.size()) return false;
      for (size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] - first_ != it->second[i] - o.first_) return false;
      }
    }
    return true;
  }

 private:
  // Adds the item at position i of the list as it stands after the last fold.
  void add(const T& item, size_t i) {
    const std::string& value = item.*field_;
    if (value.empty()) return;
    by_[value].push_back(first_ + i);
  }

  std::string T::*field_;
  std::unordered_map<std::string, std::vector<uint64_t>, TextHash, std::equal_to<>> by_;
  uint64_t first_ = 0;
  pending::Stamps stamps_;
  MapFollow follow_;
};

}  // namespace vask::model
