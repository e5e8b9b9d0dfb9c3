#pragma once
// The journal beside a state file: every changing transaction of a file store
// appends one framed entry here and syncs it before it is acknowledged, so a
// write costs in proportion to the change. The state file itself is replaced
// whole only now and then (compaction), after which the entries it holds are
// dropped. The state file plus the journal replayed in order always give the
// document with every acknowledged change; entries are idempotent, so entries
// the state file already holds may be replayed again without harm.
//
// A frame is a 20-byte header and the entry: the magic "VJNL", the entry's
// length (32 bits), a CRC-32 of the sequence number and the entry (32 bits),
// the sequence number (64 bits), all little-endian.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace vask::store {

class Journal {
 public:
  struct Replay {
    std::vector<std::string> entries;
    // Set when a damaged last entry (a crash mid-append, never acknowledged)
    // was cut off at this offset.
    bool droppedTail = false;
    int64_t tailOffset = 0;
    int64_t tailBytes = 0;
    // Bytes of sound entries, and the sequence number the next entry gets.
    int64_t soundBytes = 0;
    uint64_t nextSeq = 1;
    // Whether there was a journal at all.
    bool found = false;
  };

  // The entries of a journal, read without changing anything (a torn tail is
  // left out); nothing when there is no journal.
  static base::Result<Replay> Read(const std::string& path);
  // The same for a journal's bytes already in memory; name is the file that
  // errors name.
  static base::Result<Replay> Parse(std::string_view bytes, const std::string& name);
  // One framed entry as Append writes it (for tests and tools that build journals).
  static std::string EncodeFrame(uint64_t seq, std::string_view entry);

  // Reads the journal of a state file (path is the journal's own path), cuts
  // off a torn last entry, and keeps the file open for appends. A damaged
  // entry followed by sound ones is an error naming the file and the offset,
  // and nothing is changed.
  static base::Result<std::unique_ptr<Journal>> Open(std::string path, Replay& replay);
  // The second half of Open, for a caller that looks at what Read gave before
  // anything changes: cuts off the torn tail replay found and keeps the file
  // open for appends.
  static base::Result<std::unique_ptr<Journal>> Resume(std::string path, const Replay& replay);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one entry and syncs it. On failure the file is cut back to what
  // it held before, so a failed append never leaves a damaged entry behind.
  base::Error Append(std::string_view entry);
  // Append in two steps, so one sync can make several entries durable: Write
  // adds the entry (cut back on failure, as Append), Sync makes every entry
  // written so far durable.
  base::Error Write(std::string_view entry);
  base::Error Sync();

  // Bytes the journal holds.
  int64_t Bytes() const;
  // Whether the journal file still has a name (a removed data directory does not).
  bool Linked() const;

  // The state file now holds everything up to offset upTo: drop those
  // entries, keeping any appended since.
  base::Error DropThrough(int64_t upTo);
  // After a final compaction: the journal file goes away.
  base::Error Remove();

  const std::string& path() const { return path_; }

 private:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  static base::Error parse(const std::string& path, std::string_view all, Replay& replay);
  base::Error openForAppend();
  base::Error dropLocked(int64_t upTo);

  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  int64_t bytes_ = 0;
  uint64_t nextSeq_ = 1;
  std::string frame_;
};

// An exclusive advisory lock on "<path>.lock", held for as long as the store
// lives: one process per state file.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // "state file <path> is in use by another process" when another holds it.
  static base::Result<FileLock> Take(const std::string& statePath);

 private:
  int fd_ = -1;
};

}  // namespace vask::store
