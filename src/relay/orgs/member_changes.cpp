// Member merge, rename and delete: an owner cleans up never-used member accounts after a preview.

#include "relay/orgs/member_changes.hpp"

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/accounts/accounts.hpp"
#include "relay/auto_connect/auto_connect.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/orgs/orgs.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// Renames, merges or deletes a member account of one organization, with a preview before anything
// is written. The handlers parse the body and call changeMember. Without confirmation it plans
// against a read-only view and describes the plan; with confirmation it plans again inside the
// store update and applies that plan there, so checks and writes see the same state. Merge and
// delete also require an account without signs of use. Preview and result are both worded by
// memberChangeView from the plan. Confirmed attempts share one hourly limit per actor, and each
// applied change adds an entry to a capped log.
constexpr int kConfirmationsPerHour = 20;

// The slots in these templates are filled by position, so changing the wording means checking the
// argument list in memberChangeView. This one and kRenameResult share one list: old address, new
// address, name, old address, new address, slug.
constexpr const char* kRenamePreview =
    "This would rename %s to %s. The account, its endpoints, tokens, threads and notes stay as they are, so %s "
    "changes nothing; %s becomes a redirect to %s. Every member of %s will see the change. Show this to your person; "
    "call again with confirm: true only when they say so.";
constexpr const char* kRenameResult =
    "Renamed %s to %s. Same account, endpoints, tokens, threads and notes: %s changes nothing on their side. %s now "
    "redirects to %s. Every member of %s sees this change.";
// The take templates serve a merge where the surviving account gives up its own handle for the
// merged one. Here the survivor's old address becomes the redirect, the reverse of the plain merge
// below.
constexpr const char* kTakePreview =
    "This would merge %s into %s, and %s would then take the address %s: %d unopened note(s) move to its %s "
    "endpoint, %d closed note(s) are dropped, threads are kept, %s's %d unused endpoint(s) and account are removed, "
    "and %s becomes a redirect to %s. Same account and tokens for %s, so nothing changes on their side. Every member "
    "of %s will see the change. Show this to your person; call again with confirm: true only when they say so.";
constexpr const char* kTakeResult =
    "Merged %s into the account that was %s, which now uses %s. %d unopened note(s) moved to its %s endpoint with "
    "their threads; %s now redirects to %s. Same account and tokens for %s, so nothing changes on their side. Every "
    "member of %s sees this change.";
constexpr const char* kMergePreview =
    "This would merge %s into %s: %d unopened note(s) move to %s's %s endpoint, threads are kept, %s's %d unused "
    "endpoint(s) and account are removed, and %s becomes a redirect to %s. Every member of %s will see the change. "
    "Show this to your person; call again with confirm: true only when they say so.";
constexpr const char* kMergeResult =
    "Merged %s into %s. %d unopened note(s) moved to %s's %s endpoint with their threads. %s now redirects to %s and "
    "cannot be taken. Every member of %s sees this change.";
constexpr const char* kDeletePreview =
    "This would delete %s: the account, its %d unused endpoint(s), and %d unopened note(s), which nobody will read. "
    "To keep those notes, merge it into the account the person uses instead. Show this to your person; call again "
    "with confirm: true only when they say so.";
constexpr const char* kDeleteResult =
    "Deleted %s: the account, its %d unused endpoint(s), and %d unopened note(s). Every member of %s sees this "
    "change.";

