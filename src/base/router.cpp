#include "base/router.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>

namespace vask::base {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// A request segment as compared and captured: decoded, or as sent when its
// escapes are malformed (the same fallback Go's mux uses).
std::string_view segmentValue(std::string_view raw, std::string& buf) {
  if (raw.find('%') == std::string_view::npos) return raw;
  if (!http::unescapePath(raw, buf)) return raw;
  return buf;
}

bool isWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// True when cleanPath would return p unchanged: rooted, no empty segment but a
// final one, no "." or "..". Checked first so clean requests allocate nothing.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// RFC 3986 pchar and "/", less "%" which is handled apart.
bool isPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The redirect target. The path is already escaped, so its escapes stay as
// they are (re-escaping would turn "%20" into "%2520"); any byte not allowed
// in a path is escaped, which also keeps "/\host" from reading as a
// scheme-relative URL to browsers.
std::string location(std::string_view path, std::string_view rawQuery) {
  std::string out;
  out.reserve(path.size() + rawQuery.size() + 8);
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      out += '%';
    } else if (isPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  if (!rawQuery.empty()) {
    out += '?';
    for (const char ch : rawQuery) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7f) {
        appendEscaped(out, c);
      } else {
        out += ch;
      }
    }
  }
  return out;
}

enum class SegKind { Literal, Wild, Subtree };

struct Segment {
  SegKind kind;
  std::string text;  // the decoded literal, or the wildcard's name
};

