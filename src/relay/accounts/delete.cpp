// Deleting a person with everything that is theirs: their own route, and the
// cascade the janitor and the member operations share.

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/orgs/orgs.hpp"

namespace vask::relay {
namespace {

struct deleteMeRequest {
  std::string confirm;
  static constexpr auto jsonFields() { return std::tuple{base::field("confirm", &deleteMeRequest::confirm)}; }
};

// A body is announced by a length other than zero, or by chunked transfer.
bool announcesBody(const Request& r) {
  if (r.headers.has("Transfer-Encoding")) return true;
  const std::string length = r.headers.get("Content-Length");
  return !length.empty() && length != "0";
}

template <class M, class Pred>
int64_t eraseCounted(M& map, Pred pred) {
  return static_cast<int64_t>(erase_if(map, [&](const auto& kv) { return pred(kv.second); }));
}

int64_t countOf(const Accounts::RemovalCounts& counts, const std::string& kind) {
  auto it = counts.find(kind);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

Accounts::RemovalCounts Accounts::deleteUserLocked(model::State& st, const model::User& person) {
  return deleteUsersLocked(st, {person.id});
}

Accounts::RemovalCounts Accounts::deleteUsersLocked(model::State& st, const std::set<std::string>& ids) {
  RemovalCounts counts;
  if (ids.empty()) return counts;
  auto mine = [&](const std::string& userId) { return !userId.empty() && ids.count(userId) > 0; };

  // Notes through the document's exact index: a person with a thousand notes
  // costs a thousand lookups, not a walk of every note in the document, and a
  // note whose writer never told the note index goes too.
  std::vector<model::Message> notes;
  for (const auto& id : ids) {
    auto take = [&](const std::vector<const model::Message*>& found) {
      std::vector<std::string> noteIds;
      for (const model::Message* m : found) noteIds.push_back(m->id);
      for (const auto& noteId : noteIds) {
        auto it = st.messages.find(noteId);
        if (it == st.messages.end()) continue;
        notes.push_back(std::move(it->second));
        st.messages.erase(it);
      }
    };
    take(notesSentByLocked(st, id));
    take(notesReceivedByLocked(st, id));
  }
  counts["messages"] = static_cast<int64_t>(notes.size());

  counts["agents"] = eraseCounted(st.agents, [&](const model::Agent& a) {
    if (!mine(a.userId)) return false;
    ctx_.tokens.dropAgent(a.tokenHash, a.id);
    return true;
  });
  std::set<std::string> projects;
  counts["projects"] = eraseCounted(st.projects, [&](const model::Project& p) {
    if (!mine(p.ownerUserId)) return false;
    projects.insert(p.id);
    return true;
  });
  eraseCounted(st.sessions, [&](const model::Session& s) {
    if (!mine(s.userId)) return false;
    ctx_.tokens.dropSession(s.tokenHash, s.id);
    return true;
  });
  counts["invites"] = eraseCounted(
      st.invites, [&](const model::Invite& inv) { return mine(inv.inviterUserId) || mine(inv.claimedByUserId); });
  counts["connections"] =
      eraseCounted(st.connections, [&](const model::Connection& c) { return mine(c.userAId) || mine(c.userBId); });
  eraseCounted(st.policies, [&](const model::Policy& p) { return mine(p.ownerUserId) || mine(p.peerUserId); });

  // An organization the person created, or owned, goes once no owner is left
  // in it: otherwise it would stay behind with nobody able to manage it.
  std::set<std::string> orphanable, stillOwned;
  counts["memberships"] = eraseCounted(st.memberships, [&](const model::Membership& m) {
    if (!mine(m.userId)) {
      if (m.role == "owner") stillOwned.insert(m.orgId);
      return false;
    }
    if (m.role == "owner") orphanable.insert(m.orgId);
    return true;
  });
  for (const auto& id : ids) {
    for (const model::Org* org : orgsCreatedByLocked(st, id)) orphanable.insert(org->id);
  }
  for (const auto& id : stillOwned) orphanable.erase(id);
  counts["orgs"] = deleteOrgsLocked(st, orphanable);

  // Nothing that names only the removed person or their projects stays behind.
  eraseCounted(st.drafts, [&](const model::Draft& d) { return mine(d.userId); });
  eraseCounted(st.browserLinks,
               [&](const model::BrowserLink& b) { return mine(b.userId) || projects.count(b.projectId) > 0; });
  eraseCounted(st.reporters, [&](const model::Reporter& r) { return projects.count(r.projectId) > 0; });

  int64_t users = 0;
  for (const auto& id : ids) {
    auto it = st.users.find(id);
    if (it == st.users.end()) continue;
    phones_.drop(it->second);
    st.users.erase(it);
    ++users;
  }
  counts["users"] = users;
  erase_if(counts, [](const auto& kv) { return kv.second == 0 && kv.first != "users"; });
  return counts;
}

void Accounts::handleDeleteMe(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  deleteMeRequest req;
  if (announcesBody(r)) {
    if (Error err = decodeJSON(w, r, req)) {
      writeError(w, err);
      return;
    }
  }
  if (normalizedHandle(req.confirm) != u.handle) {
    writeError(w, base::badRequest("confirm_handle_required", "Send confirm with your own handle to delete the account."));
    return;
  }
  RemovalCounts counts;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.users.find(u.id);
    if (it == st.users.end()) return base::notFound("user_not_found", "This account no longer exists.");
    counts = deleteUserLocked(st, it->second);
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  ctx_.logger.info("account_self_deleted", {{"messages", countOf(counts, "messages")},
                                        {"agents", countOf(counts, "agents")},
                                        {"connections", countOf(counts, "connections")},
                                        {"memberships", countOf(counts, "memberships")},
                                        {"invites", countOf(counts, "invites")},
                                        {"orgs", countOf(counts, "orgs")}});
  writeNoContent(w, {});
}

// Through the indexes, so the janitor's check of one person costs in
// proportion to that person's own records.
bool hasActivityLocked(const model::State& st, std::string_view userId, base::Time now, base::Time cutoff) {
  for (const model::Agent* a : agentsOfLocked(st, userId)) {
    if (a->lastSeenAt && a->lastSeenAt->after(cutoff)) return true;
  }
  if (!connectionsOfLocked(st, userId).empty() || !membershipsOfLocked(st, userId).empty()) return true;
  if (!notesSentByLocked(st, userId).empty() || !notesReceivedByLocked(st, userId).empty()) return true;
  for (const model::Invite* inv : invitesByInviterLocked(st, userId)) {
    if (inv->status == "open" && inv->expiresAt.after(now)) return true;
  }
  return false;
}

std::set<std::string> activeAmongLocked(const model::State& st, const std::set<std::string>& candidates,
                                        base::Time now, base::Time cutoff) {
  std::set<std::string> active;
  if (candidates.empty()) return active;
  // A lookup also reads what the running transaction touched (the janitor's
  // sweeps come first), so many candidates over many touched records are
  // cheaper in one walk of each map.
  const model::Indexes& ix = st.indexes;
  const size_t perLookup = ix.agentsByUser.lookupCost(st.agents) + 2 * ix.connectionsByUserA.lookupCost(st.connections) +
                           ix.membershipsByUser.lookupCost(st.memberships) +
                           2 * ix.messagesBySender.lookupCost(st.messages) + ix.invitesByInviter.lookupCost(st.invites);
  const size_t walk =
      st.agents.size() + st.connections.size() + st.memberships.size() + st.messages.size() + st.invites.size();
  if (candidates.size() * (perLookup + 1) <= walk) {
    for (const auto& id : candidates) {
      if (hasActivityLocked(st, id, now, cutoff)) active.insert(id);
    }
    return active;
  }
  auto mark = [&](const std::string& id) {
    if (candidates.count(id) > 0) active.insert(id);
  };
  for (const auto& [id, a] : st.agents) {
    if (a.lastSeenAt && a.lastSeenAt->after(cutoff)) mark(a.userId);
  }
  for (const auto& [key, c] : st.connections) {
    mark(c.userAId);
    mark(c.userBId);
  }
  for (const auto& [key, m] : st.memberships) mark(m.userId);
  for (const auto& [id, m] : st.messages) {
    mark(m.senderUserId);
    mark(m.recipientUserId);
  }
  for (const auto& [id, inv] : st.invites) {
    if (inv.status == "open" && inv.expiresAt.after(now)) mark(inv.inviterUserId);
  }
  return active;
}

}  // namespace vask::relay
