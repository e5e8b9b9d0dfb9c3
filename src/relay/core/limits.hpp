#pragma once
// The rate limiter every area counts requests with, and the client address
// its keys are built from.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/http.hpp"
#include "base/time.hpp"

namespace vask::relay {

// Fixed windows from the first hit, keyed by "purpose:id". In memory only.
class rateLimiter {
 public:
  bool Allow(const std::string& key, int limit, base::Duration window);
  void Release(const std::string& key);
  size_t sizeForTesting() const;

 private:
  struct rateEntry {
    int Count = 0;
    base::Time Reset;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, rateEntry> entries_;
  int ops_ = 0;
};

// Every entry of every X-Forwarded-For header, in order, blanks dropped.
std::vector<std::string> forwardedForEntries(const base::http::Request& r);
// The address of "ip", "ip:port" or "[v6]:port" in canonical form; "" when it is none.
std::string parseIPMaybePort(std::string_view text);
// The client as the given number of trusted proxies in front of the relay report it.
std::string clientIP(const base::http::Request& r, int trustedProxyHops);
// An IPv4 address as it is, an IPv6 address as its /64, anything else unchanged.
std::string rateLimitKey(std::string_view address);

}  // namespace vask::relay
