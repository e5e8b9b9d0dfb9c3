#include "cryptox/sealed_keys.hpp"

#include <algorithm>

#include "cryptox/cipher.hpp"

namespace vask::cryptox {

// Only the front of a value is looked at: the ciphertext that follows can be
// long, and the load reads every value of the document.
void SealedKeys::seen(std::string_view value) {
  if (value.starts_with("v2.")) {
    const size_t end = value.find('.', 3);
    if (end == std::string_view::npos) return;  // malformed: no key to name
    const std::string_view id = value.substr(3, end - 3);
    if (last_ == byKey_.end() || last_->first != id) {
      last_ = byKey_.find(id);
      if (last_ == byKey_.end()) last_ = byKey_.emplace(std::string(id), 0).first;
    }
    ++last_->second;
  } else if (value.starts_with("v1.")) {
    if (legacy_++ == 0) legacySample_ = std::string(value);
  }
}

Unopenable CannotOpen(const Cipher& ring, const SealedKeys& sealed) {
  Unopenable out;
  const std::vector<std::string> ids = ring.KeyIDs();
  for (const auto& [id, count] : sealed.byKey()) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) out.keys.emplace_back(id, count);
  }
  // Legacy values carry no associated data, so any record and field will do.
  if (sealed.legacy() > 0 && !ring.DecryptField(sealed.legacySample(), "", "")) out.legacy = sealed.legacy();
  return out;
}

}  // namespace vask::cryptox
