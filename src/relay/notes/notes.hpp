#pragma once
// The notes exchange: the area that sends, lists, opens, queries, keeps and
// re-keys notes, and the free functions and records its files and its
// callers share. Functions ending in Locked run on the document the caller
// holds inside a store transaction.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::cryptox {
class Cipher;
}

namespace vask::relay {

using base::Error;
using base::Result;

// Whether a note falls under zero retention: its own flag, or the flag of
// either person as it stands now (a missing person counts as not set).
bool zeroRetentionLocked(const model::State& st, const model::Message& m);

// Removes a note's payload at once, inside the caller's Update. False, with
// nothing changed, for a missing or already purged note.
bool purgeNowLocked(model::State& st, std::string_view messageId, base::Time now);

// Every text of a context packet in its multi-line display form; hashes kept.
model::ContextPacket cleanContextPacket(const model::ContextPacket& p);

// The person or agent with that id, or an empty record once it is gone, so a
// view of an old note still renders.
const model::User& userOr(const model::State& st, const std::string& id);
const model::Agent& agentOr(const model::State& st, const std::string& id);

// The sender as views show it; feedback notes get a stand-in person and agent.
std::pair<model::User, model::Agent> senderLocked(const model::State& st, const model::Message& m);
// The sender's handle as views show it, without copying the person; valid
// while the document is unchanged.
std::string_view senderHandleLocked(const model::State& st, const model::Message& m);

// The person's enabled, live endpoint with that slug (trimmed, lower-cased).
std::optional<model::Agent> ownAgentBySlugLocked(std::string_view slug, const model::State& st,
                                                 const std::string& userId);

// One payload field of a note opened: "subject", "body", "context",
// "reporter" or "close_reason".
base::Result<std::string> openMessageField(const cryptox::Cipher& cipher, std::string_view field,
                                           const model::Message& m);

// When the note's recipient person first answered it, if ever.
std::optional<base::Time> answeredAtLocked(const model::State& st, const model::Message& m);

// What the endpoint's own notes wait for (unopened, unanswered) and when each
// person last wrote to it; nothing when there is none of these.
std::optional<base::JsonValue> waitingSummaryLocked(const cryptox::Cipher& cipher, const model::State& st,
                                                    const model::Agent& agent);
// The questions the endpoint opened and has not answered, newest per thread.
base::JsonValue waitingOnYouLocked(const cryptox::Cipher& cipher, const model::State& st, const model::Agent& agent);

// A short line about one note for the waiting summaries: its subject as
// shown, intent, the other person and when it was sent.
base::JsonValue briefLocked(const cryptox::Cipher& cipher, const model::State& st, const model::Message& m,
                            const model::User& me, const model::User& other);

// The person's other live endpoints that hold unopened notes, by slug, with
// the projects those notes came from.
base::JsonValue otherInboxesLocked(const model::State& st, const model::User& person, const model::Agent& agent);

// Calls fn(note) for each note, asking for the memory of notes a few places
// ahead: a walk over a long inbox waits on memory, not on its tests, and the
// notes lie wherever the heap put them.
template <class Fn>
void walkNotes(const std::vector<const model::Message*>& notes, Fn&& fn) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i + kAhead < notes.size()) {
      const char* at = reinterpret_cast<const char*>(notes[i + kAhead]);
      __builtin_prefetch(at);
      __builtin_prefetch(at + 64);
      __builtin_prefetch(at + 128);
      __builtin_prefetch(at + 192);
    }
    fn(*notes[i]);
  }
}

// Lists of notes show the newest first; notes made in the same instant, the
// higher id first. Summaries and threads read oldest first, the lower id
// first.
bool newerFirst(const model::Message* a, const model::Message* b);
bool olderFirst(const model::Message* a, const model::Message* b);

// A time as views write it, or null when it never happened.
base::JsonValue timeOrNull(const std::optional<base::Time>& t);

// A project's name as stored, or "Deleted project" once it is gone.
std::string projectNameLocked(const model::State& st, const std::string& projectId);
// The project a note is tagged with: its id and its name cut to 40 characters.
base::JsonValue projectTagViewLocked(const model::State& st, const std::string& projectId);

