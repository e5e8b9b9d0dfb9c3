// The browser routes and how a browser gets in: the claim that trades a link's code for a token,
// the guard of the browser routes, and the cross-origin check.

#include "base/decode.hpp"
#include "cryptox/cipher.hpp"
#include "relay/browser/browser.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {
namespace {

using base::JsonValue;

// The one window for the three limits below. Each 429 answer here passes a literal 600, the same
// number of seconds, so the two must change together.
constexpr auto kRateWindow = std::chrono::seconds(600);
constexpr int kClaimsPerAddress = 30;
constexpr int kRequestsPerAddress = 300;
// Counted per link and inside the address limit: three busy browsers behind one address could make
// 3 x 120 = 360 requests, so they meet the address limit of 300 first.
constexpr int kRequestsPerLink = 120;
constexpr size_t kMaxUserAgentBytes = 300;
// A link's last use is written at most this often.
constexpr auto kTouchEvery = std::chrono::hours(1);

// The body of a claim. An empty or absent key skips the check against the project's own key, so an
// empty key is not an error.
struct claimRequest {
  std::string code;
  std::string key;
  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("code", &claimRequest::code), field("key", &claimRequest::key)};
  }
};

Error errNotLinked() {
  return base::unauthorized(
      "This browser is no longer linked: it was forgotten or revoked, went unused for a long time, or the site was "
      "removed from the project. Ask your agent for a new link to this page.");
}

}  // namespace

void Browser::addRoutes(RouteTable& t) {
  // This route goes in without the token guard because the caller has no token yet. The handler
  // therefore does its own rate limit and origin check.
  t.add({"POST /api/v1/browser/claim", RouteTable::plain(this, &Browser::handleBrowserClaim), kTinyBody});
  // Puts a member handler behind the guard. The wrapper keeps this as a plain pointer, so the
  // Browser must outlive the route table.
  auto browser = [this](void (Browser::*h)(ResponseWriter&, Request&, const browserScope&)) {
    return withBrowserToken([this, h](ResponseWriter& w, Request& r, const browserScope& s) { (this->*h)(w, r, s); });
  };
  t.add({"GET /api/v1/browser/threads", browser(&Browser::handleBrowserThreads)});
  // Opening a thread records its notes as opened in the browser: HEAD must not run it.
  t.add({"GET /api/v1/browser/threads/{threadID}", browser(&Browser::handleBrowserThread), kDefaultBodyCap, true});
  t.add({"POST /api/v1/browser/threads/{threadID}/reply", browser(&Browser::handleBrowserReply), kTextBody});
  t.add({"POST /api/v1/browser/notes", browser(&Browser::handleBrowserNewNote), kTextBody});
  t.add({"DELETE /api/v1/browser/token", browser(&Browser::handleBrowserForget)});
}

bool Browser::browserPreflightOK(std::string_view origin) {
  // With no origin there is nothing to match, so the store is not read.
  if (origin.empty()) return false;
  return ctx_.store.View([&](const model::State& st) { return anyProjectListsOriginLocked(st, origin); });
}

void Browser::handleBrowserClaim(ResponseWriter& w, Request& r) {
  // Counted before the body is looked at, so malformed claims use up the allowance too. The key
  // prefix keeps this count apart from the guard's "brw-ip:" count.
  if (!ctx_.limiter.Allow("brw-claim:" + ctx_.clientKey(r), kClaimsPerAddress, kRateWindow)) {
    writeError(w, base::apiError(429, "rate_limited", "Too many link attempts from this address. Try again later.",
                                 600));
    return;
  }
  // The size is tested as well as the flag, so a body that arrived whole but too long is still
  // refused before it is parsed.
  if (r.bodyOverCap || r.body.size() > static_cast<size_t>(kTinyBody)) {
    w.closeAfterReply();
    writeError(w, base::badRequest("body_too_large", "Request body is too large."));
    return;
  }
  claimRequest req;
  if (Error err = base::decodeStrict(r.body, req, ctx_.feedbackDocURL())) {
    writeError(w, err);
    return;
  }
  // Spaces picked up while copying would change the hash and make a good code look unknown.
  const std::string code(base::trimSpace(req.code));
  if (!std::string_view(code).starts_with(kBrowserCodePrefix)) {
    writeError(w, base::badRequest("parameter_invalid", "code must be the vask_bc_... code from the link."));
    return;
  }
  const std::string origin = requestOrigin(r);
  // Made before the transaction, so a failure here leaves the code unspent.
  auto token = cryptox::RandomToken(kBrowserTokenPrefix, kBrowserTokenBytes);
  if (!token) {
    writeError(w, token.error().wrap("browser token"));
    return;
  }
  const std::string userAgent(base::cutBytes(displayText(r.headers.get("User-Agent"), 0), kMaxUserAgentBytes));
  const std::string codeHash = cryptox::HashToken(code);
  const std::string key(base::trimSpace(req.key));
  const base::Time now = nowUTC();
  JsonValue answer;
  // Every refusal returns before the link changes, so the rolled-back
  // transaction leaves the code usable until it expires.
  Error err = ctx_.store.Update([&](model::State& st) -> Error {
    // Unknown, spent and expired codes share one answer, so the caller can't tell which it was.
    // The expiry must lie strictly after now: a code with 10 minutes to live works at 9:59 and
    // fails at 10:00.
    const model::BrowserLink* found = browserLinkByCodeHashLocked(st, codeHash);
    if (found == nullptr || found->claimedAt || !found->codeExpiresAt || !found->codeExpiresAt->after(now)) {
      return base::unauthorized(
          "This link was already used or has expired. Ask your agent for a new link to this page.");
    }
    // The project can change between making the code and claiming it, so its existence and its
    // origin list are checked again here.
    auto p = st.projects.find(found->projectId);
    if (p == st.projects.end() || !originListed(p->second, found->origin)) {
      return base::unauthorized("The project behind this link no longer accepts this site.");
    }
    if (origin != found->origin) {
      return base::forbidden("origin_not_allowed",
                             "This link was made for " + found->origin + "; it can only be used on that site.");
    }
    // Several projects may list the same origin, so a matching origin alone doesn't prove that the
    // page belongs to this link's project.
    if (!key.empty() && !cryptox::ConstantTimeEqual(key, p->second.publishableKey)) {
      return base::forbidden("key_mismatch", "This link was made for another project on this site.");
    }
    const model::Project project = p->second;
    // found is read-only, so the link is fetched again for writing. Clearing the hash is what
    // makes the code work once.
    model::BrowserLink& link = st.browserLinks.at(found->id);
    link.codeHash.clear();
    link.codeExpiresAt.reset();
    // The store gets only the hash. The plain token exists in this answer alone and can't be
    // recovered later.
    link.tokenHash = cryptox::HashToken(*token);
    link.claimedAt = now;
    // The idle limit counts from the last use, so the claim itself has to count as one.
    link.lastUsedAt = now;
    link.userAgent = userAgent;
    bumpLocked(st, "browser_links_claimed");
    const model::User person = userOr(st, link.userId);
    const model::User with = projectRecipientPersonLocked(st, project);
    // Built inside the transaction because the names come from its state, but sent only once
    // Update has succeeded, so no token goes out for a link that was not stored.
    answer = replyObject({{"object", "browser_link"},
                          {"id", link.id},
                          {"token", *token},
                          {"person", shownNames(person)},
                          {"with", shownNames(with)},
                          {"project", replyObject({{"id", project.id}, {"name", project.name}})},
                          {"origin", link.origin},
                          {"note", "Keep token private. It shows this person's notes with " +
                                       displayName(with.displayName) +
                                       " on this site. DELETE /api/v1/browser/token forgets it."}});
    return {};
  });
  if (err) {
    writeError(w, err);
    return;
  }
  w.header().set("Access-Control-Allow-Origin", origin);
  writeJSON(w, 201, answer);
}

