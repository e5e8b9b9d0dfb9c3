#pragma once
// Folding journal entries into a state file without the document: the state
// file that the old one plus the entries make, written in one pass over the
// old file, byte for byte what EncodeState gives for the document they make.
// Each entry is parsed once, as it is added; of it a fold keeps only where
// the last version of each record it changed lies (the entry and the bytes
// inside it), and reads those bytes back when the merge reaches the record.
// So a fold reads back at most what the journal holds, however the entries'
// records interleave, holds next to nothing besides the record it is
// writing, and never reads the live document.
//
// The old file must be in the order the store writes it (members in field
// order, records by key, each once), as every file the store wrote is; one
// that is not gives ErrFoldOrder(), and the caller writes the document from
// memory instead.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vask::model {

const base::Error& ErrFoldOrder();

class Fold {
 public:
  Fold();
  ~Fold();
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // Takes in the journal entry found at offset at; entries come in journal order.
  base::Error add(std::string_view entry, int64_t at);

  // Reads back n bytes from offset from of the entry given to add at offset at.
  using Fetch = std::function<base::Result<std::string>(int64_t at, size_t from, size_t n)>;
  // Writes the folded document to sink in pieces of about chunk bytes. base
  // reads the old state file (nothing at all: a new document); a sink error
  // stops the fold and is returned.
  base::Error write(const base::JsonChunkReader& base, const Fetch& fetch, size_t chunk,
                    const std::function<base::Error(std::string_view)>& sink) const;

 private:
  // Where a value lies: the offset of its entry, and its bytes in the entry.
  struct Where {
    int64_t at = 0;
    uint32_t from = 0;
    uint32_t size = 0;
  };
  // Per member of the document: for a map, where each record's last version
  // lies (at kDeleted: deleted); for any other member, its value in each
  // entry that changed it, in order, as each may build on the last.
  struct Member {
    std::map<std::string, Where> records;
    std::vector<Where> parts;
  };
  static constexpr int64_t kDeleted = -1;
  std::vector<Member> members_;
  class Writer;
};

}  // namespace vask::model
