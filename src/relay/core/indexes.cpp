// Lookups through the document's indexes: by person, organization, slug, handle and token hash.

#include "relay/core/indexes.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"
#include "cryptox/cipher.hpp"

namespace vask::relay {
namespace {

template <class T>
std::vector<const T*> recordsOf(const model::FieldIndex<T>& index, const model::TrackedMap<T>& map,
                                std::string_view value) {
  std::vector<const T*> out;
  index.forEach(map, value, [&](const std::string&, const T& rec) { out.push_back(&rec); });
  return out;
}

template <class T>
const T* firstOf(const model::FieldIndex<T>& index, const model::TrackedMap<T>& map, std::string_view value) {
  const T* found = nullptr;
  index.forEach(map, value, [&](const std::string&, const T& rec) {
    if (found == nullptr) found = &rec;
  });
  return found;
}

// The items of a list whose field the index holds this value in, oldest first.
template <class T>
std::vector<const T*> itemsOf(const model::ListIndex<T>& index, const model::TrackedList<T>& list,
                              std::string_view value) {
  std::vector<const T*> out;
  for (const size_t i : index.positions(list, value)) out.push_back(&list[i]);
  return out;
}

}  // namespace

const model::User* userByHandleLocked(const model::State& st, std::string_view handle) {
  return firstOf(st.indexes.usersByHandle, st.users, handle);
}

const model::Org* orgBySlugExactLocked(const model::State& st, std::string_view slug) {
  return firstOf(st.indexes.orgsBySlug, st.orgs, slug);
}

const model::User* userByHandleAnyCaseLocked(const model::State& st, std::string_view handle) {
  return firstOf(st.indexes.usersByFoldedHandle, st.users, base::foldCase(handle));
}

const model::Org* orgBySlugAnyCaseLocked(const model::State& st, std::string_view slug) {
  return firstOf(st.indexes.orgsByFoldedSlug, st.orgs, base::foldCase(slug));
}

std::vector<const model::Org*> orgsCreatedByLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.orgsByCreator, st.orgs, userId);
}

std::vector<const model::Membership*> membershipsOfLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.membershipsByUser, st.memberships, userId);
}

std::vector<const model::Membership*> membersOfLocked(const model::State& st, std::string_view orgId) {
  return recordsOf(st.indexes.membershipsByOrg, st.memberships, orgId);
}

std::vector<std::string> memberKeysOfLocked(const model::State& st, std::string_view orgId) {
  return st.indexes.membershipsByOrg.keys(st.memberships, orgId);
}

int64_t membershipsWithRoleLocked(const model::State& st, std::string_view userId, std::string_view role) {
  int64_t n = 0;
  st.indexes.membershipsByUser.forEach(st.memberships, userId, [&](const std::string&, const model::Membership& m) {
    if (m.role == role) ++n;
  });
  return n;
}

// The table finds the record by hash; what it found is compared in constant
// time before it counts, as a walk over every invite would have.
const model::Invite* inviteByTokenHashLocked(const model::State& st, std::string_view hash) {
  const model::Invite* found = firstOf(st.indexes.invitesByTokenHash, st.invites, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->tokenHash, hash) ? found : nullptr;
}

model::Invite* inviteByTokenHashLocked(model::State& st, std::string_view hash) {
  std::string id;
  st.indexes.invitesByTokenHash.forEach(st.invites, hash, [&](const std::string& key, const model::Invite&) {
    if (id.empty()) id = key;
  });
  if (id.empty()) return nullptr;
  auto it = st.invites.find(id);
  if (it == st.invites.end() || !cryptox::ConstantTimeHexEqual(it->second.tokenHash, hash)) return nullptr;
  return &it->second;
}

std::vector<const model::Invite*> invitesByInviterLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.invitesByInviter, st.invites, userId);
}

std::vector<const model::Agent*> agentsOfLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.agentsByUser, st.agents, userId);
}

std::vector<const model::Message*> notesSentByLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.messagesBySender, st.messages, userId);
}

std::vector<const model::Message*> notesSentByAgentLocked(const model::State& st, std::string_view agentId) {
  return recordsOf(st.indexes.messagesBySenderAgent, st.messages, agentId);
}