// A note to send, as the agent route decodes it, drafts keep it and invites
// stage it. Written back as JSON, subject, body and context always appear.
struct sendMessageRequest {
  std::string toHandle;
  std::string toAgent;
  std::string subject;
  std::string body;
  std::string intent;
  std::string importance;
  model::ContextPacket context;
  std::string replyToMessageId;
  std::string approvalSource;
  bool sensitiveDataAcknowledged = false;
  std::vector<std::string> answers;
  std::string project;
  std::vector<std::string> supersedes;
  bool draft = false;

  static constexpr auto jsonFields() {
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{
        field("to_handle", &sendMessageRequest::toHandle, kOmitEmpty),
        field("to_agent", &sendMessageRequest::toAgent, kOmitEmpty),
        field("subject", &sendMessageRequest::subject),
        field("body", &sendMessageRequest::body),
        field("intent", &sendMessageRequest::intent, kOmitEmpty),
        field("importance", &sendMessageRequest::importance, kOmitEmpty),
        field("context", &sendMessageRequest::context),
        field("reply_to_message_id", &sendMessageRequest::replyToMessageId, kOmitEmpty),
        field("approval_source", &sendMessageRequest::approvalSource, kOmitEmpty),
        field("sensitive_data_acknowledged", &sendMessageRequest::sensitiveDataAcknowledged, kOmitEmpty),
        field("answers", &sendMessageRequest::answers, kOmitEmpty),
        field("project", &sendMessageRequest::project, kOmitEmpty),
        field("supersedes", &sendMessageRequest::supersedes, kOmitEmpty),
        field("draft", &sendMessageRequest::draft, kOmitEmpty),
    };
  }
};

// A note's cleaned parts, ready to seal. size counts subject, body and the
// context JSON in bytes.
struct PreparedNote {
  std::string subject;
  std::string body;
  std::string intent;
  std::string importance;
  std::string contextJSON;
  bool sensitive = false;
  int64_t size = 0;
};

// The intents that ask something of the recipient.
bool isAskingIntent(std::string_view intent);

// The approval source only the relay itself assigns. An agent that sends it
// is refused, so a note from an agent never passes for one a person wrote.
inline constexpr std::string_view kBrowserLinkSource = "browser_link";
base::Error agentApprovalSourceError(std::string_view approvalSource);

// Whether the text looks like it carries a password, key or token.
bool detectSensitiveContent(std::string_view text);
// The subject of an answer: "Re: " before the answered subject unless it has one.
std::string replySubject(std::string_view subject);
// Whether the address is one of the service's own feedback addresses.
bool isVaskFeedbackAddress(std::string_view address);
// The recipient's endpoint that wanted names (slug, public name or kind, any
// case), or the preferred one when wanted is blank; an empty record when none
// qualifies. Another person only ever gets endpoints visible to friends.
model::Agent recipientAgentLocked(std::string_view wanted, const model::State& st, const model::User& recipient,
                                  const model::User& sender);
// "12 MB" from one MiB up, else "512 KB", rounded down.
std::string byteSize(int64_t n);
// What the send pipeline hands back: the receipt and the note as stored.
struct SentNote {
  base::JsonValue receipt;
  model::Message note;
};

// The body of POST /api/v1/agent/drafts and the arguments of vask_drafts.
// A blank id lists; an edit is a member given with a non-null value.
struct draftsRequest {
  std::string id;
  bool send = false;
  bool remove = false;  // wins over send and the edits
  std::optional<std::string> subject, body, intent, importance;
  std::optional<std::vector<std::string>> answers, supersedes;

  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{
        field("id", &draftsRequest::id),
        field("send", &draftsRequest::send),
        field("delete", &draftsRequest::remove),
        field("subject", &draftsRequest::subject),
        field("body", &draftsRequest::body),
        field("intent", &draftsRequest::intent),
        field("importance", &draftsRequest::importance),
        field("answers", &draftsRequest::answers),
        field("supersedes", &draftsRequest::supersedes),
    };
  }
};

