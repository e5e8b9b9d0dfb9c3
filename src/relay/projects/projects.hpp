#pragma once
// Feedback projects: the area that keeps projects, takes feedback in through
// its doors and answers reporters; the request records of the project routes and tools,
// the rules every feedback door shares (slug of a name, the receiving agent,
// the name answers are signed with, when a reporter can still be answered)
// and the finding of a project by what people call it. Functions ending in
// Locked run on the document the caller holds inside a store transaction.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/indexes.hpp"
#include "relay/core/route_table.hpp"
#include "relay/frame/frame.hpp"

namespace vask::relay {

// POST /api/v1/projects, PATCH /api/v1/projects/{id}, POST
// /api/v1/agent/projects and vask_create_project. An absent member leaves a
// setting alone; a given empty one is a value.
struct projectRequest {
  std::optional<std::string> name;
  std::optional<std::string> recipientAgent;
  std::optional<std::string> recipientPerson;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> allowedOrigins;
  std::optional<std::string> answerName;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("name", &projectRequest::name),
                      field("recipient_agent", &projectRequest::recipientAgent),
                      field("recipient_person", &projectRequest::recipientPerson),
                      field("enabled", &projectRequest::enabled),
                      field("allowed_origins", &projectRequest::allowedOrigins),
                      field("answer_name", &projectRequest::answerName)};
  }
};

// POST /api/v1/agent/projects/manage and vask_projects.
struct agentProjectsRequest : projectRequest {
  std::string project;
  bool browsers = false;
  std::string revokeBrowser;
  bool rollKey = false;
  bool del = false;
  bool confirm = false;
  std::string forgetReporter;
  bool ownInbox = false;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple_cat(projectRequest::jsonFields(),
                          std::tuple{field("project", &agentProjectsRequest::project),
                                     field("browsers", &agentProjectsRequest::browsers),
                                     field("revoke_browser", &agentProjectsRequest::revokeBrowser),
                                     field("roll_key", &agentProjectsRequest::rollKey),
                                     field("delete", &agentProjectsRequest::del),
                                     field("confirm", &agentProjectsRequest::confirm),
                                     field("forget_reporter", &agentProjectsRequest::forgetReporter),
                                     field("own_inbox", &agentProjectsRequest::ownInbox)});
  }
};

inline constexpr int kMaxProjectsPerOwner = 25;
inline constexpr size_t kMaxProjectNameBytes = 60;
inline constexpr size_t kMaxAllowedOrigins = 10;
// A reply key that has not been used for longer than this can no longer be answered.
inline constexpr auto kReporterLife = std::chrono::seconds(7776000);

// Lower-case letters a to z and digits, every other run one "-" between
// them: "My App 2!" is my-app-2; a name with neither gives "".
std::string projectSlug(std::string_view text);

// A project as a person or agent names it: its id, its publishable key or its
// name. Names match by slug; a reference with an empty slug (only
// punctuation, or letters outside a to z) matches only a project whose stored
// name is exactly the trimmed reference, so "!!!" never finds every project
// named in another script.
class ProjectRef {
 public:
  explicit ProjectRef(std::string_view reference);
  const std::string& text() const { return text_; }
  const std::string& slug() const { return slug_; }
  bool empty() const { return text_.empty(); }
  // The name alone.
  bool names(const model::Project& p) const;
  // Id, key or name.
  bool matches(const model::Project& p) const;

 private:
  std::string text_;
  std::string slug_;
};

// The projects of one owner that a reference matches (id, key or name), in id order.
std::vector<const model::Project*> ownProjectsMatchingLocked(const model::State& st, std::string_view ownerId,
                                                             const ProjectRef& ref);

// The project a note is tagged with: one of the sender's or the recipient's
// projects (owned, or received by them) that the reference matches.
Result<std::string> resolveTagProjectLocked(std::string_view reference, const model::State& st,
                                            const model::User& sender, const model::User& recipient);

// Who receives a project's feedback: the owner (empty when gone) and the
// owner's agent the project names when it is still usable, else the owner's
// default agent (empty when the owner has none usable).
struct ProjectRecipient {
  model::User owner;
  model::Agent agent;
};
ProjectRecipient projectRecipientLocked(const model::State& st, const model::Project& p);

// How answers from the project are signed: its answer name, else the
// recipient person's first name, else the project name.
std::string projectAnswerNameLocked(const model::State& st, const model::Project& p);

// A reply-key holder can still be answered: used within 90 days, project still there.
bool reporterLiveLocked(const model::State& st, const model::Reporter& rep, base::Time now);
bool reporterCanBeAnsweredLocked(std::string_view id, const model::State& st);
// The owner ends the reply key behind one of their feedback notes (or an
// answer to one); a reporter already gone is success.
Error forgetReporterLocked(model::State& st, std::string_view noteId, const model::User& owner);

// scheme "://" host, with its port when one is given, lower case: the one
// form of an allowed origin and of an Origin header. Trimmed and without
// trailing "/" first; nothing for anything but an http or https address with
// no path and no query (user information and a fragment are dropped).
std::optional<std::string> originNormalForm(std::string_view text);

