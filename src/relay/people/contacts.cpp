// A person's contacts and the receiving policy for each.

#include <algorithm>
#include <unordered_map>

#include "relay/accounts/accounts.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"
#include "relay/core/indexes.hpp"

namespace vask::relay {
namespace {

// Lower bound for a size limit set through handleUpdatePolicy; a smaller request is raised to it
// instead of being refused.
constexpr int64_t kMinPolicyMessageBytes = 4096;

// Each field is optional so that a field left out of the body differs from an explicit false or 0.
// handleUpdatePolicy changes only the fields that hold a value.
struct updatePolicyRequest {
  std::optional<bool> canReceive;
  std::optional<bool> allowInlineDiffs;
  std::optional<int64_t> maxMessageBytes;
  static constexpr auto jsonFields() {
    return std::tuple{base::field("can_receive", &updatePolicyRequest::canReceive),
                      base::field("allow_inline_diffs", &updatePolicyRequest::allowInlineDiffs),
                      base::field("max_message_bytes", &updatePolicyRequest::maxMessageBytes)};
  }
};

// Reads one boolean from the policy that owner holds about peer. Direction matters: swapping the
// two ids asks about the other person's policy. A pair with no stored policy counts as false.
bool receives(const model::State& st, std::string_view owner, std::string_view peer,
              bool model::Policy::*flag) {
  auto it = st.policies.find(model::PolicyKey(owner, peer));
  return it != st.policies.end() && it->second.*flag;
}

}  // namespace

base::JsonValue People::contactsForUser(const std::string& userId) {
  struct Entry {
    std::string handle;
    base::JsonValue value;
  };
  // The JSON is built inside the View callback because the maps below hold pointers and string
  // views into the state. Only the handle and the finished value leave it.
  std::vector<Entry> entries = ctx_.store.View([&](const model::State& st) -> std::vector<Entry> {
    std::vector<Entry> entries;
    auto me = st.users.find(userId);
    struct Peer {
      const model::User* user;
      const model::Connection* connection;
      std::vector<const model::Agent*> agents;
    };
    std::unordered_map<std::string_view, Peer> peers;
    // Through the indexes: the person's connections, then each contact's agents.
    for (const model::Connection* c : connectionsOfLocked(st, userId)) {
      if (c->status != "active") continue;
      // A connection may name the user on either side, so the peer is whichever id is not userId.
      const std::string_view peerId = c->userAId == userId ? c->userBId : c->userAId;
      auto u = st.users.find(std::string(peerId));
      if (u == st.users.end()) continue;
      // emplace keeps the first entry, so a peer appears once even if two active connections lead
      // to them.
      peers.emplace(peerId, Peer{&u->second, c, {}});
    }
    if (peers.empty()) return {};
    for (auto& [peerId, peer] : peers) {
      for (const model::Agent* a : agentsOfLocked(st, peerId)) {
        if (a->enabled && a->visibility == "friends") peer.agents.push_back(a);
      }
    }
    for (auto& [peerId, peer] : peers) {
      std::vector<std::pair<std::string, const model::Agent*>> shown;
      for (const model::Agent* a : peer.agents) shown.emplace_back(base::displayText(a->publicName, 40), a);
      // The default agent comes first, then display names in order. The id breaks ties, so equal
      // names still come out in the same order each time.
      std::sort(shown.begin(), shown.end(), [](const auto& x, const auto& y) {
        if (x.second->isDefault != y.second->isDefault) return x.second->isDefault;
        if (x.first != y.first) return x.first < y.first;
        return x.second->id < y.second->id;
      });
      base::JsonValue agents = base::JsonValue::array();
      for (const auto& [name, a] : shown) agents.push(agentView(*a));

      base::JsonValue v = base::JsonValue::object();
      v.set("user", publicUser(*peer.user));
      // If the user's own record is missing there is nobody to address from, so the plain handle
      // is used.
      v.set("address", me != st.users.end() ? addressForLocked(st, me->second, *peer.user) : peer.user->handle);
      v.set("agents", std::move(agents));
      // Whether the user can message the peer is the peer's decision, so the peer is the owner
      // here; the next line swaps the ids for the user's own choice.
      v.set("can_message_them", receives(st, peerId, userId, &model::Policy::canReceive));
      v.set("can_receive_from_them", receives(st, userId, peerId, &model::Policy::canReceive));
      // This also reads the peer's policy. A change the user makes to allow_inline_diffs therefore
      // shows in the peer's list, not in their own.
      v.set("allow_inline_diffs", receives(st, peerId, userId, &model::Policy::allowInlineDiffs));
      v.set("connected_at", peer.connection->createdAt);
      entries.push_back(Entry{peer.user->handle, std::move(v)});
    }
    return entries;
  });
  // The entries come from an unordered map, whose order is unspecified; sorting by handle gives a
  // stable list.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.handle < b.handle; });
  base::JsonValue list = base::JsonValue::array();
  for (auto& e : entries) list.push(std::move(e.value));
  return list;
}

void People::handleListContacts(ResponseWriter& w, Request&, const model::User& u, const model::Session&) {
  base::JsonValue v = base::JsonValue::object();
  v.set("contacts", contactsForUser(u.id));
  writeJSON(w, 200, v);
}

void People::handleUpdatePolicy(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  updatePolicyRequest req;
  if (Error err = decodeJSON(w, r, req)) {
    writeError(w, err);
    return;
  }
  const std::string peerId = r.pathValue("peerID");
  const base::Time now = nowUTC();
  model::Policy saved;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // A policy needs another existing person who is an active connection or shares an
    // organization. All failures give the same error, so the reply does not tell an unknown id
    // from an unconnected one.
    if (peerId == u.id || st.users.count(peerId) == 0 ||
        (!activeConnectionLocked(st, u.id, peerId) && sharedOrgLocked(st, u.id, peerId) == nullptr)) {
      return base::notFound("contact_not_found", "No connected person or colleague with that id.");
    }
    const std::string key = model::PolicyKey(u.id, peerId);
    model::Policy p;
    if (auto it = st.policies.find(key); it != st.policies.end()) {
      // Work on a copy of the stored policy, so fields absent from the request keep their values
      // when it is written back.
      p = it->second;
    } else {
      auto id = randomID("pol_");
      if (!id) return id.error().wrap("update policy");
      // A first policy for this pair starts from the defaults, and the request is then applied on
      // top.
      p = defaultPolicy();
      p.id = std::move(*id);
      p.ownerUserId = u.id;
      p.peerUserId = peerId;
      p.createdAt = now;
    }
    if (req.canReceive) p.canReceive = *req.canReceive;
    if (req.allowInlineDiffs) p.allowInlineDiffs = *req.allowInlineDiffs;
    if (req.maxMessageBytes) {
      const int64_t v = *req.maxMessageBytes;
      // Out-of-range sizes are clamped, not rejected. A request for 1000 stores 4096; with a
      // configured maximum of 1000000, a request for 5000000 stores 1000000.
      p.maxMessageBytes = v < kMinPolicyMessageBytes ? kMinPolicyMessageBytes : std::min(v, ctx_.cfg.maxMessageBytes);
    }
    p.updatedAt = now;
    st.policies[key] = p;
    // The map already has its copy, so p can be moved out for the reply, which is built after the
    // update ends.
    saved = std::move(p);
    return {};
  });
  writeResult(w, 200, err, [&] { return replyObject({{"policy", base::toJsonValue(saved)}}); });
}

void People::handleRemoveContact(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  const std::string peerId = r.pathValue("peerID");
  const base::Time now = nowUTC();
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto c = st.connections.find(model::ConnectionKey(u.id, peerId));
    if (c == st.connections.end() || c->second.status != "active") {
      return base::notFound("contact_not_found", "Active contact not found.");
    }
    // The connection is kept and only marked, which is enough for contactsForUser to skip it and
    // for a second removal to answer not found.
    c->second.status = "removed";
    c->second.updatedAt = now;
    // Both directions stop receiving, so a shared organization cannot carry
    // notes between people who parted.
    for (const auto& key : {model::PolicyKey(u.id, peerId), model::PolicyKey(peerId, u.id)}) {
      model::Policy& p = st.policies[key];
      p.canReceive = false;
      p.updatedAt = now;
    }
    return {};
  });
  writeNoContent(w, err);
}

}  // namespace vask::relay
