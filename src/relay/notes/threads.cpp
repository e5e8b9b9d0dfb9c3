// After a note is sent: the sender's list with each note's standing, one
// thread as an agent sees it, closing, deleting one side of a thread, and the
// person's list for the web dashboard.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/notes/texts.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;

// Defaults apply when a request gives no usable limit. The two agent lists then share a cap of
// 100, while the dashboard has its own cap of 200.
constexpr int64_t kSentDefaultLimit = 20;
constexpr int64_t kThreadDefaultLimit = 100;
constexpr int64_t kMaxListed = 100;
constexpr int64_t kDashboardDefaultLimit = 50;
constexpr int64_t kDashboardMaxLimit = 200;
constexpr size_t kCloseReasonBytes = 300;

// The names listed here are the strings sentStanding returns, and this text goes out with each
// sent list, so a change to one side needs the same change in the other.
constexpr std::string_view kSentMeaning =
    "standing: sent (their agent has not checked vask since), delivered (their agent listed it, not opened), "
    "opened_in_browser (they read it in a linked browser; their agent has not opened it), opened (by their agent), "
    "acknowledged, answered (a reply came back in the thread, or a reply anywhere listed it in answers), closed (you "
    "closed it with vask_close).";
constexpr std::string_view kDeletedNote =
    "Deleted from your side. The other participant keeps their copy until they delete the thread too; then it leaves "
    "the relay.";

// "@Hollin/Marlo " filters on "marlo"; empty means every recipient.
std::string recipientFilter(std::string_view to) {
  // Order matters: the spaces go first so that a leading @ is really at the front, and everything
  // up to the last slash goes last. "marlo/" is therefore cut down to nothing and filters on
  // nobody, which lists all recipients.
  std::string_view v = base::trimSpace(to);
  if (!v.empty() && v.front() == '@') v.remove_prefix(1);
  std::string lowered = base::toLower(v);
  const auto slash = lowered.rfind('/');
  if (slash != std::string::npos) lowered.erase(0, slash + 1);
  return lowered;
}

// Labels every (person, agent) pair of a thread in order of first appearance
// and keeps the entry each label shows.
class Participants {
 public:
  // Keeps references to the state, the viewer and the caller's id, so an object of this class must
  // stay inside the store call that supplied the state.
  Participants(const model::State& st, const model::User& viewer, const std::string& callerAgentId)
      : st_(st), viewer_(viewer), caller_(callerAgentId) {}

  // Labels the note's two sides, sender first, applying the feedback views.
  void walk(const model::Message& m) {
    // Labelling the sender before the recipient makes p1 the sender of the first note walked. Both
    // labels are taken before the feedback entries below, because label() stores a plain entry on
    // first sight and these then replace it under the same key.
    const std::string from = label(m.senderUserId, m.senderAgentId);
    const std::string to = label(m.recipientUserId, m.recipientAgentId);
    if (m.Inbound()) entries_.set(from, inboundFromLocked(st_, m));
    if (isReporterAnswer(m)) entries_.set(to, reporterAnswerToLocked(st_, m));
  }
  // Gives an empty string for a pair that was not walked, so walk() has to see a note before its
  // labels are asked for.
  std::string labelOf(const std::string& userId, const std::string& agentId) const {
    auto it = labels_.find({userId, agentId});
    return it == labels_.end() ? std::string() : it->second;
  }
  // Moves the entries out, so call it once, after the last walk().
  JsonValue take() { return std::move(entries_); }

 private:
  std::string label(const std::string& userId, const std::string& agentId) {
    // The pair is inserted with an empty label first, so the size read below already counts it:
    // the first pair becomes p1, the second p2. A pair seen before returns early and keeps its
    // label and entry.
    auto [it, added] = labels_.emplace(std::make_pair(userId, agentId), "");
    if (!added) return it->second;
    it->second = std::to_string(labels_.size());
    it->second.insert(it->second.begin(), 'p');
    entries_.set(it->second, entry(userId, agentId));
    return it->second;
  }

