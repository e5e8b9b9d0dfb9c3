#pragma once
// Every file operation of a file store goes through one small interface, so
// a test can make any single one of them fail and check that nothing the
// store acknowledged is lost and nothing it refused is kept. The calls keep
// the system's convention: -1 (or a negative count) with errno set.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vask::store {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const std::string& path, int flags, mode_t mode = 0);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int unlink(const std::string& path);
  // Flushes a directory's entries (new names, renames, removals) to disk.
  virtual int syncDirectory(const std::string& dir);
  // Bytes an unprivileged writer may still use on dir's file system.
  virtual int64_t freeSpace(const std::string& dir);
};

// The operations in use: the system's, unless a test put its own in place.
FileOps& fileOps();
// Tests: puts ops in place (nullptr: the system's again). Not while a store
// is open.
void setFileOps(FileOps* ops);

// A FileOps whose counted calls fail on demand, for fault-injection tests and
// the fault loop. It also tracks how much of each file a sync made durable,
// so powerCut() can leave a directory as a power cut would (each file cut to
// its last synced length).
class FaultyFileOps final : public FileOps {
 public:
  enum class Mode {
    kNone,
    // The nth counted call fails once with the error.
    kOnce,
    // The nth counted call and every one after fail with the error, as a
    // broken disk does (heal() ends it).
    kFrom,
    // From the nth counted call on, what needs space (writing, creating,
    // syncing new bytes) fails with ENOSPC and freeSpace says 0; names
    // (renames, removals, directory syncs) and truncation still work
    // (heal() ends it).
    kFull,
  };

  // Opening a file only to read it is never counted. Of the other calls,
  // only those on paths holding only (any call when empty) are counted and
  // may fail. A directory sync's path is the directory followed by "/.", a
  // rename's both paths with a space between.
  void arm(Mode mode, int64_t n, int err = 5 /* EIO */, std::string only = "");
  void heal();
  // Counted calls so far, and whether the armed fault was hit.
  int64_t calls() const;
  bool hit() const;

  // Cuts every regular file of dir that went through this object to the
  // length its last successful sync left (files it never saw are left).
  void powerCut(const std::string& dir);

  int open(const std::string& path, int flags, mode_t mode = 0) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int syncDirectory(const std::string& dir) override;
  int64_t freeSpace(const std::string& dir) override;

 private:
  enum class Need { kNone, kSpace };
  // Whether this call fails; sets errno when it does.
  bool fails(const std::string& path, Need need);
  std::string pathOf(int fd);
  Need syncNeeds(int fd);
  void synced(int fd);

  mutable std::mutex mu_;
  Mode mode_ = Mode::kNone;
  int64_t n_ = 0;
  int err_ = 5;
  std::string only_;
  int64_t calls_ = 0;
  bool hit_ = false;
  std::map<int, std::string> paths_;
  // Per inode: bytes known durable.
  std::map<ino_t, int64_t> durable_;
};

}  // namespace vask::store
