#pragma once

#include <string_view>

namespace vask::base {

// "localhost" in any case, or an address in 127.0.0.0/8 or ::1 (also written
// as an IPv4-mapped address).
bool isLoopbackHost(std::string_view host);

}  // namespace vask::base
