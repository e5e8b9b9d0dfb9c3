#pragma once
// A plain-HTTP/1.1 server on Boost.Beast with the behaviour clients of the
// relay count on: time-outs on reading headers, bodies and writes, an idle
// limit for kept-alive connections, a cap on header size (431 beyond it), a
// per-route body cap decided after the headers are read, "Expect:
// 100-continue" answered, a Date header, HEAD answered without a body, and
// streamed replies. A handler runs on the I/O thread that read its request,
// unless the owner says the request may block for long: whole-document writes
// run on a pool, and calls to outside services on a small pool of their own,
// so neither stalls other connections and a stalled service cannot take the
// threads storage work needs. Without a classifier every handler runs on the
// first pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/http.hpp"

namespace vask::base::http {

// Where a handler runs.
enum class Lane {
  // The I/O thread that read the request: for handlers that never wait.
  InPlace,
  // The pool for handlers that may wait on storage.
  Pool,
  // The pool for handlers that wait on outside services.
  Outbound,
};

// What the server needs to know of a request once its headers are read.
struct RequestClass {
  // The largest body to read; bytes beyond it are not read,
  // Request::bodyOverCap is set and the connection closes after the reply.
  int64_t bodyCap = 10 << 20;
  Lane lane = Lane::Pool;
};

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};   // whole request, from its first byte
  std::chrono::milliseconds writeTimeout{30000};  // whole reply
  std::chrono::milliseconds idleTimeout{120000};  // between requests on a kept-alive connection
  size_t maxHeaderBytes = 1 << 20;
  int ioThreads = 0;      // 0: one per CPU the process may use
  int workerThreads = 0;    // the most threads of Lane::Pool; 0: 256
  int outboundThreads = 0;  // the most threads of Lane::Outbound; 0: 32
  // Called once the headers are known; it may record on the request what it
  // learned (the route it matched). When unset, bodyCap alone decides the cap
  // (see RequestClass) and every handler runs on Lane::Pool. Bytes beyond the
  // cap are not read, Request::bodyOverCap is set and the connection closes
  // after the reply.
  std::function<RequestClass(Request&)> classify;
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
