/*
 * Declares the stored form of accounts, sign-in, agents, invitations, organizations and their logs
 * as plain structs, each with a jsonFields() table that fixes its keys and their order. Records
 * point at each other by id string, and the few that belong to one owner are nested instead: Agent
 * holds an OAuthCode, Invite a StagedMessage, and Org an AutoConnect with its VerifiedDomain list.
 * Small helpers derive answers from the stored fields, such as whether an agent is gone or which
 * values an organization is indexed under. Nothing here enforces agreement between fields, so code
 * that changes a status must also set the matching time or id.
 */
#pragma once
// Records of people and access inside the state document. Keys, order and the
// omit marks are a file format: every server sharing a document reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "model/notes.hpp"

namespace vask::model {

using base::field;
using base::kOmitEmpty;
using base::Time;

// The phone number is kept in two forms, neither of them plain text: the hash can be compared for
// equality without decrypting, and the encrypted copy can be turned back into the number.
struct User {
  std::string id;
  std::string handle;
  std::string displayName;
  std::string phoneHash;
  std::string phoneEncrypted;
  Time verifiedAt;
  Time createdAt;
  Time updatedAt;
  // Read only by FromOpenSignup here. It may be empty, and is then left out of the file.
  std::string signupSource;
  bool zeroRetention = false;
  std::string termsVersion;
  // Empty until terms have been accepted; termsVersion is a separate field, so both must be set
  // together to say which text was accepted and when.
  std::optional<Time> termsAcceptedAt;
  bool allowSensitiveNotes = false;

  // Accounts that came through open signup; only these are removed when idle.
  bool FromOpenSignup() const {
    // Both spellings must match exactly. An empty or different source gives false, which keeps the
    // account out of idle removal, so a new kind of open signup has to be added here to be
    // covered.
    return signupSource == "open_signup" || signupSource == "open_signup_invitee";
  }

  // The later settings carry the omit mark, so an account that never used them has the same JSON
  // as if those fields did not exist. A new field marked this way leaves existing records
  // unchanged in the file.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &User::id),
        field("handle", &User::handle),
        field("display_name", &User::displayName),
        field("phone_hash", &User::phoneHash),
        field("phone_encrypted", &User::phoneEncrypted),
        field("verified_at", &User::verifiedAt),
        field("created_at", &User::createdAt),
        field("updated_at", &User::updatedAt),
        field("signup_source", &User::signupSource, kOmitEmpty),
        field("zero_retention", &User::zeroRetention, kOmitEmpty),
        field("terms_version", &User::termsVersion, kOmitEmpty),
        field("terms_accepted_at", &User::termsAcceptedAt, kOmitEmpty),
        field("allow_sensitive_notes", &User::allowSensitiveNotes, kOmitEmpty),
    };
  }
};

// Holds the hash of the session token, not the token. The expiry is a plain Time and not an
// optional, so there is no way to record a session without one.
struct Session {
  std::string id;
  std::string userId;
  std::string tokenHash;
  Time createdAt;
  Time expiresAt;
  std::string scope;
  std::string via;
  std::string agentId;
  std::string reason;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Session::id),
        field("user_id", &Session::userId),
        field("token_hash", &Session::tokenHash),
        field("created_at", &Session::createdAt),
        field("expires_at", &Session::expiresAt),
        field("scope", &Session::scope, kOmitEmpty),
        field("via", &Session::via, kOmitEmpty),
        field("agent_id", &Session::agentId, kOmitEmpty),
        field("reason", &Session::reason, kOmitEmpty),
    };
  }
};

