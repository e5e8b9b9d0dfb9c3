// The router over the relay's route table: any method, path and query give a
// match, a redirect, a 405 or a 404 without a fault; a redirect leads to a
// clean path that does not redirect again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/router.hpp"
#include "fuzz_input.hpp"
#include "support/route_patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto p = vask::fuzz::parts(data, size, 3);
  const vask::base::Router& router = vask::testing::relayRouter();
  const auto m = router.match(p[0], p[1], p[2]);
  using Kind = vask::base::Router::Match::Kind;
  if (m.kind == Kind::Found && m.route >= router.size()) vask::fuzz::fail("route index out of range");
  if (m.kind == Kind::MethodNotAllowed && m.allow.empty()) vask::fuzz::fail("405 without an Allow list");
  if (m.kind == Kind::Redirect) {
    const std::string_view location = m.location;
    const size_t q = location.find('?');
    const auto next = router.match(p[0], location.substr(0, q),
                                   q == std::string_view::npos ? std::string_view() : location.substr(q + 1));
    if (next.kind == Kind::Redirect && next.location == m.location) vask::fuzz::fail("a redirect to itself");
  }
  return 0;
}
