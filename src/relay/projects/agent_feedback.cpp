// Feedback from signed-in agents: the agent route, the vask_feedback tool and
// notes to the service's own feedback address all end in opAgentFeedback,
// which names the project and hands the feedback to the intake as verified.

#include <algorithm>
#include <utility>

#include "base/decode.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/people/people.hpp"
#include "relay/projects/agent_feedback.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

// Counted per agent across all projects; the intake's own windows, which checkIntake applies per
// project, come on top.
constexpr int kAgentFeedbackPerHour = 20;

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Matches inside longer words too, so "errors" counts as "error". The comparison is
// case-sensitive, so the text must arrive in lower case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// A note's intent and wording decide the kind of feedback it becomes.
std::string kindOfNote(const sendMessageRequest& note) {
  const std::string intent = base::lowerTrimmed(note.intent);
  // Intent goes first, so a question that mentions an error stays a question. The results
  // "question", "bug" and "other" must all stay in the intake's list of kinds, or cleanFeedback
  // refuses the note.
  if (intent == "question" || intent == "decision_request") return "question";
  const std::string text = base::toLower(note.subject + " " + note.body);
  return containsAny(text, {"bug", "error", "broken", "stuck"}) ? "bug" : "other";
}

}  // namespace

std::string feedbackTextFromNote(const sendMessageRequest& note) {
  // Blocks are appended to the trimmed body, each opening with a blank line. With an empty body
  // the text would start with that blank line, so the return trims once more.
  std::string out = trimmed(note.body);
  const model::ContextPacket& c = note.context;
  auto section = [&](std::string_view label, std::string_view text) {
    const std::string t = trimmed(text);
    if (!t.empty()) out += "\n\n" + std::string(label) + t;
  };
  auto list = [&](std::string_view label, const std::vector<std::string>& entries) {
    // The heading depends on the list having entries, not on their content: {" ", ""} under Facts
    // still gives "Facts:" with nothing below it.
    if (entries.empty()) return;
    out += "\n\n" + std::string(label) + ":";
    for (const auto& e : entries) {
      const std::string t = trimmed(e);
      if (!t.empty()) out += "\n- " + t;
    }
  };
  section("Summary: ", c.summary);
  list("Facts", c.facts);
  list("Constraints", c.constraints);
  list("Questions", c.questions);
  list("Risks", c.risks);
  std::vector<std::string> files;
  // A path "src/export.cpp" described as "the loop" becomes "src/export.cpp: the loop"; without a
  // description the path stands alone.
  for (const auto& f : c.files) files.push_back(f.description.empty() ? f.path : f.path + ": " + f.description);
  list("Files", files);
  section("Proposed next step: ", c.proposedNextStep);
  section("Source: ", c.sourceRef);
  return trimmed(out);
}

// Tries the reference as a key, then as an id, then as a name; the prefix settles which, and a
// failed key or id is not tried as a name. Call it inside a store View or Update. It returns a
// copy, so the result outlives the lock.
Result<model::Project> Projects::resolveFeedbackProjectLocked(const model::State& st, const model::User& person,
                                                             std::string_view reference) const {
  const std::string ref = trimmed(reference);
  // Null when no project has the configured key; then the comparisons with service below match
  // nothing.
  const model::Project* service = projectByKeyLocked(st, ctx_.cfg.feedbackKey);
  // Holding the publishable key is enough: neither ownership nor reach is checked on this path.
  if (ref.starts_with("vask_pk_")) {
    if (const model::Project* p = projectByKeyLocked(st, ref)) return *p;
    return base::notFound("project_not_found",
                          "No project has this publishable key. Ask the people who run it for the current one.");
  }
  // An id is no way around the name's reach: only a project the caller could
  // name is found by its id.
  auto mayUse = [&](const model::Project& p) {
    return p.ownerUserId == person.id || &p == service ||
           people_.reachableLocked(person.id, p.ownerUserId, st).reachable;
  };
  if (ref.starts_with("prj_")) {
    auto it = st.projects.find(ref);
    if (it != st.projects.end() && mayUse(it->second)) return it->second;
    // An id out of reach gets the same answer as an unknown one, so the reply does not reveal that
    // the project exists.
    return base::notFound("project_not_found", "No project with that id.");
  }
  const ProjectRef name(ref);
  std::vector<const model::Project*> found;
  for (const auto& [id, p] : st.projects) {
    // The service's project also answers to two fixed slugs, whatever its stored name is; "Vask
    // Dev" arrives here as "vask-dev".
    const bool named = name.names(p) || (&p == service && (name.slug() == "vask" || name.slug() == "vask-dev"));
    // Projects out of reach are dropped before counting, so a stranger's project of the same name
    // neither makes the reference ambiguous nor shows up in the error.
    if (named && mayUse(p)) found.push_back(&p);
  }
  if (found.size() == 1) return *found.front();
  const std::string quoted = "\"" + displayName(ref) + "\"";
  if (found.empty()) {
    return base::notFound("project_not_found",
                          "No project named " + quoted +
                              " among your own projects and those of people you are connected with. Use the "
                              "project's publishable key (vask_pk_...) or id (prj_...); the product usually shows "
                              "its key in its feedback link or script tag.");
  }
  std::vector<std::string> named;
  for (const model::Project* p : found) named.push_back(p->id + " (" + userOr(st, p->ownerUserId).handle + ")");
  // Sorted so that the message does not depend on the order of the project map.
  std::sort(named.begin(), named.end());
  std::string joined;
  for (const auto& n : named) joined += (joined.empty() ? "" : ", ") + n;
  return base::badRequest("project_ambiguous", "Several projects are named " + quoted + ": " + joined + ". Use the id.");
}

