#pragma once
// The journal beside a state file: every changing transaction of a file store
// appends one framed entry here and syncs it before it is acknowledged, so a
// write costs in proportion to the change. The state file itself is replaced
// only now and then (compaction), after which the entries it holds are
// dropped. The state file plus the journal replayed in order always give the
// document with every acknowledged change; entries are idempotent, so entries
// the state file already holds may be replayed again without harm.
//
// A compaction folds the journal into the state file while writers go on: the
// live file ("<journal>") is first set aside as "<journal>.fold", and entries
// go to a fresh live file from then on. The fresh file is made as
// "<journal>.new" and takes the journal's name once the old one has moved, so
// a crash at any step leaves files that replay in the order fold, journal,
// new. Their entries' sequence numbers run on from one file to the next.
//
// A frame is a 20-byte header and the entry: the magic "VJNL", the entry's
// length (32 bits), a CRC-32 of the sequence number and the entry (32 bits),
// the sequence number (64 bits), all little-endian.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace vask::store {

class Journal {
  // An open file, closed when the last user lets go: a sync runs without the
  // mutex, and the journal may move on to another file meanwhile.
  struct File {
    explicit File(int f) : fd(f) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
  };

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
  };

  // The entries of one journal file, read without changing anything (a torn
  // tail is left out); nothing when there is no such file.
  static base::Result<Replay> Read(const std::string& path);
  // The same for a journal's bytes already in memory; name is the file that
  // errors name.
  static base::Result<Replay> Parse(std::string_view bytes, const std::string& name);
  // One framed entry as Write writes it (for tests and tools that build journals).
  static std::string EncodeFrame(uint64_t seq, std::string_view entry);
  // The files that may hold the journal's entries, in the order they replay.
  static std::vector<std::string> Files(const std::string& path);

  // What ReadAll found besides the entries.
  struct Found {
    int64_t entries = 0;
    // A file ending in an entry cut short (a crash mid-append, never
    // acknowledged): the event text for each cut.
    std::vector<std::string> torn;
    // Files of a compaction that a crash cut short: the caller writes the
    // whole document and then calls Reset.
    bool leftovers = false;
    // The live file, when it is all there is: its sound bytes and whether a
    // torn tail follows them.
    bool live = false;
    int64_t liveBytes = 0;
    bool liveTorn = false;
    uint64_t nextSeq = 1;
  };
  // Reads the journal of a state file (path is the journal's own path),
  // handing each sound entry to apply in order, one at a time, and changes
  // nothing. A damaged entry followed by sound ones is an error naming the
  // file and the offset, as is an error from apply (with the entry's number).
  using Apply = std::function<base::Error(std::string_view entry)>;
  // With stopSeq, entries from that sequence number on are left out.
  static base::Error ReadAll(const std::string& path, const Apply& apply, Found& found, uint64_t stopSeq = 0);
  // Then, once the caller keeps what the replay gave: cuts off a torn tail
  // and keeps the live file open for appends. With leftovers the journal
  // starts with no file open (the caller writes the document whole and
  // resets it).
  static base::Result<std::unique_ptr<Journal>> Resume(std::string path, const Found& found);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one entry and syncs it. On failure the file is cut back to what
  // it held before, so a failed append never leaves a damaged entry behind.
  base::Error Append(std::string_view entry);
  // Append in two steps, so one sync can make several entries durable: Write
  // adds the entry (cut back on failure, as Append), Sync makes every entry
  // written before it began durable. Sync holds no lock while the disk works,
  // so entries go on being written meanwhile. Once a sync failed, nobody can
  // tell what of the unsynced entries reached the disk (a later sync may
  // succeed over pages the kernel dropped), so every Sync fails until
  // CutBack has cut them off.
  base::Error Write(std::string_view entry);
  base::Error Sync();

  // Where the next entry goes.
  struct Mark {
    std::shared_ptr<const File> file;
    int64_t offset = 0;
    uint64_t seq = 1;
  };
  Mark Tip() const;
  // Cuts off every entry from mark on, in the live file and in the entries
  // set aside, and syncs the cut. Says whether entries set aside were cut.
  // On failure the journal takes no more entries (Sound() is false).
  base::Result<bool> CutBack(const Mark& mark);
  // The sequence number the next entry gets, and the one after the last
  // entry set aside.
  uint64_t NextSeq() const;
  uint64_t FoldEndSeq() const;

  // Bytes of the live file.
  int64_t Bytes() const;
  // Bytes set aside for a compaction and not yet dropped.
  int64_t FoldBytes() const;
  // Whether new entries may extend the journal: its file still has a name (a
  // removed data directory takes it away) and no failed append left it
  // damaged. When not, the whole document must be written (then Reset).
  bool Sound() const;

  // Sets the live file aside for a compaction, with a fresh one for the
  // entries that follow; false when it holds no entry. Not while one is set
  // aside already.
  base::Result<bool> Rotate();
  bool Folding() const;
  // The entries set aside, with the offset of each, in order.
  base::Error ReadFold(const std::function<base::Error(std::string_view entry, int64_t at)>& fn) const;
  // n bytes from offset from of the entry set aside at offset at. Its
  // checksum is not checked again: ReadFold checked it, and nothing writes
  // to a file once it is set aside.
  base::Result<std::string> FoldEntryAt(int64_t at, size_t from, size_t n) const;
  // The state file now holds what was set aside: those entries go.
  base::Error DropFold();
  // The state file now holds everything: every file of the journal goes, and
  // the next entry starts a new one.
  base::Error Reset();

  const std::string& path() const { return path_; }

 private:
  struct FileSourceHolder;

  explicit Journal(std::string path);
  std::unique_ptr<FileSourceHolder> foldSource() const;

  mutable std::mutex mu_;
  const std::string path_;
  std::shared_ptr<const File> file_;
  // The live file's name: the journal's, or "<journal>.new" until a rotation
  // has renamed it.
  std::string liveName_;
  int64_t bytes_ = 0;
  uint64_t nextSeq_ = 1;
  bool damaged_ = false;
  // A file rotated away whose last entries may not be synced yet: the next
  // Sync syncs it first, as those entries come before the live ones.
  std::shared_ptr<const File> unsynced_;
  // The file set aside for a compaction, and where it is.
  std::shared_ptr<const File> fold_;
  std::string foldName_;
  int64_t foldBytes_ = 0;
  uint64_t foldEndSeq_ = 0;
  // A sync failed and its entries are not cut off yet.
  bool broken_ = false;
  std::string frame_;
};

// Tests only: called as each step of a compaction begins ("rotate", "switch",
// "rename", "fold", "fold-piece" for each piece written, "commit",
// "drop-fold"), so a test can stop the process exactly there.
using CompactionHook = void (*)(std::string_view step);
void SetCompactionHook(CompactionHook hook);
void compactionStep(std::string_view step);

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
