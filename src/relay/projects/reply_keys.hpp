#pragma once
// Reply keys: the secret an anonymous reporter keeps to read a project's
// answers and answer back. Only the key's hash is stored, in one reporter
// record per key. Functions ending in Locked run on the document the caller
// holds inside a store transaction.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::relay {

inline constexpr std::string_view kReplyKeyPrefix = "vask_rk_";

// A key just made and the reporter record that would hold its hash.
struct NewReplyKey {
  std::string key;
  model::Reporter reporter;
};

// Makes a key and its reporter for the project; stores nothing, so the
// caller decides inside its own transaction whether the reporter is kept.
base::Result<NewReplyKey> newReplyKey(std::string_view projectId, base::Time now);

// The live reporter holding this key, or null: a key without the prefix, an
// unknown one and one whose reporter lapsed all find nothing.
const model::Reporter* reporterByKeyLocked(std::string_view key, base::Time now, const model::State& st);

// Removes every reporter that is no longer live; answers how many went.
int64_t sweepReportersLocked(model::State& st, base::Time now);

// A reporter's notes by thread, each thread oldest first: its own feedback to
// its project, and the owner's answers to it that the owner still keeps.
std::map<std::string, std::vector<const model::Message*>> reporterNotesLocked(const model::State& st,
                                                                           const model::Reporter& rep);

}  // namespace vask::relay