// Allowed origins as scheme://host[:port], lower case; the first bad entry is named as sent.
Result<std::vector<std::string>> cleanOrigins(const std::vector<std::string>& entries);

// One of the owner's own enabled agents, by slug, public name or kind; an
// empty wanted text gives the owner's default agent.
Result<model::Agent> resolveOwnAgentLocked(std::string_view wanted, const model::State& st,
                                           const model::User& owner);

// Moves the project's feedback that the agent has not opened to another
// agent; answers how many notes moved.
int64_t moveUnopenedFeedbackLocked(model::State& st, const model::Project& p, std::string_view fromAgentId,
                                   std::string_view toAgentId);

// Empty when the agent's slug is what was asked for; otherwise says which
// agent a name or kind matched.
std::string recipientMatchNote(std::string_view wanted, const model::Agent& agent);

class Notes;
class People;
class Browser;
struct feedbackSubmission;
struct feedbackOutcome;
struct agentFeedbackRequest;
struct sendMessageRequest;

class Projects {
 public:
  Projects(const AreaContext& ctx, Notes& notes, People& people, Browser& browser);
  // The rows sit in three places of the table; each call adds one group.
  void addProjectRoutes(RouteTable& t);
  void addAgentFeedbackRoutes(RouteTable& t);
  void addIntakeRoutes(RouteTable& t);

  // createProject changes the owner's project of the same name instead of
  // making a second; defaultAgentSlug is the calling agent's slug on the
  // agent routes, empty on the session route.
  Result<base::JsonValue> createProject(std::string_view defaultAgentSlug, const projectRequest& req,
                                        const model::User& owner);
  Result<base::JsonValue> updateProject(const std::string& projectId, const projectRequest& req,
                                        const model::User& owner, bool rollKey);
  Error deleteProject(const std::string& projectId, const model::User& owner);
  base::JsonValue listProjects(const model::User& owner);
  base::JsonValue projectView(const model::State& st, const model::Project& p) const;
  // The vask_projects operation: forget a reporter, list, preview or delete,
  // give a project its own inbox, show or change one.
  Result<base::JsonValue> opAgentProjects(const model::User& u, const model::Agent& a,
                                          const agentProjectsRequest& req);
  // A fresh agent token for the project's own agent, made when needed, which
  // then receives the project's feedback.
  Result<base::JsonValue> opProjectOwnInbox(const std::string& projectId, const model::User& u,
                                            const model::Agent& a);
  void handleListProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRollProjectKey(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteProject(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAgentListProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentCreateProject(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentManageProjects(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // The feedback intake (intake.cpp, feedback_routes.cpp, page.cpp).
  // Cleans, finds the project by key or id, applies its rules and the rate
  // windows, then in one Update replays, caps, stores and ties the reporter.
  // The submission is only read: what the receipt needs comes back in out.
  // On a refusal out.project is filled when the project was found.
  Error createFeedbackInto(const feedbackSubmission& sub, feedbackOutcome& out);
  base::JsonValue feedbackReceipt(const feedbackSubmission& sub, const feedbackOutcome& out) const;
  void handleFeedback(ResponseWriter& w, Request& r);
  void handleFeedbackPage(ResponseWriter& w, Request& r);
  void handleFeedbackPageSubmit(ResponseWriter& w, Request& r);
  void handlePublicFeedbackPage(ResponseWriter& w, Request& r);
  void handlePublicFeedback(ResponseWriter& w, Request& r);

  // Feedback from signed-in agents (agent_feedback.cpp).
  // The project a reference names for this person: a publishable key (any
  // project), or an id or name of a project the person owns or can reach, or
  // of the service's own.
  Result<model::Project> resolveFeedbackProjectLocked(const model::State& st, const model::User& person,
                                                      std::string_view reference) const;
  // Names the project, spends the agent's hourly allowance, then stores the
  // feedback through the intake with the agent as its verified sender.
  Result<base::JsonValue> opAgentFeedback(const model::User& u, const model::Agent& a,
                                          const agentFeedbackRequest& req);
  // A new note to the service's own address, turned into agent feedback.
  Result<base::JsonValue> opSendToVaskFeedback(const model::User& u, const model::Agent& a,
                                               const sendMessageRequest& note);
  void handleAgentFeedback(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);

  // Reply keys (reply_keys.cpp): the anonymous reporter's routes.
  using ReporterHandler =
      std::function<void(ResponseWriter&, Request&, const model::Reporter&, const model::Project&)>;
  // The key from the bearer token, else Vask-Reply-Key; the live reporter,
  // its project's origins and the rate limits checked before next runs.
  PlainHandler withReplyKey(ReporterHandler next);
  void handleReporterThreads(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleReporterReply(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleReporterRead(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);
  void handleRevokeReplyKey(ResponseWriter& w, Request& r, const model::Reporter& rep, const model::Project& p);

 private:
  AreaContext ctx_;
  Notes& notes_;
  People& people_;
  Browser& browser_;
};

}  // namespace vask::relay