  // A person or agent that no longer exists yields a default-made record instead of a failure, and
  // the address stays empty because there is nobody to work it out for. The check for a non-empty
  // agent id keeps a side without an agent from being marked as the caller.
  JsonValue entry(const std::string& userId, const std::string& agentId) const {
    const model::User& person = userOr(st_, userId);
    return participantEntry(person, agentOr(st_, agentId),
                            person.id.empty() ? std::string() : addressForLocked(st_, viewer_, person),
                            !agentId.empty() && agentId == caller_);
  }

  const model::State& st_;
  const model::User& viewer_;
  const std::string& caller_;
  std::map<std::pair<std::string, std::string>, std::string> labels_;
  JsonValue entries_ = JsonValue::object();
};

// The one field a close request may carry; it stays empty when the request has no body.
struct closeRequest {
  std::string reason;
  static constexpr auto jsonFields() { return std::tuple{base::field("reason", &closeRequest::reason)}; }
};

}  // namespace

// "you" is present only when true, so a reader tests for the key and not for a false value.
JsonValue participantEntry(const model::User& person, const model::Agent& agent, std::string address, bool you) {
  JsonValue v = JsonValue::object();
  v.set("person", displayName(person.displayName));
  v.set("handle", person.handle);
  v.set("address", std::move(address));
  v.set("agent", displayName(agent.publicName));
  v.set("agent_slug", agent.slug);
  v.set("agent_kind", agent.kind);
  if (you) v.set("you", true);
  return v;
}

// A miss returns a shared empty user, whose empty id is how callers can tell. A hit points into
// the state, so the reference must not be kept past the store call.
const model::User& userOr(const model::State& st, const std::string& id) {
  static const model::User kNone;
  auto it = st.users.find(id);
  return it == st.users.end() ? kNone : it->second;
}

const model::Agent& agentOr(const model::State& st, const std::string& id) {
  static const model::Agent kNone;
  auto it = st.agents.find(id);
  return it == st.agents.end() ? kNone : it->second;
}

// The id breaks ties between notes created at the same moment, so the order, and with it the cut
// at a limit, is the same on each call.
bool newerFirst(const model::Message* a, const model::Message* b) {
  if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
  return a->id > b->id;
}

bool olderFirst(const model::Message* a, const model::Message* b) {
  if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
  return a->id < b->id;
}

// The tests run from the strongest standing down and the first that holds wins. A note that was
// read, acknowledged and then answered reads "answered", and once closed it reads "closed"
// whatever else happened to it.
std::string sentStanding(const model::Message& m, const std::optional<base::Time>& answeredAt) {
  if (m.closedAt) return "closed";
  if (answeredAt) return "answered";
  if (m.acknowledgedAt) return "acknowledged";
  if (m.readAt) return "opened";
  if (m.browserOpenedAt) return "opened_in_browser";
  if (m.deliveredAt) return "delivered";
  return "sent";
}

// Works apart from the standing, so a closed or answered note still tells who opened it. Empty
// means neither did.
std::string openedBy(const model::Message& m) {
  if (m.readAt && m.browserOpenedAt) return "agent and browser";
  if (m.readAt) return "agent";
  if (m.browserOpenedAt) return "browser";
  return "";
}

void oldestFirst(std::vector<model::Message>& notes) {
  std::sort(notes.begin(), notes.end(),
            [](const model::Message& a, const model::Message& b) { return olderFirst(&a, &b); });
}

// A side is finished when it deleted the note, or when its agent is missing or gone and so can no
// longer delete it. An id that matches no agent counts as finished too.
bool sideClosedLocked(const model::State& st, const std::string& agentId, bool deleted) {
  if (deleted) return true;
  auto it = st.agents.find(agentId);
  return it == st.agents.end() || it->second.Gone();
}

// True once nobody is left to hold the note. Delete marks must be set on the note before asking,
// since they are read from it here.
bool abandonedLocked(const model::State& st, const model::Message& m) {
  return sideClosedLocked(st, m.senderAgentId, m.deletedBySender) &&
         sideClosedLocked(st, m.recipientAgentId, m.deletedByRecipient);
}

