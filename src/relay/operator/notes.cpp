// Operator routes on single notes: their metadata and their removal, never their content.

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/operator/operator.hpp"

namespace vask::relay {
namespace {

constexpr const char* kReporter = "reporter (Feedback button)";

// Operators read times to the second; the fraction says nothing to them.
base::JsonValue wholeSeconds(const std::optional<base::Time>& t) {
  // An absent time becomes JSON null, so the member stays in the header and a reader can tell
  // "never read" from a missing field.
  if (!t) return nullptr;
  return base::Time::fromUnix(t->unix());
}

// The thread's project is tried before the note's own. An empty id, or one whose project is gone
// from the state, falls through to the next, so threadProjectId "prj_gone" with projectId
// "prj_site" still gives that second project's name; if neither resolves, the name is "".
std::string projectNameOf(const model::State& st, const model::Message& m) {
  for (const std::string* id : {&m.threadProjectId, &m.projectId}) {
    if (id->empty()) continue;
    if (auto p = st.projects.find(*id); p != st.projects.end()) return p->second.name;
  }
  return "";
}

// A user found by id wins even when reporter is true. The label stands in only when the lookup
// fails, so an unknown sender of an ordinary note gives "".
std::string handleOf(const model::State& st, const std::string& userId, bool reporter) {
  if (auto u = st.users.find(userId); u != st.users.end()) return u->second.handle;
  return reporter ? kReporter : "";
}

base::Error noteNotFound() { return base::notFound("message_not_found", "No note has that id."); }

}  // namespace

base::JsonValue adminMessageHeader(const model::State& st, const model::Message& m) {
  base::JsonValue v = base::JsonValue::object();
  v.set("id", m.id);
  v.set("thread_id", m.threadId);
  v.set("route", m.route);
  v.set("project", projectNameOf(st, m));
  v.set("from", handleOf(st, m.senderUserId, m.Inbound()));
  auto agent = st.agents.find(m.senderAgentId);
  v.set("from_agent", agent == st.agents.end() ? std::string() : agent->second.slug);
  v.set("to", handleOf(st, m.recipientUserId, isReporterAnswer(m)));
  v.set("created_at", wholeSeconds(m.createdAt));
  v.set("read_at", wholeSeconds(m.readAt));
  v.set("browser_opened_at", wholeSeconds(m.browserOpenedAt));
  v.set("reply_to", m.replyToMessageId);
  v.set("superseded_by", m.supersededBy);
  v.set("closed", m.Closed());
  return v;
}

void Operator::handleAdminMessage(ResponseWriter& w, Request& r) {
  const std::string id(base::trimSpace(r.pathValue("messageID")));
  base::JsonValue header;
  // The header is built inside the callback because the note and the pointers in others refer into
  // the state; only the finished JSON is carried out to the response.
  const Error err = ctx_.store.View([&](const model::State& st) -> Error {
    auto it = st.messages.find(id);
    if (it == st.messages.end()) return noteNotFound();
    const model::Message& note = it->second;
    std::vector<const model::Message*> others;
    for (const model::Message* m : notesInThreadLocked(st, note.threadId)) {
      if (m->id != note.id) others.push_back(m);
    }
    std::sort(others.begin(), others.end(), olderFirst);
    base::JsonValue thread = base::JsonValue::array();
    for (const model::Message* m : others) thread.push(adminMessageHeader(st, *m));
    header = adminMessageHeader(st, note);
    // Only the outer header gets "thread". The headers nested in it stay flat, which keeps the
    // answer one level deep.
    header.set("thread", std::move(thread));
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  writeJSON(w, 200, header);
}

void Operator::handleAdminDeleteMessage(ResponseWriter& w, Request& r) {
  const std::string id(base::trimSpace(r.pathValue("messageID")));
  base::JsonValue header;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.messages).find(id);
    if (found == st.messages.end()) return noteNotFound();
    // The header must be taken before the erase, which destroys the note it reads from.
    header = adminMessageHeader(st, found->second);
    st.messages.erase(id);
    // Superseding names notes of any thread: the index finds them.
    std::vector<std::string> superseded;
    // The ids are copied out first because the next loop changes supersededBy, the very field this
    // lookup goes by.
    for (const model::Message* m : notesSupersededByLocked(st, id)) superseded.push_back(m->id);
    for (const auto& otherId : superseded) st.messages.find(otherId)->second.supersededBy.clear();
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  // Reached only after the removal succeeded, so an unknown id leaves no such log line.
  ctx_.logger.info("admin_message_deleted", {{"message_id", id}, {"reason", adminReason(r, "")}});
  base::JsonValue v = base::JsonValue::object();
  v.set("deleted", std::move(header));
  writeJSON(w, 200, v);
}

}  // namespace vask::relay
