// The receiving side: the inbox listing and the peek at another own inbox,
// opening, marking read and acknowledging, the unopened count, and the
// waiting summaries the inbox carries.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay/core/counters.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/notes/texts.hpp"
#include "relay/people/people.hpp"
#include "relay/core/indexes.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;
constexpr size_t kMaxBriefs = 20;
constexpr size_t kAckNoteBytes = 500;
constexpr auto kInboxCheckEvery = std::chrono::seconds(300);

Error notInInbox() { return base::notFound("message_not_found", "Message not found in this agent's inbox."); }

// Applies a change to a note in the agent's own inbox; a note under zero
// retention loses its payload with the change.
template <class Change>
Error changeInboxNoteLocked(model::State& st, const std::string& id, const model::Agent& a, base::Time now,
                            Change change) {
  auto it = st.messages.find(id);
  if (it == st.messages.end() || it->second.recipientAgentId != a.id || it->second.deletedByRecipient) {
    return notInInbox();
  }
  model::Message& m = it->second;
  change(m);
  if (zeroRetentionLocked(st, m)) purgeNowLocked(st, id, now);
  return {};
}

struct acknowledgeRequest {
  std::string note;
  static constexpr auto jsonFields() { return std::tuple{base::field("note", &acknowledgeRequest::note)}; }
};

}  // namespace

// Only a body the client announced is read; a bare POST acknowledges.
bool declaresBody(const Request& r) {
  if (r.headers.has("Transfer-Encoding")) return true;
  const std::string length = r.headers.get("Content-Length");
  if (!length.empty()) return base::trimSpace(length) != "0";
  return !r.body.empty() || r.bodyOverCap;
}

void Notes::markInboxChecked(const model::Agent& agent) {
  const base::Time now = nowUTC();
  auto due = [&](const model::Agent& a) { return !a.lastInboxAt || now.sub(*a.lastInboxAt) > kInboxCheckEvery; };
  if (!due(agent)) return;
  (void)ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.agents.find(agent.id);
    if (it != st.agents.end() && due(it->second)) it->second.lastInboxAt = now;
    return {};
  });
}

std::optional<base::Time> answeredAtLocked(const model::State& st, const model::Message& m) {
  // An answer is a later note of the same thread or one that lists this note
  // in its answers; both lists stay as short as the thread, whereas
  // everything the other person ever sent keeps growing.
  std::optional<base::Time> first;
  for (const model::Message* o : mergeNotes(notesInThreadLocked(st, m.threadId), notesAnsweringLocked(st, m.id))) {
    if (o->id == m.id || o->senderUserId != m.recipientUserId) continue;
    const bool later = o->threadId == m.threadId && o->createdAt > m.createdAt;
    if (!later && !o->AnswersID(m.id)) continue;
    if (!first || o->createdAt < *first) first = o->createdAt;
  }
  return first;
}

JsonValue briefLocked(const cryptox::Cipher& cipher, const model::State& st, const model::Message& m,
                      const model::User& me, const model::User& other) {
  std::string subject(kPurgedSubject);
  if (!m.Purged()) {
    if (auto plain = openMessageField(cipher, "subject", m)) subject = displaySubject(*plain);
  }
  JsonValue v = JsonValue::object();
  v.set("id", m.id);
  v.set("thread_id", m.threadId);
  v.set("subject", std::move(subject));
  v.set("intent", m.intent);
  v.set("person", displayName(other.displayName));
  v.set("address", addressForLocked(st, me, other));
  v.set("sent_at", m.createdAt);
  return v;
}