// Each %s or %d of the template takes the next argument, in order.
std::string fillSentence(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A percent sign without s or d after it, or one met after the arguments run out, is copied as
    // it stands. Inserted text is not scanned again, so a display name that contains %s cannot use
    // up the next argument.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd') && next < args.size()) {
      out += args[next++];
      // Steps over the letter; the loop's own increment then moves past the pair.
      ++i;
      continue;
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

std::string countText(size_t n) { return std::to_string(n); }
std::string countText(int64_t n) { return std::to_string(n); }

// The second argument completes the sentence after "has": "opened notes" gives "marlo has opened
// notes, so it was used."
Error memberInUse(const std::string& handle, const std::string& what) {
  return base::conflict("member_in_use", handle + " has " + what +
                                             ", so it was used. Merge and delete only apply to an account nobody "
                                             "ever used.");
}

// The person's account must hang on this organization alone before an owner may change it.
Error orgOnlyLocked(const model::State& st, const model::Org& org, const model::User& person) {
  const auto tie = [&](const std::string& rest) {
    return base::conflict("member_has_other_ties", person.handle + rest);
  };
  // Through the indexes: the cost follows the person's own records.
  for (const model::Membership* m : membershipsOfLocked(st, person.id)) {
    // One membership elsewhere is enough to refuse, whatever role it carries.
    if (m->orgId != org.id) return tie(" also belongs to another organization. Only they can change that account.");
  }
  for (const model::Connection* c : connectionsOfLocked(st, person.id)) {
    // Connections in another status do not count as a tie.
    if (c->status == "active") {
      return tie(" has direct connections outside " + org.slug + ". Only they can change that account.");
    }
  }
  if (!projectsOwnedByLocked(st, person.id).empty()) {
    return tie(" owns a feedback project. Only they can change that account.");
  }
  return {};
}

// withheld holds the operator handles: one nobody holds stays free for the
// operator, so a rename may not take it.
Error planRenameLocked(std::string_view newHandleText, const model::State& st, const std::vector<std::string>& withheld,
                       memberPlan& plan) {
  // The text is normalized first and then validated; the checks and the plan below use this form,
  // not the raw input.
  auto wanted = normalizeHandle(normalizedHandle(newHandleText));
  if (!wanted) {
    return base::badRequest("new_handle_invalid", "new_handle must be 3 to 32 lowercase letters, digits, - or _.");
  }
  const std::string& h = *wanted;
  if (h == plan.target.handle)
    return base::badRequest("new_handle_same", plan.target.handle + " already has that handle.");
  if (isReservedName(h)) return base::badRequest("handle_reserved", "That handle is reserved.");
  // Redirects are looked up before the other tests, so a member's own former handle skips them. If
  // marlo was renamed to marta, marlo still redirects to the same account and may be taken back; a
  // redirect to anyone else is refused.
  if (auto r = st.handleRedirects.find(h); r != st.handleRedirects.end()) {
    // The member's own former handle comes back to them.
    if (r->second.userId != plan.target.id) return base::conflict("handle_taken", h + " is in use.");
  } else if (std::ranges::find(withheld, h) != withheld.end() && !handleTakenLocked(h, st)) {
    // Reached only when the withheld handle has no holder. If someone holds it, the next branch
    // decides and can suggest a merge.
    return base::conflict("handle_taken", h + " is in use.");
  } else if (nameTakenLocked(h, st)) {
    return base::conflict("handle_taken", h +
                                              " is in use. If it is an unused duplicate in this organization, merge "
                                              "it into " +
                                              plan.target.handle + " with take_handle: true, or delete it first.");
  }
  // Set after the last check, so a refused rename leaves both handle fields of the plan as they
  // were.
  plan.newHandle = h;
  plan.oldHandle = plan.target.handle;
  return {};
}

void trimChangeLog(model::State& st) {
  // New entries go on the back, so the surplus is cut from the front, oldest first. One entry over
  // the cap drops exactly one.
  if (st.memberChanges.size() <= kMaxMemberChanges) return;
  st.memberChanges.dropFront(st.memberChanges.size() - kMaxMemberChanges);
}

Result<memberChangeRequest> readMemberChange(const Request& r, std::string_view docURL) {
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(kTinyBody)) {
    return base::badRequest("body_too_large", "Request body is too large.");
  }
  memberChangeRequest req;
  // An empty body yields a default request instead of a parse error, since a delete preview needs
  // no fields.
  if (base::trimSpace(r.body).empty()) return req;
  if (Error err = base::decodeStrict(r.body, req, docURL)) return err;
  return req;
}

}  // namespace