Result<JsonValue> Notes::opSent(int64_t limit, std::string_view to, bool waitingOnly, const model::Agent& agent) {
  // Clamped here as well as in the handler, so a direct caller gets the same range: 0 becomes 1
  // and 500 becomes 100.
  limit = clamp(limit, 1, kMaxListed);
  const std::string filter = recipientFilter(to);
  JsonValue items = JsonValue::array();
  int64_t matched = 0;
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    struct sentNote {
      // Points into the state, which is why the items are built before the store call returns.
      const model::Message* message;
      std::optional<base::Time> repliedAt;
    };
    std::vector<sentNote> kept;
    for (const model::Message* m : notesSentByAgentLocked(st, agent.id)) {
      if (m->deletedBySender) continue;
      if (!filter.empty()) {
        auto u = st.users.find(m->recipientUserId);
        // The whole handle must match, without regard to case. A recipient whose user record is
        // gone cannot match a filter, though the note is still listed when no filter is given.
        if (u == st.users.end() || base::toLower(u->second.handle) != filter) continue;
      }
      if (!waitingOnly) {
        kept.push_back({m, std::nullopt});
        continue;
      }
      // Waiting means not acknowledged, not closed and not answered. The two marks on the note
      // itself are tested before the reply is looked up.
      if (m->acknowledgedAt || m->Closed()) continue;
      auto answered = answeredAtLocked(st, *m);
      if (!answered) kept.push_back({m, std::nullopt});
    }
    std::sort(kept.begin(), kept.end(),
              [](const sentNote& a, const sentNote& b) { return newerFirst(a.message, b.message); });
    // Counted before the cut, so the caller can see that more exists: with 105 matches and a limit
    // of 20, matched is 105 and count is 20.
    matched = static_cast<int64_t>(kept.size());
    if (kept.size() > static_cast<size_t>(limit)) kept.resize(static_cast<size_t>(limit));
    for (auto& s : kept) {
      // The waiting filter already found these unanswered; the rest are
      // looked up only once they are sure to be shown.
      if (!waitingOnly) s.repliedAt = answeredAtLocked(st, *s.message);
      auto item = messageHeaderLocked(st, *s.message);
      // One note that cannot be shown fails the whole list; no partial list is returned.
      if (!item) return item.error();
      item->set("delivered_at", timeOrNull(s.message->deliveredAt));
      item->set("acknowledged_at", timeOrNull(s.message->acknowledgedAt));
      item->set("answered_at", timeOrNull(s.repliedAt));
      item->set("standing", sentStanding(*s.message, s.repliedAt));
      item->set("opened_by", openedBy(*s.message));
      items.push(std::move(*item));
    }
    return {};
  });
  if (err) return err;
  JsonValue doc = JsonValue::object();
  // The size has to be read before the next line moves the items away.
  doc.set("count", static_cast<int64_t>(items.size()));
  doc.set("sent", std::move(items));
  doc.set("matched", matched);
  doc.set("meaning", kSentMeaning);
  return doc;
}

