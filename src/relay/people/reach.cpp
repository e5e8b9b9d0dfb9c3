// Who may reach whom: connections, shared organizations, blocks and recipient addresses.

#include <algorithm>

#include "base/text.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// Upper bound for the message size in a default policy; a lower relay limit wins over it.
constexpr int64_t kDefaultPolicyBytes = 65536;

// Unknown handle, unknown organization, missing membership and a block all end in this same error,
// so the sender cannot tell a block from an address that does not exist.
Error errRecipientNotFound() {
  return base::notFound("recipient_not_found",
                        "No reachable person at that address. You need a shared organization or a connection. "
                        "To report a problem with Vaskel itself, send to vask/feedback.");
}

// The person who holds the handle now, else the one a former handle leads to.
const model::User* personAtLocked(const model::State& st, std::string_view handle) {
  // The current holder must come first: a redirect may still exist for a handle that somebody else
  // has since taken.
  if (const model::User* u = userByHandleLocked(st, handle)) return u;
  auto redirect = st.handleRedirects.find(std::string(handle));
  if (redirect == st.handleRedirects.end()) return nullptr;
  auto u = st.users.find(redirect->second.userId);
  return u == st.users.end() ? nullptr : &u->second;
}

}  // namespace

// The key does not depend on the order of the two ids. A removed connection keeps its record, so
// finding one is not enough and the status has to be compared.
bool activeConnectionLocked(const model::State& st, std::string_view userA, std::string_view userB) {
  auto it = st.connections.find(model::ConnectionKey(userA, userB));
  return it != st.connections.end() && it->second.status == "active";
}

// The size is the smaller of the relay limit and 65536: 8192 stays 8192, while 2097152 becomes
// 65536. Ids, owner, peer and times are left for the caller to fill in.
model::Policy defaultPolicy(int64_t maxMessageBytes) {
  model::Policy p;
  p.canReceive = true;
  p.allowAgentRouting = true;
  p.allowInlineDiffs = false;
  p.maxMessageBytes = std::min(maxMessageBytes, kDefaultPolicyBytes);
  p.requireSenderPrompt = true;
  return p;
}

// From the first person's memberships, so the search costs in proportion to
// them whatever the size of the document.
const model::Org* sharedOrgLocked(const model::State& st, std::string_view userA, std::string_view userB) {
  std::string key;
  for (const model::Membership* m : membershipsOfLocked(st, userA)) {
    // This spells out the "org:user" membership key by hand to reuse one buffer, so it must stay
    // in step with model::MembershipKey.
    key.assign(m->orgId).append(":").append(userB);
    if (st.memberships.find(key) == st.memberships.end()) continue;
    // A membership can name an organization that has no record; the search then goes on to the
    // next one.
    if (auto org = st.orgs.find(m->orgId); org != st.orgs.end()) return &org->second;
  }
  return nullptr;
}

// The bare handle is used for oneself and for connected people, even when they also share an
// organization. Otherwise a shared organization gives "kestrel/noor", and with nothing in common
// the bare handle is returned again.
std::string addressForLocked(const model::State& st, const model::User& viewer, const model::User& shown) {
  if (viewer.id == shown.id || activeConnectionLocked(st, viewer.id, shown.id)) return shown.handle;
  if (const model::Org* org = sharedOrgLocked(st, viewer.id, shown.id)) return org->slug + "/" + shown.handle;
  return shown.handle;
}