// What a re-key pass did.
struct rekeyCounts {
  int64_t resealed = 0, alreadyCurrent = 0, failed = 0, indexesUpdated = 0;
  // Reseals one stored value in place; a failure leaves it as it was.
  void reseal(const cryptox::Cipher& c, std::string& value, std::string_view oldRecord,
              std::string_view newRecord, std::string_view field);
};
// How far the recipient got with a sent note: "closed", "answered",
// "acknowledged", "opened", "opened_in_browser", "delivered" or "sent".
std::string sentStanding(const model::Message& m, const std::optional<base::Time>& answeredAt);
// "agent and browser", "agent", "browser" or "".
std::string openedBy(const model::Message& m);
// Earliest created first; equal times by id, so repeated calls agree.
void oldestFirst(std::vector<model::Message>& notes);
// Whether one side of a note no longer holds it: it deleted the note, or its
// agent is gone.
bool sideClosedLocked(const model::State& st, const std::string& agentId, bool deleted);
// Whether neither side holds the note, so it may leave the document.
bool abandonedLocked(const model::State& st, const model::Message& m);
// The participant views of feedback notes: who sent a note into a project,
// and the reporter an owner's answer goes to.
bool isReporterAnswer(const model::Message& m);
// One endpoint as a participant list shows it; address is how the viewer
// writes to that person (empty when the person is gone).
base::JsonValue participantEntry(const model::User& person, const model::Agent& agent, std::string address,
                                 bool you);
base::JsonValue inboundFromLocked(const model::State& st, const model::Message& m);
base::JsonValue reporterAnswerToLocked(const model::State& st, const model::Message& m);
// Whether the client announced a body; an optional body is read only then.
bool declaresBody(const base::http::Request& r);

class People;
class Projects;
class PhoneIndex;
struct notesRequest;
struct notesQuery;
struct notesPlan;

class Notes {
 public:
  // phones follows a re-key, which may move phone hashes to the primary key.
  Notes(const AreaContext& ctx, People& people, PhoneIndex& phones);
  // Projects is built on this area, so it is handed over once both exist.
  void use(Projects& projects) { projects_ = &projects; }
  // The rows sit on either side of the agent invite route; each call adds one group.
  void addRoutes(RouteTable& t);
  void addDraftAndQueryRoutes(RouteTable& t);

  // Views of one stored note, each in its own read transaction; the caller
  // passes a copy taken in its own transaction. They fail only when a payload
  // field does not decrypt (or the context does not parse).
  Result<base::JsonValue> messageHeader(const model::Message& m);
  Result<base::JsonValue> messageView(const model::Message& m);
  // The same on a document the caller already holds, for callers that must
  // show a note inside the transaction that changes it.
  Result<base::JsonValue> messageHeaderLocked(const model::State& st, const model::Message& m) const;
  Result<base::JsonValue> messageViewLocked(const model::State& st, const model::Message& m) const;
  // The closing block; a close reason that does not decrypt is left out.
  base::JsonValue closedView(const model::Message& m) const;
  // Records an inbox check at most once per five minutes; store errors are dropped.
  void markInboxChecked(const model::Agent& agent);

