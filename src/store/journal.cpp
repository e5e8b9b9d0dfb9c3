#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>

#include "store/backend.hpp"
#include "store/fileops.hpp"
#include "store/fsutil.hpp"

namespace vask::store {
namespace {

constexpr char kMagic[4] = {'V', 'J', 'N', 'L'};
constexpr size_t kHeader = 20;
// No entry comes near this; a length above it is damage, not data.
constexpr uint32_t kMaxEntry = 1u << 30;
// A search for frames past a damaged one reads this much at a time.
constexpr size_t kScanChunk = 1 << 20;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
uint64_t getLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

uint32_t checksum(uint64_t seq, std::string_view entry) {
  char s[8];
  for (int i = 0; i < 8; ++i) s[i] = char((seq >> (8 * i)) & 0xff);
  boost::crc_32_type crc;
  crc.process_bytes(s, sizeof s);
  crc.process_bytes(entry.data(), entry.size());
  return crc.checksum();
}

void appendFrame(std::string& out, uint64_t seq, std::string_view entry) {
  out.append(kMagic, 4);
  putU32(out, uint32_t(entry.size()));
  putU32(out, checksum(seq, entry));
  putU64(out, seq);
  out.append(entry);
}

std::atomic<CompactionHook> compactionHook{nullptr};

// Where frames are read from: bytes in memory, or a file read a frame at a
// time, so a replay never holds more than one entry.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // n bytes at offset at into out.
  virtual base::Error read(int64_t at, size_t n, std::string& out) const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int64_t size() const override { return int64_t(bytes_.size()); }
  base::Error read(int64_t at, size_t n, std::string& out) const override {
    out.assign(bytes_.substr(size_t(at), n));
    return {};
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, int64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  int64_t size() const override { return size_; }
  const std::string& name() const { return name_; }
  base::Error read(int64_t at, size_t n, std::string& out) const override {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + got, n - got, off_t(at) + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return osFail("read", name_, r < 0 ? errno : EIO).wrap("read journal");
      got += size_t(r);
    }
    return {};
  }

