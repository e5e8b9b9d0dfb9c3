/*
 * Tells whether a host name or literal address means loopback, by comparing text and address bytes
 * without a DNS lookup.
 */
#include "base/hosts.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.hpp"

namespace vask::base {

bool isLoopbackHost(std::string_view host) {
  if (base::equalFold(host, "localhost")) return true;
  const std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, kLoopback, 16) == 0) return true;
    return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;
  }
  return false;
}

}  // namespace vask::base
