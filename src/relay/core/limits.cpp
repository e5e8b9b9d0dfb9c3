// The rate limiter's windows and the client address behind trusted proxies.

#include <boost/asio/ip/address.hpp>

#include "base/text.hpp"
#include "relay/core/limits.hpp"

namespace vask::relay {

using base::http::Request;

// The first hit on a key sets the end of its window and later hits do not move it. With a limit of
// 3, three hits pass and the fourth is refused without being counted.
bool rateLimiter::Allow(const std::string& key, int limit, base::Duration window) {
  const base::Time now = base::nowUTC();
  std::lock_guard lock(mu_);
  // Each 4096th call removes windows that have ended, so keys that never come back do not pile up
  // in the map, and the full walk is paid for only rarely.
  if (++ops_ >= 4096) {
    ops_ = 0;
    std::erase_if(entries_, [&](const auto& e) { return !e.second.Reset.after(now); });
  }
  auto it = entries_.find(key);
  if (it == entries_.end() || now.after(it->second.Reset)) {
    entries_[key] = rateEntry{1, now.add(window)};
    return true;
  }
  if (it->second.Count >= limit) return false;
  ++it->second.Count;
  return true;
}

// Takes back one counted hit but leaves the window's end alone. An unknown key gets no entry, and
// the count stops at 0.
void rateLimiter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.Count > 0) --it->second.Count;
}

size_t rateLimiter::sizeForTesting() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// "host:port" -> host; "[v6]:port" -> v6; anything else unchanged.
std::string_view hostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  const size_t colon = addr.rfind(':');
  // Only a single colon separates a port. In "::1" the first and last colon differ, so the address
  // is returned whole.
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

// Splits "host:port" the way a host-and-port parser does: a bare IPv6
// address has no port, a bracketed one may.
bool splitHostPort(std::string_view text, std::string_view& host) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return false;
  host = text.substr(0, colon);
  return true;
}

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

}  // namespace

std::vector<std::string> forwardedForEntries(const Request& r) {
  std::vector<std::string> out;
  for (const auto& line : r.headers.values("X-Forwarded-For")) {
    size_t start = 0;
    // start passes the end of the line once the last entry is taken, because comma is then the
    // line's size. Position size itself is still valid for substr and yields a blank entry, which
    // is dropped.
    while (start <= line.size()) {
      size_t comma = line.find(',', start);
      if (comma == std::string::npos) comma = line.size();
      const std::string_view entry = base::trimSpace(std::string_view(line).substr(start, comma - start));
      if (!entry.empty()) out.emplace_back(entry);
      start = comma + 1;
    }
  }
  return out;
}

std::string parseIPMaybePort(std::string_view text) {
  std::string_view host = text;
  std::string_view split;
  // "[::1]" without a port is not split, so its brackets are still there for the loops below to
  // strip.
  if (splitHostPort(text, split)) host = split;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const auto ip = parseIP(host);
  return ip ? ip->to_string() : std::string();
}

std::string clientIP(const Request& r, int trustedProxyHops) {
  if (trustedProxyHops > 0) {
    const auto entries = forwardedForEntries(r);
    // Proxies append to the header, so entries are counted from the right. Of two entries, 1 hop
    // picks the last and 2 hops the first; with 3 the header is too short and the peer address is
    // used.
    if (entries.size() >= static_cast<size_t>(trustedProxyHops)) {
      std::string ip = parseIPMaybePort(entries[entries.size() - static_cast<size_t>(trustedProxyHops)]);
      if (!ip.empty()) return ip;
    }
  }
  return std::string(hostPart(r.remoteAddr));
}

std::string rateLimitKey(std::string_view address) {
  const auto ip = parseIP(address);
  if (!ip) return std::string(address);
  if (ip->is_v4()) return ip->to_string();
  auto bytes = ip->to_v6().to_bytes();
  // Clears the last 8 of 16 bytes, so all addresses of one /64 count together:
  // 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vask::relay
