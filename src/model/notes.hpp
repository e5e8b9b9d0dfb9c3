/*
 * Declares plain data records, each with a jsonFields() table that pairs a JSON key with a member
 * pointer, so one table describes how the record is laid out in the document. No record here keeps
 * a computed note state: Message's predicates derive it on each call from optional times and
 * per-side flags, where a time that is set means the event has happened. The records refer to one
 * another by id strings and own no links, so nothing here checks that a referenced id exists. Only
 * ContextPacket nests another record, its list of FileReference. A new member is not part of the
 * JSON form until its table names it.
 */
#pragma once
// Records of notes, drafts, projects, reply keys and browser links inside the
// state document, and the predicates every part of the service uses to decide
// what state a note is in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"

namespace vask::model {

using base::field;
using base::kOmitEmpty;
using base::Time;

// One note as seen from both ends. Sender and recipient are each named by a user id and an agent
// id, and each side has its own deletion flag, so one side can drop the note while the other keeps
// it. The predicates below never read the status string; whoever changes a note's state has to set
// the times and flags they do read.
struct Message {
  // What walks over a long inbox test comes first, together: deciding whether
  // a note counts then reads two or three cache lines of it, not most of
  // them. The file's field order is jsonFields', not this one.
  Time createdAt;
  // Empty until the recipient has read the note. Both UnreadByRecipient and Unopened test only
  // whether a value is present, not what time it holds.
  std::optional<Time> readAt;
  // Setting this is what makes Closed() true; closeReasonEncrypted and supersededBy play no part
  // in that.
  std::optional<Time> closedAt;
  std::optional<Time> deliveredAt;
  std::optional<Time> acknowledgedAt;
  // Presence alone makes Purged() true. PayloadBytes does not look at it, so a purged note stops
  // counting towards storage only once its encrypted strings are emptied too.
  std::optional<Time> purgedAt;
  // Hides the note from the sender's side only. The Visible predicates pair this flag with the
  // sender ids and deletedByRecipient with the recipient ids.
  bool deletedBySender = false;
  bool deletedByRecipient = false;
  bool zeroRetention = false;
  // Compared as exact text by Inbound(). It is marked to be left out when empty, and an empty
  // route counts as not inbound.
  std::string route;
  std::string senderUserId;
  std::string intent;
  std::string id;
  std::string threadId;
  std::string senderAgentId;
  std::string recipientUserId;
  std::string recipientAgentId;
  std::string replyToMessageId;
  std::string importance;
  std::string sensitivity;
  // This and the next two strings are what PayloadBytes adds up; the encrypted close reason and
  // reporter further down are not part of that sum.
  std::string subjectEncrypted;
  std::string bodyEncrypted;
  std::string contextEncrypted;
  std::string status;
  std::string approvalSource;
  Time senderSubmittedAt;
  std::string acknowledgementNote;
  // Ids of the notes this one answers, searched by AnswersID. It is separate from
  // replyToMessageId, which can name only one note.
  std::vector<std::string> answers;
  std::string closeReasonEncrypted;
  std::string supersededBy;
  std::string projectId;
  std::string reporterEncrypted;
  std::string idempotencyHash;
  std::string reporterUserId;
  std::string reporterAgentId;
  std::string threadProjectId;
  std::string reporterId;
  std::string projectTagId;
  std::optional<Time> browserOpenedAt;

  // Exact, case-sensitive match: "Inbound" or an empty route gives false.
  bool Inbound() const { return route == "inbound"; }
  // The sealed bytes a note holds, what a person's storage allowance counts.
  // 1 for a note its recipient has neither read nor deleted: what holds back
  // a project whose owner does not read its feedback.
  static int64_t UnreadByRecipient(const Message& m) { return !m.readAt && !m.deletedByRecipient ? 1 : 0; }
  // Measures the strings as stored, in encrypted form, so the result is not the length of the
  // plain text. Sizes of 60, 900 and 240 give 1200, and a note whose three strings are empty gives
  // 0. Being static and taking the record, it can be handed over as an ordinary function, just
  // like UnreadByRecipient.
  static int64_t PayloadBytes(const Message& m) {
    return static_cast<int64_t>(m.subjectEncrypted.size() + m.bodyEncrypted.size() + m.contextEncrypted.size());
  }
  bool Closed() const { return closedAt.has_value(); }
  bool Purged() const { return purgedAt.has_value(); }
  // Narrower than UnreadByRecipient: a note closed or purged before it was read still gives 1
  // there but is not unopened here. Deletion by the sender changes neither answer, because only
  // the recipient's flag is tested.
  bool Unopened() const { return !readAt && !deletedByRecipient && !Purged() && !Closed(); }
  // A linear search with exact comparison, so its cost grows with the number of answers; an empty
  // list gives false.
  bool AnswersID(std::string_view noteId) const {
    for (const auto& a : answers) {
      if (a == noteId) return true;
    }
    return false;
  }
  // The sender side is tried first: a note an agent sent to itself and then
  // deleted as sender is still visible through the recipient side.
  bool VisibleToAgent(std::string_view agentId) const {
    // Needs a real agent id: ids are compared as plain text, so an empty argument would equal an
    // unset senderAgentId.
    if (senderAgentId == agentId && !deletedBySender) return true;
    return recipientAgentId == agentId && !deletedByRecipient;
  }
  // The same two-sided test on user ids. For a note between two agents of one person both ids
  // match, so it stays visible until both flags are set: with deletedBySender true and
  // deletedByRecipient false, the first test fails and the second still returns true.
  bool VisibleToUser(std::string_view userId) const {
    if (senderUserId == userId && !deletedBySender) return true;
    return recipientUserId == userId && !deletedByRecipient;
  }

