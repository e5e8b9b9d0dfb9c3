#pragma once
// Random bytes from the operating system, drawn in blocks into a per-thread
// buffer: one system call serves hundreds of small identifiers, and threads
// never contend. Not for keys: use the cryptographic layer for those.

#include <cstddef>
#include <cstdint>

namespace vask::base {

// Fills out with n random bytes; false when the system gave none.
bool threadRandomBytes(uint8_t* out, size_t n);

}  // namespace vask::base
