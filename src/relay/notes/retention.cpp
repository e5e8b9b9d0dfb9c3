// What removes or reseals a note's payload: the immediate purge of a
// zero-retention note, the hourly retention sweep, the texts that tell people
// about retention, the one accessor of payload fields, and the re-key pass.

#include <string>
#include <tuple>
#include <utility>

#include "relay/core/counters.hpp"
#include "relay/core/phone_index.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

constexpr int64_t kDaySeconds = 86400;

base::Time daysBefore(base::Time t, int64_t days) { return t.add(-std::chrono::seconds(days * kDaySeconds)); }

bool userZeroRetention(const model::State& st, const std::string& id) {
  auto it = st.users.find(id);
  return it != st.users.end() && it->second.zeroRetention;
}

void clearPayload(model::Message& m, base::Time now) {
  m.subjectEncrypted.clear();
  m.bodyEncrypted.clear();
  m.contextEncrypted.clear();
  m.closeReasonEncrypted.clear();
  m.reporterEncrypted.clear();
  m.status = "purged";
  m.purgedAt = now;
}

}  // namespace

bool zeroRetentionLocked(const model::State& st, const model::Message& m) {
  return m.zeroRetention || userZeroRetention(st, m.senderUserId) || userZeroRetention(st, m.recipientUserId);
}

bool purgeNowLocked(model::State& st, std::string_view messageId, base::Time now) {
  auto it = st.messages.find(std::string(messageId));
  if (it == st.messages.end() || it->second.Purged()) return false;
  clearPayload(it->second, now);
  bumpLocked(st, "notes_purged");
  return true;
}

Result<std::string> Notes::openMessageField(std::string_view field, const model::Message& m) const {
  return relay::openMessageField(ctx_.cipher, field, m);
}

Result<std::string> openMessageField(const cryptox::Cipher& cipher, std::string_view field, const model::Message& m) {
  const std::string* value = nullptr;
  if (field == "subject") {
    value = &m.subjectEncrypted;
  } else if (field == "body") {
    value = &m.bodyEncrypted;
  } else if (field == "context") {
    value = &m.contextEncrypted;
  } else if (field == "reporter") {
    value = &m.reporterEncrypted;
  } else if (field == "close_reason") {
    value = &m.closeReasonEncrypted;
  } else {
    return Error::make("unknown message field " + base::quote(field));
  }
  return cipher.DecryptField(*value, m.id, field);
}

Error Notes::purgedError(bool zeroRetention) const {
  std::string message = "This note's content is no longer stored.";
  if (zeroRetention) {
    message = "This note's content was deleted the moment it was opened, as Vaskel's retention policy says.";
  } else if (ctx_.cfg.noteRetentionReadDays > 0) {
    message = "This note's content was deleted " + std::to_string(ctx_.cfg.noteRetentionReadDays) +
              " days after it was opened, as this server's retention setting says.";
  }
  return base::apiError(410, "note_purged", std::move(message));
}

std::string Notes::retentionSentence() const {
  const int64_t r = ctx_.cfg.noteRetentionReadDays;
  const int64_t u = ctx_.cfg.noteRetentionUnreadDays;
  if (r == 0 && u == 0) return "Vaskel keeps this note until you or the recipient deletes it.";
  if (u == 0) return "This server deletes this note's content " + std::to_string(r) + " days after the recipient opens it.";
  if (r == 0) {
    return "This server deletes this note unopened after " + std::to_string(u) +
           " days; once opened, it is kept until you or the recipient deletes it.";
  }
  return "This server deletes this note's content " + std::to_string(r) +
         " days after the recipient opens it, and deletes it unopened after " + std::to_string(u) + " days.";
}

std::optional<std::map<std::string, int64_t>> Notes::sweepRetentionLocked(model::State& st, base::Time now) const {
  const int64_t readDays = ctx_.cfg.noteRetentionReadDays;
  const base::Time readCutoff = daysBefore(now, readDays);
  const base::Time tombstoneCutoff = daysBefore(now, ctx_.cfg.noteTombstoneDays);
  int64_t purged = 0, expired = 0, tombstones = 0;
  // Read through a const walk and changed by key, so the transaction marks
  // only the notes it purges or removes rather than every note there is.
  std::vector<std::string> purge, remove;
  for (const auto& [id, m] : std::as_const(st.messages)) {
    const bool zero = zeroRetentionLocked(st, m);
    if (m.purgedAt) {
      if (m.purgedAt->before(tombstoneCutoff)) {
        remove.push_back(id);
        ++tombstones;
      }
    } else if (m.readAt) {
      // The sweep's purges are not counted as "notes_purged": that counter
      // tells how often people opened zero-retention notes.
      if (zero || (readDays > 0 && m.readAt->before(readCutoff))) {
        purge.push_back(id);
        ++purged;
      }
    } else {
      const int64_t unreadDays = ctx_.cfg.UnreadRetentionDays(zero);
      if (unreadDays > 0 && m.createdAt.before(daysBefore(now, unreadDays))) {
        remove.push_back(id);
        ++expired;
      }
    }
  }
  for (const auto& id : purge) clearPayload(st.messages.at(id), now);
  for (const auto& id : remove) st.messages.erase(id);
  if (purged == 0 && expired == 0 && tombstones == 0) return std::nullopt;
  return std::map<std::string, int64_t>{
      {"payloads_purged", purged}, {"unread_expired", expired}, {"tombstones_deleted", tombstones}};
}