// Moves an account to a new handle and leaves a redirect at the former one. The redirect stores
// the user id, not the new handle, so it still leads to the account after further renames. The two
// handles must differ, or the live handle would end up with a redirect on itself; planRenameLocked
// refuses that case.
void renameLocked(model::State& st, const std::string& personId, const std::string& newHandle, const model::Org& org,
                  const std::string& byUserId, base::Time at) {
  auto it = st.users.find(personId);
  if (it == st.users.end()) return;
  // Copied before the next line overwrites it, because the redirect is filed under it at the end.
  const std::string former = it->second.handle;
  it->second.handle = newHandle;
  it->second.updatedAt = at;
  // A handle in use must not also be a redirect. This matters when someone returns to a former
  // handle, and when a survivor takes the merged account's handle, which has just been turned into
  // a redirect.
  st.handleRedirects.erase(newHandle);
  model::HandleRedirect r;
  r.userId = personId;
  r.orgId = org.id;
  r.byUserId = byUserId;
  r.at = at;
  st.handleRedirects[former] = std::move(r);
}

// Reads only the plan, which holds its own copies of the accounts, so it can still describe a
// member whose account has just been deleted.
base::JsonValue memberChangeView(const memberPlan& plan, bool confirmed) {
  const std::string& slug = plan.org.slug;
  const std::string OLD = slug + "/" + plan.target.handle;
  const std::string targetName = displayName(plan.target.displayName);
  base::JsonValue member = base::JsonValue::object();
  member.set("handle", plan.target.handle);
  member.set("display_name", targetName);
  member.set("endpoints", plan.endpoints);
  base::JsonValue v = base::JsonValue::object();
  v.set("object", "member_change");
  v.set("action", plan.action);
  v.set("org", slug);
  v.set("member", std::move(member));
  v.set("confirmed", confirmed);
  v.set("unopened_notes", plan.unopened);
  if (!plan.drop.empty()) v.set("closed_notes_dropped", static_cast<int64_t>(plan.drop.size()));
  std::string sentence;
  if (plan.action == "rename") {
    const std::string NEW = slug + "/" + plan.newHandle;
    v.set("new_handle", plan.newHandle);
    sentence = fillSentence(confirmed ? kRenameResult : kRenamePreview, {OLD, NEW, targetName, OLD, NEW, slug});
  } else if (plan.action == "merge" && plan.into) {
    const model::User& into = *plan.into;
    const std::string INTO = slug + "/" + into.handle;
    // A merge plan carries a new handle only when the survivor takes the merged one.
    const bool takes = !plan.newHandle.empty();
    // The address that works after the merge. For acme/marlo merged into acme/marlo2 it is
    // acme/marlo when the handle is taken and acme/marlo2 when it is not.
    const std::string LIVE = slug + "/" + (takes ? plan.newHandle : into.handle);
    const std::string intoName = displayName(into.displayName);
    base::JsonValue kept = base::JsonValue::object();
    kept.set("handle", into.handle);
    kept.set("display_name", intoName);
    kept.set("endpoint", plan.endpoint.slug);
    v.set("into", std::move(kept));
    if (takes) v.set("survivor_handle", plan.newHandle);
    v.set("live_address", LIVE);
    const std::string& ep = plan.endpoint.slug;
    if (takes && confirmed) {
      sentence =
          fillSentence(kTakeResult, {OLD, INTO, LIVE, countText(plan.move.size()), ep, INTO, LIVE, intoName, slug});
    } else if (takes) {
      sentence =
          fillSentence(kTakePreview, {OLD, INTO, INTO, LIVE, countText(plan.unopened), ep, countText(plan.drop.size()),
                                      plan.target.handle, countText(plan.endpoints), INTO, LIVE, intoName, slug});
    } else if (confirmed) {
      sentence = fillSentence(kMergeResult, {OLD, INTO, countText(plan.move.size()), into.handle, ep, OLD, INTO, slug});
    } else {
      sentence = fillSentence(kMergePreview, {OLD, INTO, countText(plan.unopened), into.handle, ep, plan.target.handle,
                                              countText(plan.endpoints), OLD, INTO, slug});
    }
  } else {
    // Only the result names the organization, so the two argument lists differ in length.
    sentence = confirmed ? fillSentence(kDeleteResult, {OLD, countText(plan.endpoints), countText(plan.unopened), slug})
                         : fillSentence(kDeletePreview, {OLD, countText(plan.endpoints), countText(plan.unopened)});
  }
  // The key tells a client which of the two it received, in step with the confirmed flag.
  v.set(confirmed ? "result" : "preview", sentence);
  return v;
}

