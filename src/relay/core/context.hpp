#pragma once
// A cancellable context for the run loop and its background tasks.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

}  // namespace vask::relay
