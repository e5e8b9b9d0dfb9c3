#pragma once
// HTTP requests and responses as handlers see them, independent of the
// transport that carries them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::base::http {

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string get(std::string_view name) const;
  // The same without a copy; valid until the headers change.
  std::string_view view(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where the router sends a request.
struct RouteMatch {
  enum class Kind { Found, Redirect, MethodNotAllowed, NotFound };
  Kind kind = Kind::NotFound;
  size_t route = 0;                           // Found
  std::map<std::string, std::string> params;  // Found: wildcard values, percent-decoded
  std::string location;                       // Redirect: clean path (+ "?" + query)
  std::string allow;                          // MethodNotAllowed: "GET, HEAD, POST"
};

struct Request {
  std::string method;     // upper case as sent: "GET"
  std::string target;     // the request target as sent: "/a%20b/c?x=1"
  std::string rawPath;    // the path part of target, still escaped
  std::string path;       // rawPath percent-decoded
  std::string rawQuery;   // after "?", without it
  std::string host;       // the Host header
  Headers headers;
  std::string body;       // at most the route's body cap
  bool bodyOverCap = false;  // the request carried more than the cap; the connection closes after the reply
  std::string remoteAddr;    // "ip:port", IPv6 in brackets

  // Filled by the router. The match is made once, when the server asks for
  // the body cap before reading the body, and kept for dispatch.
  std::optional<RouteMatch> match;
  int64_t bodyCap = 0;  // the matched route's cap; 0 until matched
  std::string pattern;  // the route pattern that matched, "GET /api/v1/agents/{agentID}"
  std::map<std::string, std::string> params;  // wildcard values, percent-decoded

  std::string pathValue(std::string_view name) const;
  // The first value of a query parameter ("" when absent), form-decoded.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

// What a handler writes. Headers may be changed until the first write or
// writeHeader; after that they are sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // The same as write(data) for bytes the caller is done with: a writer may
  // keep them rather than copy a large body.
  virtual void writeOwned(std::string data) { write(data); }
  // Sends what was written so far (streamed replies); the reply continues.
  virtual void flush() = 0;
  // True once the status line was decided (writeHeader or a first write).
  virtual bool started() const = 0;
  virtual int status() const = 0;
  // Close the connection after this reply instead of keeping it alive.
  virtual void closeAfterReply() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Status texts as servers write them: 404 -> "Not Found".
std::string_view statusText(int status);

// A plain-text error reply: "text/plain; charset=utf-8", nosniff, body text + "\n".
void plainError(ResponseWriter& w, std::string_view text, int status);

// Percent-decoding of a path segment; false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out);
// Query-component decoding ("+" is a space).
bool unescapeQuery(std::string_view in, std::string& out);
// Go's url.QueryEscape: letters, digits and "-_.~" kept, a blank as "+",
// every other byte as %XX.
std::string escapeQuery(std::string_view in);
// Go's url.PathEscape: one path segment, so "/" becomes %2F and a blank %20;
// "$&+:=@" stay as they are.
std::string escapePathSegment(std::string_view in);
// Every byte but the unreserved "A-Za-z0-9-._~" as %XX: a value that must stay
// one path segment whatever reads it, "@" and "+" included.
std::string escapeUnreserved(std::string_view in);

// A parsed query or form: each key with its values in the order sent. Keys
// are written in ascending byte order, as Go's url.Values encodes them.
using Values = std::map<std::string, std::vector<std::string>>;
// Go's url.ParseQuery: pairs split at "&", "+" a space. A pair with a bad
// escape or a semicolon is skipped and makes ok false; the rest is kept.
Values parseQuery(std::string_view query, bool* ok = nullptr);
// Go's url.Values.Encode: "k=v" pairs joined by "&", keys sorted.
std::string encodeQuery(const Values& values);
// The first value of key, or "".
std::string firstValue(const Values& values, std::string_view key);

// The date form of HTTP headers (IMF-fixdate): "Wed, 16 Dec 2026 22:47:30 GMT".
std::string httpDate(int64_t unixSeconds);
// Go's http.ParseTime: the IMF-fixdate, RFC 850 and ANSI C forms, all in GMT;
// unix seconds, or nothing for any other text.
std::optional<int64_t> parseHTTPDate(std::string_view text);

// A response recorded in memory, for tests of handlers and middleware.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  void flush() override {}
  bool started() const override { return status_ != 0; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  void closeAfterReply() override { closed_ = true; }

  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  bool closed() const { return closed_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool closed_ = false;
};

}  // namespace vask::base::http
