// Whole HTTP requests, as bytes on a connection, to a relay serving on
// loopback in this process: whatever arrives, the server answers or closes,
// and goes on answering /health afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "fuzz_input.hpp"
#include "relay/server.hpp"

namespace {

using namespace std::chrono_literals;

class Relay {
 public:
  Relay() : quiet_(nullptr) {
    vask::config::Config cfg;
    cfg.dataPath = ":memory:";
    cfg.dataKey = std::string(32, 'k');
    cfg.devMode = true;
    cfg.listenAddress = "127.0.0.1:0";
    auto made = vask::relay::Server::New(cfg, quiet_);
    if (!made) std::abort();
    server_ = std::move(*made);
    std::promise<std::string> bound;
    auto address = bound.get_future();
    thread_ = std::thread([&] { (void)server_->Run(ctx_, [&](const std::string& a) { bound.set_value(a); }); });
    const std::string a = address.get();
    port_ = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  // Sends bytes, closes the sending side and reads until the server closes.
  std::string exchange(std::string_view bytes) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      char buf[16384];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return out;
  }

 private:
  std::ostream quiet_;  // no buffer: log lines go nowhere
  std::unique_ptr<vask::relay::Server> server_;
  vask::relay::Context ctx_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Lives for the whole run; the process ends without tearing it down.
Relay& relay() {
  static Relay* r = new Relay();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Relay& r = relay();
  (void)r.exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string health = r.exchange("GET /health HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n");
  if (health.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) vask::fuzz::fail("health stopped answering");
  return 0;
}
