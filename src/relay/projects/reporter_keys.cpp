// Reporter records: how a reply key is made and found, when its reporter
// stops counting, and how reporters leave the document.

#include <algorithm>
#include <utility>

#include "cryptox/cipher.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/projects/projects.hpp"
#include "relay/projects/reply_keys.hpp"

namespace vask::relay {
namespace {

// 24 random bytes: 32 characters of base64url after the prefix.
constexpr size_t kReplyKeyBytes = 24;

}  // namespace

// Returns the plain key once, in out.key, while the reporter record keeps only its hash. Nothing
// is stored here: the function gets no state, so the caller has to put out.reporter into the
// document. If either random draw fails, no half-filled result leaves.
Result<NewReplyKey> newReplyKey(std::string_view projectId, base::Time now) {
  auto key = cryptox::RandomToken(kReplyKeyPrefix, kReplyKeyBytes);
  if (!key) return key.error().wrap("new reply key");
  auto id = randomID("rep_");
  if (!id) return id.error().wrap("new reporter id");
  NewReplyKey out;
  out.reporter.id = std::move(*id);
  out.reporter.projectId = std::string(projectId);
  // The hash covers the whole key, prefix included, the same form reporterByKeyLocked hashes;
  // change one and keys already handed out stop matching. It has to be taken before the key is
  // moved into out.
  out.reporter.keyHash = cryptox::HashToken(*key);
  out.reporter.createdAt = out.reporter.lastUsedAt = now;
  out.key = std::move(*key);
  return out;
}

// Answers null alike for a wrong prefix, an unknown hash and a reporter that is no longer live. It
// leaves lastUsedAt alone, so a lookup by itself does not extend the reporter's life.
const model::Reporter* reporterByKeyLocked(std::string_view key, base::Time now, const model::State& st) {
  const std::string_view k = base::trimSpace(key);
  if (!k.starts_with(kReplyKeyPrefix)) return nullptr;
  const model::Reporter* rep = reporterByKeyHashLocked(st, cryptox::HashToken(k));
  return rep != nullptr && reporterLiveLocked(st, *rep, now) ? rep : nullptr;
}

// Collects the ids first and erases afterwards, because erasing the entry a range-for stands on
// would break the loop.
int64_t sweepReportersLocked(model::State& st, base::Time now) {
  std::vector<std::string> gone;
  for (const auto& [id, rep] : std::as_const(st.reporters)) {
    if (!reporterLiveLocked(st, rep, now)) gone.push_back(id);
  }
  for (const auto& id : gone) st.reporters.erase(id);
  return static_cast<int64_t>(gone.size());
}

// Threads come out in the order of their ids, not by age; only the notes inside a thread are
// sorted by time. The pointers lead to messages held elsewhere, so use them before the lock is
// released.
std::map<std::string, std::vector<const model::Message*>> reporterNotesLocked(const model::State& st,
                                                                           const model::Reporter& rep) {
  std::map<std::string, std::vector<const model::Message*>> threads;
  for (const model::Message* m : notesOfReporterLocked(st, rep.id)) {
    const bool own = m->Inbound() && m->projectId == rep.projectId;
    // An answer is tied to the project through threadProjectId, and one its sender deleted is left
    // out.
    const bool answer = isReporterAnswer(*m) && m->threadProjectId == rep.projectId && !m->deletedBySender;
    if (own || answer) threads[m->threadId].push_back(m);
  }
  for (auto& [thread, notes] : threads) std::sort(notes.begin(), notes.end(), olderFirst);
  return threads;
}

}  // namespace vask::relay
