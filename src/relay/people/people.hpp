#pragma once
// Who knows whom: the default receiving policy, shared organizations, how one
// person is addressed to another, and the one namespace that person handles,
// former handles and organization slugs share. Functions ending in Locked run
// on the document the caller holds inside a store transaction.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "model/state.hpp"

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

}  // namespace vask::relay
