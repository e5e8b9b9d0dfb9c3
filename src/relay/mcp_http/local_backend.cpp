/*
 * Carries each tool call to an operation of one of the areas, acting for the user and agent the
 * backend was built with. Methods that take a JSON object first decode it into a request record:
 * CreateInvite and SendMessage ignore unknown names, the others go through remarshal, which
 * refuses them. A decoding error returns at once, so the operation runs only on a complete record.
 * Most results then pass through shown, which decides how much of a failure the caller sees;
 * Contacts, WhoAmI and Unopened return theirs directly.
 */
#include "relay/mcp_http/local_backend.hpp"

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/invites/invites.hpp"
#include "relay/notes/notes.hpp"
#include "relay/notes/query.hpp"
#include "relay/orgs/member_changes.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"
#include "relay/projects/agent_feedback.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {

namespace {

// Upper bound for Inbox and PeekInbox, whose limits are clamped from 1: a request for 0 reads one
// entry, a request for 250 reads 100.
constexpr int64_t kMaxInboxLimit = 100;

}  // namespace

// Success passes untouched. An error that callerError recognises is rebuilt from its status, code,
// message and retry time, so no other detail of it travels on.
Result<base::JsonValue> localBackend::shown(const mcp::CallContext& ctx, Result<base::JsonValue> r) {
  if (r) return r;
  if (auto e = callerError(r.error())) return base::apiError(e->status, e->code, e->message, e->retryAfter);
  // The log entry and the reply carry the same request id: the caller can quote it, and the real
  // message is found in the log without being shown.
  area_.logger.error("mcp_tool_failed", {{"request_id", ctx.requestId}, {"error", r.error().message()}});
  return base::apiError(500, "internal_error", "An internal error occurred (request id " + ctx.requestId + ").");
}

Result<base::JsonValue> localBackend::Close(const mcp::CallContext& ctx, std::string_view messageId,
                                            std::string_view reason) {
  // Closing is done as the person: opClose gets the user and no agent, unlike the reading
  // operations below.
  return shown(ctx, areas_.notes.opClose(messageId, reason, user_));
}

Result<base::JsonValue> localBackend::Contacts(const mcp::CallContext&) {
  return areas_.people.contactsPayload(user_);
}

Result<base::JsonValue> localBackend::CreateInvite(const mcp::CallContext& ctx, base::JsonValue args) {
  // Lenient like sending: names the request does not know are ignored.
  inviteWithMessageRequest req;
  // This error is already worded for the caller, so it returns without shown and is not logged as
  // a failed tool.
  if (Error err = base::readJsonTolerant(args, req)) {
    return base::badRequest("invalid_payload", "Invite payload has the wrong shape: " + err.message());
  }
  return shown(ctx, areas_.invites.opInvite(user_, agent_, req));
}

Result<base::JsonValue> localBackend::DashboardLink(const mcp::CallContext& ctx) {
  return shown(ctx, areas_.accounts.opDashboardLink(agent_.id, user_));
}

Result<base::JsonValue> localBackend::Inbox(const mcp::CallContext& ctx, int64_t limit, bool includeRead) {
  return shown(ctx, areas_.notes.opInboxFor(agent_, clamp(limit, 1, kMaxInboxLimit), includeRead, false));
}

Result<base::JsonValue> localBackend::OpenMessage(const mcp::CallContext& ctx, std::string_view messageId) {
  return shown(ctx, areas_.notes.opOpenMessage(agent_, messageId));
}

Result<base::JsonValue> localBackend::SendMessage(const mcp::CallContext& ctx, base::JsonValue args) {
  // Lenient: names the request does not know are ignored.
  sendMessageRequest req;
  if (Error err = base::readJsonTolerant(args, req)) {
    return base::badRequest("invalid_payload", "Message payload has the wrong shape: " + err.message());
  }
  // The draft flag alone picks the operation; both get the same record, so a draft never reaches
  // opSend.
  return shown(ctx, req.draft ? areas_.notes.opSaveDraft(user_, agent_, req) : areas_.notes.opSend(user_, agent_, req));
}

