#pragma once
// Who knows whom: the default receiving policy, shared organizations, how one
// person is addressed to another, and the one namespace that person handles,
// former handles and organization slugs share. Functions ending in Locked run
// on the document the caller holds inside a store transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

// The answer to "may this sender reach this recipient". via is "connection"
// or "org:" + the shared organization's slug when reachable.
struct Reach {
  bool reachable = false;
  std::string via;
  // The recipient's policy for the sender as notes apply it; empty (receives
  // nothing, no limit) when not reachable.
  model::Policy policy;
};
struct Recipient {
  model::User user;
  model::Policy policy;
};

// What a receiver accepts from a peer until they say otherwise; the limit is
// the smaller of the relay's own maximum and 64 KiB.
model::Policy defaultPolicy(int64_t maxMessageBytes);

// Whether the two people's connection exists and is "active".
bool activeConnectionLocked(const model::State& st, std::string_view userA, std::string_view userB);

// An organization in which both people hold a membership, or null. When they
// share several, any one of them.
const model::Org* sharedOrgLocked(const model::State& st, std::string_view userA, std::string_view userB);

// The address under which viewer writes to shown: the bare handle between
// connected people (and for oneself), "slug/handle" between colleagues.
std::string addressForLocked(const model::State& st, const model::User& viewer, const model::User& shown);
// The organizations a person belongs to, in id order, through the membership
// index: the cost follows the person's memberships, not the document's.
std::vector<const model::Org*> userOrgsLocked(const model::State& st, std::string_view userId);
// addressForLocked for a viewer whose organizations are already known, so a
// caller that addresses many people looks them up once.
std::string addressForLocked(const model::State& st, const model::User& viewer,
                             const std::vector<const model::Org*>& viewerOrgs, const model::User& shown);

// A person's current handle or a former one that now redirects, in any case.
bool handleTakenLocked(std::string_view name, const model::State& st);
// handleTakenLocked, or an organization's slug in any case. Reserved words are
// the caller's own test.
bool nameTakenLocked(std::string_view name, const model::State& st);
// A free, unreserved handle made from the first word of a display name that
// is none of withheld (lower-case names no record holds but nobody else may
// take: the operator handles). Fails only when the random source fails.
base::Result<std::string> uniqueHandleLocked(const model::State& st, std::string_view displayName,
                                             const std::vector<std::string>& withheld);
// The same with the six characters of the last resort taken from drawSuffix.
base::Result<std::string> uniqueHandleLocked(const model::State& st, std::string_view displayName,
                                             const std::vector<std::string>& withheld,
                                             const std::function<base::Result<std::string>()>& drawSuffix);

// A new person as validated before any transaction: the cleaned display name,
// the normalized handle ("" when the caller leaves it to the transaction),
// the agent kind and the first agent's name.
struct NewPerson {
  std::string displayName;
  std::string handle;
  std::string kind;
  std::string agentName;
};
// Checks everything but whether the handle is free, which only the write
// transaction can know.
base::Result<NewPerson> validateNewPerson(std::string_view displayName, std::string_view handle,
                                          std::string_view agentKind, std::string_view agentName);

class Accounts;

// People and their endpoints: the agent routes of a signed-in person, the
// public views and setup texts of an endpoint, contacts and their policies,
// who may reach whom, and new accounts with a first agent.
class People {
 public:
  explicit People(const AreaContext& ctx) : ctx_(ctx) {}
  // Accounts is built on this area, so it is handed over once both exist.
  void use(Accounts& accounts) { accounts_ = &accounts; }

  // The endpoint routes; contacts and the agent's own routes sit elsewhere in
  // the table, so they are added apart.
  void addRoutes(RouteTable& t);
  void addContactRoutes(RouteTable& t);
  void addAgentRoutes(RouteTable& t);

  // The public view of an agent wherever one is shown (13 keys).
  base::JsonValue agentView(const model::Agent& agent) const;
  // When the agent was last seen by this process or, failing that, as stored.
  std::optional<base::Time> lastSeen(const model::Agent& agent) const;
  void writeIssuedToken(ResponseWriter& w, const base::Error& err, int status, const model::Agent& agent,
                        const std::string& token);
  // What a person needs to connect the agent with a token just issued (16 keys).
  // The caller made the token; nothing here stores it.
  base::JsonValue setupInstructions(const std::string& token, const model::Agent& agent) const;
  void handleListAgents(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleCreateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdateAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRotateAgentToken(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleDeleteAgent(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  // The label that names an agent by its kind ("Agent" for other); empty for
  // a kind that is not one of the six.
  static std::string_view agentKindLabel(std::string_view kind);
  // The pure pieces of the setup texts.
  static std::string agentPaste(std::string_view serverName, std::string_view mcpURL, std::string_view token,
                                bool windowsPaths);
  // One PowerShell line that appends the rule block to the memory file at
  // path (relative to the profile folder) unless it is already there.
  static std::string memoryPasteWindows(std::string_view path);
  static std::string powerShellLiteral(std::string_view text);
  static std::string titleFromSlug(std::string_view slug);

  // The default receiving policy under this relay's message limit.
  model::Policy defaultPolicy() const;
  // Every send path asks this; a block by the recipient beats any connection
  // or shared organization.
  Reach reachableLocked(std::string_view senderId, std::string_view recipientId, const model::State& st) const;
  // "handle", "@handle" or "org/handle", former handles included; the sender's
  // own handle answers the sender with an empty policy.
  base::Result<Recipient> resolveRecipientLocked(std::string_view address, const model::User& sender,
                                                 const model::State& st) const;
  // Makes or re-activates the connection (first is its creator) and sets both
  // directions' policies to receive. Needs the write transaction.
  base::Error connectLocked(model::State& st, std::string_view firstId, std::string_view secondId, base::Time now);
  // The person's active contacts sorted by handle; opens its own read transaction.
  base::JsonValue contactsForUser(const std::string& userId);
  void handleListContacts(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleUpdatePolicy(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);
  void handleRemoveContact(ResponseWriter& w, Request& r, const model::User& u, const model::Session& s);

  void handleAgentWhoAmI(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentHeartbeat(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  void handleAgentContacts(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a);
  base::JsonValue opWhoAmI(const model::User& u, const model::Agent& a) const;
  base::JsonValue contactsPayload(const model::User& u);
  // The person's organizations sorted by slug, each with its members; its own read transaction.
  base::JsonValue orgsForUser(const std::string& userId);
  // The same on a document the caller holds.
  base::JsonValue orgsForUserLocked(const model::State& st, const std::string& userId) const;

  // Runs inside createPersonWithAgent's transaction after the records are stored.
  using PersonHook = std::function<base::Error(model::State&, base::Time, model::User&, model::Agent&)>;
  // The person response: person, agent, agent_token, session_token, setup, terms.
  // Only the operator's own route may give a person an operator handle.
  base::Result<base::JsonValue> createPersonWithAgent(std::string_view displayName, std::string_view handle,
                                                      std::string_view agentKind, std::string_view agentName,
                                                      const PersonHook& hook, bool mayTakeOperatorHandle = false);

 private:
  AreaContext ctx_;
  Accounts* accounts_ = nullptr;
};

}  // namespace vask::relay
