#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "store/backend.hpp"
#include "store/fileops.hpp"
#include "store/fsutil.hpp"

namespace vask::store {

std::string osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(reason);
  return out;
}

base::Error osFail(std::string_view op, std::string_view path, int err) {
  return base::Error::make(osError(op, path, err));
}

namespace {

// mkdir -p with mode 0700. Says whether the last component was made here, so
// only a directory of our own gets its mode tightened.
base::Error makeDirs(const std::string& dir, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osFail("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirOf(dir);
  if (parent != dir) {
    bool parentCreated = false;
    if (auto err = makeDirs(parent, parentCreated)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
    return {};
  }
  const int err = errno;
  // Someone else made it meanwhile: fine, as long as it is a directory.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return osFail("mkdir", dir, err);
}

// Temporary names are unique per process and save, so no writer ever writes
// into another's file.
std::atomic<uint64_t> tmpCounter{0};

std::string temporaryName(const std::string& path) {
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++tmpCounter);
}

}  // namespace

base::Error prepareDirectory(const std::string& path) {
  const std::string dir = dirOf(path);
  if (dir == ".") return {};
  bool created = false;
  if (auto err = makeDirs(dir, created)) return err.wrap("create data directory");
  if (created && ::chmod(dir.c_str(), 0700) != 0) {
    return osFail("chmod", dir, errno).wrap("secure data directory");
  }
  return {};
}

base::Error syncDirectory(const std::string& dir) {
  if (fileOps().syncDirectory(dir) != 0) return osFail("sync", dir, errno).wrap("sync data directory");
  return {};
}

void shrinkUnlinked(int fd) {
  constexpr off_t kStep = off_t(4) << 20;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode)) return;
  for (off_t size = st.st_size; size > 0;) {
    size = size > kStep ? size - kStep : 0;
    // The sync makes each step's release its own commit, which this thread
    // waits for rather than a writer.
    if (fileOps().ftruncate(fd, size) != 0 || fileOps().fdatasync(fd) != 0) return;
  }
}

base::Result<std::string> resolveDataPath(const std::string& path) {
  std::string at = path;
  // The names below `at` that do not exist yet, each after a "/".
  std::string missing;
  int links = 0;
  // As the kernel does, a chain of links ends somewhere.
  constexpr int kMaxLinks = 40;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(at.c_str(), real) != nullptr) return cleanPath(std::string(real) + missing);
    if (errno != ENOENT) return osFail("resolve", path, errno);
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to a file not made yet: the file will be made where it points.
      if (++links > kMaxLinks) return osFail("resolve", path, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
      if (n < 0) return osFail("readlink", at, errno);
      target.resize(size_t(n));
      at = target.front() == '/' ? target : dirOf(at) + "/" + target;
      continue;
    }
    const std::string dir = dirOf(at);
    if (dir == at) return osFail("resolve", path, ENOENT);  // not even the root or "." is there
    const size_t slash = at.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(at) : std::string_view(at).substr(slash + 1);
    std::string step;
    step.reserve(1 + name.size() + missing.size());
    step.append("/").append(name).append(missing);
    missing = std::move(step);
    at = dir;
  }
}

void removeStaleTemporaries(const std::string& path) {
  const std::string dir = dirOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = base + ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == prefix || name.rfind(prefix + ".", 0) == 0) {
      (void)fileOps().unlink(dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
}

base::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  const int fd = fileOps().open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return osFail("open", path, errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return osFail("read", path, err);
    }
    out.append(chunk.data(), size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fileOps().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

namespace {

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  std::string_view kind() const override { return "file"; }

  base::Result<Loaded> load() override {
    auto bytes = readWholeFile(path_);
    if (!bytes) return bytes.error();
    Loaded out;
    if (*bytes) out.bytes = std::move(**bytes);
    return out;
  }

  base::Error save(std::string_view bytes) override {
    auto piece = beginSave();
    if (!piece) return piece.error();
    if (auto err = (*piece)->append(bytes)) return err;
    return (*piece)->commit();
  }

  // The document goes to a temporary file beside the state file, which
  // replaces it only once it is whole and on disk.
  class FilePieceSave final : public PieceSave {
   public:
    FilePieceSave(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    ~FilePieceSave() override {
      if (fd_ >= 0) ::close(fd_);
      if (!committed_) (void)fileOps().unlink(tmp_);
    }

    base::Error append(std::string_view piece) override {
      if (!writeAll(fd_, piece)) return osFail("write", tmp_, errno).wrap("write temporary state");
      written_ += int64_t(piece.size());
      paceWriteback();
      return {};
    }

    base::Error flush() override {
      if (fd_ < 0) return {};
      if (fileOps().fsync(fd_) != 0) return osFail("sync", tmp_, errno).wrap("sync temporary state");
      const int closed = ::close(fd_);
      fd_ = -1;
      if (closed != 0) return osFail("close", tmp_, errno).wrap("close temporary state");
      return {};
    }

    base::Error commit() override {
      if (auto err = flush()) return err;
      if (fileOps().rename(tmp_, path_) != 0) {
        return base::Error::make(osError("rename " + tmp_, path_, errno)).wrap("replace state");
      }
      committed_ = true;
      if (::chmod(path_.c_str(), 0600) != 0) return osFail("chmod", path_, errno).wrap("secure state");
      // The rename is durable only once the directory entry is on disk: until
      // then the save has not happened, though the new file already shows.
      if (auto err = syncDirectory(dirOf(path_))) return err.wrap("replace state");
      return {};
    }

    bool replaced() const override { return committed_; }

   private:
    // A large document left to the kernel's writeback reaches the disk all at
    // once at the closing fsync, and on a journalling file system the
    // journal's own syncs then wait for all of it. Written out a megabyte
    // at a time as it is made, the file is mostly on disk by the fsync, and
    // a journal sync meanwhile waits for one stretch at most.
    void paceWriteback() {
#ifdef __linux__
      if (written_ - started_ < kWritebackStretch) return;
      // The stretch before is waited for (it has had a stretch's time to go
      // out), so no more than one is on its way while the next is written.
      if (started_ > waited_) {
        (void)::sync_file_range(fd_, waited_, started_ - waited_,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited_ = started_;
      }
      (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
#endif
    }

    static constexpr int64_t kWritebackStretch = 1 << 20;
    std::string path_;
    std::string tmp_;
    int fd_;
    bool committed_ = false;
    // Bytes appended; from where writeback was last started; up to where it
    // was waited for.
    int64_t written_ = 0;
    int64_t started_ = 0;
    int64_t waited_ = 0;
  };

  base::Result<std::unique_ptr<PieceSave>> beginSave() override {
    if (auto err = prepareDirectory(path_)) return err;
    std::string tmp = temporaryName(path_);
    const int fd = fileOps().open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return osFail("open", tmp, errno).wrap("open temporary state");
    // The umask may have narrowed the mode further; never wider than 0600.
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      (void)fileOps().unlink(tmp);
      return osFail("chmod", tmp, err).wrap("secure temporary state");
    }
    return std::unique_ptr<PieceSave>(std::make_unique<FilePieceSave>(path_, std::move(tmp), fd));
  }

 private:
  std::string path_;
};

class MemoryBackend final : public Backend {
 public:
  std::string_view kind() const override { return "memory"; }
  base::Result<Loaded> load() override { return Loaded{}; }
  base::Error save(std::string_view) override { return {}; }
};

}  // namespace

std::unique_ptr<Backend> newMemoryBackend() { return std::make_unique<MemoryBackend>(); }

std::unique_ptr<Backend> newFileBackend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string dirOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

}  // namespace vask::store
