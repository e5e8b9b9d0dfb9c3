#pragma once
// A listening TCP socket on 127.0.0.1 with a port the system picks, for
// stand-ins. Header-only, so benchmarks that do not link the test support
// library use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vask::testing {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Throws when the socket cannot listen; the caller closes fd.
inline LoopbackListener listenOnLoopback(int backlog, const std::string& who) {
  LoopbackListener out;
  out.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (out.fd < 0 || bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(out.fd, backlog) != 0) {
    if (out.fd >= 0) close(out.fd);
    throw std::runtime_error(who + ": cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port = ntohs(addr.sin_port);
  return out;
}

}  // namespace vask::testing
