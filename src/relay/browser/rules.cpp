// The rules of linked browsers: page origins, when a link is live, the cap
// and the sweep, and which notes a browser shows.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/api_error.hpp"
#include "base/text.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/indexes.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {

namespace urls = boost::urls;

base::Result<PageAddress> originOf(std::string_view address) {
  const auto bad = [] {
    return base::badRequest("parameter_invalid", "url must be a full address of a page, like http://host:5001/orders/7.");
  };
  auto parsed = urls::parse_uri(base::trimSpace(address));
  if (!parsed) return bad();
  const urls::url_view& u = *parsed;
  const std::string scheme = base::toLower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return bad();
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return bad();
  PageAddress page;
  page.origin = scheme + "://" + base::toLower(std::string(u.encoded_host()));
  if (u.has_port() && !u.port().empty()) page.origin += ":" + std::string(u.port());
  urls::url without(u);
  without.remove_fragment();
  page.withoutFragment = std::string(without.buffer());
  if (u.has_fragment()) page.fragment = std::string(u.encoded_fragment());
  return page;
}

std::string browserLinkAddress(const PageAddress& page, std::string_view code) {
  std::string out = page.withoutFragment + "#";
  if (!page.fragment.empty()) out += page.fragment + "&";
  return out + "vask=" + std::string(code);
}

bool originListed(const model::Project& p, std::string_view origin) {
  return !origin.empty() && std::find(p.allowedOrigins.begin(), p.allowedOrigins.end(), origin) != p.allowedOrigins.end();
}

std::string requestOrigin(const base::http::Request& r) {
  std::string origin = base::lowerTrimmed(r.headers.get("Origin"));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

model::User projectRecipientPersonLocked(const model::State& st, const model::Project& p) {
  if (!p.recipientUserId.empty()) {
    if (auto it = st.users.find(p.recipientUserId); it != st.users.end()) return it->second;
  }
  if (auto it = st.users.find(p.ownerUserId); it != st.users.end()) return it->second;
  return {};
}

bool browserLinkLive(base::Time now, const model::State& st, const model::BrowserLink& link) {
  if (!link.claimedAt || link.tokenHash.empty()) return false;
  if (now.sub(link.lastUsedAt) > kBrowserLinkIdle) return false;
  auto p = st.projects.find(link.projectId);
  if (p == st.projects.end() || !originListed(p->second, link.origin)) return false;
  return st.users.find(link.userId) != st.users.end();
}

void trimBrowserLinksLocked(model::State& st, std::string_view userId) {
  std::vector<const model::BrowserLink*> links = browserLinksOfUserLocked(st, userId);
  if (links.size() <= kMaxBrowserLinksPerPerson) return;
  std::stable_sort(links.begin(), links.end(), [](const model::BrowserLink* a, const model::BrowserLink* b) {
    return a->lastUsedAt < b->lastUsedAt;
  });
  std::vector<std::string> gone;
  for (size_t i = 0; i < links.size() - kMaxBrowserLinksPerPerson; ++i) gone.push_back(links[i]->id);
  for (const auto& id : gone) st.browserLinks.erase(id);
}

int64_t sweepBrowserLinksLocked(model::State& st, base::Time now) {
  std::vector<std::string> gone;
  for (const auto& [id, link] : std::as_const(st.browserLinks)) {
    const bool keep = link.claimedAt ? browserLinkLive(now, st, link)
                                     : !link.codeHash.empty() && link.codeExpiresAt && link.codeExpiresAt->after(now);
    if (!keep) gone.push_back(id);
  }
  for (const auto& id : gone) st.browserLinks.erase(id);
  return static_cast<int64_t>(gone.size());
}

BrowserThreads browserThreadsLocked(const model::State& st, const browserScope& scope) {
  const std::string& me = scope.person.id;
  std::set<std::string_view> tagged;
  for (const model::Message* m : notesTaggedLocked(st, scope.project.id)) tagged.insert(m->threadId);
  // Notes with a recipient person other than the owner show only under the
  // project's tag: the owner may name any of their connections, who would
  // otherwise find their own notes on the owner's site without knowing.
  const bool byPerson = !scope.recipient.id.empty() && scope.recipient.id == scope.project.ownerUserId;
  BrowserThreads out;
  for (const model::Message* m : notesOfPersonLocked(st, me)) {
    if (m->route == "inbound" || m->route == "feedback_reply" || !m->reporterId.empty()) continue;
    if (m->senderUserId.empty() || m->recipientUserId.empty()) continue;
    std::string_view other;
    if (m->senderUserId == me && !m->deletedBySender) {
      other = m->recipientUserId;
    } else if (m->recipientUserId == me && !m->deletedByRecipient) {
      other = m->senderUserId;
    } else {
      continue;
    }
    if (other == me) continue;
    if (!(byPerson && other == scope.recipient.id) && tagged.count(m->threadId) == 0) continue;
    out[m->threadId].push_back(m);
  }
  for (auto& [id, notes] : out) std::sort(notes.begin(), notes.end(), olderFirst);
  return out;
}

base::JsonValue shownNames(const model::User& u) {
  const std::string name = base::displayName(u.displayName);
  base::JsonValue v = base::JsonValue::record();
  v.set("name", name);
  v.set("first_name", base::firstName(name));
  return v;
}

bool browserUnread(const model::Message& m, std::string_view personId) {
  return m.recipientUserId == personId && !m.readAt && !m.browserOpenedAt && !m.Purged();
}

bool browserWaitingLocked(std::string_view personId, const model::State& st, const model::Message& m) {
  if (m.recipientUserId != personId || m.Closed() || m.acknowledgedAt || m.Purged()) return false;
  if (!isAskingIntent(m.intent) && (m.readAt || m.browserOpenedAt)) return false;
  return !answeredAtLocked(st, m);
}

model::Agent browserAgentLocked(std::string_view agentId, const model::State& st, const model::User& person) {
  if (auto it = st.agents.find(std::string(agentId)); it != st.agents.end()) {
    const model::Agent& a = it->second;
    if (a.userId == person.id && a.enabled && !a.Gone()) return a;
  }
  return recipientAgentLocked("", st, person, person);
}

}  // namespace vask::relay