void rekeyCounts::reseal(const cryptox::Cipher& c, std::string& value, std::string_view oldRecord,
                                 std::string_view newRecord, std::string_view field) {
  if (value.empty()) return;
  auto out = c.ResealFrom(value, oldRecord, field, newRecord, field);
  if (!out) {
    ++failed;
    return;
  }
  if (!out->changed) {
    ++alreadyCurrent;
    return;
  }
  value = std::move(out->value);
  ++resealed;
}

rekeyCounts Notes::rekeyStateLocked(model::State& st) const {
  rekeyCounts n;
  for (auto& [key, m] : st.messages.rewriteAll(model::Whole::kRekey)) {
    n.reseal(ctx_.cipher, m.subjectEncrypted, key, key, "subject");
    n.reseal(ctx_.cipher, m.bodyEncrypted, key, key, "body");
    n.reseal(ctx_.cipher, m.contextEncrypted, key, key, "context");
    n.reseal(ctx_.cipher, m.closeReasonEncrypted, key, key, "close_reason");
    n.reseal(ctx_.cipher, m.reporterEncrypted, key, key, "reporter");
  }
  for (auto& entry : st.invites.rewriteAll(model::Whole::kRekey)) {
    // A named reference rather than a structured binding: lambdas below capture it.
    auto& invite = entry.second;
    if (!invite.firstMessage) continue;
    const std::string oldId = invite.firstMessage->id;
    std::string newId = oldId;
    // A staged note written before staged notes had ids is bound to an empty
    // id; giving it one now binds its fields to that id from here on.
    if (newId.empty()) {
      if (auto id = randomID("stg_")) newId = *id;
    }
    auto resealAll = [&](const std::string& to) {
      rekeyCounts c;
      model::StagedMessage copy = *invite.firstMessage;
      c.reseal(ctx_.cipher, copy.subjectEncrypted, oldId, to, "subject");
      c.reseal(ctx_.cipher, copy.bodyEncrypted, oldId, to, "body");
      c.reseal(ctx_.cipher, copy.contextEncrypted, oldId, to, "context");
      copy.id = to;
      return std::pair{copy, c};
    };
    auto [copy, c] = resealAll(newId);
    // A value that could not be moved keeps its old binding, so the note keeps
    // its old id too: under the new one that value would never open again.
    if (c.failed > 0 && newId != oldId) std::tie(copy, c) = resealAll(oldId);
    n.resealed += c.resealed;
    n.alreadyCurrent += c.alreadyCurrent;
    n.failed += c.failed;
    invite.firstMessage = std::move(copy);
  }
  // A blind index follows the primary index key; it is refreshed only from a
  // value that still decrypts.
  auto indexed = [&](std::string& sealed, std::string& hash, const std::string& key, std::string_view field) {
    if (sealed.empty()) return;
    if (auto plain = ctx_.cipher.DecryptField(sealed, key, field)) {
      std::string fresh = ctx_.cipher.BlindIndex(*plain);
      if (fresh != hash) {
        hash = std::move(fresh);
        ++n.indexesUpdated;
      }
    }
    n.reseal(ctx_.cipher, sealed, key, key, field);
  };
  for (auto& [key, u] : st.users.rewriteAll(model::Whole::kRekey)) {
    indexed(u.phoneEncrypted, u.phoneHash, key, "phone");
  }
  for (auto& [key, ms] : st.memberships.rewriteAll(model::Whole::kRekey)) {
    indexed(ms.emailEncrypted, ms.emailHash, key, "email");
  }
  for (auto& [key, a] : st.authAttempts.rewriteAll(model::Whole::kRekey)) {
    indexed(a.phoneEncrypted, a.phoneHash, key, "phone");
  }
  for (auto& [key, d] : st.drafts.rewriteAll(model::Whole::kRekey)) {
    n.reseal(ctx_.cipher, d.requestEncrypted, key, key, "draft");
  }
  return n;
}

void Notes::handleAdminRekey(ResponseWriter& w, Request&) {
  rekeyCounts counts;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    counts = rekeyStateLocked(st);
    // Phone hashes may have moved to the primary index key.
    phones_.rebuild(st);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  base::JsonValue keys = base::JsonValue::array();
  for (const auto& id : ctx_.cipher.KeyIDs()) keys.push(id);
  base::JsonValue v = base::JsonValue::object();
  v.set("primary_key_id", ctx_.cipher.PrimaryKeyID());
  v.set("keys_in_ring", std::move(keys));
  v.set("resealed", counts.resealed);
  v.set("already_current", counts.alreadyCurrent);
  v.set("failed", counts.failed);
  v.set("phone_indexes_updated", counts.indexesUpdated);
  v.set("done", counts.failed == 0);
  v.set("note",
        "When failed is 0 and a second run reports resealed 0, every stored value is under the primary key and the "
        "older keys can be removed from VASK_DATA_KEYS_OLD.");
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