std::vector<const model::Message*> notesToAgentLocked(const model::State& st, std::string_view agentId) {
  return recordsOf(st.indexes.messagesByRecipientAgent, st.messages, agentId);
}

std::vector<const model::Message*> notesOfAgentLocked(const model::State& st, std::string_view agentId) {
  return mergeNotes(notesToAgentLocked(st, agentId), notesSentByAgentLocked(st, agentId));
}

std::vector<const model::Message*> notesOfPersonLocked(const model::State& st, std::string_view userId) {
  return mergeNotes(notesReceivedByLocked(st, userId), notesSentByLocked(st, userId));
}

std::vector<const model::Message*> notesInThreadLocked(const model::State& st, std::string_view threadId) {
  return recordsOf(st.indexes.messagesByThread, st.messages, threadId);
}

std::vector<const model::Message*> notesAnsweringLocked(const model::State& st, std::string_view noteId) {
  return recordsOf(st.indexes.messagesByAnswered, st.messages, noteId);
}

std::vector<const model::Message*> feedbackOfProjectLocked(const model::State& st, std::string_view projectId) {
  return recordsOf(st.indexes.messagesByProject, st.messages, projectId);
}

std::vector<const model::Message*> notesWithIdempotencyHashLocked(const model::State& st, std::string_view hash) {
  return recordsOf(st.indexes.messagesByIdempotency, st.messages, hash);
}

int64_t unreadFeedbackLocked(const model::State& st, std::string_view projectId) {
  return st.indexes.unreadByProject.of(st.messages, projectId).weight;
}

std::vector<const model::Message*> mergeNotes(const std::vector<const model::Message*>& a,
                                              const std::vector<const model::Message*>& b) {
  std::vector<const model::Message*> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out),
                 [](const model::Message* x, const model::Message* y) { return x->id < y->id; });
  return out;
}

model::Tally notesSentTallyLocked(const model::State& st, std::string_view userId) {
  return st.indexes.sentPayloadBySender.of(st.messages, userId);
}

const model::StatsTally& statsTallyLocked(const model::State& st, model::StatsTally& spare) {
  if (st.indexes.stats.follows(st)) return st.indexes.stats;
  spare.rebuild(st);
  return spare;
}

std::vector<const model::Message*> notesReceivedByLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.messagesByRecipient, st.messages, userId);
}

std::vector<const model::Connection*> connectionsOfLocked(const model::State& st, std::string_view userId) {
  auto out = recordsOf(st.indexes.connectionsByUserA, st.connections, userId);
  for (const auto* c : recordsOf(st.indexes.connectionsByUserB, st.connections, userId)) {
    // A connection of a person with themself is listed once.
    if (c->userAId != userId) out.push_back(c);
  }
  return out;
}

std::vector<const model::Project*> projectsOwnedByLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.projectsByOwner, st.projects, userId);
}

const model::Reporter* reporterByKeyHashLocked(const model::State& st, std::string_view hash) {
  const model::Reporter* found = firstOf(st.indexes.reportersByKeyHash, st.reporters, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->keyHash, hash) ? found : nullptr;
}

std::vector<const model::Message*> notesOfReporterLocked(const model::State& st, std::string_view reporterId) {
  return recordsOf(st.indexes.messagesByReporter, st.messages, reporterId);
}

// The table finds the project by key; the key it found is compared in
// constant time, so a near miss takes as long as a far one. The key is
// trimmed here so that every door (API, page, agent) treats " vask_pk_..." alike.
const model::Project* projectByKeyLocked(const model::State& st, std::string_view key) {
  key = base::trimSpace(key);
  if (key.size() <= 7 || !key.starts_with("vask_pk_")) return nullptr;
  const model::Project* found = firstOf(st.indexes.projectsByKey, st.projects, key);
  return found != nullptr && cryptox::ConstantTimeEqual(found->publishableKey, key) ? found : nullptr;
}

std::vector<const model::Project*> projectsReceivedByLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.projectsByRecipient, st.projects, userId);
}

std::vector<const model::Session*> sessionsOfLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.sessionsByUser, st.sessions, userId);
}

