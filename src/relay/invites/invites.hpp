#pragma once
// Invitations: the request bodies of the invite routes and the MCP invite
// tool, the lookups by token hash and by inviter, and the views and texts an
// invite is shown with. Functions ending in Locked run on the document the
// caller holds inside a store transaction.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"
#include "relay/core/indexes.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {

// POST /api/v1/agent/invites and the arguments of vask_invite.
struct inviteWithMessageRequest {
  int64_t expiresHours = 0;
  std::optional<sendMessageRequest> message;
  std::string fromAgent;
  std::string org;
  std::string role;
  std::string name;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("expires_hours", &inviteWithMessageRequest::expiresHours),
                      field("message", &inviteWithMessageRequest::message),
                      field("from_agent", &inviteWithMessageRequest::fromAgent),
                      field("org", &inviteWithMessageRequest::org),
                      field("role", &inviteWithMessageRequest::role),
                      field("name", &inviteWithMessageRequest::name)};
  }
};

// POST /api/v1/invites: a person may also restrict the link to a phone.
struct createInviteRequest : inviteWithMessageRequest {
  std::string intendedPhone;
  static constexpr auto jsonFields() {
    return std::tuple_cat(std::tuple{base::field("intended_phone", &createInviteRequest::intendedPhone)},
                          inviteWithMessageRequest::jsonFields());
  }
};

// The one budget of invite creation a person has, whichever route or tool asks.
inline constexpr int kInvitesPerHour = 30;
// The window of every invitation rate limit.
inline constexpr auto kInviteRateWindow = std::chrono::hours(1);
base::Error tooManyInvitesError();

// Invites are found by token hash and by inviter through the document's
// indexes (inviteByTokenHashLocked, invitesByInviterLocked).

// Whether the invite found really carries this hash, compared in constant time.
bool inviteHashMatches(const model::Invite* inv, std::string_view hash);

// Stored "open" and not yet past its expiry (still valid at the instant itself).
bool inviteOpen(const model::Invite& inv, base::Time now);

// The 11-key view an inviter sees is inviteView of orgs.hpp.

// The text an inviter sends with the link: N is the inviter's first name (or
// handle), orgName empty without an organization.
std::string inviteShareText(std::string_view n, std::string_view orgName, bool hasNote, std::string_view link);
std::string inviteSMSText(std::string_view inviterName, std::string_view link);

// The invitee's name as the paste may carry it: letters, marks, digits,
// apostrophes, hyphens and full stops, blanks folded, at most 80 characters.
std::string pasteSafeName(std::string_view name);

class Orgs;
class People;
class smsSender;

// The invite routes, the join page's preview and acceptance, and the
// invite an agent makes with its first note.
class Invites {
 public:
  // sms is null when Twilio Messaging is not configured.
  Invites(const AreaContext& ctx, Orgs& orgs, People& people, smsSender* sms)
      : ctx_(ctx), orgs_(orgs), people_(people), sms_(sms) {}
  // The person's and the join page's routes, among the organization routes.
  void addRoutes(RouteTable& t);
  // The agent's invite route, among the notes routes.
  void addAgentRoute(RouteTable& t);

  void handleCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleListInvites(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleClaimInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleSendInviteSMS(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRevokeInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleAgentCreateInvite(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  // The agent route and the MCP invite tool: the calling agent writes the first note.
  base::Result<base::JsonValue> opInvite(const model::User& u, const model::Agent& a,
                                         const inviteWithMessageRequest& req);
  // Turns the staged first note into a queued note for the new person's agent.
  base::Error deliverStagedLocked(model::State& st, base::Time now, const model::Invite& invite,
                                  const model::User& recipient, const model::Agent& agent);
  // What the join page shows of the first note and of the organization; null when none.
  base::JsonValue firstMessagePreview(const model::Invite& invite);
  base::JsonValue inviteOrgPreview(const model::Invite& invite);
  // The open invite a raw token leads to and its inviter; tokens without an
  // invite prefix are never looked up.
  std::optional<std::pair<model::Invite, model::User>> lookupOpenInvite(std::string_view token);
  // The preferred endpoint's shown name, or "".
  std::string inviterAgentName(const std::string& personId);
  // The text an invitee pastes into their coding agent.
  std::string joinAgentPaste(std::string_view token, std::string_view inviterFirstName,
                             std::string_view intendedName, std::string_view orgName) const;
  void handlePreviewInvite(ResponseWriter& w, Request& r);
  void handleAcceptInvite(ResponseWriter& w, Request& r);

 private:
  AreaContext ctx_;
  Orgs& orgs_;
  People& people_;
  smsSender* sms_;
};

}  // namespace vask::relay
