// The storage gate. The whole service lives in one document written back
// whole, so its size is bounded, and so is what one person may pile into it.

#include <algorithm>

#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Besides its map-key line, a note in the file is its record at the depth the
// indented document writes it.
int64_t templateNoteBytes() {
  return static_cast<int64_t>(base::toJsonIndented(model::TemplateNote(), "    ", "  ").size());
}

// Four spaces, the quoted "msg_" key, ": " and "," (45 characters), and the line end.
constexpr int64_t kKeyLineBytes = 46;

[[maybe_unused]] const int64_t kOverheadAtStart = Notes::perNoteOverhead();

struct Usage {
  int64_t notes = 0;
  int64_t bytes = 0;
};

int64_t payloadBytes(const std::string& subject, const std::string& body, const std::string& context) {
  return static_cast<int64_t>(subject.size() + body.size() + context.size());
}

// Sent notes of every status (tombstones and one-sided deletions included) and
// open invites that stage a first note.
Usage usageLocked(const model::State& st, const std::string& userId) {
  const int64_t overhead = Notes::perNoteOverhead();
  const model::Tally sent = notesSentTallyLocked(st, userId);
  Usage u{sent.count, sent.count * overhead + sent.weight};
  for (const model::Invite* inv : invitesByInviterLocked(st, userId)) {
    if (inv->status != "open" || !inv->firstMessage) continue;
    const model::StagedMessage& s = *inv->firstMessage;
    ++u.notes;
    u.bytes += overhead + payloadBytes(s.subjectEncrypted, s.bodyEncrypted, s.contextEncrypted);
  }
  return u;
}

// Any connection, whatever its status, or any membership.
bool connectedLocked(const model::State& st, const std::string& userId) {
  return !connectionsOfLocked(st, userId).empty() || !membershipsOfLocked(st, userId).empty();
}

}  // namespace

int64_t Notes::perNoteOverhead() {
  static const int64_t overhead = templateNoteBytes() + kKeyLineBytes;
  return overhead;
}

std::string byteSize(int64_t n) {
  if (n >= kMiB) return std::to_string(n / kMiB) + " MB";
  return std::to_string(n / 1024) + " KB";
}

// The whole-document ceiling: every writer of new payload (notes, staged
// notes, drafts) meets it, so the one document stays under its configured size.
Error Notes::stateCeilingLocked(const model::State&, int64_t growth) {
  if (stateCeilingReached(growth)) {
    return base::apiError(507, "storage_full",
                          "Vaskel cannot store new notes right now. Nothing was sent. Try again later.");
  }
  return {};
}

bool Notes::stateCeilingReached(int64_t growth) {
  // The size of the document as last loaded or saved, not the pending changes.
  const int64_t size = ctx_.store.Size();
  if (ctx_.cfg.maxStateBytes <= 0 || size + growth + perNoteOverhead() <= ctx_.cfg.maxStateBytes) return false;
  ctx_.logger.error("state_ceiling_reached", {{"size", size}, {"ceiling", ctx_.cfg.maxStateBytes}});
  return true;
}

Error Notes::checkStorageLocked(const model::State& st, std::string_view userIdView, int64_t newBytes) {
  const int64_t overhead = perNoteOverhead();
  const std::string userId(userIdView);
  if (Error e = stateCeilingLocked(st, newBytes)) return e;
  const Usage used = usageLocked(st, userId);
  if (ctx_.cfg.maxMessagesPerUser > 0 && used.notes + 1 > ctx_.cfg.maxMessagesPerUser) {
    return base::forbidden("message_limit", "This account has reached its " + std::to_string(ctx_.cfg.maxMessagesPerUser) +
                                                "-message limit on the relay. Delete old threads to free space.");
  }
  int64_t limit = ctx_.cfg.maxStoredBytesPerUser;
  bool unconnectedLimit = false;
  if (ctx_.cfg.maxStoredBytesUnconnected > 0 && ctx_.cfg.maxStoredBytesUnconnected < limit && !connectedLocked(st, userId)) {
    limit = ctx_.cfg.maxStoredBytesUnconnected;
    unconnectedLimit = true;
  }
  if (limit >= 1 && used.bytes + newBytes + overhead > limit) {
    if (unconnectedLimit) {
      return base::forbidden("storage_limit", "This account can store " + byteSize(limit) +
                                                  " of notes until it connects with someone. Invite a contact, or "
                                                  "delete old threads to free space.");
    }
    return base::forbidden("storage_limit", "This account has reached its " + std::to_string(limit / kMiB) +
                                                " MB storage limit on the relay. Delete old threads to free space.");
  }
  return {};
}

}  // namespace vask::relay
