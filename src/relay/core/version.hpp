#pragma once

namespace vask::relay {

// The program's version: health, meta, the start log, the version check, the
// version command and the User-Agent of the relay's own fetches report it.
inline constexpr const char* kVersion = "0.33.1";

}  // namespace vask::relay
