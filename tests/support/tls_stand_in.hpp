#pragma once
// An HTTPS server on 127.0.0.1 with port 0 for documents the relay fetches:
// a test CA and a server certificate (127.0.0.1, ::1, localhost) are made at
// start with OpenSSL, and the CA is written to a PEM file the relay can be
// told to trust. Each path answers a fixed reply; requests are recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vask::testing {

class TlsStandIn {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  TlsStandIn();
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  void set(const std::string& path, Reply reply);
  // Requests seen for a path, and the raw header block of the latest.
  int hits(const std::string& path) const;
  int totalHits() const;
  std::string lastRequest(const std::string& path) const;
  // Waits until path was asked n times; false when the time ran out.
  bool waitForHits(const std::string& path, int n, std::chrono::seconds wait = std::chrono::seconds(30)) const;

  // Requests for path wait for release before their reply, so a test can
  // see what a caller does while its fetch is under way. The stand-in
  // answers one connection at a time: every other request queues behind.
  void hold(const std::string& path);
  void release();

 private:
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::string dir_, caFile_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> last_;
  mutable std::condition_variable changed_;
  std::string held_;
};

}  // namespace vask::testing
