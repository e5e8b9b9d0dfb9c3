// Creating, viewing, changing and deleting feedback projects, for the
// session routes, the agent routes and the project tools alike.

#include <utility>

#include "cryptox/cipher.hpp"
#include "relay/core/counters.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/people/people.hpp"
#include "relay/browser/browser.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

// Keeps an account's feedback projects for web sessions and agents. The handlers decode the
// request, call the create, update, list or delete method and write its result. Changes run inside
// a store update on a separate project record that is put into the state only once the checks have
// passed, so a refused request changes no project. Creating under a name the account already uses
// becomes an update, and rolling a key is an update with an empty request. The create, update and
// list replies all show a project through projectView.
constexpr const char* kAlreadyExisted =
    "You already had a project with this name, so this changed it rather than making a second one. Only the "
    "settings you passed changed; the key is the same.";

// Used both for an unknown id and for another account's project, so the reply does not reveal that
// such an id exists.
Error errProjectNotFound() {
  return base::notFound("project_not_found", "No project with that id on this account.");
}

// Can fail, so callers mint the key before they open the store update.
Result<std::string> newPublishableKey() { return cryptox::RandomToken("vask_pk_", 18); }

}  // namespace

Result<model::Agent> resolveOwnAgentLocked(std::string_view wanted, const model::State& st,
                                           const model::User& owner) {
  model::Agent a = recipientAgentLocked(wanted, st, owner, owner);
  const std::string want(base::trimSpace(wanted));
  // The lookup may settle on an agent other than the one asked for, so the result counts only if
  // the text equals its slug, public name or kind, ignoring case. Empty text accepts whichever
  // agent the lookup gave.
  if (!a.id.empty() && (want.empty() || base::equalFold(a.slug, want) || base::equalFold(a.publicName, want) ||
                        base::equalFold(a.kind, want))) {
    return a;
  }
  return base::badRequest("parameter_invalid",
                          "recipient_agent must be one of your own agents, by slug (for example claude or codex).");
}

int64_t moveUnopenedFeedbackLocked(model::State& st, const model::Project& p, std::string_view fromAgentId,
                                   std::string_view toAgentId) {
  // The notes come back as const pointers, so their ids are collected first and the records are
  // then changed through the state.
  std::vector<std::string> moving;
  for (const model::Message* m : notesToAgentLocked(st, fromAgentId)) {
    // Notes already read stay with the old agent. Of five notes, two read and one from another
    // project, two move.
    if (m->projectId == p.id && !m->readAt && !m->deletedByRecipient && !m->purgedAt) moving.push_back(m->id);
  }
  // Using at() means an id can never create a blank message, as [] would.
  for (const auto& id : moving) st.messages.at(id).recipientAgentId = std::string(toAgentId);
  return static_cast<int64_t>(moving.size());
}