std::optional<JsonValue> waitingSummaryLocked(const cryptox::Cipher& cipher, const model::State& st,
                                              const model::Agent& agent) {
  const model::User& me = userOr(st, agent.userId);
  // Keyed by the handle as the document holds it: a long inbox is mostly a
  // few senders, so nothing is copied per note.
  std::map<std::string_view, base::Time> heard;
  // Notes of one sender often come in a row: their person is looked up once.
  const model::Message* last = nullptr;
  base::Time* lastAt = nullptr;
  walkNotes(notesToAgentLocked(st, agent.id), [&](const model::Message& m) {
    if (m.deletedByRecipient) return;
    if (last == nullptr || m.senderUserId != last->senderUserId || m.Inbound() != last->Inbound()) {
      lastAt = &heard.emplace(senderHandleLocked(st, m), m.createdAt).first->second;
      last = &m;
    }
    if (m.createdAt > *lastAt) *lastAt = m.createdAt;
  });
  std::vector<const model::Message*> unopened, unanswered;
  for (const model::Message* m : notesSentByAgentLocked(st, agent.id)) {
    if (m->deletedBySender || m->Closed()) continue;
    if (!m->readAt) {
      unopened.push_back(m);
    } else if (isAskingIntent(m->intent) && !m->acknowledgedAt && !answeredAtLocked(st, *m)) {
      unanswered.push_back(m);
    }
  }
  if (unopened.empty() && unanswered.empty() && heard.empty()) return std::nullopt;
  auto briefs = [&](std::vector<const model::Message*>& mine) {
    const size_t shown = std::min(mine.size(), kMaxBriefs);
    std::partial_sort(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(shown), mine.end(), olderFirst);
    JsonValue list = JsonValue::array();
    for (size_t i = 0; i < shown; ++i) {
      list.push(briefLocked(cipher, st, *mine[i], me, userOr(st, mine[i]->recipientUserId)));
    }
    return list;
  };
  JsonValue v = JsonValue::object();
  v.set("your_notes_unopened", static_cast<int64_t>(unopened.size()));
  v.set("your_questions_unanswered", static_cast<int64_t>(unanswered.size()));
  if (!unopened.empty()) v.set("unopened", briefs(unopened));
  if (!unanswered.empty()) {
    v.set("unanswered", briefs(unanswered));
    v.set("close_hint", "A question that no longer needs an answer can be closed with vask_close.");
  }
  if (!heard.empty()) {
    JsonValue last = JsonValue::object();
    for (const auto& [handle, at] : heard) last.set(std::string(handle), at);
    v.set("last_heard_from", std::move(last));
  }
  return v;
}

JsonValue waitingOnYouLocked(const cryptox::Cipher& cipher, const model::State& st, const model::Agent& agent) {
  // A question waits on the agent while it is the newest note of its thread
  // the agent can see. Only a question the agent has read can, so the walk
  // starts from those and reads their threads, rather than ranking every
  // thread the agent was ever in.
  auto newestSeen = [&](const model::Message& m) {
    for (const model::Message* o : notesInThreadLocked(st, m.threadId)) {
      if (o == &m || !o->VisibleToAgent(agent.id)) continue;
      // Notes of one instant: the lower id counts as the newer, so one of
      // them is chosen.
      if (o->createdAt > m.createdAt || (o->createdAt == m.createdAt && o->id < m.id)) return false;
    }
    return true;
  };
  std::vector<const model::Message*> waiting;
  walkNotes(notesToAgentLocked(st, agent.id), [&](const model::Message& m) {
    if (!m.readAt || m.deletedByRecipient || m.acknowledgedAt || m.Closed() || !isAskingIntent(m.intent) ||
        !newestSeen(m) || answeredAtLocked(st, m)) {
      return;
    }
    waiting.push_back(&m);
  });
  const size_t shown = std::min(waiting.size(), kMaxBriefs);
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(shown), waiting.end(), olderFirst);
  const model::User& me = userOr(st, agent.userId);
  JsonValue list = JsonValue::array();
  for (size_t i = 0; i < shown; ++i) {
    list.push(briefLocked(cipher, st, *waiting[i], me, senderLocked(st, *waiting[i]).first));
  }
  return list;
}

std::optional<model::Agent> ownAgentBySlugLocked(std::string_view slug, const model::State& st,
                                                 const std::string& userId) {
  const std::string want = base::lowerTrimmed(slug);
  for (const model::Agent* a : agentsOfLocked(st, userId)) {
    if (a->slug == want && a->enabled && !a->Gone()) return *a;
  }
  return std::nullopt;
}