// A sign-in in progress. It carries the handle and display name along with the phone, so the
// details entered at the start are still there when the code is confirmed, without needing a User
// record.
struct AuthAttempt {
  std::string id;
  std::string phoneHash;
  std::string phoneEncrypted;
  std::string displayName;
  std::string handle;
  std::string codeHash;
  std::string provider;
  // Has no omit mark, so an attempt with no tries yet is written with an explicit 0, unlike the
  // counters in Project and MemberChange.
  int64_t attempts = 0;
  Time createdAt;
  Time expiresAt;
  // Empty while the attempt has not been used up. It is independent of expiresAt, so both have to
  // be checked to know whether an attempt is still open.
  std::optional<Time> consumedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &AuthAttempt::id),
        field("phone_hash", &AuthAttempt::phoneHash),
        field("phone_encrypted", &AuthAttempt::phoneEncrypted),
        field("display_name", &AuthAttempt::displayName),
        field("handle", &AuthAttempt::handle),
        field("code_hash", &AuthAttempt::codeHash, kOmitEmpty),
        field("provider", &AuthAttempt::provider),
        field("attempts", &AuthAttempt::attempts),
        field("created_at", &AuthAttempt::createdAt),
        field("expires_at", &AuthAttempt::expiresAt),
        field("consumed_at", &AuthAttempt::consumedAt, kOmitEmpty),
    };
  }
};

// Has no id and names no agent or user, because it is stored inside the Agent it belongs to. The
// challenge and redirect address are kept so that the later exchange can be checked against the
// request that began it.
struct OAuthCode {
  std::string hash;
  std::string clientId;
  std::string redirectUri;
  std::string challenge;
  Time expiresAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("hash", &OAuthCode::hash),
        field("client_id", &OAuthCode::clientId),
        field("redirect_uri", &OAuthCode::redirectUri),
        field("challenge", &OAuthCode::challenge),
        field("expires_at", &OAuthCode::expiresAt),
    };
  }
};

// An endpoint belonging to one user. Deleting it can leave the record in place with deletedAt set,
// so finding an agent by id is not enough to use it: Gone() must be asked as well, and enabled is
// a separate condition that Gone() does not test.
struct Agent {
  std::string id;
  std::string userId;
  std::string slug;
  std::string publicName;
  std::string kind;
  std::string tokenHash;
  bool isDefault = false;
  bool enabled = false;
  std::string visibility;
  Time createdAt;
  Time updatedAt;
  std::optional<Time> lastSeenAt;
  std::optional<Time> lastInboxAt;
  // Once this has a value, Gone() is true whatever the enabled flag says.
  std::optional<Time> deletedAt;
  std::string oauthClient;
  std::string oauthClientId;
  // Room for one code at a time: storing a new one replaces the code before it, and resetting the
  // optional removes the key from the file.
  std::optional<OAuthCode> oauthCode;
  std::string refreshHash;
  // Optional, so an agent's token can have no recorded expiry; check for a value before comparing
  // it with the current time.
  std::optional<Time> tokenExpiresAt;

  // A lookup that found nothing, or an endpoint that was deleted.
  bool Gone() const { return id.empty() || deletedAt.has_value(); }

  // The flags and the token hash are written even when false or empty, while the times that may
  // never occur and the OAuth fields are left out until they are set.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Agent::id),
        field("user_id", &Agent::userId),
        field("slug", &Agent::slug),
        field("public_name", &Agent::publicName),
        field("kind", &Agent::kind),
        field("token_hash", &Agent::tokenHash),
        field("is_default", &Agent::isDefault),
        field("enabled", &Agent::enabled),
        field("visibility", &Agent::visibility),
        field("created_at", &Agent::createdAt),
        field("updated_at", &Agent::updatedAt),
        field("last_seen_at", &Agent::lastSeenAt, kOmitEmpty),
        field("last_inbox_at", &Agent::lastInboxAt, kOmitEmpty),
        field("deleted_at", &Agent::deletedAt, kOmitEmpty),
        field("oauth_client", &Agent::oauthClient, kOmitEmpty),
        field("oauth_client_id", &Agent::oauthClientId, kOmitEmpty),
        field("oauth_code", &Agent::oauthCode, kOmitEmpty),
        field("refresh_hash", &Agent::refreshHash, kOmitEmpty),
        field("token_expires_at", &Agent::tokenExpiresAt, kOmitEmpty),
    };
  }
};

