#pragma once
// Outgoing HTTP(S) over libcurl: one call, one reply, a hard time limit, a cap
// on what is read, redirects followed only when asked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"

namespace vask::base::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of body when set: large payloads go out without a copy. The
  // bytes must outlive the call.
  std::string_view bodyView;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connectTimeout{0};  // 0: within the overall limit
  bool followRedirects = false;
  int maxRedirects = 10;
  // A request that starts over https follows no redirect to plain http.
  bool noDowngrade = false;
  size_t maxBody = 1 << 20;  // the transfer stops there and `truncated` is set
  // Leaves the connection open in a handle kept by the calling thread, for
  // callers that ask one host again and again.
  bool keepAlive = false;
  // When set and true, the call fails at once with "context canceled"; a
  // transfer under way stops at curl's next progress check (about a second
  // at most while the peer is silent).
  const std::atomic<bool>* cancel = nullptr;

  // For requests whose target comes from outside (see guarded_fetch.hpp).
  bool httpsOnly = false;
  bool noProxy = false;     // the *_proxy environment is ignored
  bool decompress = false;  // maxBody then counts decoded bytes
  std::string extraCAFile;  // PEM roots trusted besides the system's
  // Asked with the numeric address (and port) of every connection libcurl is
  // about to open, after name resolution; an error refuses that address.
  std::function<Error(const std::string& ip, int port)> allowAddress;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  Headers headers;
  std::string body;
  bool truncated = false;
};

// A transport failure (no connection, time-out, TLS) is an error, worded as Go's
// client words it: Get "URL": reason. Any status is a reply.
Result<ClientResponse> fetch(const ClientRequest& req);

// Go's name of the operation in a transport error: "Get", "Post".
std::string fetchOperation(std::string_view method);

// "404 Not Found": the status line as a client library reports it.
std::string statusLine(const ClientResponse& r);

}  // namespace vask::base::http