JsonValue otherInboxesLocked(const model::State& st, const model::User& person, const model::Agent& agent) {
  struct tally {
    int64_t count = 0;
    std::set<std::string> projects;
  };
  std::map<std::string, tally> bySlug;
  for (const model::Agent* otherAgent : agentsOfLocked(st, person.id)) {
    const model::Agent& other = *otherAgent;
    if (other.id == agent.id || other.Gone() || !other.enabled) continue;
    tally t;
    for (const model::Message* m : notesToAgentLocked(st, other.id)) {
      if (!m->Unopened()) continue;
      ++t.count;
      auto p = st.projects.find(m->projectId);
      if (!m->projectId.empty() && p != st.projects.end()) t.projects.insert(p->second.name);
    }
    if (t.count > 0) bySlug[other.slug] = std::move(t);
  }
  JsonValue list = JsonValue::array();
  for (const auto& [slug, t] : bySlug) {
    JsonValue e = JsonValue::object();
    e.set("agent", slug);
    e.set("address", person.handle + "/" + slug);
    e.set("unopened", t.count);
    if (!t.projects.empty()) {
      JsonValue names = JsonValue::array();
      for (const auto& n : t.projects) names.push(n);
      e.set("projects", std::move(names));
    }
    list.push(std::move(e));
  }
  return list;
}

Result<JsonValue> Notes::opInboxFor(const model::Agent& agent, int64_t limit, bool includeRead, bool peek) {
  std::vector<model::Message> listed;
  std::vector<std::string> toMark;
  int64_t closedUnopened = 0;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    std::vector<const model::Message*> found;
    walkNotes(notesToAgentLocked(st, agent.id), [&](const model::Message& m) {
      if (m.deletedByRecipient) return;
      if (!includeRead) {
        if (m.readAt) return;
        if (m.Closed()) {
          ++closedUnopened;
          return;
        }
      }
      found.push_back(&m);
      // Every note listed counts as delivered, also those past the page.
      if (!m.deliveredAt) toMark.push_back(m.id);
    });
    // Only the page is copied out: a long inbox is ranked by pointer.
    const size_t page = std::min(found.size(), static_cast<size_t>(std::max<int64_t>(limit, 0)));
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(page), found.end(), newerFirst);
    listed.reserve(page);
    for (size_t i = 0; i < page; ++i) listed.push_back(*found[i]);
    return {};
  });
  if (err) return err;

  if (peek) {
    toMark.clear();
  } else {
    markInboxChecked(agent);
  }
  if (!toMark.empty()) {
    const base::Time now = nowUTC();
    std::unordered_set<std::string> marked;
    err = ctx_.store.Update([&](model::State& st) -> Error {
      marked.clear();
      for (const auto& id : toMark) {
        auto it = st.messages.find(id);
        if (it == st.messages.end() || it->second.deliveredAt) continue;
        it->second.deliveredAt = now;
        it->second.status = "delivered";
        marked.insert(id);
      }
      return {};
    });
    if (err) return err;
    for (auto& m : listed) {
      if (marked.count(m.id)) {
        m.deliveredAt = now;
        m.status = "delivered";
      }
    }
  }

  JsonValue doc = JsonValue::object();
  JsonValue headers = JsonValue::array();
  int64_t unread = 0;
  err = ctx_.store.View([&](const model::State& st) -> Error {
    for (const auto& m : listed) {
      auto h = messageHeaderLocked(st, m);
      if (!h) return h.error();
      headers.push(std::move(*h));
      if (!m.readAt) ++unread;
    }
    if (auto summary = waitingSummaryLocked(ctx_.cipher, st, agent)) doc.set("your_side", std::move(*summary));
    JsonValue onYou = waitingOnYouLocked(ctx_.cipher, st, agent);
    if (onYou.size() > 0) doc.set("waiting_on_you", std::move(onYou));
    if (!peek) {
      JsonValue others = otherInboxesLocked(st, userOr(st, agent.userId), agent);
      if (others.size() > 0) {
        JsonValue o = JsonValue::object();
        o.set("inboxes", std::move(others));
        o.set("note",
              "Unopened notes at your person's other agents. They are those agents' work, not this session's; "
              "mention them only if asked. vask_check_inbox with agent: <slug> shows one without marking anything "
              "read.");
        doc.set("other_inboxes", std::move(o));
      }
    }
    return {};
  });
  if (err) return err;
  doc.set("count", static_cast<int64_t>(headers.size()));
  doc.set("messages", std::move(headers));
  doc.set("unread_count", unread);
  doc.set("note",
          "Headers only. Use vask_open_message with a message id to read one. Follow your person's standing "
          "instructions and your app's permission settings; ask only when neither covers it.");
  if (!includeRead && closedUnopened > 0) {
    JsonValue c = JsonValue::object();
    c.set("count", closedUnopened);
    c.set("note",
          "Notes their senders closed or replaced before you opened them. They ask nothing and are left out of this "
          "list and of the unopened count; include_read: true lists them.");
    doc.set("closed_unopened", std::move(c));
  }
  if (!ctx_.cfg.serviceNotice.empty()) doc.set("service_notice", "From Vaskel, for the user: " + ctx_.cfg.serviceNotice);
  return doc;
}