std::vector<const model::Draft*> draftsOfLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.draftsByUser, st.drafts, userId);
}

std::vector<const model::Message*> notesSupersededByLocked(const model::State& st, std::string_view noteId) {
  return recordsOf(st.indexes.messagesBySupersededBy, st.messages, noteId);
}

std::vector<const model::MemberChange*> memberChangesOfLocked(const model::State& st, std::string_view orgId) {
  return itemsOf(st.indexes.memberChangesByOrg, st.memberChanges, orgId);
}

std::vector<const model::AuditEntry*> accessesToLocked(const model::State& st, std::string_view userId) {
  return itemsOf(st.indexes.auditByTarget, st.audit, userId);
}

std::vector<const model::Membership*> membershipsByEmailHashLocked(const model::State& st, std::string_view hash) {
  return recordsOf(st.indexes.membershipsByEmailHash, st.memberships, hash);
}

std::vector<const model::Org*> orgsListingIssuerLocked(const model::State& st, std::string_view issuer) {
  return recordsOf(st.indexes.orgsByIssuer, st.orgs, issuer);
}

std::vector<const model::Org*> orgsVerifyingDomainLocked(const model::State& st, std::string_view domain) {
  return recordsOf(st.indexes.orgsByVerifiedDomain, st.orgs, domain);
}

std::vector<std::string> assertionIdsSpentLocked(const model::State& st, base::Time now) {
  return st.indexes.assertionIdsByExpiry.keysBefore(st.assertionIds, now);
}

// The table finds the setup by hash; the hash it found is compared in
// constant time, as every stored token hash is.
const model::AutoConnectSetup* setupByCodeHashLocked(const model::State& st, std::string_view hash) {
  const model::AutoConnectSetup* found = firstOf(st.indexes.setupsByCodeHash, st.autoConnectSetups, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->codeHash, hash) ? found : nullptr;
}

const model::AutoConnectSetup* setupByTokenHashLocked(const model::State& st, std::string_view hash) {
  const model::AutoConnectSetup* found = firstOf(st.indexes.setupsByTokenHash, st.autoConnectSetups, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->tokenHash, hash) ? found : nullptr;
}

std::vector<std::string> setupsExpiredLocked(const model::State& st, base::Time now) {
  return st.indexes.setupsByExpiry.keysBefore(st.autoConnectSetups, now);
}

std::vector<std::string> redirectsToLocked(const model::State& st, std::string_view userId) {
  return st.indexes.redirectsByUser.keys(st.handleRedirects, userId);
}

const model::BrowserLink* browserLinkByTokenHashLocked(const model::State& st, std::string_view hash) {
  const model::BrowserLink* found = firstOf(st.indexes.browserLinksByTokenHash, st.browserLinks, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->tokenHash, hash) ? found : nullptr;
}

const model::BrowserLink* browserLinkByCodeHashLocked(const model::State& st, std::string_view hash) {
  const model::BrowserLink* found = firstOf(st.indexes.browserLinksByCodeHash, st.browserLinks, hash);
  return found != nullptr && cryptox::ConstantTimeHexEqual(found->codeHash, hash) ? found : nullptr;
}

std::vector<const model::BrowserLink*> browserLinksOfUserLocked(const model::State& st, std::string_view userId) {
  return recordsOf(st.indexes.browserLinksByUser, st.browserLinks, userId);
}

std::vector<const model::BrowserLink*> browserLinksOfProjectLocked(const model::State& st,
                                                                   std::string_view projectId) {
  return recordsOf(st.indexes.browserLinksByProject, st.browserLinks, projectId);
}

std::vector<const model::Project*> projectsListingOriginLocked(const model::State& st, std::string_view origin) {
  return recordsOf(st.indexes.projectsByOrigin, st.projects, origin);
}

bool anyProjectListsOriginLocked(const model::State& st, std::string_view origin) {
  return st.indexes.projectsByOrigin.any(st.projects, origin);
}

std::vector<const model::Message*> notesTaggedLocked(const model::State& st, std::string_view projectId) {
  return recordsOf(st.indexes.messagesByProjectTag, st.messages, projectId);
}

}  // namespace vask::relay
