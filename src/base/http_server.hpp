#pragma once
// A plain-HTTP/1.1 server on Boost.Beast with the behaviour clients of the
// relay count on: time-outs on reading headers, bodies and writes, an idle
// limit for kept-alive connections, a cap on header size (431 beyond it), a
// per-route body cap decided after the headers are read, "Expect:
// 100-continue" answered, a Date header, HEAD answered without a body, and
// streamed replies. Handlers run on a worker pool apart from the I/O threads,
// so a handler waiting on a slow outside call never stalls other connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/http.hpp"

namespace vask::base::http {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};   // whole request, from its first byte
  std::chrono::milliseconds writeTimeout{30000};  // whole reply
  std::chrono::milliseconds idleTimeout{120000};  // between requests on a kept-alive connection
  size_t maxHeaderBytes = 1 << 20;
  int ioThreads = 0;      // 0: half the cores
  int workerThreads = 0;  // 0: twice the cores, at least 8
  // The largest body to read for a request whose headers are known; bytes
  // beyond it are not read, Request::bodyOverCap is set and the connection
  // closes after the reply.
  // It may record on the request what it learned (the route it matched).
  std::function<int64_t(Request&)> bodyCap;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" (every interface) or "[v6]:port". Port 0 picks a free port.
  Error listen(const std::string& address);
  // "127.0.0.1:40123": the address actually bound.
  std::string boundAddress() const;

  // Accepts and serves until shutdown; returns when the server has stopped.
  void serve();

  // Stops accepting, lets requests in flight finish (connections close after
  // their current reply, idle ones at once) and waits up to timeout. Returns
  // an error when requests were still running at the deadline.
  Error shutdown(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vask::base::http
