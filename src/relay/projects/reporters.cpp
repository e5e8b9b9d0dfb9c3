// Reporters: the holders of reply keys, as the project owner and the notes
// exchange see them.

#include "relay/core/counters.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {

// Idle time is counted from the last use, and exactly kReporterLife still passes. A reporter also
// stops being live as soon as its project is gone, however recently the key was used.
bool reporterLiveLocked(const model::State& st, const model::Reporter& rep, base::Time now) {
  return now.sub(rep.lastUsedAt) <= kReporterLife && st.projects.count(rep.projectId) > 0;
}

bool reporterCanBeAnsweredLocked(std::string_view id, const model::State& st) {
  if (id.empty()) return false;
  auto it = st.reporters.find(std::string(id));
  return it != st.reporters.end() && reporterLiveLocked(st, it->second, nowUTC());
}

// An unknown note, a note without a reporter and a note the owner neither sent nor received all
// get the same error, so the answer does not tell them apart.
Error forgetReporterLocked(model::State& st, std::string_view noteId, const model::User& owner) {
  auto note = std::as_const(st.messages).find(std::string(noteId));
  if (note == st.messages.end() || note->second.reporterId.empty() ||
      (note->second.senderUserId != owner.id && note->second.recipientUserId != owner.id)) {
    return base::notFound("message_not_found",
                          "forget_reporter takes the id of a feedback note (or your answer to one) from a reporter "
                          "with a reply key.");
  }
  // Only the reporter record goes; the notes stay. Repeating the call for a reporter already
  // erased succeeds and is not counted twice.
  if (st.reporters.erase(note->second.reporterId) > 0) bumpLocked(st, "reply_keys_revoked_by_owner");
  return {};
}

}  // namespace vask::relay
