#pragma once
// A service that stalls: a TCP server on 127.0.0.1 with port 0 that accepts
// every connection and never answers, holding each open until the test
// releases it. After the release every new connection is closed as soon as
// it is accepted, so later calls fail at once. It speaks no protocol, so it
// stalls HTTPS (no handshake ever comes) as well as plain HTTP.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vask::testing {

class StallingStandIn {
 public:
  StallingStandIn();
  ~StallingStandIn();
  StallingStandIn(const StallingStandIn&) = delete;
  StallingStandIn& operator=(const StallingStandIn&) = delete;

  int port() const { return port_; }
  // "scheme://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& scheme, const std::string& path) const;

  // Connections accepted since the start, and those held open now.
  int accepted() const;
  int held() const;
  // Held connections whose callers have not hung up: calls still waiting.
  int waiting() const;
  // Waits until at least n connections are held; false when wait passes first.
  bool waitForHeld(int n, std::chrono::milliseconds wait);
  // Closes every held connection; from now on none is held.
  void release();

 private:
  void serve();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> held_;
  int accepted_ = 0;
  bool released_ = false;
};

}  // namespace vask::testing