// Serves both personal and organization invitations: with an empty orgId and orgRole those keys
// are left out.
struct Invite {
  std::string id;
  std::string inviterUserId;
  std::string tokenHash;
  std::string intendedPhoneHash;
  // Stored apart from claimedByUserId and claimedAt, and nothing here derives one from the other,
  // so a claim has to update the three together.
  std::string status;
  Time createdAt;
  Time expiresAt;
  std::string claimedByUserId;
  std::optional<Time> claimedAt;
  // The note waits inside the invitation because its recipient has no account yet; StagedMessage
  // has no recipient field, and claimedByUserId supplies the person once the invitation is taken
  // up.
  std::optional<StagedMessage> firstMessage;
  std::string orgId;
  std::string orgRole;
  std::string intendedDisplayName;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Invite::id),
        field("inviter_user_id", &Invite::inviterUserId),
        field("token_hash", &Invite::tokenHash),
        field("intended_phone_hash", &Invite::intendedPhoneHash, kOmitEmpty),
        field("status", &Invite::status),
        field("created_at", &Invite::createdAt),
        field("expires_at", &Invite::expiresAt),
        field("claimed_by_user_id", &Invite::claimedByUserId, kOmitEmpty),
        field("claimed_at", &Invite::claimedAt, kOmitEmpty),
        field("first_message", &Invite::firstMessage, kOmitEmpty),
        field("org_id", &Invite::orgId, kOmitEmpty),
        field("org_role", &Invite::orgRole, kOmitEmpty),
        field("intended_display_name", &Invite::intendedDisplayName, kOmitEmpty),
    };
  }
};

// One record for a pair of people. A given person may stand on either side, so a search by user
// must compare both ids; createdByUserId tells who started it, whichever side that is.
struct Connection {
  std::string id;
  std::string userAId;
  std::string userBId;
  std::string createdByUserId;
  std::string status;
  Time createdAt;
  Time updatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Connection::id),
        field("user_a_id", &Connection::userAId),
        field("user_b_id", &Connection::userBId),
        field("created_by_user_id", &Connection::createdByUserId),
        field("status", &Connection::status),
        field("created_at", &Connection::createdAt),
        field("updated_at", &Connection::updatedAt),
    };
  }
};

// One-directional, unlike Connection: the owner and the peer have different roles, so swapping the
// two ids describes a different policy.
struct Policy {
  std::string id;
  std::string ownerUserId;
  std::string peerUserId;
  // The four flags start false and have no omit mark, so a refusal is visible in the file as false
  // and not as a missing key.
  bool canReceive = false;
  bool allowAgentRouting = false;
  bool allowInlineDiffs = false;
  // Starts at 0 and is written even then, so code that creates a policy has to set the limit it
  // wants.
  int64_t maxMessageBytes = 0;
  bool requireSenderPrompt = false;
  Time createdAt;
  Time updatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Policy::id),
        field("owner_user_id", &Policy::ownerUserId),
        field("peer_user_id", &Policy::peerUserId),
        field("can_receive", &Policy::canReceive),
        field("allow_agent_routing", &Policy::allowAgentRouting),
        field("allow_inline_diffs", &Policy::allowInlineDiffs),
        field("max_message_bytes", &Policy::maxMessageBytes),
        field("require_sender_prompt", &Policy::requireSenderPrompt),
        field("created_at", &Policy::createdAt),
        field("updated_at", &Policy::updatedAt),
    };
  }
};

// Despite its name, it also holds a domain that is still waiting for proof: only a set verifiedAt
// makes it count, and Org::VerifiedDomainsOf skips the others.
struct VerifiedDomain {
  std::string domain;
  std::string token;
  Time addedAt;
  std::optional<Time> verifiedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("domain", &VerifiedDomain::domain),
        field("token", &VerifiedDomain::token),
        field("added_at", &VerifiedDomain::addedAt),
        field("verified_at", &VerifiedDomain::verifiedAt, kOmitEmpty),
    };
  }
};