 private:
  int fd_;
  int64_t size_;
  std::string name_;
};

struct Frame {
  uint64_t seq = 0;
  int64_t end = 0;
};

// Whether a sound frame starts at offset at; its entry is left in entry.
base::Result<bool> frameAt(const Source& src, int64_t at, std::string& scratch, std::string& entry, Frame& out) {
  if (src.size() - at < int64_t(kHeader)) return false;
  if (auto err = src.read(at, kHeader, scratch)) return err;
  if (std::memcmp(scratch.data(), kMagic, 4) != 0) return false;
  const uint32_t len = uint32_t(getLE(scratch.data() + 4, 4));
  if (len > kMaxEntry || src.size() - at - int64_t(kHeader) < int64_t(len)) return false;
  const uint32_t sum = uint32_t(getLE(scratch.data() + 8, 4));
  out.seq = getLE(scratch.data() + 12, 8);
  if (auto err = src.read(at + int64_t(kHeader), len, entry)) return err;
  if (checksum(out.seq, entry) != sum) return false;
  out.end = at + int64_t(kHeader) + int64_t(len);
  return true;
}

// Whether any sound frame starts after offset from.
base::Result<bool> soundFrameAfter(const Source& src, int64_t from) {
  std::string chunk, scratch, entry;
  for (int64_t start = from + 1; start + int64_t(kHeader) <= src.size(); start += int64_t(kScanChunk)) {
    // Chunks overlap by the magic's length less one, so none is missed at a seam.
    const size_t n = size_t(std::min<int64_t>(int64_t(kScanChunk) + 3, src.size() - start));
    if (auto err = src.read(start, n, chunk)) return err;
    for (size_t i = 0; (i = chunk.find(std::string_view(kMagic, 4), i)) != std::string::npos; ++i) {
      if (i >= kScanChunk) break;  // the next chunk's
      Frame f;
      auto sound = frameAt(src, start + int64_t(i), scratch, entry, f);
      if (!sound) return sound.error();
      if (*sound) return true;
    }
  }
  return false;
}

// Walks the sound frames of one file in order, handing each entry to fn.
// expect is the sequence number the next entry must have (0: any), carried
// from one file to the next.
base::Error walk(const Source& src, const std::string& name, uint64_t& expect,
                 const std::function<base::Error(std::string_view entry, int64_t at)>& fn, Journal::Replay& replay,
                 uint64_t stopSeq = 0) {
  int64_t at = 0;
  std::string scratch, entry;
  while (at < src.size()) {
    Frame f;
    auto sound = frameAt(src, at, scratch, entry, f);
    if (!sound) return sound.error();
    if (!*sound) {
      auto after = soundFrameAfter(src, at);
      if (!after) return after.error();
      if (*after) {
        return base::Error::make("journal " + name + " is damaged at offset " + std::to_string(at) +
                                 " and entries follow; refusing to start (nothing was changed)");
      }
      replay.droppedTail = true;
      replay.tailOffset = at;
      replay.tailBytes = src.size() - at;
      break;
    }
    // Entries past the stop may be any that a failed cut left behind.
    if (stopSeq != 0 && f.seq >= stopSeq) break;
    if (expect != 0 && f.seq != expect) {
      return base::Error::make("journal " + name + " skips from entry " + std::to_string(expect - 1) + " to " +
                               std::to_string(f.seq) + " at offset " + std::to_string(at) +
                               "; refusing to start (nothing was changed)");
    }
    expect = f.seq + 1;
    if (auto err = fn(entry, at)) return err;
    at = f.end;
  }
  replay.soundBytes = at;
  replay.nextSeq = expect == 0 ? 1 : expect;
  return {};
}

// Every entry of one file, kept: for tools and tests, never a start.
base::Result<Journal::Replay> collect(const Source& src, const std::string& name) {
  Journal::Replay replay;
  uint64_t expect = 0;
  auto err = walk(src, name, expect,
                  [&](std::string_view entry, int64_t) -> base::Error {
                    replay.entries.emplace_back(entry);
                    return {};
                  },
                  replay);
  if (err) return err;
  return replay;
}

std::string tornText(const std::string& name, const Journal::Replay& r) {
  return "journal " + name + ": dropped " + std::to_string(r.tailBytes) + " bytes of an entry cut short at offset " +
         std::to_string(r.tailOffset);
}

int64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
}

}  // namespace

// The file set aside, kept open for as long as it is read.
struct Journal::FileSourceHolder {
  FileSourceHolder(std::shared_ptr<const File> f, int64_t bytes, std::string name)
      : file(std::move(f)), source(file->fd, bytes, std::move(name)) {}
  std::shared_ptr<const File> file;
  FileSource source;
};

void SetCompactionHook(CompactionHook hook) { compactionHook.store(hook); }

void compactionStep(std::string_view step) {
  if (auto hook = compactionHook.load()) hook(step);
}

std::string Journal::EncodeFrame(uint64_t seq, std::string_view entry) {
  std::string out;
  appendFrame(out, seq, entry);
  return out;
}

std::vector<std::string> Journal::Files(const std::string& path) { return {path + ".fold", path, path + ".new"}; }

base::Result<Journal::Replay> Journal::Read(const std::string& path) {
  const int fd = fileOps().open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Replay{};
    return osFail("open", path, errno).wrap("read journal");
  }
  const File file(fd);
  return collect(FileSource(fd, sizeOf(fd), path), path);
}

base::Result<Journal::Replay> Journal::Parse(std::string_view bytes, const std::string& name) {
  return collect(MemorySource(bytes), name);
}

Journal::Journal(std::string path) : path_(std::move(path)), liveName_(path_) {}
Journal::~Journal() = default;

Journal::File::~File() { ::close(fd); }