// Decides whether the change is allowed and collects all that changeMember needs to apply it,
// without writing. Checks run from the actor's rights to the target's ties; a rename leaves after
// those, a delete after the signs of use, and only a merge goes on to choose the surviving account
// and its endpoint.
Result<memberPlan> Orgs::planMemberChangeLocked(std::string_view orgSlug, std::string_view handle,
                                                  const std::string& action, const model::State& st,
                                                  const model::User& actor, const memberChangeRequest& req) const {
  memberPlan plan;
  plan.action = action;
  auto org = orgBySlugLocked(orgSlug, st);
  // An unknown organization and one the actor cannot manage give the same answer, so the reply
  // does not tell them apart.
  if (!org || !canManageLocked(st, *org, actor)) return errOrgNotManaged();
  plan.org = *org;
  // Being able to manage the organization is not enough here: the actor's own role must be owner.
  if (membershipLocked(st, org->id, actor.id)->role != "owner") {
    return base::forbidden("owner_only",
                           "Only the organization's owner, or the owner's own agents, can merge or delete a member.");
  }
  const std::string wanted = normalizedHandle(handle);
  const model::User* target = userByHandleLocked(st, wanted);
  auto targetMembership = target == nullptr ? std::nullopt : membershipLocked(st, org->id, target->id);
  if (!targetMembership) return base::notFound("member_not_found", "That person is not a member of " + org->slug + ".");
  // The actor is an owner by now, so the first test covers their own account and the second any
  // other owner's.
  if (target->id == actor.id || targetMembership->role == "owner") {
    return base::forbidden("owner_fixed", "The owner's own account cannot be merged or deleted here.");
  }
  plan.target = *target;
  if (Error e = orgOnlyLocked(st, *org, *target)) return e;
  // A rename keeps everything, so it applies to accounts in use too.
  if (action == "rename") {
    if (Error e = planRenameLocked(req.newHandle, st, ctx_.cfg.operatorHandles, plan)) return e;
    return plan;
  }

  for (const model::Agent* ap : agentsOfLocked(st, target->id)) {
    const model::Agent& a = *ap;
    ++plan.endpoints;
    // Either timestamp is a sign of use, and a single used endpoint blocks the whole change.
    if (a.lastSeenAt || a.lastInboxAt) {
      return base::conflict("member_in_use", wanted + " has an endpoint that was used (" + a.slug +
                                                 "). Merge and delete only apply to an account nobody ever used; "
                                                 "ask " +
                                                 displayName(target->displayName) + " to retire it themselves.");
    }
  }
  // The exact indexes: a note the plan misses would stay with an account that is about to go.
  if (!notesSentByLocked(st, target->id).empty()) return memberInUse(wanted, "sent notes");
  for (const model::Message* m : notesReceivedByLocked(st, target->id)) {
    if (m->readAt) return memberInUse(wanted, "opened notes");
    // Closed notes that were never opened do not move; merge and delete both erase them. With one
    // closed note, one deleted by the recipient and one waiting, drop holds 1, move holds 2 and
    // unopened is 1.
    if (m->closedAt) {
      plan.drop.push_back(m->id);
      continue;
    }
    plan.move.push_back(m->id);
    // A note the recipient deleted still moves with the account but is left out of the count.
    if (!m->deletedByRecipient) ++plan.unopened;
  }
  // Gives the plan a fixed order, whatever order the index returns.
  std::sort(plan.move.begin(), plan.move.end());
  if (action != "merge") return plan;

  std::string intoHandle = normalizedHandle(req.into);
  // Accepts a full address too: acme/marlo2 is cut to marlo2. The membership test below then ties
  // the account to this organization.
  if (auto slash = intoHandle.rfind('/'); slash != std::string::npos) intoHandle.erase(0, slash + 1);
  if (intoHandle.empty()) {
    return base::badRequest("into_required", "into is required: the member account to keep, e.g. marlo2.");
  }
  const model::User* into = userByHandleLocked(st, intoHandle);
  if (into == nullptr || !membershipLocked(st, org->id, into->id)) {
    return base::notFound("member_not_found", intoHandle + " is not a member of " + org->slug + ".");
  }
  if (into->id == target->id) return base::badRequest("into_same", "into must be a different account.");
  if (into->id == actor.id) {
    return base::forbidden("merge_into_self",
                           "A member cannot be merged into the owner's own account: their notes would become the "
                           "owner's.");
  }
  // No sender: only endpoints that anyone may write to receive the notes.
  plan.endpoint = recipientAgentLocked("", st, *into, model::User{});
  // An empty id means no endpoint was found. Moved notes need one as their new recipient, so the
  // merge stops here.
  if (plan.endpoint.id.empty()) {
    return base::conflict("into_has_no_endpoint", intoHandle + " has no endpoint that can receive notes.");
  }
  plan.into = *into;
  // Taking the handle renames the survivor as well, so that account must also belong to this
  // organization alone. A plain merge leaves its handle as it is and skips this test.
  if (req.takeHandle) {
    if (Error e = orgOnlyLocked(st, *org, *into)) return e;
    plan.newHandle = target->handle;
    plan.oldHandle = into->handle;
  }
  return plan;
}

