// Making, listing and revoking browser links, for the person's agent and for
// a project's owner.

#include <algorithm>

#include "cryptox/cipher.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/people/people.hpp"
#include "relay/projects/projects.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;

// Counted per user id, so all agents of one person draw on the same allowance. opBrowserLinkURL
// spends from it only after its plan has found that a link can be made.
constexpr int kCodesPerHour = 20;

// What the read transaction of a new link decides: a reason to hand the
// address on unchanged, or the project and its recipient person.
struct linkPlan {
  // Empty means a link can be made. Any text here ends the call with an unchanged answer, before
  // the limiter is asked or anything is stored.
  std::string unchanged;
  // Copies, not pointers, because both are used after the read transaction has returned.
  model::Project project;
  model::User recipient;
};

// This is a successful reply, not an error: the agent still gets an address to hand on, with
// browser_link false and the reason in note.
JsonValue unchangedAnswer(std::string_view url, const std::string& note) {
  return replyObject({{"url", std::string(base::trimSpace(url))}, {"browser_link", false}, {"note", note}});
}

// Sorting the finished entries orders them by id, so the text does not depend on the order the
// projects were found in. Projects p2 and p1 come out as "p1 (A), p2 (B)".
std::string candidateList(const std::vector<const model::Project*>& found) {
  std::vector<std::string> entries;
  for (const model::Project* p : found) entries.push_back(p->id + " (" + displayName(p->name) + ")");
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ", ") + e;
  return out;
}

JsonValue projectBrief(const model::Project& p) { return replyObject({{"id", p.id}, {"name", p.name}}); }

// created_at comes from claimedAt, not from the record's createdAt, which opBrowserLinkURL sets
// when the code is issued. A project that has left the state shows as null, so the link can still
// be listed.
JsonValue linkView(const model::State& st, const model::BrowserLink& link) {
  const model::User& person = userOr(st, link.userId);
  auto p = st.projects.find(link.projectId);
  return replyObject({{"id", link.id},
                      {"object", "browser_link"},
                      {"person", replyObject({{"name", displayName(person.displayName)}, {"handle", person.handle}})},
                      {"project", p == st.projects.end() ? JsonValue() : projectBrief(p->second)},
                      {"origin", link.origin},
                      {"user_agent", link.userAgent},
                      {"created_at", timeOrNull(link.claimedAt)},
                      {"last_used_at", link.lastUsedAt}});
}

}  // namespace

// Works in three steps: a read transaction picks the project and recipient, the limiter and the
// random code follow outside any transaction, and a short write stores the link. An address that
// originOf rejects fails before all of them.
Result<JsonValue> Browser::opBrowserLinkURL(std::string_view url, std::string_view project, const model::User& u,
                                           const model::Agent& a) {
  auto page = originOf(url);
  if (!page) return page.error();
  const std::string& origin = page->origin;
  const ProjectRef ref(project);
  linkPlan plan = ctx_.store.View([&](const model::State& st) {
    linkPlan out;
    std::vector<const model::Project*> found;
    for (const model::Project* p : projectsListingOriginLocked(st, origin)) {
      // Naming a project only narrows the list: the search still starts from the projects that
      // list the origin, so an id that does not list it finds nothing.
      if (!ref.empty() && !ref.matches(*p)) continue;
      // The person's own projects pass without the connection check. This tests the project's
      // owner; the recipient person can be someone else and is tested separately below.
      if (p->ownerUserId != u.id && !people_.reachableLocked(u.id, p->ownerUserId, st).reachable) continue;
      found.push_back(p);
    }
    if (found.empty()) {
      out.unchanged = "No project of yours or of someone you are connected with lists " + origin +
                      " in its allowed origins, so this link cannot show your notes in that site's Feedback button. "
                      "Give your person the link as it is. The project's owner can add the origin with vask_projects "
                      "allowed_origins.";
      return out;
    }
    // The call does not pick among several matches, since each project can lead to a different
    // recipient. It names the candidates and waits for a second call that sets project.
    if (found.size() > 1) {
      out.unchanged = "Several projects list " + origin + ": " + candidateList(found) +
                      ". Call again with project set to one of these ids.";
      return out;
    }
    out.project = *found.front();
    out.recipient = projectRecipientPersonLocked(st, out.project);
    // An empty id stands for no recipient and has to be ruled out before the two tests that
    // compare or look up that id.
    if (out.recipient.id.empty()) {
      out.unchanged = "That project has no recipient person right now, so there is nothing to show.";
    } else if (out.recipient.id == u.id) {
      out.unchanged =
          "You are the person this project's linked browsers talk to, so a link for you would show nothing. Give "
          "your person the link as it is.";
    } else if (!people_.reachableLocked(u.id, out.recipient.id, st).reachable) {
      out.unchanged =
          "You are not connected with this project's recipient person, so there is nothing to show. Give your "
          "person the link as it is.";
    }
    return out;
  });
  if (!plan.unchanged.empty()) return unchangedAnswer(url, plan.unchanged);

  // Asked after the plan, so answers that hand the address back unchanged cost nothing from the
  // hourly allowance.
  if (!ctx_.limiter.Allow("browser-code:" + u.id, kCodesPerHour, std::chrono::hours(1))) {
    return base::apiError(429, "rate_limited",
                          "Too many browser links were made for this account in the last hour. Give your person the "
                          "plain link, or try again later.");
  }
  // The plain code leaves only in the reply's url. The stored link keeps just its hash, so the
  // same address cannot be rebuilt later from the state.
  auto code = cryptox::RandomToken(kBrowserCodePrefix, kBrowserCodeBytes);
  if (!code) return code.error().wrap("browser code");
  auto id = randomID("brw_");
  if (!id) return id.error().wrap("browser link id");
  // Read once, so that creation, last use and the code's expiry are all reckoned from the same
  // moment.
  const base::Time now = nowUTC();
  model::BrowserLink link;
  link.id = *id;
  link.userId = u.id;
  link.projectId = plan.project.id;
  link.origin = origin;
  link.agentId = a.id;
  link.codeHash = cryptox::HashToken(*code);
  link.codeExpiresAt = now.add(kBrowserCodeLife);
  link.createdAt = link.lastUsedAt = now;
  if (Error err = ctx_.store.Update([&](model::State& st) -> Error {
        st.browserLinks[link.id] = link;
        // Runs after the insert and in the same transaction, so trimming sees the new link along
        // with the person's older ones.
        trimBrowserLinksLocked(st, u.id);
        bumpLocked(st, "browser_codes_issued");
        return {};
      })) {
    // Returning here drops the code, so no address goes out without a stored link behind it.
    return err;
  }
  const std::string with = displayName(plan.recipient.displayName);
  return replyObject(
      {{"url", browserLinkAddress(*page, *code)},
       {"browser_link", true},
       {"project", projectBrief(plan.project)},
       {"with", replyObject({{"person", with}, {"handle", plan.recipient.handle}})},
       {"origin", origin},
       {"expires_at", *link.codeExpiresAt},
       {"note", "Give this link to your person, or open it in their own browser. Opening it links that browser: the "
                "Feedback button on " +
                    origin + " then shows their notes with " + with +
                    ", and they can read and answer them there. The code works once and only in the browser that "
                    "opens it first; the part after # never reaches the site's server. Do not post it where others "
                    "can open it. The site's own page scripts can read what is shown there and write as your "
                    "person, so make links only for sites your person trusts."}});
}

