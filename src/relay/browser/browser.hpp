#pragma once
// Linked browsers: a person's own notes with a project's recipient person,
// read and answered inside a page of the project's site. An agent makes a
// one-time code for a page; the page's Feedback button trades it for a token
// bound to that site. Codes and tokens are kept only as hashes. Functions
// ending in Locked run on the document the caller holds inside a store
// transaction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "model/state.hpp"
#include "relay/core/area_context.hpp"
#include "relay/core/route_table.hpp"

namespace vask::relay {

inline constexpr std::string_view kBrowserCodePrefix = "vask_bc_";
inline constexpr std::string_view kBrowserTokenPrefix = "vask_brw_";
inline constexpr std::string_view kBrowserPathPrefix = "/api/v1/browser/";
inline constexpr size_t kBrowserCodeBytes = 18;
inline constexpr size_t kBrowserTokenBytes = 24;
inline constexpr auto kBrowserCodeLife = std::chrono::minutes(10);
// A claimed link not used for longer than this lapses; exactly this long is still live.
inline constexpr auto kBrowserLinkIdle = std::chrono::hours(24 * 90);
inline constexpr size_t kMaxBrowserLinksPerPerson = 20;

// What one request of a linked browser may see: its link, the link's project,
// the link's person (P) and the project's recipient person now (R).
struct browserScope {
  model::BrowserLink link;
  model::Project project;
  model::User person;
  model::User recipient;
};

// A page address as a link is made from it: its origin in normal form, the
// address written back without its fragment, and that fragment.
struct PageAddress {
  std::string origin;
  std::string withoutFragment;
  std::string fragment;
};

// http or https in any case, a host, no user information; anything else is
// 400 parameter_invalid.
base::Result<PageAddress> originOf(std::string_view address);
// The address that carries the code: the page's own fragment kept in front.
std::string browserLinkAddress(const PageAddress& page, std::string_view code);

// The project lists exactly this origin.
bool originListed(const model::Project& p, std::string_view origin);
// The Origin header trimmed, lower-cased, without trailing "/"; "" when absent.
std::string requestOrigin(const base::http::Request& r);

// The person on the other side of every browser linked to the project: the
// recipient person when set and still there, else the owner (empty when gone).
model::User projectRecipientPersonLocked(const model::State& st, const model::Project& p);

// Claimed, used within the idle limit, project and person still there, origin still listed.
bool browserLinkLive(base::Time now, const model::State& st, const model::BrowserLink& link);
// Keeps the person's most recently used links, at most the cap.
void trimBrowserLinksLocked(model::State& st, std::string_view userId);
// Removes expired codes and lapsed links; answers how many went.
int64_t sweepBrowserLinksLocked(model::State& st, base::Time now);

// The notes a linked browser shows, by thread, each thread oldest first.
using BrowserThreads = std::map<std::string, std::vector<const model::Message*>>;
BrowserThreads browserThreadsLocked(const model::State& st, const browserScope& scope);
bool browserUnread(const model::Message& m, std::string_view personId);
// {name, first_name} of a person as a browser shows them.
base::JsonValue shownNames(const model::User& u);
bool browserWaitingLocked(std::string_view personId, const model::State& st, const model::Message& m);
// The agent a new note from the browser is sent from: the one that made the
// link while it is usable, else the person's preferred one; empty when none.
model::Agent browserAgentLocked(std::string_view agentId, const model::State& st, const model::User& person);

class Notes;
class People;

// The browser routes, and the links as the person's agent and a project's
// owner make, list and revoke them.
class Browser {
 public:
  // notes is the sending pipeline; people says who may reach whom.
  Browser(const AreaContext& ctx, Notes& notes, People& people) : ctx_(ctx), notes_(notes), people_(people) {}
  void addRoutes(RouteTable& t);

  // A page of a project's site reads and answers one person's notes with the
  // project's recipient person.
  base::Result<base::JsonValue> opBrowserLinkURL(std::string_view url, std::string_view project,
                                                 const model::User& u, const model::Agent& a);
  // The live links among those candidates names, most recently used first.
  using BrowserLinkCandidates = std::function<std::vector<const model::BrowserLink*>(const model::State&)>;
  base::JsonValue listBrowserLinks(const BrowserLinkCandidates& candidates, std::string_view note);
  base::Result<base::JsonValue> revokeBrowserLink(std::string_view id, bool asOwner, const model::User& u);
  // The owner's side: revoke one link of their projects, or list one project's.
  base::Result<base::JsonValue> opProjectBrowsers(const std::string& projectId, std::string_view revokeId,
                                                  const model::User& u);
  // Some project, enabled or not, lists the origin: the cross-origin check
  // the middleware makes for every browser route.
  bool browserPreflightOK(std::string_view origin);
  using BrowserHandler = std::function<void(ResponseWriter&, Request&, const browserScope&)>;
  // Only a live browser token, from its own site, reaches next.
  PlainHandler withBrowserToken(BrowserHandler next);
  void handleBrowserClaim(ResponseWriter& w, Request& r);
  void handleBrowserThreads(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserThread(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserReply(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserNewNote(ResponseWriter& w, Request& r, const browserScope& s);
  void handleBrowserForget(ResponseWriter& w, Request& r, const browserScope& s);
  base::JsonValue browserHeadLocked(const model::State& st, const browserScope& s) const;
  base::JsonValue browserNoteView(const model::State& st, const browserScope& s, const model::Message& m) const;

 private:
  AreaContext ctx_;
  Notes& notes_;
  People& people_;
};

}  // namespace vask::relay
