#pragma once
// Stored phone blind index -> the persons that carry it, so sign-in finds a
// person with one HMAC per ring key instead of one per person. Rebuilt
// whenever the store replaces the document (load, reload, rollback); every
// writer of a person's phone hash notes it inside its Update, and deletion
// drops it. Readers check the person record each id names, so a stale entry
// can only miss a person who no longer carries the hash, never admit one.

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/state.hpp"

namespace vask::relay {

class PhoneIndex {
 public:
  void rebuild(const model::State& st);
  void note(const model::User& u);
  void drop(const model::User& u);
  // Ids of persons stored with this exact hash.
  std::vector<std::string> find(const std::string& hash) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> byHash_;
};

}  // namespace vask::relay
