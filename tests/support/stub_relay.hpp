#pragma once
// A stand-in for the relay on 127.0.0.1 port 0 (its agent API, invite
// previews, install and join scripts): it records every request and answers
// with a replaceable responder, so tests see exactly what the bridge or the
// setup sends and can make the relay misbehave (stall, redirect, send HTML or
// a huge body).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "support/process.hpp"

namespace vask::testing {

class StubRelay {
 public:
  using Responder = std::function<void(base::http::ResponseWriter&, const base::http::Request&)>;

  // Without a responder: 204 for the heartbeat, 200 "{}" for everything else.
  explicit StubRelay(Responder responder = {});
  ~StubRelay();
  StubRelay(const StubRelay&) = delete;
  StubRelay& operator=(const StubRelay&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  void respond(Responder responder);

  std::vector<base::http::Request> requests() const;
  // Waits until at least n requests arrived; false when the time ran out.
  bool waitForRequests(size_t n, std::chrono::milliseconds wait = kSettleWait) const;

  // For a responder: blocks until the stub shuts down or the time passes.
  void stall(std::chrono::milliseconds upTo = std::chrono::seconds(30));

  // A responder writing status and body with a JSON content type.
  static Responder json(int status, std::string body);
  // A responder serving a shell script, as the relay serves its install and
  // join scripts: the test chooses the lines it prints, what it sleeps and
  // how it exits.
  static Responder script(std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vask::testing