// Shared by listings that differ only in which links they offer: the caller supplies candidates
// and the note, and this function filters, sorts and renders.
JsonValue Browser::listBrowserLinks(const BrowserLinkCandidates& candidates, std::string_view note) {
  const base::Time now = nowUTC();
  return ctx_.store.View([&](const model::State& st) {
    // These point into the state, so filtering, sorting and rendering all stay inside the one read
    // transaction.
    std::vector<const model::BrowserLink*> live;
    for (const model::BrowserLink* link : candidates(st)) {
      if (browserLinkLive(now, st, *link)) live.push_back(link);
    }
    // Most recently used first. Links with equal times keep the order in which candidates returned
    // them.
    std::stable_sort(live.begin(), live.end(), [](const model::BrowserLink* a, const model::BrowserLink* b) {
      return a->lastUsedAt > b->lastUsedAt;
    });
    JsonValue data = JsonValue::array();
    for (const model::BrowserLink* link : live) data.push(linkView(st, *link));
    return replyObject({{"object", "list"},
                        {"data", std::move(data)},
                        {"count", static_cast<int64_t>(live.size())},
                        {"note", std::string(note)}});
  });
}

// One path for two kinds of caller: asOwner asks whether u owns the link's project, otherwise
// whether the link belongs to u. An unknown id and someone else's link get the same answer, so the
// reply does not tell them apart.
Result<JsonValue> Browser::revokeBrowserLink(std::string_view id, bool asOwner, const model::User& u) {
  const std::string linkId(base::trimSpace(id));
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    auto it = std::as_const(st.browserLinks).find(linkId);
    bool mine = false;
    if (it != st.browserLinks.end()) {
      if (asOwner) {
        auto p = st.projects.find(it->second.projectId);
        // A link whose project is gone has no owner to match, so only its own person can still
        // revoke it here.
        mine = p != st.projects.end() && p->second.ownerUserId == u.id;
      } else {
        mine = it->second.userId == u.id;
      }
    }
    if (!mine) {
      return asOwner ? base::notFound("browser_not_found",
                                      "No browser with that id is linked to your projects. vask_projects with "
                                      "project and browsers: true lists them.")
                     : base::notFound("browser_not_found",
                                      "No browser with that id is linked to your notes. vask_dashboard with "
                                      "browsers: true lists them.");
    }
    // The check and the removal share one transaction, so the link cannot change hands between
    // them.
    st.browserLinks.erase(linkId);
    bumpLocked(st, "browser_links_revoked");
    return {};
  });
  if (err) return err;
  return replyObject({{"id", linkId},
                      {"object", "browser_link"},
                      {"revoked", true},
                      {"note", "That browser no longer shows these notes. Its Feedback button goes back to showing "
                               "only its own feedback."}});
}

Result<JsonValue> Browser::opProjectBrowsers(const std::string& projectId, std::string_view revokeId,
                                            const model::User& u) {
  // A revoke id that is not blank takes over the call. The right to revoke is then decided from
  // the link's own project, not from projectId.
  if (!base::trimSpace(revokeId).empty()) return revokeBrowserLink(revokeId, true, u);
  return listBrowserLinks(
      [&](const model::State& st) { return browserLinksOfProjectLocked(st, projectId); },
      "Browsers linked to this project: each shows one person's notes with the project's recipient person. Revoke "
      "one with vask_projects, project, and revoke_browser set to its id.");
}

}  // namespace vask::relay