// The trusted issuers and claimed domains of one organization. Switching enabled off leaves both
// lists in place, so switching it on again needs no new setup.
struct AutoConnect {
  bool enabled = false;
  std::vector<std::string> issuers;
  std::vector<VerifiedDomain> domains;
  Time updatedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("enabled", &AutoConnect::enabled),
        field("issuers", &AutoConnect::issuers, kOmitEmpty),
        field("domains", &AutoConnect::domains, kOmitEmpty),
        field("updated_at", &AutoConnect::updatedAt),
    };
  }
};

struct Org {
  std::string id;
  std::string slug;
  std::string name;
  std::string createdByUserId;
  bool membersCanInvite = false;
  Time createdAt;
  Time updatedAt;
  // Empty means nothing was ever set up, which differs from a present AutoConnect with enabled
  // false; the two helpers below handle the empty case themselves.
  std::optional<AutoConnect> autoConnect;

  // What the organization indexes read: its trusted issuers (enabled or
  // not) and its verified domains.
  static std::vector<std::string> IssuersOf(const Org& o) {
    // Returns a copy, so the result stays valid after the record changes. Since enabled is not
    // consulted, finding an organization by issuer does not show that auto-connect is on, and the
    // caller has to check that separately.
    return o.autoConnect ? o.autoConnect->issuers : std::vector<std::string>{};
  }
  // Like IssuersOf, this ignores enabled. The result keeps the stored order and any repeats: with
  // a.example verified, b.example pending and c.example verified, it returns a.example and
  // c.example.
  static std::vector<std::string> VerifiedDomainsOf(const Org& o) {
    std::vector<std::string> out;
    // Must come before the loop, since dereferencing an empty optional is undefined behaviour.
    if (!o.autoConnect) return out;
    for (const auto& d : o.autoConnect->domains) {
      // Leaves pending domains out of the index, so merely claiming a domain does not make the
      // organization findable by it.
      if (d.verifiedAt) out.push_back(d.domain);
    }
    return out;
  }

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &Org::id),
        field("slug", &Org::slug),
        field("name", &Org::name),
        field("created_by_user_id", &Org::createdByUserId),
        field("members_can_invite", &Org::membersCanInvite),
        field("created_at", &Org::createdAt),
        field("updated_at", &Org::updatedAt),
        field("auto_connect", &Org::autoConnect, kOmitEmpty),
    };
  }
};

// Has no id of its own: the organization and user ids together say which membership it is, so
// neither may change without making it a different one.
struct Membership {
  std::string orgId;
  std::string userId;
  std::string role;
  std::string invitedByUserId;
  Time joinedAt;
  // The hash allows a lookup by address without decrypting; neither it nor the encrypted copy says
  // the address was confirmed, which only emailConfirmedAt does.
  std::string emailHash;
  std::string emailEncrypted;
  // When the person confirmed the work e-mail in their own session; only a
  // confirmed address lets an assertion reach an account it did not create.
  std::optional<Time> emailConfirmedAt;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("org_id", &Membership::orgId),
        field("user_id", &Membership::userId),
        field("role", &Membership::role),
        field("invited_by_user_id", &Membership::invitedByUserId, kOmitEmpty),
        field("joined_at", &Membership::joinedAt),
        field("email_hash", &Membership::emailHash, kOmitEmpty),
        field("email_encrypted", &Membership::emailEncrypted, kOmitEmpty),
        field("email_confirmed_at", &Membership::emailConfirmedAt, kOmitEmpty),
    };
  }
};

// One run of setting up auto-connect for an organization. Both hashes are optional in the file, so
// the same record can carry the code first and the token after it.
struct AutoConnectSetup {
  std::string id;
  std::string userId;
  std::string orgId;
  std::string clientId;
  std::string redirectUri;
  std::string challenge;
  std::string codeHash;
  std::string tokenHash;
  Time expiresAt;
  std::optional<Time> usedAt;