base::Error Journal::ReadAll(const std::string& path, const Apply& apply, Found& found, uint64_t stopSeq) {
  found = Found{};
  uint64_t expect = 0;
  bool cut = false;
  for (const std::string& name : Files(path)) {
    const int fd = fileOps().open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return osFail("open", name, errno).wrap("read journal");
    }
    const File file(fd);
    const int64_t size = sizeOf(fd);
    if (name != path) found.leftovers = true;
    if (cut) {
      // Entries written after one that was cut short were never acknowledged:
      // a sync that returned covered the earlier file first.
      if (size > 0) {
        found.torn.push_back("journal " + name + ": dropped " + std::to_string(size) +
                             " bytes written after an entry cut short");
      }
      continue;
    }
    Journal::Replay replay;
    int64_t n = 0;
    auto err = walk(FileSource(fd, size, name), name, expect,
                    [&](std::string_view entry, int64_t) -> base::Error {
                      ++n;
                      if (auto e = apply(entry)) return e.wrap("journal " + name + ": entry " + std::to_string(n));
                      return {};
                    },
                    replay, stopSeq);
    if (err) return err;
    found.entries += n;
    if (replay.droppedTail) {
      found.torn.push_back(tornText(name, replay));
      cut = true;
    }
    if (name == path) {
      found.live = true;
      found.liveBytes = replay.soundBytes;
      found.liveTorn = replay.droppedTail;
    }
  }
  found.nextSeq = expect == 0 ? 1 : expect;
  return {};
}

