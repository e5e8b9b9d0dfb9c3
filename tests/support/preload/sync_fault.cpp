// Loaded with LD_PRELOAD into a real program: fsync, fdatasync and syncfs
// fail with EIO while the file named by VASK_SYNC_FAULT_TRIGGER exists, so a
// test can make a disk refuse to sync and let it recover, from outside the
// process. Built without sanitizers: a sanitized program preloads its
// sanitizer runtime first and this library after it.

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

bool faulting() {
  const char* trigger = ::getenv("VASK_SYNC_FAULT_TRIGGER");
  return trigger != nullptr && *trigger != '\0' && ::access(trigger, F_OK) == 0;
}

using SyncFn = int (*)(int);

// The C library's own function; looked up once per name.
SyncFn next(const char* name) { return reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, name)); }

int syncOrFail(SyncFn real, int fd) {
  if (faulting()) {
    errno = EIO;
    return -1;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const SyncFn real = next("fsync");
  return syncOrFail(real, fd);
}

int fdatasync(int fd) {
  static const SyncFn real = next("fdatasync");
  return syncOrFail(real, fd);
}

int syncfs(int fd) {
  static const SyncFn real = next("syncfs");
  return syncOrFail(real, fd);
}

}  // extern "C"