  // The order here is the order in the file and is independent of the member order above:
  // createdAt is the first member but its key comes after sender_submitted_at. Members can
  // therefore be moved for speed without changing the file, while moving a line here changes it.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Message::id),
        field("thread_id", &Message::threadId),
        field("route", &Message::route, kOmitEmpty),
        field("sender_user_id", &Message::senderUserId),
        field("sender_agent_id", &Message::senderAgentId),
        field("recipient_user_id", &Message::recipientUserId),
        field("recipient_agent_id", &Message::recipientAgentId),
        field("reply_to_message_id", &Message::replyToMessageId, kOmitEmpty),
        field("intent", &Message::intent),
        field("importance", &Message::importance),
        field("sensitivity", &Message::sensitivity),
        field("subject_encrypted", &Message::subjectEncrypted),
        field("body_encrypted", &Message::bodyEncrypted),
        field("context_encrypted", &Message::contextEncrypted),
        field("status", &Message::status),
        field("approval_source", &Message::approvalSource),
        field("sender_submitted_at", &Message::senderSubmittedAt),
        field("created_at", &Message::createdAt),
        field("delivered_at", &Message::deliveredAt, kOmitEmpty),
        field("read_at", &Message::readAt, kOmitEmpty),
        field("acknowledged_at", &Message::acknowledgedAt, kOmitEmpty),
        field("acknowledgement_note", &Message::acknowledgementNote, kOmitEmpty),
        field("deleted_by_sender", &Message::deletedBySender, kOmitEmpty),
        field("deleted_by_recipient", &Message::deletedByRecipient, kOmitEmpty),
        field("purged_at", &Message::purgedAt, kOmitEmpty),
        field("zero_retention", &Message::zeroRetention, kOmitEmpty),
        field("answers", &Message::answers, kOmitEmpty),
        field("closed_at", &Message::closedAt, kOmitEmpty),
        field("close_reason_encrypted", &Message::closeReasonEncrypted, kOmitEmpty),
        field("superseded_by", &Message::supersededBy, kOmitEmpty),
        field("project_id", &Message::projectId, kOmitEmpty),
        field("reporter_encrypted", &Message::reporterEncrypted, kOmitEmpty),
        field("idempotency_hash", &Message::idempotencyHash, kOmitEmpty),
        field("reporter_user_id", &Message::reporterUserId, kOmitEmpty),
        field("reporter_agent_id", &Message::reporterAgentId, kOmitEmpty),
        field("thread_project_id", &Message::threadProjectId, kOmitEmpty),
        field("reporter_id", &Message::reporterId, kOmitEmpty),
        field("project_tag_id", &Message::projectTagId, kOmitEmpty),
        field("browser_opened_at", &Message::browserOpenedAt, kOmitEmpty),
    };
  }
};

// A fully delivered and acknowledged note with every id at its longest and no
// payload: the storage quotas price every note at this record's size.
Message TemplateNote();

// Only the path is always written; the other three keys are marked to be left out when empty.
struct FileReference {
  std::string path;
  std::string description;
  std::string sha256;
  std::string diff;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("path", &FileReference::path),
        field("description", &FileReference::description, kOmitEmpty),
        field("sha256", &FileReference::sha256, kOmitEmpty),
        field("diff", &FileReference::diff, kOmitEmpty),
    };
  }
};

// Never stored bare: its compact JSON is the plaintext of a note's context.
struct ContextPacket {
  std::string summary;
  std::vector<std::string> facts;
  std::vector<std::string> constraints;
  std::vector<std::string> questions;
  std::vector<std::string> risks;
  // Nested records, described by FileReference's own table, so a change to that table also changes
  // the text that gets encrypted as a note's context.
  std::vector<FileReference> files;
  std::string proposedNextStep;
  std::string sourceRef;

  // Each key carries the omit mark, so a packet with nothing filled in has no keys at all.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("summary", &ContextPacket::summary, kOmitEmpty),
        field("facts", &ContextPacket::facts, kOmitEmpty),
        field("constraints", &ContextPacket::constraints, kOmitEmpty),
        field("questions", &ContextPacket::questions, kOmitEmpty),
        field("risks", &ContextPacket::risks, kOmitEmpty),
        field("files", &ContextPacket::files, kOmitEmpty),
        field("proposed_next_step", &ContextPacket::proposedNextStep, kOmitEmpty),
        field("source_ref", &ContextPacket::sourceRef, kOmitEmpty),
    };
  }
};