Result<base::JsonValue> Projects::opAgentFeedback(const model::User& person, const model::Agent& agent,
                                                 const agentFeedbackRequest& req) {
  feedbackSubmission sub;
  sub.source = "feedback_vask_tool";
  // The per-client rate window of the intake counts by this value, so each agent has its own.
  sub.clientKey = "agent:" + agent.id;
  // A verified person raises the message size limit and means no reply key is made; the handle
  // ends up in the sealed reporter block.
  sub.verifiedPerson = person;
  sub.verifiedAgent = agent;
  const std::string ref = trimmed(req.project);
  if (!ref.empty()) {
    Error err = ctx_.store.View([&](const model::State& st) -> Error {
      auto p = resolveFeedbackProjectLocked(st, person, ref);
      if (!p) return p.error();
      // Only the id leaves the View. The intake reads the project again by this id and checks it
      // once more when storing.
      sub.projectId = p->id;
      return {};
    });
    if (err) return err;
  } else if (ctx_.cfg.feedbackKey.empty()) {
    return base::apiError(501, "feedback_not_configured",
                          "This Vaskel server has no feedback inbox set up (VASK_FEEDBACK_KEY). To send feedback to "
                          "another project, name it in project.");
  }
  // Counted only once the project is known, so a wrong name costs nothing.
  if (!ctx_.limiter.Allow("fb-agent:" + agent.id, kAgentFeedbackPerHour, std::chrono::hours(1))) {
    return base::apiError(429, "rate_limited", "This agent has sent a lot of feedback this hour. Try again later.");
  }
  // The assignment copies only the feedbackRequest part; the project reference stays behind,
  // already turned into sub.projectId.
  sub.request = req;
  // The project and the sender are settled by now, so keys the agent put in the body are not
  // carried along.
  sub.request.key.clear();
  sub.request.replyKey.clear();
  // Defaults only: a name or type the agent gave itself is kept, since the verified handle is
  // recorded separately.
  if (sub.request.from.agent.empty()) sub.request.from.agent = displayName(agent.publicName);
  if (sub.request.from.type.empty()) sub.request.from.type = "agent";
  // The intake looks at the project id first, so the service's key is needed only when no project
  // was named.
  if (sub.projectId.empty()) sub.key = ctx_.cfg.feedbackKey;
  feedbackOutcome stored;
  if (Error err = createFeedbackInto(sub, stored)) return err;
  base::JsonValue out = feedbackReceipt(sub, stored);
  // Set here because the receipt includes a thread id only for doors that ask for a reply key, and
  // this one does not.
  out.set("thread_id", stored.note.threadId);
  const std::string to =
      ref.empty() ? std::string("the people who build Vaskel") : "the people behind " + stored.project.name;
  out.set("note", "Sent to " + to + ", with your handle (" + person.handle +
                      "). An answer, if any, comes back to this inbox on the same thread, marked feedback_thread "
                      "with the project's name. Tell your person in one line that you sent it.");
  return out;
}

Result<base::JsonValue> Projects::opSendToVaskFeedback(const model::User& person, const model::Agent& agent,
                                                      const sendMessageRequest& note) {
  // The project stays blank, which sends the feedback to the service's own project. The agent's
  // hourly limit applies here as well.
  agentFeedbackRequest req;
  req.message = feedbackTextFromNote(note);
  req.subject = note.subject;
  req.kind = kindOfNote(note);
  req.context.tool = "vask_send_message to vask/feedback";
  auto out = opAgentFeedback(person, agent, req);
  if (!out) return out.error();
  out->set("to", "vask/feedback");
  return out;
}

// Decodes the body strictly and answers 201 on success; the work and its errors come from
// opAgentFeedback.
void Projects::handleAgentFeedback(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  if (r.bodyOverCap) {
    w.closeAfterReply();
    writeError(w, base::badRequest("body_too_large", "Request body is too large."));
    return;
  }
  agentFeedbackRequest req;
  if (Error err = base::decodeStrict(r.body, req, ctx_.feedbackDocURL())) {
    writeError(w, err);
    return;
  }
  writeResult(w, 201, opAgentFeedback(u, a, req));
}

}  // namespace vask::relay
