#pragma once
// The store's read-write lock. Unlike std::shared_mutex, the exclusive hold
// may be released by another thread than the one that took it: a group of
// write transactions holds it from the first writer until the last one has
// made the group's entries durable. Readers are let in whenever no writer
// holds it, also while a writer waits (as for the compaction's long read):
// a read waits only for the writes running (and their journal sync).

#include <condition_variable>
#include <mutex>

namespace vask::store {

class Gate {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !exclusive_ && readers_ == 0 && !readersTurn_; });
    exclusive_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      exclusive_ = false;
      // Readers that waited go first, or a writer that writes again at once
      // would keep them (and the compaction) out for good.
      readersTurn_ = readersWaiting_ > 0;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock lk(mu_);
    ++readersWaiting_;
    cv_.wait(lk, [&] { return !exclusive_; });
    --readersWaiting_;
    ++readers_;
    if (readersWaiting_ == 0) readersTurn_ = false;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int readersWaiting_ = 0;
  bool readersTurn_ = false;
  bool exclusive_ = false;
};

}  // namespace vask::store
