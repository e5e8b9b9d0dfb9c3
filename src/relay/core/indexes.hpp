#pragma once
// Lookups through the document's own indexes (model::Indexes): the records
// that name one person, organization or token hash, found without walking a
// map and exact inside a write transaction too, where they see the
// transaction's own changes. Each answers pointers into the document the
// caller holds, valid until that document next changes; lists come in the
// order of their map's keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/state.hpp"

namespace vask::relay {

// The person who holds this exact handle now (former handles are not consulted).
const model::User* userByHandleLocked(const model::State& st, std::string_view handle);
// The organization with this exact (stored, lower-case) slug.
const model::Org* orgBySlugExactLocked(const model::State& st, std::string_view slug);
// The first person, in id order, whose handle is this one in any case.
const model::User* userByHandleAnyCaseLocked(const model::State& st, std::string_view handle);
// The first organization, in id order, whose slug is this one in any case.
const model::Org* orgBySlugAnyCaseLocked(const model::State& st, std::string_view slug);
// The organizations a person created, in organization id order.
std::vector<const model::Org*> orgsCreatedByLocked(const model::State& st, std::string_view userId);

// A person's memberships, in organization id order.
std::vector<const model::Membership*> membershipsOfLocked(const model::State& st, std::string_view userId);
// An organization's memberships, in user id order.
std::vector<const model::Membership*> membersOfLocked(const model::State& st, std::string_view orgId);
// The keys of an organization's memberships, in user id order.
std::vector<std::string> memberKeysOfLocked(const model::State& st, std::string_view orgId);
// The memberships whose work e-mail has this blind index, in key order.
std::vector<const model::Membership*> membershipsByEmailHashLocked(const model::State& st, std::string_view hash);
// The organizations whose auto-connect settings list this exact issuer,
// enabled or not, in id order.
std::vector<const model::Org*> orgsListingIssuerLocked(const model::State& st, std::string_view issuer);
// The organizations that have this domain verified, in id order.
std::vector<const model::Org*> orgsVerifyingDomainLocked(const model::State& st, std::string_view domain);
// The replay entries of assertion ids that ran out before this time, earliest first.
std::vector<std::string> assertionIdsSpentLocked(const model::State& st, base::Time now);
// The pending express setup whose code, or whose setup token, has this hash.
const model::AutoConnectSetup* setupByCodeHashLocked(const model::State& st, std::string_view hash);
const model::AutoConnectSetup* setupByTokenHashLocked(const model::State& st, std::string_view hash);
// The ids of the express setups that ran out before this time.
std::vector<std::string> setupsExpiredLocked(const model::State& st, base::Time now);
// The number of a person's memberships with this role.
int64_t membershipsWithRoleLocked(const model::State& st, std::string_view userId, std::string_view role);

// The invite stored with this exact token hash (the found record's hash
// compared in constant time), or null. The mutable form marks only the
// invite it finds.
const model::Invite* inviteByTokenHashLocked(const model::State& st, std::string_view hash);
model::Invite* inviteByTokenHashLocked(model::State& st, std::string_view hash);
// Every invite the person made, whatever its status, in invite id order.
std::vector<const model::Invite*> invitesByInviterLocked(const model::State& st, std::string_view userId);

// A person's agents, deleted ones included, in agent id order.
std::vector<const model::Agent*> agentsOfLocked(const model::State& st, std::string_view userId);
// The notes a person sent, and those addressed to them, whatever their state, in note id order.
std::vector<const model::Message*> notesSentByLocked(const model::State& st, std::string_view userId);
std::vector<const model::Message*> notesReceivedByLocked(const model::State& st, std::string_view userId);
// Notes by agent, thread and answered note, whatever their state, in note id
// order; the "of" forms list a note an agent or person sent to themself once.
std::vector<const model::Message*> notesSentByAgentLocked(const model::State& st, std::string_view agentId);
std::vector<const model::Message*> notesToAgentLocked(const model::State& st, std::string_view agentId);
std::vector<const model::Message*> notesOfAgentLocked(const model::State& st, std::string_view agentId);
std::vector<const model::Message*> notesOfPersonLocked(const model::State& st, std::string_view userId);
std::vector<const model::Message*> notesInThreadLocked(const model::State& st, std::string_view threadId);
// The notes that list noteId among those they answer.
std::vector<const model::Message*> notesAnsweringLocked(const model::State& st, std::string_view noteId);
// A project's feedback notes, and the notes stored for a request with this
// idempotency hash, whatever their state, in note id order.
std::vector<const model::Message*> feedbackOfProjectLocked(const model::State& st, std::string_view projectId);
std::vector<const model::Message*> notesWithIdempotencyHashLocked(const model::State& st, std::string_view hash);
// How many of a project's feedback notes their recipient has neither read nor deleted.
int64_t unreadFeedbackLocked(const model::State& st, std::string_view projectId);
// Two lists in note id order made one, each note once.
std::vector<const model::Message*> mergeNotes(const std::vector<const model::Message*>& a,
                                              const std::vector<const model::Message*>& b);
// How many notes a person sent, whatever their state, and their payload bytes.
model::Tally notesSentTallyLocked(const model::State& st, std::string_view userId);
// What the operator statistics count: the counts kept with the document, or,
// where they cannot answer (inside a write transaction, or after a change
// nothing tracked), the same counted afresh into spare.
const model::StatsTally& statsTallyLocked(const model::State& st, model::StatsTally& spare);
// The connections a person is either side of, whatever their status.
std::vector<const model::Connection*> connectionsOfLocked(const model::State& st, std::string_view userId);
// The feedback projects a person owns, and those whose notes go to them
// (recipient_user_id), in project id order.
std::vector<const model::Project*> projectsOwnedByLocked(const model::State& st, std::string_view userId);
// The reporter stored with this exact reply-key hash (compared in constant
// time, as invites are), or null.
const model::Reporter* reporterByKeyHashLocked(const model::State& st, std::string_view hash);
// The notes tied to one reporter: its feedback and the owner's answers to it.
std::vector<const model::Message*> notesOfReporterLocked(const model::State& st, std::string_view reporterId);
// The project whose publishable key this is once trimmed (compared in
// constant time), or null; a key without the "vask_pk_" prefix finds nothing.
const model::Project* projectByKeyLocked(const model::State& st, std::string_view key);
std::vector<const model::Project*> projectsReceivedByLocked(const model::State& st, std::string_view userId);
// A person's sessions, live or expired, in session id order.
std::vector<const model::Session*> sessionsOfLocked(const model::State& st, std::string_view userId);
// A person's drafts, in draft id order.
std::vector<const model::Draft*> draftsOfLocked(const model::State& st, std::string_view userId);
// The notes superseded by noteId.
std::vector<const model::Message*> notesSupersededByLocked(const model::State& st, std::string_view noteId);
// An organization's member changes, oldest first.
std::vector<const model::MemberChange*> memberChangesOfLocked(const model::State& st, std::string_view orgId);
// The operator accesses that named a person, oldest first.
std::vector<const model::AuditEntry*> accessesToLocked(const model::State& st, std::string_view userId);
// The former handles that now lead to the person (the keys of their redirects).
std::vector<std::string> redirectsToLocked(const model::State& st, std::string_view userId);

// The link holding this exact token hash, and the one holding this exact
// code hash (each compared in constant time, as invites are), or null.
const model::BrowserLink* browserLinkByTokenHashLocked(const model::State& st, std::string_view hash);
const model::BrowserLink* browserLinkByCodeHashLocked(const model::State& st, std::string_view hash);
// A person's browser links, and a project's, in link id order.
std::vector<const model::BrowserLink*> browserLinksOfUserLocked(const model::State& st, std::string_view userId);
std::vector<const model::BrowserLink*> browserLinksOfProjectLocked(const model::State& st,
                                                                   std::string_view projectId);
// The projects whose allowed origins hold exactly this origin, in project id order.
std::vector<const model::Project*> projectsListingOriginLocked(const model::State& st, std::string_view origin);
bool anyProjectListsOriginLocked(const model::State& st, std::string_view origin);
// The notes tagged with a project, in note id order.
std::vector<const model::Message*> notesTaggedLocked(const model::State& st, std::string_view projectId);

}  // namespace vask::relay