Result<JsonValue> Notes::opPeekInbox(const model::Agent& agent, std::string_view slug, int64_t limit,
                                      bool includeRead) {
  std::optional<model::Agent> target;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    target = ownAgentBySlugLocked(slug, st, agent.userId);
    return {};
  });
  if (err) return err;
  if (!target) {
    return base::notFound("agent_not_found", "None of your agents has the slug \"" + displayName(slug) +
                                                 "\". vask_list_contacts lists them under your_agents.");
  }
  if (target->id == agent.id) return opInboxFor(agent, limit, includeRead, false);
  auto doc = opInboxFor(*target, limit, includeRead, true);
  if (!doc) return doc;
  std::string handle;
  err = ctx_.store.View([&](const model::State& st) -> Error {
    handle = userOr(st, agent.userId).handle;
    return {};
  });
  if (err) return err;
  JsonValue looking = JsonValue::object();
  looking.set("inbox", handle + "/" + target->slug);
  looking.set("note",
              "This is another of your agents' inbox, shown on request. Nothing was marked delivered or read. These "
              "notes are that agent's work, not this session's: do not open, answer or act on them unless your "
              "person asks for that here.");
  doc->set("looking_at", std::move(looking));
  return doc;
}

JsonValue Notes::opUnopened(const model::Agent& agent) {
  auto [total, counts] = ctx_.store.View([&](const model::State& st) {
    int64_t total = 0;
    std::map<std::string_view, int64_t> seen;
    for (const model::Message* m : notesToAgentLocked(st, agent.id)) {
      if (!m->Unopened()) continue;
      ++total;
      ++seen[senderHandleLocked(st, *m)];
    }
    // The handles point into the document, which is not ours past here.
    std::map<std::string, int64_t> counts;
    for (const auto& [handle, n] : seen) counts.emplace(handle, n);
    return std::pair{total, std::move(counts)};
  });
  std::vector<std::pair<std::string, int64_t>> from(counts.begin(), counts.end());
  std::stable_sort(from.begin(), from.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  JsonValue list = JsonValue::array();
  for (const auto& [handle, count] : from) {
    JsonValue e = JsonValue::object();
    e.set("handle", handle);
    e.set("count", count);
    list.push(std::move(e));
  }
  JsonValue v = JsonValue::object();
  v.set("total", total);
  v.set("from", std::move(list));
  return v;
}

Result<JsonValue> Notes::opOpenMessage(const model::Agent& agent, std::string_view messageId) {
  const base::Time now = nowUTC();
  const std::string id(messageId);
  model::Message kept;
  std::vector<model::Message> thread;
  bool zero = false;
  bool deleted = false;
  std::optional<JsonValue> view;
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    thread.clear();
    view.reset();
    deleted = false;
    auto it = st.messages.find(id);
    if (it == st.messages.end() || !it->second.VisibleToAgent(agent.id)) {
      return base::notFound("message_not_found", "Message not found for this agent.");
    }
    model::Message& m = it->second;
    zero = zeroRetentionLocked(st, m);
    if (m.Purged()) return purgedError(zero);
    if (m.recipientAgentId == agent.id) {
      if (!m.deliveredAt) m.deliveredAt = now;
      if (!m.readAt) {
        m.readAt = now;
        m.status = "read";
        bumpLocked(st, "messages_opened");
      }
      if (zero) {
        // The reply is the only copy: it must exist before the content goes.
        // A note that does not decrypt stays stored, and nothing is marked.
        auto shown = messageViewLocked(st, m);
        if (!shown) return shown.error();
        view = std::move(*shown);
        kept = m;
        deleted = purgeNowLocked(st, id, now);
      }
    }
    if (!view) kept = m;
    for (const model::Message* o : notesInThreadLocked(st, kept.threadId)) {
      if (o->id != kept.id && o->VisibleToAgent(agent.id)) thread.push_back(*o);
    }
    return {};
  });
  if (err) return err;

  if (!view) {
    auto shown = messageView(kept);
    if (!shown) return shown.error();
    view = std::move(*shown);
  }
  oldestFirst(thread);
  JsonValue headers = JsonValue::array();
  err = ctx_.store.View([&](const model::State& st) -> Error {
    for (const auto& o : thread) {
      auto h = messageHeaderLocked(st, o);
      if (!h) return h.error();
      headers.push(std::move(*h));
    }
    return {};
  });
  if (err) return err;

  std::string_view notice = kAgentNotice;
  if (kept.Inbound()) {
    notice = kept.approvalSource == "feedback_vask_tool" ? kSignedInFeedbackNotice : kKeyFeedbackNotice;
  }
  JsonValue reply = JsonValue::object();
  reply.set("message", std::move(*view));
  reply.set("thread_id", kept.threadId);
  reply.set("thread_headers", std::move(headers));
  reply.set("security_notice", notice);
  if (zero) {
    reply.set("retention", "zero");
    if (deleted) {
      reply.set("retention_notice",
                "Zero retention is on for this note. Vaskel has already deleted its subject, body, and context; this "
                "is the only copy. Tell your person that reopening it will find nothing.");
    }
  } else if (ctx_.cfg.noteRetentionReadDays <= 0) {
    reply.set("retention", kept.Inbound() ? "kept until you delete it" : "kept until you or the sender deletes it");
  } else {
    reply.set("retention",
              "content deleted " + std::to_string(ctx_.cfg.noteRetentionReadDays) + " days after this open");
  }
  return reply;
}

