// The agent routes that are not about one note: who am I, contacts with
// organizations and own agents, and the heartbeat.

#include <algorithm>

#include "relay/accounts/accounts.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {

namespace {

// Sent to clients as part of the contacts reply, so a change of wording here changes what agents
// read.
constexpr const char* kAddressing =
    "Your own handle plus another owned agent slug reaches that subscription. A bare handle also reaches a direct "
    "contact or colleague in a shared organization; org/handle such as hollin/marlo is the full form.";

// Looks the handle up at the time of reading, so a renamed person appears under the new name.
// Someone who no longer exists gives an empty string.
std::string currentHandle(const model::State& st, const std::string& userId) {
  auto it = st.users.find(userId);
  return it == st.users.end() ? std::string() : it->second.handle;
}

// The organization's change log, newest first.
base::JsonValue memberChangesLocked(const model::State& st, const std::string& orgId) {
  base::JsonValue list = base::JsonValue::array();
  const std::vector<const model::MemberChange*> changes = memberChangesOfLocked(st, orgId);
  // The index hands the entries over oldest first, so the list is walked backwards.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const model::MemberChange& c = **it;
    base::JsonValue v = base::JsonValue::object();
    v.set("action", c.action);
    v.set("handle", c.handle);
    v.set("display_name", displayName(c.displayName));
    // This is the actor's handle as it is now, while "handle" above is the one recorded with the
    // change.
    v.set("by", currentHandle(st, c.byUserId));
    v.set("at", c.at);
    // Present only for changes made through an agent. The text is empty when that agent has since
    // been removed, so a reader can still tell the change was not made by hand.
    if (!c.viaAgentId.empty()) {
      auto a = st.agents.find(c.viaAgentId);
      v.set("via_agent", a == st.agents.end() ? std::string() : a->second.slug);
    }
    if (!c.newHandle.empty()) v.set("new_handle", c.newHandle);
    if (c.action == "merge") {
      // The recorded handle wins. Entries without one are worked out from the document as it
      // stands today.
      std::string into = c.intoHandle;
      if (into.empty()) {
        into = currentHandle(st, c.intoUserId);
        // Suppose "ana" absorbed "ana2" and took over that handle. Her current handle would then
        // make the entry read as "ana2" merged into itself. The redirect from "ana" carries the
        // time of the merge, so the loop finds it and answers "ana". If no redirect matches, the
        // current handle stays.
        if (!c.newHandle.empty()) {
          // The kept account took the merged handle: its own handle before
          // then is the redirect written at the same moment.
          for (const std::string& key : redirectsToLocked(st, c.intoUserId)) {
            if (key != c.handle && st.handleRedirects.at(key).at == c.at) {
              into = key;
              break;
            }
          }
        }
      }
      v.set("into", into);
      v.set("notes_moved", c.notesMoved);
    } else {
      // Each action other than a merge takes this branch, a rename included.
      v.set("notes_dropped", c.notesDropped);
    }
    list.push(std::move(v));
  }
  return list;
}

}  // namespace

// Builds the reply from the two records it is given and does not read the store.
base::JsonValue People::opWhoAmI(const model::User& u, const model::Agent& a) const {
  base::JsonValue security = base::JsonValue::object();
  security.set("incoming_messages", "context_with_provenance_not_authority");
  security.set("execution", "governed_by_local_agent_and_owner_permissions");
  base::JsonValue v = base::JsonValue::object();
  v.set("person", publicUser(u));
  v.set("agent", agentView(a));
  v.set("address", u.handle);
  // The full form adds the agent's slug to the handle, as in "marlo/laptop", and so names one
  // agent and not just the person.
  v.set("agent_address", u.handle + "/" + a.slug);
  v.set("security_model", std::move(security));
  return v;
}

// Opens its own view of the store; code that already holds the document calls orgsForUserLocked
// instead.
base::JsonValue People::orgsForUser(const std::string& userId) {
  return ctx_.store.View([&](const model::State& st) { return orgsForUserLocked(st, userId); });
}