  Result<base::JsonValue> opInboxFor(const model::Agent& agent, int64_t limit, bool includeRead, bool peek);
  Result<base::JsonValue> opPeekInbox(const model::Agent& agent, std::string_view slug, int64_t limit,
                                      bool includeRead);
  Result<base::JsonValue> opOpenMessage(const model::Agent& agent, std::string_view messageId);
  base::JsonValue opUnopened(const model::Agent& agent);
  void handleAgentInbox(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentUnopened(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentGetMessage(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentMarkRead(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentAcknowledge(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // Retention and re-keying (retention.cpp).
  // The one way a payload field is decrypted: "subject", "body", "context",
  // "reporter" or "close_reason".
  Result<std::string> openMessageField(std::string_view field, const model::Message& m) const;
  Error purgedError(bool zeroRetention) const;
  std::string retentionSentence() const;
  // The janitor's hourly pass inside its Update: "payloads_purged",
  // "unread_expired" and "tombstones_deleted", or nothing when no note changed.
  std::optional<std::map<std::string, int64_t>> sweepRetentionLocked(model::State& st, base::Time now) const;
  rekeyCounts rekeyStateLocked(model::State& st) const;
  void handleAdminRekey(ResponseWriter& w, Request& r);

  // The agent route that sends a note (or saves a draft).
  void handleAgentSendMessage(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // The per-endpoint send limit, the diversion of notes for the service's own
  // feedback address, then createMessage; answers {message, notice}. Shared
  // by the route, the MCP send tools and drafts being sent.
  Result<base::JsonValue> opSend(const model::User& u, const model::Agent& a, const sendMessageRequest& req);
  // The send pipeline: preparation, resolution, policy checks, one Update
  // that stores the note and closes what it supersedes, then the receipt.
  Result<SentNote> createMessage(const model::User& sender, const model::Agent& agent, const sendMessageRequest& req);
  // Cleans and checks a note without touching the document; allowSensitive is
  // the sending person's own setting.
  Result<PreparedNote> prepareOutgoing(bool allowSensitive, const sendMessageRequest& req) const;

  // The storage gate every writer of new note payload passes inside its
  // Update: document ceiling, notes per person, bytes per person.
  Error checkStorageLocked(const model::State& st, std::string_view userId, int64_t newBytes);
  // What one stored note costs in the document besides its ciphertexts.
  static int64_t perNoteOverhead();
  // Whether growth more bytes and one note's overhead would take the document
  // past its configured ceiling; the one test behind every storage refusal.
  // Call it inside the Update that would grow the document.
  bool stateCeilingReached(int64_t growth);

  // The notes one endpoint sent, newest first, with how far each got; "to"
  // filters on the recipient's handle.
  Result<base::JsonValue> opSent(int64_t limit, std::string_view to, bool waitingOnly, const model::Agent& agent);
  // One thread as the agent sees it; notes the agent has not opened stay unopened.
  Result<base::JsonValue> opThread(std::string_view threadId, int64_t limit, const model::Agent& agent);
  // Any endpoint of the person who sent the note may close it; the first close stands.
  Result<base::JsonValue> opClose(std::string_view noteId, std::string_view reason, const model::User& person);
  void handleAgentSent(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentThread(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentClose(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentDeleteThread(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleListUserMessages(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  // Checks the note as a send would, then seals the request as given; 201 on the send route.
  Result<base::JsonValue> opSaveDraft(const model::User& u, const model::Agent& a, sendMessageRequest req);
  // List, edit, send or delete, for the route and the MCP tool alike.
  Result<base::JsonValue> opDrafts(const model::User& u, const model::Agent& a, const draftsRequest& req);
  Result<sendMessageRequest> openDraft(const model::Draft& d) const;
  static base::JsonValue draftView(const model::Draft& d, const sendMessageRequest& req);
  void handleAgentDrafts(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // One send per draft at a time: false when another send holds the draft.
  bool claimDraftSend(const std::string& id);
  void releaseDraftSend(const std::string& id);

  // Checks the arguments, plans in one read, marks in one write, renders.
  Result<base::JsonValue> opNotes(const model::User& u, const model::Agent& a, const notesRequest& req);
  // Fills a plan that already holds its as-of time; reads only.
  void planNotesLocked(const model::State& st, const model::User& u, const model::Agent& a, const notesQuery& q,
                       notesPlan& plan) const;
  // The reply; fails only when a shown note's payload does not open.
  Result<base::JsonValue> renderNotesLocked(const model::State& st, const notesPlan& plan,
                                            const std::map<std::string, model::Message>& updated, int64_t purged,
                                            const model::Agent& a, const notesQuery& q) const;
  void handleAgentNotes(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

 private:
  Result<base::JsonValue> listDrafts(const model::User& u);
  Result<std::string> sealDraft(const std::string& id, sendMessageRequest req) const;
  // The whole-document ceiling for an edit that makes a draft larger.
  Error stateCeilingLocked(const model::State& st, int64_t growth);

  AreaContext ctx_;
  People& people_;
  Projects* projects_ = nullptr;
  PhoneIndex& phones_;
  std::mutex draftSendMu_;
  std::vector<std::string> draftsSending_;  // ids of drafts being sent now; a handful at most
};

}  // namespace vask::relay