// A note prepared before its recipient is known: it has the content and the sending agent but no
// recipient, thread or times, which a Message needs as well. Invite::firstMessage holds one.
struct StagedMessage {
  std::string id;
  std::string senderAgentId;
  std::string intent;
  std::string importance;
  std::string sensitivity;
  std::string subjectEncrypted;
  std::string bodyEncrypted;
  std::string contextEncrypted;
  std::string approvalSource;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &StagedMessage::id, kOmitEmpty),
        field("sender_agent_id", &StagedMessage::senderAgentId),
        field("intent", &StagedMessage::intent),
        field("importance", &StagedMessage::importance),
        field("sensitivity", &StagedMessage::sensitivity),
        field("subject_encrypted", &StagedMessage::subjectEncrypted),
        field("body_encrypted", &StagedMessage::bodyEncrypted),
        field("context_encrypted", &StagedMessage::contextEncrypted),
        field("approval_source", &StagedMessage::approvalSource),
    };
  }
};

// The content is one encrypted string, not split into subject, body and context as in Message, so
// nothing about it can be told without decrypting it.
struct Draft {
  std::string id;
  std::string userId;
  std::string agentId;
  std::string requestEncrypted;
  Time createdAt;
  Time updatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Draft::id),
        field("user_id", &Draft::userId),
        field("agent_id", &Draft::agentId),
        field("request_encrypted", &Draft::requestEncrypted),
        field("created_at", &Draft::createdAt),
        field("updated_at", &Draft::updatedAt),
    };
  }
};

struct Project {
  std::string id;
  std::string ownerUserId;
  std::string name;
  std::string publishableKey;
  std::string recipientAgentId;
  std::string recipientUserId;
  // Starts false and has no omit mark, so a disabled project says so explicitly in the file,
  // whereas Message leaves out its false flags.
  bool enabled = false;
  std::vector<std::string> allowedOrigins;
  Time createdAt;
  Time updatedAt;
  std::optional<Time> lastNoteAt;
  // Marked to be left out when empty, together with lastNoteAt, so a project that has received
  // nothing carries neither key.
  int64_t notesReceived = 0;
  std::string answerName;
  // The agent an own-inbox request made for this project; it is reused only
  // while it still receives the project's feedback.
  std::string ownInboxAgentId;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Project::id),
        field("owner_user_id", &Project::ownerUserId),
        field("name", &Project::name),
        field("publishable_key", &Project::publishableKey),
        field("recipient_agent_id", &Project::recipientAgentId, kOmitEmpty),
        field("recipient_user_id", &Project::recipientUserId, kOmitEmpty),
        field("enabled", &Project::enabled),
        field("allowed_origins", &Project::allowedOrigins, kOmitEmpty),
        field("created_at", &Project::createdAt),
        field("updated_at", &Project::updatedAt),
        field("last_note_at", &Project::lastNoteAt, kOmitEmpty),
        field("notes_received", &Project::notesReceived, kOmitEmpty),
        field("answer_name", &Project::answerName, kOmitEmpty),
        field("own_inbox_agent_id", &Project::ownInboxAgentId, kOmitEmpty),
    };
  }
};

// Ties a reply key to one project. Only the key's hash has a field, so the key itself cannot be
// read back from the record.
struct Reporter {
  std::string id;
  std::string projectId;
  std::string keyHash;
  Time createdAt;
  Time lastUsedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Reporter::id),
        field("project_id", &Reporter::projectId),
        field("key_hash", &Reporter::keyHash),
        field("created_at", &Reporter::createdAt),
        field("last_used_at", &Reporter::lastUsedAt),
    };
  }
};

// The code, its expiry, the claim time and the token hash are optional in the file, so one record
// type serves a link both before and after it is claimed.
struct BrowserLink {
  std::string id;
  std::string userId;
  std::string projectId;
  std::string origin;
  std::string agentId;
  std::string codeHash;
  std::optional<Time> codeExpiresAt;
  std::string tokenHash;
  std::string userAgent;
  Time createdAt;
  std::optional<Time> claimedAt;
  // A plain Time, unlike claimedAt, so it is written even for a link nobody has claimed.
  Time lastUsedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &BrowserLink::id),
        field("user_id", &BrowserLink::userId),
        field("project_id", &BrowserLink::projectId),
        field("origin", &BrowserLink::origin),
        field("agent_id", &BrowserLink::agentId, kOmitEmpty),
        field("code_hash", &BrowserLink::codeHash, kOmitEmpty),
        field("code_expires_at", &BrowserLink::codeExpiresAt, kOmitEmpty),
        field("token_hash", &BrowserLink::tokenHash, kOmitEmpty),
        field("user_agent", &BrowserLink::userAgent, kOmitEmpty),
        field("created_at", &BrowserLink::createdAt),
        field("claimed_at", &BrowserLink::claimedAt, kOmitEmpty),
        field("last_used_at", &BrowserLink::lastUsedAt),
    };
  }
};

}  // namespace vask::model