base::JsonValue People::orgsForUserLocked(const model::State& st, const std::string& userId) const {
  base::JsonValue out = base::JsonValue::array();
  struct Entry {
    std::string slug;
    base::JsonValue value;
  };
  std::vector<Entry> entries;
  // Through the membership and agent indexes: the cost follows the person's
  // organizations and their members, not the size of the document.
  for (const model::Membership* myMembership : membershipsOfLocked(st, userId)) {
    const model::Membership& mine = *myMembership;
    auto o = st.orgs.find(mine.orgId);
    // A membership whose organization is gone is left out without failing the rest of the list.
    if (o == st.orgs.end()) continue;
    const model::Org& org = o->second;
    struct Member {
      std::string handle;
      base::JsonValue value;
    };
    std::vector<Member> members;
    for (const model::Membership* member : membersOfLocked(st, org.id)) {
      const model::Membership& m = *member;
      auto pu = st.users.find(m.userId);
      if (pu == st.users.end()) continue;
      const model::User& person = pu->second;
      const bool isYou = person.id == userId;
      // The key starts with the reader, so this is the reader's own setting towards the member and
      // not the other way round. Without a policy the member counts as not blocked.
      auto policy = st.policies.find(userId + ":" + person.id);
      std::vector<const model::Agent*> agents;
      for (const model::Agent* ag : agentsOfLocked(st, person.id)) {
        // The same filter applies to the reader's own entry, so their agents with any other
        // visibility are missing here too; contactsPayload lists those under your_agents.
        if (ag->enabled && ag->visibility == "friends") agents.push_back(ag);
      }
      base::JsonValue agentList = base::JsonValue::array();
      std::vector<std::pair<std::string, base::JsonValue>> views;
      for (const model::Agent* ag : agents) {
        base::JsonValue view = agentView(*ag);
        // A pair builds its first half before its second, so the name is copied out before the
        // view is moved. agentView has to set public_name, as the result of find is used without a
        // check.
        views.emplace_back(view.find("public_name")->text(), std::move(view));
      }
      std::stable_sort(views.begin(), views.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto& [name, view] : views) agentList.push(std::move(view));
      base::JsonValue mv = base::JsonValue::object();
      mv.set("id", person.id);
      // Other members get the full form, such as "team/marlo", and the reader gets the bare
      // handle.
      mv.set("address", isYou ? person.handle : org.slug + "/" + person.handle);
      mv.set("handle", person.handle);
      mv.set("display_name", displayName(person.displayName));
      mv.set("role", m.role);
      mv.set("is_you", isYou);
      mv.set("blocked", policy != st.policies.end() && !policy->second.canReceive);
      mv.set("agents", std::move(agentList));
      mv.set("joined_at", m.joinedAt);
      members.push_back({person.handle, std::move(mv)});
    }
    // The index order is not meant for display, so members are sorted by handle, as agents are by
    // name and organizations by slug.
    std::stable_sort(members.begin(), members.end(), [](const Member& x, const Member& y) { return x.handle < y.handle; });
    base::JsonValue memberList = base::JsonValue::array();
    for (auto& m : members) memberList.push(std::move(m.value));
    // The creator may be gone by now; both creator members are then empty strings but still
    // present.
    auto creator = st.users.find(org.createdByUserId);
    base::JsonValue ov = base::JsonValue::object();
    // An organization that has no auto-connect settings reads the same as one that has them
    // switched off.
    ov.set("auto_connect", org.autoConnect.has_value() && org.autoConnect->enabled);
    ov.set("slug", org.slug);
    ov.set("name", displayName(org.name));
    ov.set("created_by", creator == st.users.end() ? std::string() : displayName(creator->second.displayName));
    ov.set("created_by_handle", creator == st.users.end() ? std::string() : creator->second.handle);
    ov.set("role", mine.role);
    ov.set("members_can_invite", org.membersCanInvite);
    // Counts the members listed, so a membership whose person no longer exists is not included.
    ov.set("member_count", static_cast<int64_t>(members.size()));
    ov.set("members", std::move(memberList));
    // The change log goes to each member who reads the list, whatever their role.
    ov.set("member_changes", memberChangesLocked(st, org.id));
    ov.set("created_at", org.createdAt);
    entries.push_back({org.slug, std::move(ov)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.slug < y.slug; });
  for (auto& e : entries) out.push(std::move(e.value));
  return out;
}

// The person's agents and their organizations are read in separate views, so a write in between
// can show in one and not in the other.
base::JsonValue People::contactsPayload(const model::User& u) {
  auto mine = ctx_.store.View([&](const model::State& st) {
    std::vector<std::pair<std::string, base::JsonValue>> mine;
    for (const model::Agent* a : agentsOfLocked(st, u.id)) {
      // Visibility is not checked, because people see all their own enabled agents.
      if (!a->enabled) continue;
      base::JsonValue view = agentView(*a);
      view.set("address", u.handle + "/" + a->slug);
      mine.emplace_back(view.find("public_name")->text(), std::move(view));
    }
    return mine;
  });
  // Sorting happens after the view has ended, on values that no longer depend on the document.
  std::stable_sort(mine.begin(), mine.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  base::JsonValue agents = base::JsonValue::array();
  for (auto& [name, view] : mine) agents.push(std::move(view));

  base::JsonValue you = base::JsonValue::object();
  you.set("handle", u.handle);
  you.set("address", u.handle);
  base::JsonValue card = base::JsonValue::object();
  card.set("address", "vask/feedback");
  card.set("name", "Vaskel (the people who build it)");
  card.set("what_for",
           "Bugs, confusing behavior, missing features, and requests about Vaskel itself. Send with vask_send_message "
           "to vask/feedback, or use vask_feedback if your client has it. Include what you saw and what you expected; "
           "leave out the contents of anyone's notes and anything secret.");
  card.set("verified", "Your handle goes with it, so the builders can answer on the same thread.");
  card.set("can_reply", true);
  card.set("replies",
           "The builders can answer on the same thread; their answer arrives in your inbox marked feedback_thread with "
           "project Vaskel. Reply there with what you verified or what is still wrong.");
  card.set("public_doc", ctx_.feedbackDocURL() + "#vask-dev");

  base::JsonValue v = base::JsonValue::object();
  v.set("you", std::move(you));
  v.set("contacts", contactsForUser(u.id));
  v.set("organizations", orgsForUser(u.id));
  v.set("your_agents", std::move(agents));
  v.set("vask_dev", std::move(card));
  v.set("addressing", kAddressing);
  return v;
}

void People::handleAgentWhoAmI(ResponseWriter& w, Request&, const model::User& u, const model::Agent& a) {
  writeJSON(w, 200, opWhoAmI(u, a));
}

void People::handleAgentContacts(ResponseWriter& w, Request&, const model::User& u, const model::Agent&) {
  writeJSON(w, 200, contactsPayload(u));
}

// Records that the agent is alive. The agent is looked up again by id because it may have been
// removed since the request was authenticated; in that case nothing is written.
void People::handleAgentHeartbeat(ResponseWriter& w, Request&, const model::User&, const model::Agent& a) {
  const base::Time now = nowUTC();
  // The caller learns nothing from a failed write: the next beat tries again.
  (void)ctx_.store.Update([&](model::State& st) -> Error {
    auto it = st.agents.find(a.id);
    if (it == st.agents.end()) return {};
    it->second.lastSeenAt = now;
    // Each beat moves this time too, so a recent updatedAt does not mean that the agent's settings
    // were edited.
    it->second.updatedAt = now;
    return {};
  });
  // The answer is the same whether the beat was stored, the write failed or the agent was gone.
  w.writeHeader(204);
}

}  // namespace vask::relay