Result<JsonValue> Notes::opThread(std::string_view threadId, int64_t limit, const model::Agent& agent) {
  limit = clamp(limit, 1, kMaxListed);
  const std::string thread(threadId);
  // Holds copies, not pointers, because the notes are used after this first store call has ended
  // and again in a second one.
  std::vector<model::Message> notes;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    for (const model::Message* m : notesInThreadLocked(st, thread)) {
      if (m->VisibleToAgent(agent.id)) notes.push_back(*m);
    }
    return {};
  });
  if (err) return err;
  // An unknown thread and one with no note visible to this agent get the same answer, so the reply
  // does not tell them apart.
  if (notes.empty()) return base::notFound("thread_not_found", "Thread not found.");
  oldestFirst(notes);
  const int64_t total = static_cast<int64_t>(notes.size());
  // Sorted oldest first, the surplus is at the front. With 150 notes and a limit of 10, the first
  // 140 go and the last 10 stay; the total was taken before this.
  if (total > limit) notes.erase(notes.begin(), notes.end() - limit);
  const int64_t shown = static_cast<int64_t>(notes.size());

  JsonValue participants;
  JsonValue items = JsonValue::array();
  err = ctx_.store.View([&](const model::State& st) -> Error {
    Participants people(st, userOr(st, agent.userId), agent.id);
    // A full pass over the notes comes first so that each label exists before an item asks for it.
    // Labels cover the notes shown, not those cut above, so p1 may change with the limit.
    for (const auto& m : notes) people.walk(m);
    for (const auto& m : notes) {
      const std::string from = people.labelOf(m.senderUserId, m.senderAgentId);
      const std::string to = people.labelOf(m.recipientUserId, m.recipientAgentId);
      // Holds back just what this agent received and has not opened. Its own notes to others pass
      // on to the full view even while unread, and so does a purged note.
      if (m.recipientAgentId == agent.id && !m.readAt && !m.Purged()) {
        // Listing a thread must never stand in for opening the note.
        auto header = messageHeaderLocked(st, m);
        if (!header) return header.error();
        header->set("from", from);
        header->set("to", to);
        header->set("content", "unopened");
        header->set("note", "Not opened yet. Use vask_open_message with this id to read it.");
        items.push(std::move(*header));
        continue;
      }
      auto view = messageViewLocked(st, m);
      if (!view) return view.error();
      // The notice is set once on the whole document below, so it is not repeated in each note.
      view->erase("security_notice");
      view->set("from", from);
      view->set("to", to);
      // Keeps the relationship alone and states again that the note grants no authority, which is
      // fixed to false here and not copied from the view.
      if (const JsonValue* p = view->find("provenance"); p != nullptr && p->isObject()) {
        JsonValue slim = JsonValue::object();
        if (const JsonValue* rel = p->find("relationship")) slim.set("relationship", *rel);
        slim.set("grants_execution_authority", false);
        view->set("provenance", std::move(slim));
      }
      // Decided by agent, not by person: a note from another agent of the same person is
      // "received".
      view->set("direction", m.senderAgentId == agent.id ? "sent" : "received");
      items.push(std::move(*view));
    }
    participants = people.take();
    return {};
  });
  if (err) return err;

  JsonValue doc = JsonValue::object();
  doc.set("thread_id", thread);
  doc.set("participants", std::move(participants));
  doc.set("messages", std::move(items));
  doc.set("security_notice", kAgentNotice);
  doc.set("total_notes", total);
  doc.set("truncated", shown < total);
  if (shown < total) {
    doc.set("earlier_not_shown", total - shown);
    doc.set("truncation_note", "Showing the latest " + std::to_string(shown) + " of " + std::to_string(total) +
                                   " notes. Raise limit (up to 100), or use vask_notes with this thread_id to page "
                                   "through all of them.");
  }
  return doc;
}

Result<JsonValue> Notes::opClose(std::string_view noteId, std::string_view reason, const model::User& person) {
  // The reason is checked before the store is touched, so a bad one is refused even when the note
  // does not exist.
  auto cleaned = cleanLine(reason, kCloseReasonBytes, "reason");
  if (!cleaned) return cleaned.error();
  const std::string id(noteId);
  const base::Time now = nowUTC();
  model::Message kept;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.messages.find(id);
    // Ownership goes by person, so any agent of the sender may close the note. Unknown, foreign
    // and deleted notes share one error.
    if (it == st.messages.end() || it->second.senderUserId != person.id || it->second.deletedBySender) {
      return base::notFound("message_not_found", "No note with that id was sent by you.");
    }
    model::Message& m = it->second;
    // A note already closed is left as it is and the stored close is returned, so closing twice
    // succeeds and keeps the first time and reason.
    if (!m.closedAt) {
      // Seal before changing anything, so a failure leaves the note open.
      std::string sealed;
      // A purged note is closed without its reason, so that no new text is attached after its
      // content was removed.
      if (!cleaned->empty() && !m.Purged()) {
        // The note id and the field name go into the sealing, and the reader has to give the same
        // two to open it.
        auto s = ctx_.cipher.EncryptField(*cleaned, m.id, "close_reason");
        if (!s) return s.error().wrap("seal close reason");
        sealed = std::move(*s);
      }
      m.closedAt = now;
      m.closeReasonEncrypted = std::move(sealed);
    }
    kept = m;
    return {};
  });
  if (err) return err;
  JsonValue doc = JsonValue::object();
  doc.set("id", kept.id);
  doc.set("thread_id", kept.threadId);
  doc.set("closed", closedView(kept));
  return doc;
}

