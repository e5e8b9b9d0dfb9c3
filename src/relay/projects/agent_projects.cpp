// The agent's project tool (vask_projects and its route): one request that
// lists, shows, changes, re-keys, deletes or gives a project its own inbox.

#include <utility>

#include "relay/browser/browser.hpp"
#include "relay/frame/frame.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

constexpr const char* kForgotten =
    "That reporter's reply key no longer works: they cannot read answers or reply, and their notes can no longer "
    "be answered. New feedback from them arrives as from a new reporter.";
constexpr const char* kHowTo =
    "Feedback to a project arrives in your inbox marked feedback (vask_check_inbox). Answer it with vask_reply "
    "when from.can_reply is true. Change a project with vask_projects and project plus name, enabled, "
    "allowed_origins, recipient_agent, recipient_person, roll_key, or delete. project plus browsers: true lists "
    "the browsers linked to it.";
constexpr const char* kNoProjects =
    "No projects yet. Create one with vask_create_project (a name is enough) to get a publishable key, a feedback "
    "link, and a script tag for a Feedback button.";
constexpr const char* kDeletePreview =
    "Deleting stops the key at once (the button, link, and any tool using it stop working) and ends every reply "
    "key for it. Feedback already delivered stays in your inbox. Show this to your person and call again with "
    "delete and confirm: true only when they say so.";
// Tells a change from a mere look. Delete counts as a change, so it is refused without a project;
// own inbox, browsers and confirm do not count and are handled on their own.
bool asksChange(const agentProjectsRequest& req) {
  return req.name || req.enabled || req.allowedOrigins || req.recipientAgent || req.answerName ||
         req.recipientPerson || req.rollKey || req.del;
}

// The one project of the person's own that the reference names.
Result<std::string> findOwnProjectLocked(const model::State& st, const model::User& person, const ProjectRef& ref) {
  const auto found = ownProjectsMatchingLocked(st, person.id, ref);
  const std::string quoted = "\"" + displayText(ref.text(), 40) + "\"";
  // Several matches are refused rather than the first one taken, since the request may go on to
  // delete or re-key the project.
  if (found.size() > 1) {
    return base::badRequest("project_ambiguous",
                            "Several of your projects match " + quoted + ". Use the id from vask_projects.");
  }
  if (found.empty()) {
    return base::notFound("project_not_found",
                          "None of your projects matches " + quoted + ". vask_projects lists them.");
  }
  // Only the id is handed back: the caller's next step runs in a transaction of its own and must
  // look the project up again.
  return found.front()->id;
}

}  // namespace

// Does one thing per request, and the first branch that applies wins: forget a reporter, revoke a
// browser, list, own inbox, delete, browsers, show, update. A request with both forget_reporter
// and delete therefore only forgets the reporter. Moving a branch changes what such mixed requests
// do.
Result<base::JsonValue> Projects::opAgentProjects(const model::User& u, const model::Agent& a,
                                                const agentProjectsRequest& req) {
  const std::string forget(base::trimSpace(req.forgetReporter));
  if (!forget.empty()) {
    if (Error err = ctx_.store.Update([&](model::State& st) { return forgetReporterLocked(st, forget, u); })) {
      return err;
    }
    return replyObject({{"forget_reporter", forget}, {"done", true}, {"note", kForgotten}});
  }
  // Needs no project, so it comes before the check for a missing one and passes an empty project
  // id.
  if (!base::trimSpace(req.revokeBrowser).empty()) return browser_.opProjectBrowsers("", req.revokeBrowser, u);

  const bool change = asksChange(req);
  const ProjectRef ref(req.project);
  if (ref.empty()) {
    // A blank project means "list them all" only when nothing else is asked; otherwise a forgotten
    // reference would be answered with a list as if the request had worked.
    if (change || req.ownInbox || req.browsers) {
      return base::badRequest("parameter_missing",
                              "project is required to change a project or list its browsers: its id, publishable "
                              "key, or name.");
    }
    base::JsonValue list = listProjects(u);
    if (list.find("data")->size() > 0) {
      list.set("how_to", kHowTo);
    } else {
      list.set("hint", kNoProjects);
    }
    return list;
  }
  auto id = ctx_.store.View([&](const model::State& st) { return findOwnProjectLocked(st, u, ref); });
  if (!id) return id.error();

  if (req.ownInbox) return opProjectOwnInbox(*id, u, a);
  if (req.del) {
    // Without confirm nothing is touched; the caller gets the resolved id and a preview to show
    // first.
    if (!req.confirm) return replyObject({{"project", *id}, {"preview", true}, {"note", kDeletePreview}});
    if (Error err = deleteProject(*id, u)) return err;
    return replyObject({{"id", *id}, {"object", "project"}, {"deleted", true}});
  }
  // With a change in the same request, the change is carried out and the browsers are not listed.
  if (req.browsers && !change) return browser_.opProjectBrowsers(*id, "", u);
  if (!change) {
    return ctx_.store.View([&](const model::State& st) -> Result<base::JsonValue> {
      auto p = st.projects.find(*id);
      // The id was found in an earlier View, and the project may have been deleted since, so
      // existence and owner are checked again.
      if (p == st.projects.end() || p->second.ownerUserId != u.id) {
        return base::notFound("project_not_found", "No project with that id on this account.");
      }
      return projectView(st, p->second);
    });
  }
  return updateProject(*id, req, u, req.rollKey);
}

void Projects::handleAgentListProjects(ResponseWriter& w, Request&, const model::User& u, const model::Agent& a) {
  // An empty request falls through to the listing branch.
  writeResult(w, 200, opAgentProjects(u, a, agentProjectsRequest{}));
}

void Projects::handleAgentManageProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  agentProjectsRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  writeResult(w, 200, opAgentProjects(u, a, req));
}

}  // namespace vask::relay