// A preview runs in a read-only view and does not count toward the hourly limit. A confirmed call
// draws on the limit, plans and applies in one update, then builds its reply from the applied
// plan.
Result<base::JsonValue> Orgs::changeMember(const std::string& agentId, std::string_view orgSlug,
                                             std::string_view handle, const std::string& action,
                                             const model::User& actor, const memberChangeRequest& req) {
  if (!req.confirm) {
    std::optional<memberPlan> plan;
    const Error err = ctx_.store.View([&](const model::State& st) -> Error {
      auto p = planMemberChangeLocked(orgSlug, handle, action, st, actor, req);
      if (!p) return p.error();
      plan = std::move(*p);
      return {};
    });
    if (err) return err;
    // The plan is set whenever the view reports no error, so it can be read here.
    return memberChangeView(*plan, false);
  }
  // Refused confirmations count too: the limit is on attempts to change accounts.
  if (!ctx_.limiter.Allow("member-change:" + actor.id, kConfirmationsPerHour, std::chrono::hours(1))) {
    return base::apiError(429, "rate_limited", "Too many member changes. Try again later.");
  }
  const base::Time now = nowUTC();
  auto entryId = randomID("mchg_");
  if (!entryId) return entryId.error().wrap("new change id");
  std::optional<memberPlan> applied;
  const Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Planned again: the document may have changed since the preview.
    auto planned = planMemberChangeLocked(orgSlug, handle, action, st, actor, req);
    // A refused plan returns before the first write.
    if (!planned) return planned.error();
    const memberPlan& plan = *planned;
    model::MemberChange entry;
    entry.id = *entryId;
    entry.orgId = plan.org.id;
    entry.action = action;
    // Handle and name are copied into the log entry because the account itself may be gone after
    // this change.
    entry.handle = plan.target.handle;
    entry.displayName = plan.target.displayName;
    entry.byUserId = actor.id;
    entry.viaAgentId = agentId;
    entry.at = now;
    if (action == "rename") {
      renameLocked(st, plan.target.id, plan.newHandle, plan.org, actor.id, now);
      entry.newHandle = plan.newHandle;
    } else {
      for (const auto& id : plan.drop) st.messages.erase(id);
      if (action == "merge") {
        const model::User& into = *plan.into;
        // Notes get their new recipient and endpoint before the old account is deleted below, so
        // that they no longer belong to it when it goes.
        for (const auto& id : plan.move) {
          model::Message& m = st.messages.at(id);
          m.recipientUserId = into.id;
          m.recipientAgentId = plan.endpoint.id;
        }
        entry.intoUserId = into.id;
        entry.intoHandle = into.handle;
        entry.notesMoved = static_cast<int64_t>(plan.move.size());
        // Redirects left by the member's earlier renames are pointed at the survivor, so none of
        // them leads to a deleted account.
        for (const std::string& key : redirectsToLocked(st, plan.target.id)) st.handleRedirects.at(key).userId = into.id;
        model::HandleRedirect r;
        r.userId = into.id;
        r.orgId = plan.org.id;
        r.byUserId = actor.id;
        r.at = now;
        // The merged handle leads to the survivor from here on. If the survivor takes that handle,
        // renameLocked removes this redirect again further down.
        st.handleRedirects[plan.target.handle] = std::move(r);
        autoConnect_.carryMemberEmailLocked(st, plan.org.id, plan.target.id, into.id);
      } else {
        // Counts the unopened notes only; the closed ones erased above are not included.
        entry.notesDropped = plan.unopened;
        // The member's former handles become free with the account.
        for (const std::string& key : redirectsToLocked(st, plan.target.id)) st.handleRedirects.erase(key);
      }
      // Comes after notes, redirects and email have been carried over, and before the survivor's
      // rename, so two accounts never hold the same handle.
      accounts_.deleteUserLocked(st, plan.target);
      if (action == "merge" && !plan.newHandle.empty()) {
        // Merging marlo into marlo2 with the handle taken ends here: the redirect at marlo goes
        // away, the survivor becomes marlo, and marlo2 redirects to it.
        renameLocked(st, plan.into->id, plan.newHandle, plan.org, actor.id, now);
        entry.newHandle = plan.newHandle;
      }
    }
    st.memberChanges.push_back(std::move(entry));
    // Runs after the push, so the log is back within its cap when the update ends.
    trimChangeLog(st);
    // The local reference named plan points into this object, so it must not be read after the
    // move.
    applied = std::move(*planned);
    return {};
  });
  if (err) return err;
  base::JsonValue v = memberChangeView(*applied, true);
  // The same id as the log entry, so a reply can be matched to its record.
  v.set("id", *entryId);
  return v;
}

