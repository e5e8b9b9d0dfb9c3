#pragma once
// The keys that sealed a stored document's encrypted values, counted while the
// document is decoded, and what of them a ring cannot open. A load checks this
// before it serves or writes anything: a relay started with the wrong data key
// would otherwise show notes as deleted, answer 500 on opening them, and mix
// values under two keys in one document.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace vask::cryptox {

class Cipher;

class SealedKeys final : public base::SealedValueSink {
 public:
  SealedKeys() = default;
  SealedKeys(const SealedKeys&) = delete;
  SealedKeys& operator=(const SealedKeys&) = delete;

  void seen(std::string_view value) override;

  // "v2" values by the id of the key that sealed them.
  const std::map<std::string, int64_t, std::less<>>& byKey() const { return byKey_; }
  // "v1" values name no key; the first one is kept to try on the ring.
  int64_t legacy() const { return legacy_; }
  const std::string& legacySample() const { return legacySample_; }

 private:
  std::map<std::string, int64_t, std::less<>> byKey_;
  // Values come in runs under one key: the last entry is looked at first.
  std::map<std::string, int64_t, std::less<>>::iterator last_ = byKey_.end();
  int64_t legacy_ = 0;
  std::string legacySample_;
};

// What of the values counted the ring cannot open.
struct Unopenable {
  // Ids of keys not in the ring, each with the number of values it sealed, in id order.
  std::vector<std::pair<std::string, int64_t>> keys;
  // All legacy values, when the one tried opened under no key of the ring.
  int64_t legacy = 0;

  bool empty() const { return keys.empty() && legacy == 0; }
};

Unopenable CannotOpen(const Cipher& ring, const SealedKeys& sealed);

}  // namespace vask::cryptox
