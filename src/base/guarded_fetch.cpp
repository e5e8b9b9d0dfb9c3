/*
 * Decides from an address's text whether the server may connect to it, and sends a GET that hands
 * this decision to the HTTP client as a callback. The text is parsed to raw bytes, first as IPv4
 * and then as IPv6, and an IPv4 address found inside an IPv6 one goes through the same IPv4 table.
 * The fetcher's only state is its options, so each call builds its request afresh.
 */
#include "base/guarded_fetch.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vask::base::http {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

bool inV4(const V4& a, uint32_t net, int bits) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

bool publicV4(const V4& a) {
  // Networks are integers with the first octet in the highest byte, the layout inV4 builds from
  // the address.
  static constexpr std::pair<uint32_t, int> kRefused[] = {
      {0x00000000, 8},   // "this network", unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast included
  };
  for (const auto& [net, bits] : kRefused) {
    if (inV4(a, net, bits)) return false;
  }
  return true;
}

// Reads four bytes from index at, which must not exceed 12. With invert every bit is flipped, so
// 80 ff ff fe gives 127.0.0.1.
V4 v4At(const V6& a, size_t at, bool invert = false) {
  V4 out{};
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(invert ? ~a[at + i] : a[at + i]);
  return out;
}

bool prefix(const V6& a, std::initializer_list<uint8_t> bytes) {
  size_t i = 0;
  for (uint8_t b : bytes) {
    if (a[i++] != b) return false;
  }
  return true;
}

bool publicV6(const V6& a) {
  // IPv4 inside IPv6: mapped ::ffff:0:0/96 and compatible ::/96 (:: and ::1 land on 0.0.0.0/8).
  if (prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) || prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return publicV4(v4At(a, 12));
  }
  if (prefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return false;  // local-use NAT64 64:ff9b:1::/48
  if (prefix(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return publicV4(v4At(a, 12));  // NAT64
  if (prefix(a, {0x20, 0x02})) return publicV4(v4At(a, 2));  // 6to4
  if (prefix(a, {0x20, 0x01, 0x00, 0x00})) {                 // Teredo: server, then the obfuscated client
    // Both carried addresses must be public; a public server does not excuse a private client.
    return publicV4(v4At(a, 4)) && publicV4(v4At(a, 12, true));
  }
  if ((a[0] & 0xfe) == 0xfc) return false;                   // unique local fc00::/7
  if (a[0] == 0xff) return false;                            // multicast, every scope
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  return true;
}

}  // namespace

bool publicIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(ip);
  V4 v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return publicV4(v4);
  V6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return publicV6(v6);
  return false;
}

bool loopbackIP(std::string_view ip) {
  const std::string text(ip);
  V4 v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4[0] == 127;
  V6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  static constexpr V6 kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kOne) return true;
  return prefix(v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) && v6[12] == 127;
}

Result<ClientResponse> GuardedFetcher::get(const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers, size_t maxBody,
                                           std::chrono::milliseconds limit) const {
  ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  // The caller can shorten the configured timeout but not extend it: a limit of 10 s with the
  // default option gives 6 s.
  req.timeout = std::min(limit, opt_.timeout);
  req.connectTimeout = opt_.connectTimeout;
  req.followRedirects = false;
  req.maxBody = maxBody;
  req.httpsOnly = true;
  req.noProxy = true;
  req.decompress = true;
  req.extraCAFile = opt_.extraCAFile;
  const bool loopback = opt_.allowLoopback;
  req.allowAddress = [loopback](const std::string& addr, int) -> Error {
    // An empty Error accepts the address; loopback passes only when the option was set.
    if (publicIP(addr) || (loopback && loopbackIP(addr))) return {};
    return Error::make("refusing to connect to " + addr);
  };
  return fetch(req);
}

}  // namespace vask::base::http