  // Takes the record as its argument so that it can be passed as a plain function wherever an
  // expiry is needed. It ignores usedAt: a setup that was used keeps the same expiry.
  static Time ExpiresAt(const AutoConnectSetup& s) { return s.expiresAt; }

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &AutoConnectSetup::id),
        field("user_id", &AutoConnectSetup::userId),
        field("org_id", &AutoConnectSetup::orgId),
        field("client_id", &AutoConnectSetup::clientId),
        field("redirect_uri", &AutoConnectSetup::redirectUri),
        field("challenge", &AutoConnectSetup::challenge),
        field("code_hash", &AutoConnectSetup::codeHash, kOmitEmpty),
        field("token_hash", &AutoConnectSetup::tokenHash, kOmitEmpty),
        field("expires_at", &AutoConnectSetup::expiresAt),
        field("used_at", &AutoConnectSetup::usedAt, kOmitEmpty),
    };
  }
};

// Tells where a handle now leads, but the handle itself is not in the record, so it has to be
// known from whatever the record is stored under.
struct HandleRedirect {
  std::string userId;
  std::string orgId;
  std::string byUserId;
  Time at;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("user_id", &HandleRedirect::userId),
        field("org_id", &HandleRedirect::orgId),
        field("by_user_id", &HandleRedirect::byUserId),
        field("at", &HandleRedirect::at),
    };
  }
};

// A log entry about one member. Handles and names are copied in as text, so the entry still reads
// correctly after the accounts it mentions are renamed or removed.
struct MemberChange {
  std::string id;
  std::string orgId;
  std::string action;
  std::string handle;
  std::string displayName;
  std::string intoUserId;
  std::string intoHandle;
  std::string newHandle;
  std::string byUserId;
  std::string viaAgentId;
  // This and notesDropped are left out of the file when 0, so a change that touched no notes shows
  // neither count.
  int64_t notesMoved = 0;
  int64_t notesDropped = 0;
  Time at;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &MemberChange::id),
        field("org_id", &MemberChange::orgId),
        field("action", &MemberChange::action),
        field("handle", &MemberChange::handle),
        field("display_name", &MemberChange::displayName),
        field("into_user_id", &MemberChange::intoUserId, kOmitEmpty),
        field("into_handle", &MemberChange::intoHandle, kOmitEmpty),
        field("new_handle", &MemberChange::newHandle, kOmitEmpty),
        field("by_user_id", &MemberChange::byUserId),
        field("via_agent_id", &MemberChange::viaAgentId, kOmitEmpty),
        field("notes_moved", &MemberChange::notesMoved, kOmitEmpty),
        field("notes_dropped", &MemberChange::notesDropped, kOmitEmpty),
        field("at", &MemberChange::at),
    };
  }
};

// A log entry of an action and its outcome. The target's id, handle and organization are separate
// optional keys, so an action without a target simply lacks them.
struct AuditEntry {
  std::string id;
  Time at;
  std::string actor;
  std::string action;
  std::string targetUserId;
  std::string targetHandle;
  std::string targetOrg;
  std::string scope;
  std::string reason;
  std::string clientIp;
  // Written even when it is 0, because it has no omit mark.
  int64_t status = 0;

  // The time comes second here but last in MemberChange; the order belongs to the file format, so
  // the two tables should not be made alike.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("id", &AuditEntry::id),
        field("at", &AuditEntry::at),
        field("actor", &AuditEntry::actor),
        field("action", &AuditEntry::action),
        field("target_user_id", &AuditEntry::targetUserId, kOmitEmpty),
        field("target_handle", &AuditEntry::targetHandle, kOmitEmpty),
        field("target_org", &AuditEntry::targetOrg, kOmitEmpty),
        field("scope", &AuditEntry::scope, kOmitEmpty),
        field("reason", &AuditEntry::reason, kOmitEmpty),
        field("client_ip", &AuditEntry::clientIp, kOmitEmpty),
        field("status", &AuditEntry::status),
    };
  }
};

}  // namespace vask::model