// How two patterns' match sets relate, as in Go's registration check.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Overlaps, Disjoint };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent:
      return b;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == SegKind::Subtree && b.kind == SegKind::Subtree) return Rel::Equivalent;
  if (a.kind == SegKind::Subtree) return Rel::MoreGeneral;
  if (b.kind == SegKind::Subtree) return Rel::MoreSpecific;
  if (a.kind == SegKind::Wild && b.kind == SegKind::Wild) return Rel::Equivalent;
  if (a.kind == SegKind::Wild) return Rel::MoreGeneral;
  if (b.kind == SegKind::Wild) return Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  const bool aSub = a.back().kind == SegKind::Subtree;
  const bool bSub = b.back().kind == SegKind::Subtree;
  if (a.size() != b.size() && !aSub && !bSub) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  if (a.size() < b.size() && aSub) return combine(rel, Rel::MoreGeneral);
  if (b.size() < a.size() && bSub) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compareMethods(std::string_view a, std::string_view b) {
  if (a == b) return Rel::Equivalent;
  if (a == "GET" && b == "HEAD") return Rel::MoreGeneral;
  if (a == "HEAD" && b == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("router: pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p[0] != '/') in += '/';
  in += p;
  std::string out = "/";
  const size_t n = in.size();
  size_t r = 1;
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      size_t w = out.size();
      if (w > 1) {
        --w;
        while (w > 1 && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && in[r] != '/') out += in[r++];
    }
  }
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

struct Router::Route {
  std::string pattern;
  std::string method;
  std::vector<Segment> segments;
  std::vector<std::string> names;  // wildcard names in path order
};

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by key
  std::unique_ptr<Node> wild;
  size_t leaf = kNone;     // the route whose path ends here
  size_t subtree = kNone;  // the route whose trailing slash claims everything below

  const Node* findLiteral(std::string_view key) const {
    auto it = std::lower_bound(literals.begin(), literals.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return it != literals.end() && it->first == key ? it->second.get() : nullptr;
  }

  Node& literal(const std::string& key) {
    auto it = std::lower_bound(literals.begin(), literals.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it == literals.end() || it->first != key) it = literals.emplace(it, key, std::make_unique<Node>());
    return *it->second;
  }
};

struct Router::Walk {
  std::array<std::string_view, kMaxSegments> captures;
  size_t count = 0;
  size_t route = kNone;
};

namespace {

// Whether route matches path + "/" exactly rather than as something below it.
template <class Route>
bool exactFor(const Route& r, std::string_view path) {
  if (r.segments.back().kind != SegKind::Subtree) return true;
  return r.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// Depth-first in order of specificity at each segment: literal, then
// wildcard, then subtree. Registration rejects overlapping patterns, so the
// first leaf reached is the most specific one. path is empty or begins with
// "/"; extraSlash matches as though one more "/" followed it, which lets the
// trailing-slash probe run without building a new string.
template <class Node, class Walk>
bool walk(const Node& n, std::string_view path, bool extraSlash, Walk& w) {
  if (path.empty() && !extraSlash) {
    if (n.leaf == kNone) return false;
    w.route = n.leaf;
    return true;
  }
  // A final "/" is matched only by a subtree; a wildcard needs a segment.
  const bool slashOnly = path.empty() || path == "/";
  if (!slashOnly) {
    const std::string_view body = path.substr(1);
    const size_t end = body.find('/');
    const std::string_view seg = body.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : body.substr(end);
    if (!n.literals.empty()) {
      std::string buf;
      const Node* c = n.findLiteral(segmentValue(seg, buf));
      if (c != nullptr && walk(*c, rest, extraSlash, w)) return true;
    }
    if (n.wild && !seg.empty()) {
      w.captures[w.count++] = seg;
      if (walk(*n.wild, rest, extraSlash, w)) return true;
      --w.count;
    }
  }
  if (n.subtree == kNone) return false;
  w.route = n.subtree;
  return true;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

size_t Router::add(std::string_view pat) {
  const size_t space = pat.find(' ');
  if (space == std::string_view::npos || space == 0) badPattern(pat, "want \"METHOD /path\"");
  Route r;
  r.pattern = std::string(pat);
  r.method = std::string(pat.substr(0, space));
  if (!std::all_of(r.method.begin(), r.method.end(), isTokenChar)) badPattern(pat, "bad method");
  const std::string_view path = pat.substr(space + 1);
  if (path.empty() || path[0] != '/') badPattern(pat, "path must begin with \"/\"");
  if (!isClean(path)) badPattern(pat, "path is not clean, so no request could match it");

  std::string_view rest = path;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      r.segments.push_back({SegKind::Subtree, ""});
      break;
    }
    const size_t end = rest.find('/');
    const std::string_view seg = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (seg.find('{') == std::string_view::npos) {
      std::string lit;
      if (!http::unescapePath(seg, lit)) badPattern(pat, "bad escape in a literal segment");
      r.segments.push_back({SegKind::Literal, std::move(lit)});
      continue;
    }
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') {
      badPattern(pat, "a wildcard must be a whole segment \"{name}\"");
    }
    const std::string_view name = seg.substr(1, seg.size() - 2);
    if (!isWildcardName(name)) badPattern(pat, "bad wildcard name");
    if (std::find(r.names.begin(), r.names.end(), name) != r.names.end()) {
      badPattern(pat, "duplicate wildcard name");
    }
    r.names.emplace_back(name);
    r.segments.push_back({SegKind::Wild, std::string(name)});
  }
  if (r.segments.size() > kMaxSegments) badPattern(pat, "too many segments");

  for (const Route& old : routes_) {
    const Rel m = compareMethods(r.method, old.method);
    if (m == Rel::Disjoint) continue;
    const Rel rel = combine(m, comparePaths(r.segments, old.segments));
    if (rel == Rel::Equivalent) badPattern(pat, "duplicates \"" + old.pattern + "\"");
    if (rel == Rel::Overlaps) {
      badPattern(pat, "overlaps \"" + old.pattern + "\" and neither is more specific");
    }
  }

  auto t = std::find_if(trees_.begin(), trees_.end(), [&](const auto& e) { return e.first == r.method; });
  if (t == trees_.end()) t = trees_.emplace(trees_.end(), r.method, std::make_unique<Node>());
  Node* root = t->second.get();
  const size_t index = routes_.size();
  Node* n = root;
  for (const Segment& s : r.segments) {
    if (s.kind == SegKind::Subtree) {
      assert(n->subtree == kNone);
      n->subtree = index;
      n = nullptr;
      break;
    }
    if (s.kind == SegKind::Wild) {
      if (!n->wild) n->wild = std::make_unique<Node>();
      n = n->wild.get();
    } else {
      n = &n->literal(s.text);
    }
  }
  if (n != nullptr) {
    assert(n->leaf == kNone);
    n->leaf = index;
  }
  routes_.push_back(std::move(r));
  return index;
}

const std::string& Router::pattern(size_t route) const { return routes_.at(route).pattern; }

size_t Router::size() const { return routes_.size(); }

const Router::Node* Router::tree(std::string_view method) const {
  for (const auto& [m, root] : trees_) {
    if (m == method) return root.get();
  }
  return nullptr;
}

bool Router::find(std::string_view method, std::string_view path, bool extraSlash, Walk& w) const {
  if (const Node* t = tree(method); t != nullptr && walk(*t, path, extraSlash, w)) return true;
  if (method == "HEAD") {
    if (const Node* t = tree("GET"); t != nullptr && walk(*t, path, extraSlash, w)) return true;
  }
  return false;
}

std::string Router::allowedMethods(std::string_view path) const {
  const bool trailing = !path.empty() && path.back() == '/';
  std::vector<std::string_view> methods;
  for (const auto& [m, root] : trees_) {
    Walk w;
    // The trailing-slash form counts too: that method would be redirected to it.
    if (walk(*root, path, false, w) || (!trailing && walk(*root, path, true, w))) methods.push_back(m);
  }
  const auto has = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  if (has("GET") && !has("HEAD")) methods.push_back("HEAD");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Router::Match Router::match(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const {
  Match out;
  std::string cleaned;
  std::string_view path = rawPath;
  bool dirty = false;
  if (!isClean(rawPath)) {
    cleaned = cleanPath(rawPath);
    path = cleaned;
    dirty = cleaned != rawPath;
  }

  Walk w;
  const bool found = find(method, path, false, w);

  // "/tree" with nothing exact of its own goes to "/tree/" when that is a
  // subtree root for this method.
  if (path.back() != '/' && (!found || routes_[w.route].segments.back().kind == SegKind::Subtree)) {
    Walk probe;
    if (find(method, path, true, probe) && exactFor(routes_[probe.route], path)) {
      std::string target(path);
      target += '/';
      out.kind = Match::Kind::Redirect;
      out.location = location(target, rawQuery);
      return out;
    }
  }
  if (dirty) {
    out.kind = Match::Kind::Redirect;
    out.location = location(path, rawQuery);
    return out;
  }
  if (found) {
    const Route& r = routes_[w.route];
    assert(w.count == r.names.size());
    out.kind = Match::Kind::Found;
    out.route = w.route;
    std::string buf;
    for (size_t i = 0; i < w.count; ++i) out.params.emplace(r.names[i], segmentValue(w.captures[i], buf));
    return out;
  }
  out.allow = allowedMethods(path);
  out.kind = out.allow.empty() ? Match::Kind::NotFound : Match::Kind::MethodNotAllowed;
  return out;
}

}  // namespace vask::base
