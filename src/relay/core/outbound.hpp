#pragma once
// Limits on calls to outside services that a request waits for: client
// metadata documents, Claude issuers' keys and Twilio. Routes that make them run on the HTTP
// server's outbound pool, apart from the store's; each kind of call also has
// a fixed number of slots, and a call that finds none free fails at once, as
// if the service were unreachable. A stalled service can then hold no more
// than its slots' worth of threads, and never a thread the store routes need.

#include <atomic>
#include <cstddef>
#include <optional>

namespace vask::relay {

// A client document fetch may hold its slot for its whole 5-second limit (an
// issuer's keys, two documents, for twice that), and a working app's document
// is fetched once an hour and an issuer's keys every ten minutes at most:
// sixteen at once is more than people connecting apps ever need.
inline constexpr size_t kDocumentFetchSlots = 16;
// Twilio normally answers within a second, so sixteen calls at once carry far
// more sign-ins and invite texts than a relay sees; a stalled Twilio holds
// sixteen threads at most until its 10-second limit.
inline constexpr size_t kTwilioCallSlots = 16;
// Threads for what needs no call (a cached document, a development sign-in,
// a token refresh) and for refusing at once what finds every slot taken.
inline constexpr size_t kOutboundHeadroom = 16;
// Every slot may hold a thread; the headroom keeps threads free beside them.
inline constexpr int kOutboundThreads = static_cast<int>(kDocumentFetchSlots + kTwilioCallSlots + kOutboundHeadroom);
// Fetches of client documents not in the cache, across all callers: a relay
// sees a few new apps a day, and a flood of made-up document URLs, each from
// its own address, gets one fetch a second.
inline constexpr int kDocumentFetchesPerMinute = 60;

class CallSlots {
 public:
  explicit CallSlots(size_t slots) : free_(slots) {}
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // A taken slot; given back when it goes.
  class Slot {
   public:
    explicit Slot(CallSlots& owner) : owner_(&owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->free_.fetch_add(1);
    }

   private:
    CallSlots* owner_;
  };

  // A slot when one is free; nothing, at once, when every one is taken.
  [[nodiscard]] std::optional<Slot> tryTake() {
    size_t n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return Slot(*this);
    }
    return std::nullopt;
  }
  size_t freeSlots() const { return free_.load(); }

 private:
  std::atomic<size_t> free_;
};

}  // namespace vask::relay
