#pragma once
// The one persisted document. Everything the relay keeps lives here; the
// store writes what each transaction changed and, now and then, the whole.

#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "model/notes.hpp"
#include "model/people.hpp"
#include "model/field_index.hpp"
#include "model/field_tally.hpp"
#include "model/list_index.hpp"
#include "model/stats_tally.hpp"
#include "model/time_index.hpp"
#include "model/tracked.hpp"

namespace vask::model {

// The only format version written; newer documents are refused.
inline constexpr int64_t kStateVersion = 1;

template <class T>
using Map = TrackedMap<T>;

struct State;

// A person's handle and an organization's slug with their case folded: names
// that differ only in case are one name.
std::string FoldedHandle(const User& u);
std::string FoldedSlug(const Org& o);
// When a replay entry of an assertion id runs out: the entry is that time.
inline base::Time ReplayUntil(const base::Time& until) { return until; }

// Who holds what, by the person or organization named in a record, kept exact
// by the change tracking (see FieldIndex); lives in memory only. Readers use
// the lookups of the area that owns the records rather than these members.
struct Indexes {
  FieldIndex<User> usersByHandle{&User::handle};
  FieldIndex<Org> orgsBySlug{&Org::slug};
  FieldIndex<Membership> membershipsByUser{&Membership::userId};
  FieldIndex<Membership> membershipsByOrg{&Membership::orgId};
  FieldIndex<Membership> membershipsByEmailHash{&Membership::emailHash};
  FieldIndex<Org> orgsByIssuer{&Org::IssuersOf};
  FieldIndex<Org> orgsByVerifiedDomain{&Org::VerifiedDomainsOf};
  FieldIndex<Invite> invitesByTokenHash{&Invite::tokenHash};
  FieldIndex<Invite> invitesByInviter{&Invite::inviterUserId};
  FieldIndex<Agent> agentsByUser{&Agent::userId};
  FieldIndex<Message> messagesBySender{&Message::senderUserId};
  FieldIndex<Message> messagesByRecipient{&Message::recipientUserId};
  FieldIndex<Message> messagesBySenderAgent{&Message::senderAgentId};
  FieldIndex<Message> messagesByRecipientAgent{&Message::recipientAgentId};
  FieldIndex<Message> messagesByThread{&Message::threadId};
  FieldIndex<Message> messagesByAnswered{&Message::answers};
  // Feedback by project and by the hash of the request that stored it, and
  // each project's unread count: the intake replays and caps inside every
  // submission, so neither may walk the notes.
  FieldIndex<Message> messagesByProject{&Message::projectId};
  FieldIndex<Message> messagesByIdempotency{&Message::idempotencyHash};
  FieldTally<Message> unreadByProject{&Message::projectId, &Message::UnreadByRecipient};
  FieldIndex<Connection> connectionsByUserA{&Connection::userAId};
  FieldIndex<Connection> connectionsByUserB{&Connection::userBId};
  FieldIndex<Project> projectsByOwner{&Project::ownerUserId};
  FieldIndex<Project> projectsByKey{&Project::publishableKey};
  FieldIndex<HandleRedirect> redirectsByUser{&HandleRedirect::userId};
  // A reply key is presented on every reporter request; its reporter and the
  // reporter's notes are found without walking either map.
  FieldIndex<Reporter> reportersByKeyHash{&Reporter::keyHash};
  FieldIndex<Message> messagesByReporter{&Message::reporterId};
  FieldIndex<User> usersByFoldedHandle{&FoldedHandle};
  FieldIndex<Org> orgsByFoldedSlug{&FoldedSlug};
  FieldIndex<Org> orgsByCreator{&Org::createdByUserId};
  FieldIndex<Session> sessionsByUser{&Session::userId};
  FieldIndex<Draft> draftsByUser{&Draft::userId};
  FieldIndex<Message> messagesBySupersededBy{&Message::supersededBy};
  FieldIndex<Project> projectsByRecipient{&Project::recipientUserId};
  ListIndex<MemberChange> memberChangesByOrg{&MemberChange::orgId};
  ListIndex<AuditEntry> auditByTarget{&AuditEntry::targetUserId};
  // The notes each person sent and their payload bytes: the storage gate runs
  // inside every send, so it must not visit each of the sender's notes.
  FieldTally<Message> sentPayloadBySender{&Message::senderUserId, &Message::PayloadBytes};
  // A linked browser presents its token on every request and its page's
  // origin on every preflight: neither may walk the links or the projects.
  FieldIndex<BrowserLink> browserLinksByTokenHash{&BrowserLink::tokenHash};
  FieldIndex<BrowserLink> browserLinksByCodeHash{&BrowserLink::codeHash};
  FieldIndex<BrowserLink> browserLinksByUser{&BrowserLink::userId};
  FieldIndex<BrowserLink> browserLinksByProject{&BrowserLink::projectId};
  FieldIndex<Project> projectsByOrigin{&Project::allowedOrigins};
  FieldIndex<Message> messagesByProjectTag{&Message::projectTagId};
  // Assertion ids by when they run out: every grant sweeps the spent ones,
  // and must not read the live ones to find them.
  TimeIndex<base::Time> assertionIdsByExpiry{&ReplayUntil};
  // Pending express setups by their one code and one token, and by when they
  // run out for the sweep that each approval makes.
  FieldIndex<AutoConnectSetup> setupsByCodeHash{&AutoConnectSetup::codeHash};
  FieldIndex<AutoConnectSetup> setupsByTokenHash{&AutoConnectSetup::tokenHash};
  TimeIndex<AutoConnectSetup> setupsByExpiry{&AutoConnectSetup::ExpiresAt};
  // What the operator statistics count, so that reading them never walks the document.
  StatsTally stats;