base::JsonValue Projects::projectView(const model::State& st, const model::Project& p) const {
  const ProjectRecipient rcpt = projectRecipientLocked(st, p);
  base::JsonValue agent = base::JsonValue::object();
  agent.set("slug", rcpt.agent.slug);
  agent.set("name", displayText(rcpt.agent.publicName, 40));
  // Starts as the owner from the recipient lookup and is replaced only if the chosen person is
  // still among the users. It may point into rcpt, which therefore has to live as long as it does.
  const model::User* person = &rcpt.owner;
  if (!p.recipientUserId.empty()) {
    if (auto it = st.users.find(p.recipientUserId); it != st.users.end()) person = &it->second;
  }
  base::JsonValue personView = base::JsonValue::object();
  personView.set("name", displayText(person->displayName, 40));
  personView.set("handle", person->handle);
  base::JsonValue origins = base::JsonValue::array();
  for (const auto& o : p.allowedOrigins) origins.push(o);
  // This local does not get in the way of base::JsonValue below: a name before :: is looked up
  // only among namespaces, types and templates.
  const std::string& base = ctx_.cfg.publicBaseURL;
  base::JsonValue snippets = base::JsonValue::object();
  // Built from the stored key on each call, so after a key roll the snippets and link carry the
  // new one.
  snippets.set("script", "<script src=\"" + base + "/embed.js\" data-key=\"" + p.publishableKey +
                             "\" defer></script>");
  snippets.set("curl", "curl " + base + "/api/v1/feedback \\\n" + "  -H \"Authorization: Bearer " +
                           p.publishableKey + "\" \\\n" + "  -H \"Content-Type: application/json\" \\\n" +
                           "  -d '{\"message\": \"The export button does nothing on Safari.\", \"kind\": \"bug\"}'");

  base::JsonValue v = base::JsonValue::object();
  v.set("id", p.id);
  v.set("object", "project");
  v.set("name", p.name);
  v.set("publishable_key", p.publishableKey);
  v.set("enabled", p.enabled);
  v.set("answer_name", projectAnswerNameLocked(st, p));
  v.set("recipient_agent", std::move(agent));
  v.set("recipient_person", std::move(personView));
  const base::Time now = nowUTC();
  const auto links = browserLinksOfProjectLocked(st, p.id);
  // Only links live at this moment count; one time is taken for all of them so they are judged
  // alike.
  v.set("linked_browsers", static_cast<int64_t>(std::count_if(links.begin(), links.end(), [&](const model::BrowserLink* l) {
          return browserLinkLive(now, st, *l);
        })));
  v.set("allowed_origins", std::move(origins));
  v.set("notes_received", p.notesReceived);
  v.set("last_note_at", timeOrNull(p.lastNoteAt));
  v.set("created_at", p.createdAt);
  v.set("link", base + "/f/" + p.publishableKey);
  v.set("snippets", std::move(snippets));
  return v;
}

base::JsonValue Projects::listProjects(const model::User& owner) {
  return ctx_.store.View([&](const model::State& st) {
    std::vector<const model::Project*> mine = projectsOwnedByLocked(st, owner.id);
    // Oldest first, and projects with equal times keep their order. The pointers are valid only
    // inside the view, so the JSON is built here too.
    std::stable_sort(mine.begin(), mine.end(), [](const model::Project* a, const model::Project* b) {
      return a->createdAt < b->createdAt;
    });
    base::JsonValue data = base::JsonValue::array();
    for (const model::Project* p : mine) data.push(projectView(st, *p));
    base::JsonValue out = base::JsonValue::object();
    out.set("object", "list");
    out.set("data", std::move(data));
    return out;
  });
}

