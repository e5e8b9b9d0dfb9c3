#include "store/fileops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace vask::store {
namespace {

FileOps& systemOps() {
  static FileOps ops;
  return ops;
}

std::atomic<FileOps*> current{nullptr};

}  // namespace

int FileOps::open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t FileOps::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileOps::rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int FileOps::unlink(const std::string& path) { return ::unlink(path.c_str()); }

int FileOps::syncDirectory(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  errno = err;
  return rc;
}

int64_t FileOps::freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

FileOps& fileOps() {
  FileOps* ops = current.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : systemOps();
}

void setFileOps(FileOps* ops) { current.store(ops, std::memory_order_release); }

void FaultyFileOps::arm(Mode mode, int64_t n, int err, std::string only) {
  std::lock_guard lk(mu_);
  mode_ = mode;
  n_ = n;
  err_ = err;
  only_ = std::move(only);
  calls_ = 0;
  hit_ = false;
}

void FaultyFileOps::heal() {
  std::lock_guard lk(mu_);
  mode_ = Mode::kNone;
}

int64_t FaultyFileOps::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool FaultyFileOps::hit() const {
  std::lock_guard lk(mu_);
  return hit_;
}

bool FaultyFileOps::fails(const std::string& path, Need need) {
  std::lock_guard lk(mu_);
  if (!only_.empty() && path.find(only_) == std::string::npos) return false;
  const int64_t call = ++calls_;
  bool fail = false;
  int err = err_;
  switch (mode_) {
    case Mode::kNone:
      break;
    case Mode::kOnce:
      fail = call == n_;
      break;
    case Mode::kFrom:
      fail = call >= n_;
      break;
    case Mode::kFull:
      fail = call >= n_ && need == Need::kSpace;
      err = ENOSPC;
      break;
  }
  if (!fail) return false;
  hit_ = true;
  errno = err;
  return true;
}

std::string FaultyFileOps::pathOf(int fd) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

void FaultyFileOps::synced(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lk(mu_);
  durable_[st.st_ino] = int64_t(st.st_size);
}

int FaultyFileOps::open(const std::string& path, int flags, mode_t mode) {
  // Faults are made where the store writes; a file opened to be read back
  // is where it recovers from them.
  if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0) return FileOps::open(path, flags, mode);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (fails(path, (flags & O_CREAT) != 0 && !existed ? Need::kSpace : Need::kNone)) return -1;
  const int fd = FileOps::open(path, flags, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lk(mu_);
    paths_[fd] = path;
    auto it = durable_.find(st.st_ino);
    if (!existed) {
      durable_[st.st_ino] = 0;
    } else if (it == durable_.end()) {
      durable_[st.st_ino] = int64_t(st.st_size);
    } else if ((flags & O_TRUNC) != 0) {
      it->second = 0;
    }
  }
  return fd;
}

ssize_t FaultyFileOps::write(int fd, const void* buf, size_t n) {
  if (fails(pathOf(fd), Need::kSpace)) return -1;
  return FileOps::write(fd, buf, n);
}

// A sync with nothing new to write (after a truncation, say) needs no room.
FaultyFileOps::Need FaultyFileOps::syncNeeds(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Need::kSpace;
  std::lock_guard lk(mu_);
  auto it = durable_.find(st.st_ino);
  return it != durable_.end() && int64_t(st.st_size) <= it->second ? Need::kNone : Need::kSpace;
}

int FaultyFileOps::fdatasync(int fd) {
  if (fails(pathOf(fd), syncNeeds(fd))) return -1;
  const int rc = FileOps::fdatasync(fd);
  if (rc == 0) synced(fd);
  return rc;
}

int FaultyFileOps::fsync(int fd) {
  if (fails(pathOf(fd), syncNeeds(fd))) return -1;
  const int rc = FileOps::fsync(fd);
  if (rc == 0) synced(fd);
  return rc;
}

int FaultyFileOps::ftruncate(int fd, off_t length) {
  if (fails(pathOf(fd), Need::kNone)) return -1;
  const int rc = FileOps::ftruncate(fd, length);
  struct stat st {};
  if (rc == 0 && ::fstat(fd, &st) == 0) {
    std::lock_guard lk(mu_);
    auto it = durable_.find(st.st_ino);
    if (it != durable_.end() && it->second > int64_t(length)) it->second = int64_t(length);
  }
  return rc;
}

int FaultyFileOps::rename(const std::string& from, const std::string& to) {
  if (fails(from + " " + to, Need::kNone)) return -1;
  const int rc = FileOps::rename(from, to);
  if (rc == 0) {
    std::lock_guard lk(mu_);
    for (auto& [fd, p] : paths_) {
      if (p == from) p = to;
    }
  }
  return rc;
}

int FaultyFileOps::unlink(const std::string& path) {
  if (fails(path, Need::kNone)) return -1;
  return FileOps::unlink(path);
}

int FaultyFileOps::syncDirectory(const std::string& dir) {
  // Names take no data blocks: as renames and removals, a directory sync
  // still works on a full disk (file systems keep room for metadata).
  if (fails(dir + "/.", Need::kNone)) return -1;
  return FileOps::syncDirectory(dir);
}

int64_t FaultyFileOps::freeSpace(const std::string& dir) {
  {
    std::lock_guard lk(mu_);
    if (mode_ == Mode::kFull && calls_ >= n_) return 0;
  }
  if (fails(dir, Need::kNone)) return -1;
  return FileOps::freeSpace(dir);
}

void FaultyFileOps::powerCut(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t keep = -1;
    {
      std::lock_guard lk(mu_);
      auto it = durable_.find(st.st_ino);
      if (it != durable_.end()) keep = it->second;
    }
    if (keep >= 0 && keep < int64_t(st.st_size)) (void)::truncate(path.c_str(), off_t(keep));
  }
  ::closedir(d);
}

}  // namespace vask::store