base::Result<std::unique_ptr<Journal>> Journal::Resume(std::string path, const Found& found) {
  std::unique_ptr<Journal> j(new Journal(std::move(path)));
  // What an older relay's journal rewrite left when cut short: the journal
  // itself is still whole.
  (void)fileOps().unlink(j->path_ + ".next");
  j->nextSeq_ = found.nextSeq;
  if (!found.live || found.leftovers) return j;
  const int fd = fileOps().open(j->path_, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return osFail("open", j->path_, errno).wrap("open journal");
  j->file_ = std::make_shared<const File>(fd);
  j->bytes_ = found.liveBytes;
  if (found.liveTorn) {
    // New entries must follow the last sound one, not the torn remains.
    if (fileOps().ftruncate(fd, off_t(found.liveBytes)) != 0 || fileOps().fdatasync(fd) != 0) {
      return osFail("truncate", j->path_, errno).wrap("cut torn journal tail");
    }
  }
  return j;
}

int64_t Journal::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

int64_t Journal::FoldBytes() const {
  std::lock_guard lock(mu_);
  return foldBytes_;
}

bool Journal::Sound() const {
  std::lock_guard lock(mu_);
  if (damaged_) return false;
  if (!file_) return true;
  struct stat st {};
  return ::fstat(file_->fd, &st) == 0 && st.st_nlink > 0;
}

base::Error Journal::Append(std::string_view entry) {
  if (auto err = Write(entry)) return err;
  return Sync();
}

base::Error Journal::Write(std::string_view entry) {
  std::unique_lock lock(mu_);
  if (!file_) {
    // A fresh file, made without the mutex (only writers make one, one at a
    // time); its name must outlast a crash as much as its contents.
    lock.unlock();
    if (auto err = prepareDirectory(path_)) return err;
    const int fd = fileOps().open(path_, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return osFail("open", path_, errno).wrap("open journal");
    auto file = std::make_shared<const File>(fd);
    if (auto err = syncDirectory(dirOf(path_))) return err.wrap("open journal");
    lock.lock();
    file_ = std::move(file);
    liveName_ = path_;
    bytes_ = 0;
  }
  frame_.clear();
  appendFrame(frame_, nextSeq_, entry);
  if (!writeAll(file_->fd, frame_)) {
    const int err = errno;
    // Cut back, so the next entry does not follow a damaged one; failing
    // that, the journal takes no more entries.
    if (fileOps().ftruncate(file_->fd, off_t(bytes_)) != 0) damaged_ = true;
    return osFail("append", liveName_, err).wrap("write journal");
  }
  bytes_ += int64_t(frame_.size());
  ++nextSeq_;
  return {};
}

base::Error Journal::Sync() {
  std::shared_ptr<const File> live, earlier;
  {
    std::lock_guard lock(mu_);
    if (broken_) return base::Error::make("write journal: " + path_ + ": an earlier sync failed");
    live = file_;
    earlier = unsynced_;
  }
  auto failed = [&](int err) {
    std::lock_guard lock(mu_);
    // Unless a whole save has let go of the file meanwhile, its entries are
    // in doubt.
    if (file_ == live || (earlier && fold_ == earlier)) broken_ = true;
    return osFail("sync", path_, err).wrap("write journal");
  };
  // Entries in a file rotated away come before the live file's.
  if (earlier) {
    if (fileOps().fdatasync(earlier->fd) != 0) return failed(errno);
    std::lock_guard lock(mu_);
    if (unsynced_ == earlier) unsynced_.reset();
  }
  if (!live || fileOps().fdatasync(live->fd) == 0) return {};
  return failed(errno);
}

Journal::Mark Journal::Tip() const {
  std::lock_guard lock(mu_);
  return Mark{file_, bytes_, nextSeq_};
}

uint64_t Journal::NextSeq() const {
  std::lock_guard lock(mu_);
  return nextSeq_;
}

uint64_t Journal::FoldEndSeq() const {
  std::lock_guard lock(mu_);
  return fold_ ? foldEndSeq_ : 0;
}

base::Result<bool> Journal::CutBack(const Mark& mark) {
  std::lock_guard lock(mu_);
  auto cut = [&](const File& f, int64_t to, const std::string& name) -> base::Error {
    if (fileOps().ftruncate(f.fd, off_t(to)) != 0 || fileOps().fdatasync(f.fd) != 0) {
      damaged_ = true;
      return osFail("truncate", name, errno).wrap("cut back journal");
    }
    return {};
  };
  // The live file first: a cut that stops halfway then leaves the entries
  // in order, never a gap. A file that came after the mark's goes whole;
  // entries set aside after the mark are those of a batch that began
  // before the rotation.
  if (file_) {
    const int64_t to = mark.file == file_ ? mark.offset : 0;
    if (auto err = cut(*file_, to, liveName_)) return err;
    bytes_ = to;
  }
  const bool intoFold = fold_ && foldEndSeq_ > mark.seq;
  if (intoFold) {
    const int64_t to = mark.file == fold_ ? mark.offset : 0;
    if (auto err = cut(*fold_, to, foldName_)) return err;
    foldBytes_ = to;
    foldEndSeq_ = mark.seq;
    if (unsynced_ == fold_) unsynced_.reset();
  }
  nextSeq_ = mark.seq;
  broken_ = false;
  return intoFold;
}

base::Result<bool> Journal::Rotate() {
  {
    std::lock_guard lock(mu_);
    if (fold_) return base::Error::make("journal " + path_ + ": entries are set aside already");
    if (!file_ || bytes_ == 0 || damaged_) return false;
  }
  compactionStep("rotate");
  const std::string fresh = path_ + ".new";
  const int fd = fileOps().open(fresh, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osFail("open", fresh, errno).wrap("rotate journal");
  auto file = std::make_shared<const File>(fd);
  // The new name must last before an entry in the file is acknowledged. The
  // empty file goes again; were it left, it would only be replayed as empty.
  if (auto err = syncDirectory(dirOf(path_))) {
    (void)fileOps().unlink(fresh);
    return err.wrap("rotate journal");
  }
  compactionStep("switch");
  {
    std::lock_guard lock(mu_);
    fold_ = file_;
    foldName_ = liveName_;
    foldBytes_ = bytes_;
    foldEndSeq_ = nextSeq_;
    unsynced_ = file_;
    file_ = std::move(file);
    liveName_ = fresh;
    bytes_ = 0;
  }
  // Writers append to the fresh file from here on. The names follow, and a
  // crash between them leaves files that replay in order; names left wrong by
  // a failure are put right when the entries set aside are dropped.
  compactionStep("rename");
  const std::string aside = path_ + ".fold";
  if (fileOps().rename(path_, aside) != 0) {
    return base::Error::make(osError("rename " + path_, aside, errno)).wrap("rotate journal");
  }
  {
    std::lock_guard lock(mu_);
    foldName_ = aside;
  }
  if (fileOps().rename(fresh, path_) != 0) {
    return base::Error::make(osError("rename " + fresh, path_, errno)).wrap("rotate journal");
  }
  {
    std::lock_guard lock(mu_);
    liveName_ = path_;
  }
  // Names that a power cut takes back still replay in order (fold, journal,
  // new); the fold that follows waits until they last.
  if (auto err = syncDirectory(dirOf(path_))) return err.wrap("rotate journal");
  return true;
}

bool Journal::Folding() const {
  std::lock_guard lock(mu_);
  return fold_ != nullptr;
}

// The file set aside, read without the mutex: no writer adds to it.
std::unique_ptr<Journal::FileSourceHolder> Journal::foldSource() const {
  std::lock_guard lock(mu_);
  if (!fold_) return nullptr;
  return std::make_unique<FileSourceHolder>(fold_, foldBytes_, foldName_);
}

base::Error Journal::ReadFold(const std::function<base::Error(std::string_view entry, int64_t at)>& fn) const {
  const auto fold = foldSource();
  if (!fold) return {};
  Replay replay;
  uint64_t expect = 0;
  return walk(fold->source, fold->source.name(), expect, fn, replay);
}

base::Result<std::string> Journal::FoldEntryAt(int64_t at, size_t from, size_t n) const {
  const auto fold = foldSource();
  if (!fold) return base::Error::make("journal " + path_ + ": no entries are set aside");
  const FileSource& src = fold->source;
  const auto none = [&] {
    return base::Error::make("journal " + src.name() + ": no entry at offset " + std::to_string(at) + " holds bytes " +
                             std::to_string(from) + " to " + std::to_string(from + n));
  };
  std::string header, out;
  if (at < 0 || src.size() - at < int64_t(kHeader)) return none();
  if (auto err = src.read(at, kHeader, header)) return err;
  if (std::memcmp(header.data(), kMagic, 4) != 0) return none();
  const uint64_t len = getLE(header.data() + 4, 4);
  if (from > len || n > len - from || src.size() - at - int64_t(kHeader) < int64_t(len)) return none();
  if (auto err = src.read(at + int64_t(kHeader) + int64_t(from), n, out)) return err;
  return out;
}

base::Error Journal::DropFold() {
  std::string foldName, liveName;
  {
    std::lock_guard lock(mu_);
    if (!fold_) return {};
    foldName = foldName_;
    liveName = liveName_;
  }
  compactionStep("drop-fold");
  if (foldName != path_ && fileOps().unlink(foldName) != 0 && errno != ENOENT) {
    return osFail("remove", foldName, errno).wrap("drop folded journal");
  }
  // A live file that never took the journal's name takes it now, over the
  // entries set aside if they still have it.
  if (liveName != path_) {
    if (fileOps().rename(liveName, path_) != 0) {
      return base::Error::make(osError("rename " + liveName, path_, errno)).wrap("drop folded journal");
    }
  }
  // Until the removal lasts, the entries set aside count as still there: a
  // later fold drops them again.
  if (auto err = syncDirectory(dirOf(path_))) return err.wrap("drop folded journal");
  std::shared_ptr<const File> dropped;
  {
    std::lock_guard lock(mu_);
    if (liveName_ == liveName) liveName_ = path_;
    dropped = std::move(fold_);
    foldName_.clear();
    foldBytes_ = 0;
  }
  // Nameless now: its space goes back in steps rather than at its close.
  if (dropped) shrinkUnlinked(dropped->fd);
  return {};
}

base::Error Journal::Reset() {
  {
    std::lock_guard lock(mu_);
    file_.reset();
    unsynced_.reset();
    fold_.reset();
    foldName_.clear();
    liveName_ = path_;
    bytes_ = 0;
    foldBytes_ = 0;
    foldEndSeq_ = 0;
    damaged_ = false;
    broken_ = false;
  }
  base::Error err;
  for (const std::string& name : Files(path_)) {
    if (fileOps().unlink(name) != 0 && errno != ENOENT && !err) err = osFail("remove", name, errno);
  }
  if (auto synced = syncDirectory(dirOf(path_)); synced && !err) err = std::move(synced);
  return err;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<FileLock> FileLock::Take(const std::string& statePath) {
  if (auto err = prepareDirectory(statePath)) return err;
  const std::string path = statePath + ".lock";
  // Never removed: a lock file unlinked while another process waits on it
  // would let two processes each hold a lock.
  const int fd = fileOps().open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return osFail("open", path, errno).wrap("lock state file");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Error::make("state file " + statePath + " is in use by another process");
    return osFail("lock", path, err).wrap("lock state file");
  }
  FileLock l;
  l.fd_ = fd;
  return l;
}

}  // namespace vask::store