Result<base::JsonValue> Projects::createProject(std::string_view defaultAgentSlug, const projectRequest& req,
                                              const model::User& owner) {
  std::string name;
  if (req.name) {
    auto cleaned = cleanLine(*req.name, kMaxProjectNameBytes, "name");
    if (!cleaned) return cleaned.error();
    name = std::move(*cleaned);
  }
  // A name that was not sent and one that is empty after cleaning both end here.
  if (name.empty()) {
    return base::badRequest("parameter_missing",
                            "name is required: what you are building, as its users know it (Corvane).");
  }
  const std::string existing = ctx_.store.View([&](const model::State& st) {
    for (const model::Project* p : projectsOwnedByLocked(st, owner.id)) {
      // Case is ignored, so "Corvane" and "corvane" are the same project.
      if (base::equalFold(p->name, name)) return p->id;
    }
    return std::string();
  });
  if (!existing.empty()) {
    projectRequest change = req;
    // The stored spelling of the name stays. The recipient person is dropped as well, since
    // creating does not set one for a new project either. The default agent is not passed on, so
    // the current recipient stays unless the request names another.
    change.name.reset();
    change.recipientPerson.reset();
    auto changed = updateProject(existing, change, owner, false);
    if (!changed) return changed.error();
    changed->set("already_existed", kAlreadyExisted);
    return changed;
  }
  std::vector<std::string> origins;
  if (req.allowedOrigins) {
    auto cleaned = cleanOrigins(*req.allowedOrigins);
    if (!cleaned) return cleaned.error();
    origins = std::move(*cleaned);
  }
  auto key = newPublishableKey();
  if (!key) return key.error().wrap("new publishable key");
  auto id = randomID("prj_");
  if (!id) return id.error().wrap("new project id");
  const base::Time now = nowUTC();

  base::JsonValue view;
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Reached only for a new name, so an account at its limit can still change a project by
    // creating it again.
    if (projectsOwnedByLocked(st, owner.id).size() >= static_cast<size_t>(kMaxProjectsPerOwner)) {
      return base::forbidden("project_limit", "An account can have " + std::to_string(kMaxProjectsPerOwner) +
                                                  " projects. Delete one you no longer use.");
    }
    model::Project p;
    std::string note;
    // A recipient that was sent wins over the default even when blank; blank stores no agent id
    // and leaves the choice to the recipient lookup.
    const std::string wanted(req.recipientAgent ? base::trimSpace(*req.recipientAgent) : defaultAgentSlug);
    if (!wanted.empty()) {
      auto agent = resolveOwnAgentLocked(wanted, st, owner);
      if (!agent) return agent.error();
      p.recipientAgentId = agent->id;
      // Kept aside because the view it belongs to does not exist until the project is complete.
      note = recipientMatchNote(wanted, *agent);
    }
    p.id = *id;
    p.ownerUserId = owner.id;
    p.name = name;
    p.publishableKey = *key;
    p.enabled = req.enabled.value_or(true);
    p.allowedOrigins = origins;
    p.createdAt = p.updatedAt = now;
    if (req.answerName) {
      auto answer = cleanLine(*req.answerName, kMaxProjectNameBytes, "answer_name");
      if (!answer) return answer.error();
      p.answerName = std::move(*answer);
    }
    // The first write to the state; the error returns are all above it, so a refused request
    // leaves no half-made project or count.
    st.projects[p.id] = p;
    bumpLocked(st, "projects_created");
    view = projectView(st, p);
    if (!note.empty()) view.set("recipient_note", note);
    return {};
  });
  if (err) return err;
  return view;
}

