#pragma once
// What one write transaction changed in the state document, and the byte
// length of the whole document kept exact without writing it.
//
// The length follows from per-member sums of each record's encoded length (a
// record is written at the same depth wherever it sits in its map), so a
// transaction pays only for encoding the records it touched. The changes come
// out as one JSON object, the journal entry: for a map member
// {"set":{key:record,...},"del":[key,...]}, for any other member its whole new
// value. Applying entries in order to an older document gives the newer one,
// and applying an entry the document already holds changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "model/state.hpp"

namespace vask::model {

class ChangeTracker {
 public:
  // Measures the whole document and builds its indexes; stops any recording.
  void measure(State& s);
  // The byte length EncodeState gives for the document as last measured or accepted.
  int64_t size() const { return size_; }

  // Starts recording mutable access to s.
  void begin(State& s);
  // Writes into entry the changes since begin (cleared first) and says whether
  // there are any: records that were touched but encode as before are not changes.
  bool diff(const State& s, std::string& entry);
  // Takes the lengths of the last diff, folds what was touched into the
  // document's indexes and stops recording. With a stamp (see pending), what
  // the last diff found changed is stamped with it, and stamps at or below
  // settled (durable) are dropped; says whether a member that cannot carry
  // stamps (a plain value) changed, which every reader must then wait for.
  bool accept(State& s, uint64_t stamp = 0, uint64_t settled = 0);
  // The first member of the document that the running transaction touched
  // whole without saying so (see model::Whole), or "".
  std::string_view touchedWholeUnsaid(const State& s) const;
  // Puts back everything touched since begin and stops recording (the indexes
  // never saw those changes). Says whether the document had changed.
  bool rollback(State& s);

 private:
  std::vector<int64_t> lens_;     // per member: sum of entry lengths (maps) or member text length
  std::vector<int64_t> pending_;  // the same after the last diff
  int64_t size_ = 0;
  int64_t version_ = 0;
  std::string old_, new_;
  // Per member, from the last diff: the keys of the records that changed, and
  // whether the member changed (a list, a plain value).
  std::vector<std::vector<std::string>> changedKeys_;
  std::vector<char> changed_;
};

// Applies one journal entry to s, without recording. sealed, when given,
// hears every encrypted value the entry holds.
base::Error ApplyChanges(State& s, std::string_view entry, base::SealedValueSink* sealed = nullptr);

}  // namespace vask::model
