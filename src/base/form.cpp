#include "base/form.hpp"

#include <string>

#include "base/ascii.hpp"

namespace vask::base::http {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of one parameter of a header value such as
// `form-data; name="a"; filename="b"`: a token or a quoted string, whose
// backslash escapes are undone. Nothing when the parameter is absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view wanted) {
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = trimOWS(value.substr(at + 1));
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimOWS(rest.substr(0, eq));
    rest = trimOWS(rest.substr(eq + 1));
    std::string out;
    size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      end = 1;
      for (; end < rest.size() && rest[end] != '"'; ++end) {
        if (rest[end] == '\\' && end + 1 < rest.size()) ++end;
        out.push_back(rest[end]);
      }
      if (end >= rest.size()) return std::nullopt;  // an unclosed quote
      ++end;
    } else {
      end = rest.find(';');
      if (end == std::string_view::npos) end = rest.size();
      out = std::string(trimOWS(rest.substr(0, end)));
    }
    if (equalFoldASCII(name, wanted)) return out;
    const size_t next = rest.find(';', end);
    if (next == std::string_view::npos) return std::nullopt;
    at = static_cast<size_t>(rest.data() + next - value.data());
  }
  return std::nullopt;
}

// RFC 2046: the body is a preamble, then "--boundary" lines that open each
// part, and "--boundary--" that closes the last; a part's content ends at the
// CR LF before the next delimiter.
std::optional<Values> parseMultipart(std::string_view boundary, std::string_view body) {
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string open = "--" + std::string(boundary);
  const std::string between = "\r\n" + open;
  size_t at = 0;
  if (body.substr(0, open.size()) != open) {
    at = body.find(between);
    if (at == std::string_view::npos) return std::nullopt;
    at += 2;
  }
  at += open.size();
  Values out;
  for (;;) {
    if (body.substr(at, 2) == "--") return out;
    // Transport padding after the delimiter, then its line break.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const size_t headersEnd = body.find("\r\n\r\n", at);
    const size_t blank = body.substr(at, 2) == "\r\n" ? at : headersEnd;
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view headers = body.substr(at, blank - at);
    const size_t contentStart = blank + (blank == at ? 2 : 4);
    const size_t contentEnd = body.find(between, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;

    std::optional<std::string> name;
    bool file = false;
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (!equalFoldASCII(trimOWS(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view value = trimOWS(line.substr(colon + 1));
      if (!startsWithFold(value, "form-data")) return std::nullopt;
      name = headerParam(value, "name");
      file = headerParam(value, "filename").has_value();
    }
    if (!name || name->empty()) return std::nullopt;
    if (!file) out[*name].emplace_back(body.substr(contentStart, contentEnd - contentStart));
    at = contentEnd + between.size();
  }
}

}  // namespace

bool isFormContentType(std::string_view contentType) {
  const std::string_view t = trimOWS(contentType);
  return startsWithFold(t, "application/x-www-form-urlencoded") || startsWithFold(t, "multipart/form-data");
}

std::optional<Values> parseForm(std::string_view contentType, std::string_view body) {
  const std::string_view t = trimOWS(contentType);
  if (startsWithFold(t, "multipart/form-data")) {
    auto boundary = headerParam(t, "boundary");
    if (!boundary) return std::nullopt;
    return parseMultipart(*boundary, body);
  }
  bool ok = true;
  Values out = parseQuery(body, &ok);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace vask::base::http
