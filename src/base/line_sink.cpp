#include "base/line_sink.hpp"

#include <algorithm>
#include <set>

namespace vask::base {

namespace {

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
std::set<LineSink*>& registry() {
  static std::set<LineSink*> sinks;
  return sinks;
}

struct ThreadBuffer {
  std::string text;
  bool inUse = false;
};
thread_local ThreadBuffer threadBuffer;

// A buffer that grew for one huge line goes back to a modest size.
constexpr size_t kKeepCapacity = 64 << 10;
// A batch of this many lines means they come faster than one wake each.
constexpr size_t kBusyBatch = 8;

}  // namespace

LineSink::~LineSink() { stopBatching(); }

void LineSink::write(std::string_view lines) {
  {
    std::unique_lock lk(mu_);
    if (batching_) {
      // While lines come slowly, each is written at once by its own thread, so
      // it is out before the reply it logs; the stream being busy means lines
      // come fast, and then they gather for the writer thread.
      if (pending_.empty() && writerIdle_) {
        std::unique_lock out(outMu_, std::try_to_lock);
        if (out.owns_lock()) {
          lk.unlock();
          out_->write(lines.data(), static_cast<std::streamsize>(lines.size()));
          out_->flush();
          return;
        }
      }
      pending_.append(lines);
      ++pendingWrites_;
      if (writerIdle_) {
        writerIdle_ = false;
        cv_.notify_one();
      }
      return;
    }
  }
  std::lock_guard out(outMu_);
  out_->write(lines.data(), static_cast<std::streamsize>(lines.size()));
  out_->flush();
}

void LineSink::startBatching(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  if (batching_) return;
  batching_ = true;
  stopping_ = false;
  delay_ = std::max(delay, std::chrono::milliseconds(0));
  writer_ = std::thread([this] { writerLoop(); });
  std::lock_guard reg(registryMutex());
  registry().insert(this);
}

void LineSink::stopBatching() {
  {
    std::lock_guard lk(mu_);
    if (!writer_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
  std::lock_guard reg(registryMutex());
  registry().erase(this);
}

void LineSink::flush() {
  std::lock_guard out(outMu_);
  drainLocked();
}

void LineSink::flushAll() {
  std::lock_guard reg(registryMutex());
  for (LineSink* s : registry()) {
    // A thread that died holding the stream must not hang the dying process.
    std::unique_lock out(s->outMu_, std::try_to_lock);
    if (out.owns_lock()) s->drainLocked();
  }
}

size_t LineSink::drainLocked() {
  size_t writes = 0;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return 0;
    spare_.swap(pending_);
    writes = pendingWrites_;
    pendingWrites_ = 0;
  }
  out_->write(spare_.data(), static_cast<std::streamsize>(spare_.size()));
  out_->flush();
  spare_.clear();
  if (spare_.capacity() > kKeepCapacity) spare_.shrink_to_fit();
  return writes;
}

// The writer thread takes over the lines that found the stream busy. Once a
// batch shows that lines are coming fast, it stops asking to be woken and
// looks again after delay: writers of lines then never wake anyone and never
// write themselves, and each write to the stream carries many lines.
void LineSink::writerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!stopping_ && pending_.empty()) {
      writerIdle_ = true;
      cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
      writerIdle_ = false;
    }
    lk.unlock();
    size_t writes = 0;
    {
      std::lock_guard out(outMu_);
      writes = drainLocked();
    }
    lk.lock();
    if (stopping_ && pending_.empty()) {
      // Lines from here on go straight to the stream, after every gathered one.
      batching_ = false;
      return;
    }
    if (writes >= kBusyBatch && !stopping_) cv_.wait_for(lk, delay_, [&] { return stopping_; });
  }
}

LineBuffer::LineBuffer() {
  if (!threadBuffer.inUse) {
    threadBuffer.inUse = true;
    borrowed_ = true;
    text_ = &threadBuffer.text;
    text_->clear();
  } else {
    text_ = &own_;
  }
}

LineBuffer::~LineBuffer() {
  if (!borrowed_) return;
  if (text_->capacity() > kKeepCapacity) {
    text_->clear();
    text_->shrink_to_fit();
  }
  threadBuffer.inUse = false;
}

}  // namespace vask::base