Result<base::JsonValue> localBackend::Sent(const mcp::CallContext& ctx, int64_t limit, std::string_view toHandle,
                                           bool waitingOnly) {
  // Unlike in Inbox, the limit is handed on as the caller gave it, and so is the one in Thread; no
  // bound is applied here.
  return shown(ctx, areas_.notes.opSent(limit, toHandle, waitingOnly, agent_));
}

Result<base::JsonValue> localBackend::Thread(const mcp::CallContext& ctx, std::string_view threadId, int64_t limit) {
  return shown(ctx, areas_.notes.opThread(threadId, limit, agent_));
}

Result<base::JsonValue> localBackend::WhoAmI(const mcp::CallContext&) {
  return areas_.people.opWhoAmI(user_, agent_);
}

Result<base::JsonValue> localBackend::Unopened(const mcp::CallContext&) { return areas_.notes.opUnopened(agent_); }

// Strict like the route: an argument the query does not know reads no note.
Result<base::JsonValue> localBackend::Notes(const mcp::CallContext& ctx, base::JsonValue args) {
  notesRequest req;
  // The arguments are encoded back to JSON text and decoded strictly, which gives the same errors
  // as a request body would. They return without shown and keep their wording.
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  return shown(ctx, areas_.notes.opNotes(user_, agent_, req));
}

Result<base::JsonValue> localBackend::Drafts(const mcp::CallContext& ctx, base::JsonValue args) {
  draftsRequest req;
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  return shown(ctx, areas_.notes.opDrafts(user_, agent_, req));
}

Result<base::JsonValue> localBackend::PeekInbox(const mcp::CallContext& ctx, std::string_view agentSlug, int64_t limit,
                                                bool includeRead) {
  return shown(ctx, areas_.notes.opPeekInbox(agent_, agentSlug, clamp(limit, 1, kMaxInboxLimit), includeRead));
}

Result<base::JsonValue> localBackend::Dashboard(const mcp::CallContext& ctx, base::JsonValue args) {
  agentDashboardRequest req;
  // A call without arguments skips decoding and leaves the record at its defaults; a single
  // argument is enough to bring in the strict check.
  if (args.size() > 0) {
    if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  }
  return shown(ctx, areas_.accounts.opDashboard(req, user_, agent_));
}

Result<base::JsonValue> localBackend::OrgMember(const mcp::CallContext& ctx, base::JsonValue args) {
  orgMemberRequest req;
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  // The comparison is exact, so an empty action or "Rename" is refused here, before changeMember
  // can touch a member.
  if (req.action != "merge" && req.action != "rename" && req.action != "delete") {
    return base::badRequest("action_invalid", "action is merge, rename or delete.");
  }
  return shown(ctx, areas_.orgs.changeMember(agent_.id, req.org, req.handle, req.action, user_, req));
}

// Strict like the route: a misspelt setting must not create a project without it.
Result<base::JsonValue> localBackend::CreateProject(const mcp::CallContext& ctx, base::JsonValue args) {
  projectRequest req;
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  // The project operation takes the agent's slug, where changeMember above takes its id; the two
  // are not interchangeable.
  return shown(ctx, areas_.projects.createProject(agent_.slug, req, user_));
}

Result<base::JsonValue> localBackend::Feedback(const mcp::CallContext& ctx, base::JsonValue args) {
  agentFeedbackRequest req;
  // A refused argument ends the call before opAgentFeedback runs, so nothing has been recorded and
  // the caller can send it again corrected.
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  return shown(ctx, areas_.projects.opAgentFeedback(user_, agent_, req));
}

Result<base::JsonValue> localBackend::Projects(const mcp::CallContext& ctx, base::JsonValue args) {
  agentProjectsRequest req;
  if (Error err = remarshal(args, req, area_.feedbackDocURL())) return err;
  return shown(ctx, areas_.projects.opAgentProjects(user_, agent_, req));
}

}  // namespace vask::relay
