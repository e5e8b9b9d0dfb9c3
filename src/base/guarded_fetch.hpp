#pragma once
// The one way the server fetches a URL that someone outside named (OAuth
// client documents, identity issuers): https only, public addresses only,
// checked on the address being connected after resolution, no redirects, no
// proxy, bounded in time and in decoded size.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/http_client.hpp"

namespace vask::base::http {

// Whether an address (IPv4 or IPv6 text) is one the server may connect to on
// an outsider's word. Loopback, private, shared, benchmarking, reserved,
// unspecified, multicast, link-local and broadcast addresses are not, and an
// IPv4 address carried inside IPv6 (mapped, compatible, NAT64, 6to4, Teredo)
// is judged as that IPv4 address. Text that is no address is not public.
bool publicIP(std::string_view ip);
// 127.0.0.0/8, ::1 and an IPv4-mapped 127.0.0.0/8.
bool loopbackIP(std::string_view ip);

struct GuardOptions {
  // Development only: loopback targets (stand-ins in tests) and extra roots.
  bool allowLoopback = false;
  std::string extraCAFile;
  std::chrono::milliseconds timeout{6000};
  std::chrono::milliseconds connectTimeout{4000};
};

class GuardedFetcher {
 public:
  explicit GuardedFetcher(GuardOptions options) : opt_(std::move(options)) {}

  // A GET; the reply is cut after maxBody decoded bytes (truncated set). A
  // refused address fails with "... refusing to connect to <ip>".
  Result<ClientResponse> get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                             size_t maxBody, std::chrono::milliseconds limit) const;

  const GuardOptions& options() const { return opt_; }

 private:
  GuardOptions opt_;
};

}  // namespace vask::base::http
