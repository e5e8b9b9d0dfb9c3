#pragma once
// Whole lines to one output stream from many threads, either written at once
// or gathered and written in batches by one writer thread. A line is never
// split or interleaved with another, and lines keep the order in which they
// were handed in.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace vask::base {

class LineSink {
 public:
  explicit LineSink(std::ostream& out) : out_(&out) {}
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // One or more whole lines, each ending in "\n".
  void write(std::string_view lines);

  // From now on lines that come while the stream is busy gather for one
  // writer thread, which writes them in batches at most about delay late;
  // while lines come slowly each is still written at once.
  void startBatching(std::chrono::milliseconds delay);
  // Writes what is gathered and returns to writing each line at once.
  void stopBatching();
  // Writes what is gathered now.
  void flush();

  // Flushes every sink of the process, for a process about to die.
  static void flushAll();

 private:
  void writerLoop();
  // With outMu_ held: takes what is gathered and writes it; answers how
  // many writes it carried.
  size_t drainLocked();

  std::ostream* out_;
  // Taken before mu_ whenever both are held: whoever writes to the stream
  // takes the gathered lines only once it may write, so batches keep order.
  std::mutex outMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string spare_;
  size_t pendingWrites_ = 0;
  bool writerIdle_ = false;  // waiting to be woken by the next line
  bool batching_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds delay_{0};
  std::thread writer_;
};

// A per-thread buffer for building one line without allocating each time.
// While one is held, a nested request on the same thread gets its own string.
class LineBuffer {
 public:
  LineBuffer();
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string* text_;
  std::string own_;
  bool borrowed_ = false;
};

}  // namespace vask::base