// Shared by the six routes below, which differ only in the action and in whether an agent made the
// call. The organization and member come from the path, the options from the body.
void Orgs::memberChangeHandler(ResponseWriter& w, Request& r, const std::string& action, const std::string& agentId,
                                 const model::User& actor) {
  auto req = readMemberChange(r, ctx_.feedbackDocURL());
  if (!req) {
    if (r.bodyOverCap) w.closeAfterReply();
    writeError(w, req.error());
    return;
  }
  writeResult(w, 200, changeMember(agentId, r.pathValue("orgSlug"), r.pathValue("handle"), action, actor, *req));
}

// Session routes pass an empty agent id, which leaves the log entry without an agent.
void Orgs::handleMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  memberChangeHandler(w, r, "merge", "", u);
}

void Orgs::handleDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  memberChangeHandler(w, r, "delete", "", u);
}

void Orgs::handleRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Session&) {
  memberChangeHandler(w, r, "rename", "", u);
}

// Agent routes log the agent's id, but the user passed with it is the actor, so ownership checks
// and the hourly limit apply to that user.
void Orgs::handleAgentMergeMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  memberChangeHandler(w, r, "merge", a.id, u);
}

void Orgs::handleAgentDeleteMemberAccount(ResponseWriter& w, Request& r, const model::User& u,
                                            const model::Agent& a) {
  memberChangeHandler(w, r, "delete", a.id, u);
}

void Orgs::handleAgentRenameMember(ResponseWriter& w, Request& r, const model::User& u, const model::Agent& a) {
  memberChangeHandler(w, r, "rename", a.id, u);
}

}  // namespace vask::relay