std::vector<const model::Org*> userOrgsLocked(const model::State& st, std::string_view userId) {
  std::vector<const model::Org*> out;
  for (const model::Membership* m : membershipsOfLocked(st, userId)) {
    if (auto org = st.orgs.find(m->orgId); org != st.orgs.end()) out.push_back(&org->second);
  }
  // Keys are "org:user", so a person's memberships come in organization id
  // order; one whose record names another organization than its key is still
  // listed once and in order.
  std::sort(out.begin(), out.end(), [](const model::Org* a, const model::Org* b) { return a->id < b->id; });
  // Sorting by id puts repeats side by side, and since the pointers lead into st.orgs, equal
  // pointers mean the same organization.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Same rule as the overload above, but with the viewer's organizations passed in, so a caller
// naming many people can collect them once with userOrgsLocked. The first organization in the list
// that holds the shown person gives the prefix.
std::string addressForLocked(const model::State& st, const model::User& viewer,
                             const std::vector<const model::Org*>& viewerOrgs, const model::User& shown) {
  if (viewer.id == shown.id || activeConnectionLocked(st, viewer.id, shown.id)) return shown.handle;
  for (const model::Org* org : viewerOrgs) {
    if (st.memberships.count(model::MembershipKey(org->id, shown.id)) > 0) return org->slug + "/" + shown.handle;
  }
  return shown.handle;
}

model::Policy People::defaultPolicy() const { return relay::defaultPolicy(ctx_.cfg.maxMessageBytes); }

// Reachability has a direction: the policy consulted is the one the recipient owns about the
// sender. If Pia blocks Tavo, Tavo cannot reach Pia, while Pia still reaches Tavo over their
// connection.
Reach People::reachableLocked(std::string_view senderId, std::string_view recipientId,
                                      const model::State& st) const {
  Reach out;
  if (senderId == recipientId) return out;
  // The block is looked at first so it holds whatever joins the two.
  auto stored = st.policies.find(model::PolicyKey(recipientId, senderId));
  const bool hasPolicy = stored != st.policies.end();
  if (hasPolicy && !stored->second.canReceive) return out;
  if (activeConnectionLocked(st, senderId, recipientId)) {
    out.reachable = true;
    out.via = "connection";
    // Without a stored policy a connection leaves the empty one, which does not receive; the
    // default is filled in just for colleagues below.
    if (hasPolicy) out.policy = stored->second;
    return out;
  }
  if (const model::Org* org = sharedOrgLocked(st, senderId, recipientId)) {
    out.reachable = true;
    out.via = "org:" + org->slug;
    if (hasPolicy) {
      out.policy = stored->second;
    } else {
      // This policy is made for the answer and not stored, so its id stays empty.
      out.policy = defaultPolicy();
      out.policy.ownerUserId = recipientId;
      out.policy.peerUserId = senderId;
    }
  }
  return out;
}

// Accepts "marlo", "@marlo" and "hollin/marlo", with outer spaces and in either case. One leading
// @ is dropped, so "@@marlo" looks up "@marlo" and finds nobody.
Result<Recipient> People::resolveRecipientLocked(std::string_view address, const model::User& sender,
                                                         const model::State& st) const {
  std::string_view text = base::trimSpace(address);
  if (!text.empty() && text.front() == '@') text.remove_prefix(1);
  const std::string wanted = base::toLower(text);
  if (wanted.empty()) return base::badRequest("recipient_required", "to_handle is required for a new thread.");

  const model::User* person = nullptr;
  if (const size_t slash = wanted.find('/'); slash != std::string::npos) {
    const auto org = orgBySlugLocked(std::string_view(wanted).substr(0, slash), st);
    if (!org) return errRecipientNotFound();
    person = personAtLocked(st, std::string_view(wanted).substr(slash + 1));
    // The person must belong to the named organization, but the sender need not; whether the two
    // may talk is settled by reachableLocked further down.
    if (person == nullptr || st.memberships.count(model::MembershipKey(org->id, person->id)) == 0) {
      return errRecipientNotFound();
    }
  } else {
    person = personAtLocked(st, wanted);
    if (person == nullptr) return errRecipientNotFound();
  }
  // Notes to oneself are the notes service's own case; no reachability applies.
  if (person->id == sender.id) return Recipient{*person, model::Policy{}};
  Reach reach = reachableLocked(sender.id, person->id, st);
  if (!reach.reachable) return errRecipientNotFound();
  return Recipient{*person, std::move(reach.policy)};
}

// Makes or renews the connection and makes sure both directions have a policy that receives. Ids
// are drawn along the way, so an error can come after part of st has been changed; the caller must
// not keep the state then.
Error People::connectLocked(model::State& st, std::string_view firstId, std::string_view secondId, base::Time now) {
  const std::string key = model::ConnectionKey(firstId, secondId);
  if (auto it = st.connections.find(key); it != st.connections.end()) {
    it->second.status = "active";
    it->second.updatedAt = now;
  } else {
    auto id = randomID("con_");
    if (!id) return id.error().wrap("connect");
    model::Connection c;
    c.id = std::move(*id);
    // The ids are stored in sorted order whoever started it; createdByUserId keeps the first
    // person.
    c.userAId = std::string(std::min(firstId, secondId));
    c.userBId = std::string(std::max(firstId, secondId));
    c.createdByUserId = std::string(firstId);
    c.status = "active";
    c.createdAt = c.updatedAt = now;
    st.connections[key] = std::move(c);
  }
  for (const auto& [owner, peer] : {std::pair{firstId, secondId}, std::pair{secondId, firstId}}) {
    const std::string policyKey = model::PolicyKey(owner, peer);
    if (auto it = st.policies.find(policyKey); it != st.policies.end()) {
      // A renewed connection lifts the block but keeps the owner's other choices.
      it->second.canReceive = true;
      it->second.updatedAt = now;
      continue;
    }
    auto id = randomID("pol_");
    if (!id) return id.error().wrap("connect");
    model::Policy p = defaultPolicy();
    p.id = std::move(*id);
    p.ownerUserId = std::string(owner);
    p.peerUserId = std::string(peer);
    p.createdAt = p.updatedAt = now;
    st.policies[policyKey] = std::move(p);
  }
  return {};
}

}  // namespace vask::relay