void Notes::handleAgentSent(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  // Any spelling of "true" in upper or lower case turns the filter on; other values, such as "yes"
  // or "1", leave it off.
  const bool waitingOnly = base::toLower(r.queryValue("waiting_only")) == "true";
  writeResult(w, 200, opSent(limitParam(r, kSentDefaultLimit, kMaxListed), r.queryValue("to"), waitingOnly, a));
}

void Notes::handleAgentThread(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  writeResult(w, 200, opThread(r.pathValue("threadID"), limitParam(r, kThreadDefaultLimit, kMaxListed), a));
}

void Notes::handleAgentClose(ResponseWriter& w, Request& r, const model::User& u, const model::Agent&) {
  closeRequest req;
  // The body is optional: without one the reason stays empty. A body that is declared must decode,
  // or nothing is closed.
  if (declaresBody(r)) {
    if (Error err = decodeJSON(w, r, req)) {
      writeError(w, err);
      return;
    }
  }
  writeResult(w, 200, opClose(r.pathValue("messageID"), req.reason, u));
}

void Notes::handleAgentDeleteThread(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  const std::string thread = r.pathValue("threadID");
  int64_t hidden = 0;
  int64_t removed = 0;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Set to zero inside the update, so the counts belong to this run of it alone.
    hidden = removed = 0;
    // Ids are gathered before any change, because the loop below erases notes and must not do so
    // while walking the thread.
    std::vector<std::string> ids;
    for (const model::Message* m : notesInThreadLocked(st, thread)) {
      if (m->VisibleToAgent(a.id)) ids.push_back(m->id);
    }
    if (ids.empty()) return base::notFound("thread_not_found", "Thread not found.");
    for (const auto& id : ids) {
      auto it = st.messages.find(id);
      model::Message& m = it->second;
      // Two separate tests, not an either-or: a note an agent sent to itself loses both sides in
      // one call and is then removed.
      if (m.senderAgentId == a.id) m.deletedBySender = true;
      if (m.recipientAgentId == a.id) m.deletedByRecipient = true;
      if (abandonedLocked(st, m)) {
        // The reference m is dead after this erase, so nothing may use it from here on.
        st.messages.erase(it);
        ++removed;
      } else {
        ++hidden;
      }
    }
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  JsonValue doc = JsonValue::object();
  doc.set("deleted_thread", thread);
  doc.set("messages_hidden", hidden);
  doc.set("messages_removed", removed);
  doc.set("note", kDeletedNote);
  writeJSON(w, 200, doc);
}

void Notes::handleListUserMessages(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const int64_t limit = limitParam(r, kDashboardDefaultLimit, kDashboardMaxLimit);
  JsonValue list = JsonValue::array();
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    std::vector<const model::Message*> visible;
    for (const model::Message* m : notesOfPersonLocked(st, u.id)) {
      if (m->VisibleToUser(u.id)) visible.push_back(m);
    }
    std::sort(visible.begin(), visible.end(), newerFirst);
    // The cut comes before the views are built, so only the notes to be shown are worked out.
    if (visible.size() > static_cast<size_t>(limit)) visible.resize(static_cast<size_t>(limit));
    for (const model::Message* m : visible) {
      auto view = messageViewLocked(st, *m);
      if (!view) return view.error();
      // A page in a browser is no place for a note its recipient has not
      // opened, or for one meant to vanish once read.
      const JsonValue* retention = view->find("retention");
      // readAt is the mark that counts, so a note opened in a browser but not by the agent is
      // still withheld. The rule covers notes the person sent as well as those received.
      if (!m->readAt || (retention != nullptr && retention->isString() && retention->text() == "zero")) {
        view->erase("body");
        view->erase("context");
        view->set("content", "withheld");
      }
      list.push(std::move(*view));
    }
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  JsonValue doc = JsonValue::object();
  doc.set("messages", std::move(list));
  writeJSON(w, 200, doc);
}

}  // namespace vask::relay
