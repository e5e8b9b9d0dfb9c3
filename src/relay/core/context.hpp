#pragma once
// A cancellable context for the run loop, and the wait of the background loops.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vask::relay {

class Context {
 public:
  void cancel() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Waits until cancelled or the time has passed; true when cancelled.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return done_; });
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// Sleeps for d unless a stop is requested first; true when it was. The
// background loops run on std::jthread and wait through this.
template <class Rep, class Period>
bool stopRequestedWithin(const std::stop_token& stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace vask::relay
