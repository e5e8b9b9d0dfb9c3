#include "store/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_util.hpp"

namespace vask::store {
namespace {

using testutil::waitUntil;

// Who went in, in order.
class Log {
 public:
  void add(const std::string& who) {
    std::lock_guard lk(mu_);
    order_.push_back(who);
  }
  std::vector<std::string> order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

// Two readers are inside; writer w1 waits for them, a reader queues behind
// w1, then writer w2, then another reader. Each side goes a round at a time:
// w1 once the readers inside are out, then both queued readers as one round
// (the second too, although it came after w2), then w2.
TEST(Gate, EachSideWaitsForOneRoundOfTheOther) {
  Gate gate;
  Log log;
  std::atomic<bool> releaseFirst{false}, releaseQueued{false};
  std::vector<std::thread> threads;
  std::atomic<int> inside{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::shared_lock lk(gate);
      log.add("inside");
      ++inside;
      while (!releaseFirst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ASSERT_TRUE(waitUntil([&] { return inside == 2; }));
  threads.emplace_back([&] {
    std::unique_lock lk(gate);
    log.add("w1");
  });
  ASSERT_TRUE(waitUntil([&] { return gate.queuedWriters() == 1; }));
  threads.emplace_back([&] {
    std::shared_lock lk(gate);
    log.add("queued");
    while (!releaseQueued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(waitUntil([&] { return gate.queuedReaders() == 1; }));
  threads.emplace_back([&] {
    std::unique_lock lk(gate);
    log.add("w2");
  });
  ASSERT_TRUE(waitUntil([&] { return gate.queuedWriters() == 2; }));
  // A reader that arrives while writers wait queues too.
  threads.emplace_back([&] {
    std::shared_lock lk(gate);
    log.add("queued");
  });
  ASSERT_TRUE(waitUntil([&] { return gate.queuedReaders() == 2; }));
  EXPECT_EQ(log.order(), (std::vector<std::string>{"inside", "inside"})) << "nobody passes the readers inside";

  releaseFirst = true;
  ASSERT_TRUE(waitUntil([&] { return log.order().size() == 5; }));
  EXPECT_EQ(log.order(), (std::vector<std::string>{"inside", "inside", "w1", "queued", "queued"}))
      << "w1 after the readers inside, then the readers that queued behind it, as one round";
  EXPECT_EQ(gate.queuedWriters(), 1) << "w2 waits for the round of queued readers";
  releaseQueued = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.order().back(), "w2");
}

// Writers one after another with no pause: a reader still gets in, and in
// the middle of the stream, not when the writers happen to pause.
TEST(Gate, WritersInARowLetAQueuedReaderIn) {
  Gate gate;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        std::unique_lock lk(gate);
        ++writes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ASSERT_TRUE(waitUntil([&] { return writes > 10; }));
  int amidWriters = 0;
  for (int i = 0; i < 20; ++i) {
    std::shared_lock lk(gate);
    amidWriters += gate.queuedWriters() > 0;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(amidWriters, 0) << "reads got in only when no writer was waiting";
}

}  // namespace
}  // namespace vask::store