  // Builds every index from the document.
  void rebuild(const State& s);
  // Takes in a finished transaction's changes; called before tracking stops.
  // With a stamp (see pending), after the containers stamped their changes:
  // the indexes stamp what those changes moved.
  void commit(const State& s, uint64_t stamp = 0, uint64_t settled = 0);
  // The position of the first index that differs from one built afresh from
  // the document, or -1: the debug check that change tracking missed nothing
  // an index depends on.
  int firstStale(const State& s) const;
};

struct State {
  int64_t version = 0;
  Map<User> users;
  Map<Session> sessions;
  Map<AuthAttempt> authAttempts;
  Map<Agent> agents;
  Map<Invite> invites;
  Map<Connection> connections;
  Map<Policy> policies;
  Map<Message> messages;
  Map<Org> orgs;
  Map<Membership> memberships;
  Map<Project> projects;
  Map<HandleRedirect> handleRedirects;
  Map<Reporter> reporters;
  Map<BrowserLink> browserLinks;
  Map<Draft> drafts;
  Map<Time> assertionIds;
  Map<AutoConnectSetup> autoConnectSetups;
  TrackedList<MemberChange> memberChanges;
  Map<int64_t> counters;
  TrackedList<AuditEntry> audit;

  // Not part of the document: derived from it, never written.
  Indexes indexes;

  // Repairs a decoded document so no transaction meets a missing version.
  void EnsureMaps();

  static constexpr auto jsonFields() {
    return std::tuple{
        field("version", &State::version),
        field("users", &State::users),
        field("sessions", &State::sessions),
        field("auth_attempts", &State::authAttempts),
        field("agents", &State::agents),
        field("invites", &State::invites),
        field("connections", &State::connections),
        field("policies", &State::policies),
        field("messages", &State::messages),
        field("orgs", &State::orgs),
        field("memberships", &State::memberships),
        field("projects", &State::projects, kOmitEmpty),
        field("handle_redirects", &State::handleRedirects, kOmitEmpty),
        field("reporters", &State::reporters, kOmitEmpty),
        field("browser_links", &State::browserLinks, kOmitEmpty),
        field("drafts", &State::drafts, kOmitEmpty),
        field("assertion_ids", &State::assertionIds, kOmitEmpty),
        field("auto_connect_setups", &State::autoConnectSetups, kOmitEmpty),
        field("member_changes", &State::memberChanges, kOmitEmpty),
        field("counters", &State::counters, kOmitEmpty),
        field("audit", &State::audit, kOmitEmpty),
    };
  }
};

State NewState();

// Puts from in place of the whole of into, inside a transaction or out.
void ReplaceDocument(State& into, State from);

// The two user ids in byte order joined by ":"; the smaller is user_a_id.
std::string ConnectionKey(std::string_view a, std::string_view b);
// What owner accepts from peer.
std::string PolicyKey(std::string_view ownerId, std::string_view peerId);
std::string MembershipKey(std::string_view orgId, std::string_view userId);

// The document as the file holds it: two-space indent, no trailing newline.
std::string EncodeState(const State& s);
// The same bytes written into out (cleared first), so a caller that keeps the
// buffer pays no allocation for a large document.
void EncodeStateInto(const State& s, std::string& out);
// The same text handed to sink in pieces of about chunk bytes, in order.
void EncodeStateTo(const State& s, size_t chunk, const std::function<void(std::string_view)>& sink);
std::string EncodeStateCompact(const State& s);
// Unknown keys ignored, missing keys empty; EnsureMaps is applied. sealed,
// when given, hears every encrypted value of the document as it is decoded.
base::Result<State> DecodeState(std::string_view text, base::SealedValueSink* sealed = nullptr);
// The same from text read in chunks, building one record at a time, so
// decoding holds the records and a chunk rather than the text and its tree.
base::Result<State> DecodeStateStream(const base::JsonChunkReader& read, base::SealedValueSink* sealed = nullptr);

}  // namespace vask::model
