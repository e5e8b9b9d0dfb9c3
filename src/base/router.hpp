#pragma once
// Method-and-path routing with the rules of Go 1.22's net/http ServeMux, which
// the relay's clients and links were built against: "METHOD /path" patterns,
// "{name}" wildcards over one whole segment, trailing-slash subtrees, the most
// specific pattern winning, clean-path redirects and 405 with an Allow list.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"

namespace vask::base {

// Go's path.Clean on a rooted path, keeping a trailing slash: the form a
// request's path is redirected to when it is not clean.
std::string cleanPath(std::string_view p);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers "METHOD /path" and returns its index, counting from 0 in
  // registration order. A malformed pattern, or one that duplicates or
  // overlaps an earlier one so that neither is more specific, throws
  // std::invalid_argument: the route table is fixed at build time.
  size_t add(std::string_view pattern);
  const std::string& pattern(size_t route) const;
  size_t size() const;

  using Match = http::RouteMatch;

  // rawPath is the path as sent, still escaped; rawQuery is what followed "?".
  Match match(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const;

  // Patterns deeper than this are refused; it bounds the matcher's recursion
  // and its wildcard buffer whatever the request path looks like.
  static constexpr size_t kMaxSegments = 32;

 private:
  struct Node;
  struct Route;
  struct Walk;

  const Node* tree(std::string_view method) const;
  bool find(std::string_view method, std::string_view path, bool extraSlash, Walk& w) const;
  std::string allowedMethods(std::string_view path) const;

  std::vector<Route> routes_;
  // One tree per method; a handful of methods, so a linear scan beats hashing.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
};

}  // namespace vask::base
