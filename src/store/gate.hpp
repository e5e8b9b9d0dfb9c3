#pragma once
// The store's read-write lock. Unlike std::shared_mutex, the exclusive hold
// may be released by another thread than the one that took it, and the
// order in which readers and writers get in is fixed.
//
// It is phase-fair, so neither side starves the other. A reader that arrives
// while a writer holds the lock or waits for it queues behind that writer;
// the writer goes once the readers already inside are out; when it lets go,
// every reader that queued meanwhile goes in at once, before the next writer,
// who in turn waits only for those. So a writer waits for at most one round
// of reads, however long reads are or however many arrive, and a reader for
// at most one writer's hold. Writers among themselves go in arrival order.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vask::store {

class Gate {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const uint64_t ticket = nextTicket_++;
    writerCv_.wait(lk, [&] { return ticket == serving_ && !writer_ && readers_ == 0; });
    ++serving_;
    writer_ = true;
  }

  void unlock() {
    std::unique_lock lk(mu_);
    writer_ = false;
    if (queued_ > 0) {
      // The readers that queued behind this writer are let in here, as one
      // round, so a writer waiting next cannot slip in before them.
      readers_ += queued_;
      queued_ = 0;
      ++round_;
      lk.unlock();
      readerCv_.notify_all();
      return;
    }
    const bool writers = nextTicket_ != serving_;
    lk.unlock();
    if (writers) writerCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock lk(mu_);
    if (!writer_ && nextTicket_ == serving_) {
      ++readers_;
      return;
    }
    ++queued_;
    const uint64_t round = round_;
    // Counted among the readers by the writer that lets this round in.
    readerCv_.wait(lk, [&] { return round_ != round; });
  }

  void unlock_shared() {
    std::unique_lock lk(mu_);
    const bool wake = --readers_ == 0 && nextTicket_ != serving_;
    lk.unlock();
    if (wake) writerCv_.notify_all();
  }

  // Readers waiting for a writer's hold to end.
  int queuedReaders() const {
    std::lock_guard lk(mu_);
    return queued_;
  }
  // Writers waiting to take the lock.
  int queuedWriters() const {
    std::lock_guard lk(mu_);
    return int(nextTicket_ - serving_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;  // inside, or let in and about to wake
  int queued_ = 0;   // readers waiting for the writer's hold to end
  uint64_t round_ = 0;
  uint64_t nextTicket_ = 0;  // writers in arrival order
  uint64_t serving_ = 0;
  bool writer_ = false;
};

}  // namespace vask::store