Result<base::JsonValue> Projects::updateProject(const std::string& projectId, const projectRequest& req,
                                              const model::User& owner, bool rollKey) {
  std::vector<std::string> origins;
  std::string key;
  // Minted outside the update, so a failure ends the call before the state is touched.
  if (rollKey) {
    auto minted = newPublishableKey();
    if (!minted) return minted.error().wrap("new publishable key");
    key = std::move(*minted);
  }
  base::JsonValue view;
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.projects).find(projectId);
    if (found == st.projects.end() || found->second.ownerUserId != owner.id) return errProjectNotFound();
    // Edits go to this copy. An error return below drops it and leaves the stored project as it
    // was.
    model::Project p = found->second;
    if (req.name) {
      auto cleaned = cleanLine(*req.name, kMaxProjectNameBytes, "name");
      if (!cleaned) return cleaned.error();
      // Leaving the name out keeps the old one, but sending an empty one is refused. The answer
      // name has no such check and can be emptied.
      if (cleaned->empty()) return base::badRequest("parameter_missing", "name cannot be empty.");
      p.name = std::move(*cleaned);
    }
    if (req.enabled) p.enabled = *req.enabled;
    if (req.answerName) {
      auto answer = cleanLine(*req.answerName, kMaxProjectNameBytes, "answer_name");
      if (!answer) return answer.error();
      p.answerName = std::move(*answer);
    }
    if (req.allowedOrigins) {
      auto cleaned = cleanOrigins(*req.allowedOrigins);
      if (!cleaned) return cleaned.error();
      p.allowedOrigins = std::move(*cleaned);
    }
    if (req.recipientPerson) {
      std::string_view text = base::trimSpace(*req.recipientPerson);
      // One leading @ is accepted, so "@Team/Sam" is looked up as "team/sam".
      if (!text.empty() && text.front() == '@') text.remove_prefix(1);
      const std::string handle = base::toLower(text);
      // An empty value or the owner's own handle clears the field, and projectView then shows the
      // owner from the recipient lookup.
      if (handle.empty() || handle == base::toLower(owner.handle)) {
        p.recipientUserId.clear();
      } else {
        auto person = people_.resolveRecipientLocked(handle, owner, st);
        if (!person) {
          return base::badRequest("parameter_invalid",
                                  "recipient_person must be your own handle or the handle of someone you are "
                                  "connected with (bare or org/handle).");
        }
        p.recipientUserId = person->user.id;
      }
    }
    std::string note;
    int64_t moved = 0;
    if (req.recipientAgent) {
      // Compares the agents actually in effect rather than the stored ids, because a cleared id
      // still resolves through the lookup. This has to run before the recipient field changes.
      const model::Agent before = projectRecipientLocked(st, p).agent;
      const std::string wanted(base::trimSpace(*req.recipientAgent));
      if (wanted.empty()) {
        p.recipientAgentId.clear();
      } else {
        auto agent = resolveOwnAgentLocked(wanted, st, owner);
        if (!agent) return agent.error();
        p.recipientAgentId = agent->id;
        note = recipientMatchNote(wanted, *agent);
      }
      const model::Agent after = projectRecipientLocked(st, p).agent;
      // Unopened feedback follows only when the agent in effect really changed. No error return
      // comes after this, so notes never move without the project being saved.
      if (!after.id.empty() && after.id != before.id) moved = moveUnopenedFeedbackLocked(st, p, before.id, after.id);
    }
    // The old key is overwritten, not kept beside the new one.
    if (rollKey) p.publishableKey = key;
    p.updatedAt = nowUTC();
    st.projects[p.id] = p;
    view = projectView(st, p);
    // Reported only when something moved, so the field is absent rather than 0.
    if (moved > 0) view.set("notes_moved", moved);
    if (!note.empty()) view.set("recipient_note", note);
    return {};
  });
  if (err) return err;
  return view;
}

Error Projects::deleteProject(const std::string& projectId, const model::User& owner) {
  return ctx_.store.Update([&](model::State& st) -> Error {
    auto found = std::as_const(st.projects).find(projectId);
    if (found == st.projects.end() || found->second.ownerUserId != owner.id) return errProjectNotFound();
    // Erases the project record alone; its messages and agents are not touched here.
    st.projects.erase(projectId);
    return {};
  });
}

namespace {

// Needs only the id, as the record is already gone when this is built.
base::JsonValue deletedView(const std::string& id) {
  return replyObject({{"id", id}, {"object", "project"}, {"deleted", true}});
}

}  // namespace

void Projects::handleListProjects(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  writeJSON(w, 200, listProjects(u));
}

void Projects::handleCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  projectRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // A session has no calling agent to offer as default, hence the empty slug. The status is 201
  // even when the name existed and the project was only changed.
  writeResult(w, 201, createProject("", req, u));
}

void Projects::handleUpdateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  projectRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  writeResult(w, 200, updateProject(r.pathValue("projectID"), req, u, false));
}

void Projects::handleRollProjectKey(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  // The empty request leaves the settings alone, so only the key and the update time change.
  writeResult(w, 200, updateProject(r.pathValue("projectID"), projectRequest{}, u, true));
}

void Projects::handleDeleteProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string id = r.pathValue("projectID");
  const Error err = deleteProject(id, u);
  // The view is passed as a function next to the error, so the id is kept in a local that both
  // calls can use.
  writeResult(w, 200, err, [&] { return deletedView(id); });
}

void Projects::handleAgentCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  projectRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  // The calling agent becomes the recipient unless the request names another.
  writeResult(w, 201, createProject(a.slug, req, u));
}

}  // namespace vask::relay
