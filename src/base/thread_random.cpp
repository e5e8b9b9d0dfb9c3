#include "base/thread_random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vask::base {

namespace {

struct Pool {
  std::array<uint8_t, 4096> bytes{};
  size_t used = sizeof bytes;  // empty until first use
};
thread_local Pool pool;

bool refill() {
  size_t got = 0;
  while (got < pool.bytes.size()) {
    const ssize_t n = getrandom(pool.bytes.data() + got, pool.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  pool.used = 0;
  return true;
}

}  // namespace

bool threadRandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    if (pool.used == pool.bytes.size() && !refill()) return false;
    const size_t take = std::min(n, pool.bytes.size() - pool.used);
    std::memcpy(out, pool.bytes.data() + pool.used, take);
    // Bytes handed out are not kept where a later reader of memory could find them.
    std::memset(pool.bytes.data() + pool.used, 0, take);
    pool.used += take;
    out += take;
    n -= take;
  }
  return true;
}

}  // namespace vask::base
