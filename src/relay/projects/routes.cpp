// The projects area: its routes.

#include "relay/frame/frame.hpp"
#include "relay/projects/intake.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {

// Construction registers nothing; routes appear only when the three add methods below run. Their
// handlers call back into this object, so it must outlive the route table's use.
Projects::Projects(const AreaContext& ctx, Notes& notes, People& people, Browser& browser)
    : ctx_(ctx), notes_(notes), people_(people), browser_(browser) {}

// The same project operations are offered twice: to a signed-in session under /projects and to an
// agent under /agent/projects. The wrapper around each handler decides which credential is asked
// for, so a new row needs the matching one.
void Projects::addProjectRoutes(RouteTable& t) {
  t.add({"GET /api/v1/projects", t.session(this, &Projects::handleListProjects)});
  t.add({"POST /api/v1/projects", t.session(this, &Projects::handleCreateProject), kFormBody});
  t.add({"PATCH /api/v1/projects/{projectID}", t.session(this, &Projects::handleUpdateProject), kFormBody});
  t.add({"POST /api/v1/projects/{projectID}/roll-key", t.session(this, &Projects::handleRollProjectKey), kFormBody});
  t.add({"DELETE /api/v1/projects/{projectID}", t.session(this, &Projects::handleDeleteProject), kFormBody});
  t.add({"GET /api/v1/agent/projects", t.agent(this, &Projects::handleAgentListProjects), kFormBody});
  t.add({"POST /api/v1/agent/projects", t.agent(this, &Projects::handleAgentCreateProject), kFormBody});
  t.add({"POST /api/v1/agent/projects/manage", t.agent(this, &Projects::handleAgentManageProjects), kFormBody});
}

// Sending feedback here takes an agent's credential, while the thread routes and the key's removal
// take a reply key.
void Projects::addAgentFeedbackRoutes(RouteTable& t) {
  t.add({"POST /api/v1/agent/feedback", t.agent(this, &Projects::handleAgentFeedback), kTextBody});
  // Turns a method that expects a reporter and its project into a route handler; withReplyKey
  // supplies both. The inner lambda copies this and h, so the handlers stay valid after this local
  // helper is gone.
  auto reporter = [this](void (Projects::*h)(ResponseWriter&, Request&, const model::Reporter&,
                                              const model::Project&)) {
    return withReplyKey([this, h](ResponseWriter& w, Request& r, const model::Reporter& rep,
                                  const model::Project& p) { (this->*h)(w, r, rep, p); });
  };
  // Listing marks the owner's answers delivered: HEAD must not run it.
  t.add({"GET /api/v1/feedback/threads", reporter(&Projects::handleReporterThreads), kDefaultBodyCap, true});
  t.add({"POST /api/v1/feedback/threads/{threadID}/reply", reporter(&Projects::handleReporterReply), kTextBody});
  t.add({"POST /api/v1/feedback/threads/{threadID}/read", reporter(&Projects::handleReporterRead)});
  // The path carries no id: the reporter to revoke is the one withReplyKey found for the request.
  t.add({"DELETE /api/v1/feedback/reply-key", reporter(&Projects::handleRevokeReplyKey)});
}

// These rows use plain, so no session or agent check runs before the handlers, and each handler
// has to look at the request's key itself. The POST rows take kFeedbackBodyCap.
void Projects::addIntakeRoutes(RouteTable& t) {
  // Public doors: the publishable key in the request is the only credential.
  t.add({"POST /api/v1/feedback", RouteTable::plain(this, &Projects::handleFeedback), kFeedbackBodyCap});
  t.add({"GET /f/{key}", RouteTable::plain(this, &Projects::handleFeedbackPage)});
  t.add({"POST /f/{key}", RouteTable::plain(this, &Projects::handleFeedbackPageSubmit), kFeedbackBodyCap});
  // The default cap and false are spelled out only to reach the last argument, Work::Quick.
  t.add({"GET /feedback", RouteTable::plain(this, &Projects::handlePublicFeedbackPage), kDefaultBodyCap, false,
         Work::Quick});
  t.add({"POST /feedback", RouteTable::plain(this, &Projects::handlePublicFeedback), kFeedbackBodyCap});
}

}  // namespace vask::relay