// The checks run in a fixed order: address limit, token form, live link, origin, link limit. A
// request that fails one neither reaches next nor refreshes the link's last use.
PlainHandler Browser::withBrowserToken(BrowserHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // Before the token is looked at, so guessing costs the guesser too.
    if (!ctx_.limiter.Allow("brw-ip:" + ctx_.clientKey(r), kRequestsPerAddress, kRateWindow)) {
      writeError(w, base::apiError(429, "rate_limited", "Too many requests from this address. Try again later.", 600));
      return;
    }
    const std::string token = parseBearer(r);
    // An agent's token or a missing one stops here, before any hashing or store read.
    if (!std::string_view(token).starts_with(kBrowserTokenPrefix)) {
      writeError(w, base::unauthorized("A browser token is required: Authorization: Bearer vask_brw_... The Feedback "
                                       "button gets one when its page is opened from a link your agent made."));
      return;
    }
    const std::string hash = cryptox::HashToken(token);
    const base::Time now = nowUTC();
    // Holds copies, so the handler can use them after the read has ended. It stays empty when the
    // token is unknown or its link has lapsed, and both give the same 401.
    std::optional<browserScope> scope;
    const Error readErr = ctx_.store.View([&](const model::State& st) -> Error {
      const model::BrowserLink* link = browserLinkByTokenHashLocked(st, hash);
      if (link == nullptr || !browserLinkLive(now, st, *link)) return {};
      browserScope s;
      s.link = *link;
      // browserLinkLive has just confirmed that the project and the person exist, which the two at
      // calls rely on.
      s.project = st.projects.at(link->projectId);
      s.person = st.users.at(link->userId);
      // Worked out anew on each request, so a changed recipient person takes effect without
      // linking again.
      s.recipient = projectRecipientPersonLocked(st, s.project);
      scope = std::move(s);
      return {};
    });
    if (readErr) {
      writeError(w, readErr);
      return;
    }
    if (!scope) {
      writeError(w, errNotLinked());
      return;
    }
    // A request without an Origin header compares as "" and is refused as well.
    if (requestOrigin(r) != scope->link.origin) {
      writeError(w, base::forbidden("origin_not_allowed", "This browser was linked on " + scope->link.origin +
                                                              "; requests from other pages are refused."));
      return;
    }
    // Set before the link limit, so the page's script can read that 429 too.
    w.header().set("Access-Control-Allow-Origin", scope->link.origin);
    if (!ctx_.limiter.Allow("brw:" + scope->link.id, kRequestsPerLink, kRateWindow)) {
      writeError(w, base::apiError(429, "rate_limited", "Too many requests from this browser. Try again later.", 600));
      return;
    }
    // Saves a store write on most requests. With a stored time of 10:00, a use at 10:40 writes
    // nothing and one at 11:01 does, so the stored time can trail the real one by up to an hour,
    // little against a 90-day idle limit.
    if (now.sub(scope->link.lastUsedAt) > kTouchEvery) {
      // Bookkeeping only: a failure keeps the older time, and a link removed
      // since the check is not brought back.
      (void)ctx_.store.Update([&](model::State& st) -> Error {
        if (std::as_const(st.browserLinks).find(scope->link.id) != st.browserLinks.end()) {
          st.browserLinks.at(scope->link.id).lastUsedAt = now;
        }
        return {};
      });
    }
    next(w, r, *scope);
  };
}

}  // namespace vask::relay
