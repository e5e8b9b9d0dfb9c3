#include "support/stalling_stand_in.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.hpp"

namespace vask::testing {

StallingStandIn::StallingStandIn() {
  // Hundreds of callers may connect at once; none should wait on the backlog.
  const LoopbackListener listener = listenOnLoopback(1024, "stalling stand-in");
  listenFd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

StallingStandIn::~StallingStandIn() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  release();
  close(listenFd_);
}

std::string StallingStandIn::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

int StallingStandIn::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int StallingStandIn::held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

int StallingStandIn::waiting() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const int fd : held_) {
    // What the caller sent stays unread, so only a hang-up tells it apart.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) ++n;
  }
  return n;
}

bool StallingStandIn::waitForHeld(int n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [&] { return static_cast<int>(held_.size()) >= n; });
}

void StallingStandIn::release() {
  std::vector<int> fds;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    fds.swap(held_);
  }
  for (const int fd : fds) close(fd);
  changed_.notify_all();
}

void StallingStandIn::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      if (!released_) {
        held_.push_back(fd);
        changed_.notify_all();
        continue;
      }
    }
    close(fd);
  }
}

}  // namespace vask::testing
