#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>

#include "store/backend.hpp"
#include "store/fsutil.hpp"

namespace vask::store {
namespace {

constexpr char kMagic[4] = {'V', 'J', 'N', 'L'};
constexpr size_t kHeader = 20;
// No entry comes near this; a length above it is damage, not data.
constexpr uint32_t kMaxEntry = 1u << 30;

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

struct Frame {
  uint64_t seq = 0;
  std::string_view entry;
  size_t end = 0;
};

// The sound frame at offset at, if there is one.
bool frameAt(std::string_view data, size_t at, Frame& out) {
  if (data.size() - at < kHeader || std::memcmp(data.data() + at, kMagic, 4) != 0) return false;
  const uint32_t len = uint32_t(getLE(data.data() + at + 4, 4));
  if (len > kMaxEntry || data.size() - at - kHeader < len) return false;
  const uint32_t sum = uint32_t(getLE(data.data() + at + 8, 4));
  out.seq = getLE(data.data() + at + 12, 8);
  out.entry = data.substr(at + kHeader, len);
  if (checksum(out.seq, out.entry) != sum) return false;
  out.end = at + kHeader + len;
  return true;
}

// Whether any sound frame starts after offset from.
bool soundFrameAfter(std::string_view data, size_t from) {
  for (size_t at = from + 1; at + kHeader <= data.size(); ++at) {
    at = data.find(std::string_view(kMagic, 4), at);
    if (at == std::string_view::npos) return false;
    Frame f;
    if (frameAt(data, at, f)) return true;
  }
  return false;
}

void appendFrame(std::string& out, uint64_t seq, std::string_view entry) {
  out.append(kMagic, 4);
  putU32(out, uint32_t(entry.size()));
  putU32(out, checksum(seq, entry));
  putU64(out, seq);
  out.append(entry);
}

}  // namespace

std::string Journal::EncodeFrame(uint64_t seq, std::string_view entry) {
  std::string out;
  appendFrame(out, seq, entry);
  return out;
}

base::Error Journal::parse(const std::string& path, std::string_view all, Replay& replay) {
  size_t at = 0;
  uint64_t expect = 0;
  while (at < all.size()) {
    Frame f;
    if (!frameAt(all, at, f)) {
      if (soundFrameAfter(all, at)) {
        return base::Error::make("journal " + path + " is damaged at offset " + std::to_string(at) +
                                 " and entries follow; refusing to start (nothing was changed)");
      }
      replay.droppedTail = true;
      replay.tailOffset = int64_t(at);
      replay.tailBytes = int64_t(all.size() - at);
      break;
    }
    if (expect != 0 && f.seq != expect) {
      return base::Error::make("journal " + path + " skips from entry " + std::to_string(expect - 1) + " to " +
                               std::to_string(f.seq) + " at offset " + std::to_string(at) +
                               "; refusing to start (nothing was changed)");
    }
    expect = f.seq + 1;
    replay.entries.emplace_back(f.entry);
    at = f.end;
  }
  replay.soundBytes = int64_t(at);
  replay.nextSeq = expect == 0 ? 1 : expect;
  replay.found = true;
  return {};
}

base::Result<Journal::Replay> Journal::Read(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return data.error().wrap("read journal");
  if (!*data) return Replay{};
  return Parse(**data, path);
}

base::Result<Journal::Replay> Journal::Parse(std::string_view bytes, const std::string& name) {
  Replay replay;
  if (auto err = parse(name, bytes, replay)) return err;
  return replay;
}

base::Result<std::unique_ptr<Journal>> Journal::Open(std::string path, Replay& replay) {
  replay = Replay{};
  auto read = Read(path);
  if (!read) return read.error();
  replay = std::move(*read);
  return Resume(std::move(path), replay);
}

base::Result<std::unique_ptr<Journal>> Journal::Resume(std::string path, const Replay& replay) {
  std::unique_ptr<Journal> j(new Journal(std::move(path)));
  // A journal rewrite that was cut short: the journal itself is still whole.
  (void)::unlink((j->path_ + ".next").c_str());
  const int64_t at = replay.soundBytes;
  j->bytes_ = at;
  j->nextSeq_ = replay.nextSeq;
  if (replay.found) {
    if (auto err = j->openForAppend()) return err;
    if (replay.droppedTail) {
      // New entries must follow the last sound one, not the torn remains.
      if (::ftruncate(j->fd_, off_t(at)) != 0 || ::fdatasync(j->fd_) != 0) {
        return osFail("truncate", j->path_, errno).wrap("cut torn journal tail");
      }
    }
  }
  return j;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Journal::openForAppend() {
  // Readable too: entries that arrive during a compaction are read back to
  // carry them into the journal that replaces this one.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osFail("open", path_, errno).wrap("open journal");
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

int64_t Journal::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool Journal::Linked() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return true;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

base::Error Journal::Append(std::string_view entry) {
  if (auto err = Write(entry)) return err;
  return Sync();
}

base::Error Journal::Write(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto err = prepareDirectory(path_)) return err;
    if (auto err = openForAppend()) return err;
    // The new file's name must outlast a crash as much as its contents.
    syncDirectory(dirOf(path_));
  }
  frame_.clear();
  appendFrame(frame_, nextSeq_, entry);
  if (!writeAll(fd_, frame_)) {
    const int err = errno;
    // Cut back, so the next entry does not follow a damaged one.
    if (::ftruncate(fd_, off_t(bytes_)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return osFail("append", path_, err).wrap("write journal");
  }
  bytes_ += int64_t(frame_.size());
  ++nextSeq_;
  return {};
}

base::Error Journal::Sync() {
  std::lock_guard lock(mu_);
  // Entries carried into a replacing journal were synced with it.
  if (fd_ < 0 || ::fdatasync(fd_) == 0) return {};
  return osFail("sync", path_, errno).wrap("write journal");
}

base::Error Journal::DropThrough(int64_t upTo) {
  std::lock_guard lock(mu_);
  return dropLocked(upTo);
}

base::Error Journal::dropLocked(int64_t upTo) {
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
    // The file lost its name (its directory went away): start a new one.
    ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
    return {};
  }
  if (fd_ < 0 || upTo >= bytes_) {
    if (fd_ >= 0 && bytes_ > 0) {
      if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) return osFail("truncate", path_, errno).wrap("empty journal");
    }
    bytes_ = 0;
    return {};
  }
  // Entries arrived while the document was being written: they move to a new
  // journal that replaces this one, so a crash at any point still finds them.
  std::string tail(size_t(bytes_ - upTo), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd_, tail.data() + got, tail.size() - got, off_t(upTo) + off_t(got));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return osFail("read", path_, n < 0 ? errno : EIO).wrap("keep journal tail");
    }
    got += size_t(n);
  }
  const std::string next = path_ + ".next";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osFail("open", next, errno).wrap("keep journal tail");
  if (!writeAll(fd, tail) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    (void)::unlink(next.c_str());
    return osFail("write", next, err).wrap("keep journal tail");
  }
  ::close(fd);
  if (::rename(next.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(next.c_str());
    return osFail("rename", next, err).wrap("keep journal tail");
  }
  syncDirectory(dirOf(path_));
  bytes_ = int64_t(tail.size());
  return openForAppend();
}

base::Error Journal::Remove() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bytes_ = 0;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return osFail("remove", path_, errno);
  syncDirectory(dirOf(path_));
  return {};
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
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
