#pragma once
// A document tracked as the store tracks it, and write transactions over it
// that keep the journal entries they wrote; shared by the model's tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/changes.hpp"
#include "model/state.hpp"

namespace vask::model::testutil {

struct Tracked {
  State st = NewState();
  ChangeTracker tracker;
  std::vector<std::string> entries;
  // Off where a test changes the document behind tracking's back.
  bool sizeKept = true;

  // One write transaction: fn, then accept, or roll back when fn says so.
  // The size kept from record lengths must be the document's.
  void transaction(const std::function<bool(State&)>& fn) {
    tracker.begin(st);
    if (!fn(st)) {
      tracker.rollback(st);
      return;
    }
    std::string e;
    if (tracker.diff(st, e)) entries.push_back(e);
    tracker.accept(st);
    if (sizeKept) {
      EXPECT_EQ(tracker.size(), int64_t(EncodeState(st).size())) << "the kept size after " << e.substr(0, 120);
    }
  }
};

}  // namespace vask::model::testutil