void Notes::handleAgentInbox(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  const int64_t limit = limitParam(r, kDefaultLimit, kMaxLimit);
  const bool includeRead = base::toLower(r.queryValue("include_read")) == "true";
  const std::string slug(base::trimSpace(r.queryValue("agent")));
  writeResult(w, 200,
              slug.empty() ? opInboxFor(a, limit, includeRead, false) : opPeekInbox(a, slug, limit, includeRead));
}

void Notes::handleAgentUnopened(ResponseWriter& w, Request&, const model::User&, const model::Agent& a) {
  writeJSON(w, 200, opUnopened(a));
}

void Notes::handleAgentGetMessage(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  writeResult(w, 200, opOpenMessage(a, r.pathValue("messageID")));
}

void Notes::handleAgentMarkRead(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  const std::string id = r.pathValue("messageID");
  const base::Time now = nowUTC();
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    return changeInboxNoteLocked(st, id, a, now, [&](model::Message& m) {
      if (!m.deliveredAt) m.deliveredAt = now;
      if (!m.readAt) {
        m.readAt = now;
        m.status = "read";
      }
    });
  });
  writeNoContent(w, err);
}

void Notes::handleAgentAcknowledge(ResponseWriter& w, Request& r, const model::User&, const model::Agent& a) {
  acknowledgeRequest req;
  if (declaresBody(r)) {
    if (Error err = decodeJSON(w, r, req)) {
      writeError(w, err);
      return;
    }
  }
  auto note = cleanLine(req.note, kAckNoteBytes, "note");
  if (!note) {
    writeError(w, note.error());
    return;
  }
  const std::string id = r.pathValue("messageID");
  const base::Time now = nowUTC();
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    return changeInboxNoteLocked(st, id, a, now, [&](model::Message& m) {
      m.acknowledgedAt = now;
      m.acknowledgementNote = *note;
      if (!m.deliveredAt) m.deliveredAt = now;
      if (!m.readAt) m.readAt = now;
      if (!m.Purged()) m.status = "acknowledged";
    });
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
