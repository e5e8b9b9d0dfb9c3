#pragma once
// The notes query: one filtered, paged read over everything an agent sent and
// received. The request is checked without reading the document
// (query_request.cpp), planned in one read and marked in one write
// (query_plan.cpp), and rendered (query_render.cpp).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "model/state.hpp"

namespace vask::cryptox {
class Cipher;
}

namespace vask::relay {

// Whether the note's subject, body or context summary, next step, facts or
// questions hold the lower-cased text.
bool noteMatchesQuery(const cryptox::Cipher& cipher, std::string_view q, const model::Message& m);

// The arguments as received. with, thread_id, intent and bodies stay raw JSON
// until they are checked, so a wrong type gets the argument's own message.
struct notesRequest {
  base::JsonValue with;
  base::JsonValue threadId;
  std::string direction;
  std::string status;
  base::JsonValue intent;
  std::string since;
  std::string until;
  std::string query;
  std::string groupBy;
  base::JsonValue bodies;
  int64_t limit = 0;
  std::string cursor;

  // Empty members are left out, which is also the fingerprint's rule.
  static constexpr auto jsonFields() {
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{
        field("with", &notesRequest::with, kOmitEmpty),
        field("thread_id", &notesRequest::threadId, kOmitEmpty),
        field("direction", &notesRequest::direction, kOmitEmpty),
        field("status", &notesRequest::status, kOmitEmpty),
        field("intent", &notesRequest::intent, kOmitEmpty),
        field("since", &notesRequest::since, kOmitEmpty),
        field("until", &notesRequest::until, kOmitEmpty),
        field("query", &notesRequest::query, kOmitEmpty),
        field("group_by", &notesRequest::groupBy, kOmitEmpty),
        field("bodies", &notesRequest::bodies, kOmitEmpty),
        field("limit", &notesRequest::limit, kOmitEmpty),
        field("cursor", &notesRequest::cursor, kOmitEmpty),
    };
  }
};

// The sort key of one item; times are nanoseconds since the epoch.
struct notesKey {
  int64_t pa = 0;
  std::string p;
  int64_t ta = 0;
  std::string t;
  int64_t c = 0;
  std::string id;

  static constexpr auto jsonFields() {
    using base::field;
    using base::kOmitEmpty;
    return std::tuple{field("pa", &notesKey::pa, kOmitEmpty), field("p", &notesKey::p, kOmitEmpty),
                      field("ta", &notesKey::ta, kOmitEmpty), field("t", &notesKey::t, kOmitEmpty),
                      field("c", &notesKey::c, kOmitEmpty),   field("id", &notesKey::id, kOmitEmpty)};
  }
};

struct notesCursor {
  int64_t v = 0;
  int64_t a = 0;
  std::string f;
  notesKey k;

  static constexpr auto jsonFields() {
    using base::field;
    return std::tuple{field("v", &notesCursor::v), field("a", &notesCursor::a), field("f", &notesCursor::f),
                      field("k", &notesCursor::k)};
  }
};

// The validated query; only parseNotesRequest makes one.
struct notesQuery {
  std::vector<std::string> with;
  std::optional<std::set<std::string>> threadSet;
  std::vector<std::string> threadIDs;
  std::string direction = "both";
  std::string status = "all";
  std::optional<std::set<std::string>> intents;
  std::optional<base::Time> since;
  std::optional<base::Time> until;
  std::string query;
  std::string groupBy = "thread";
  std::string bodies = "headers";
  int64_t limit = 50;
  std::optional<notesCursor> cursor;
  std::string fingerprint;
};

base::Result<notesQuery> parseNotesRequest(const notesRequest& req);
// "with", "thread_id" and "intent": a string or a list of strings, trimmed,
// blank entries dropped.
base::Result<std::vector<std::string>> stringList(const base::JsonValue& v, std::string_view key);
// An RFC 3339 time, or a date (midnight UTC; the next midnight when endOfDay).
base::Result<std::optional<base::Time>> parseNotesTime(std::string_view text, std::string_view key, bool endOfDay);
int64_t notesLimit(int64_t requested, int64_t fallback, int64_t max);
// 16 hex digits over the arguments as received, limit and cursor left out.
std::string notesFingerprint(const notesRequest& req, std::string_view bodies, std::string_view groupBy);
std::string encodeNotesCursor(const notesCursor& c);
bool isNoteStatus(std::string_view status);

// Whether key a sorts before key b under the grouping.
bool notesKeyLess(std::string_view groupBy, const notesKey& a, const notesKey& b);

// One visible note as the query sees it.
struct notesFacts {
  model::Message m;
  bool sent = false;
  std::string otherUser;
  std::string otherAgent;
  std::string otherKey;
  std::optional<base::Time> answeredAt;

  bool unread() const { return !sent && !m.readAt && !m.Purged(); }
  bool undelivered() const { return sent && !m.deliveredAt; }
  bool unansweredByUs() const;
  bool unansweredByThem() const { return sent && !answeredAt && !m.acknowledgedAt && !m.Closed(); }
  bool hasStatus(std::string_view status) const;
};

struct notesThread {
  std::string id;
  std::vector<size_t> notes;  // indexes into notesPlan::facts, oldest first
  int64_t matched = 0;
  base::Time last;
  std::string otherKey;
};

struct notesItem {
  notesKey key;
  std::optional<size_t> facts;  // index into notesPlan::facts; none for a digest thread
  std::string thread;
};

struct withMatcher {
  std::unordered_set<std::string> users;
  std::unordered_set<std::string> endpoints;  // user id + "/" + agent slug
  bool feedback = false;
  std::vector<std::string> unmatched;
};

struct notesPerson {
  std::string key;
  std::string userID;
  std::string person;
  std::string handle;
  std::string address;
  int64_t notes = 0, sent = 0, received = 0, unread = 0, byThem = 0, byUs = 0, undelivered = 0;
  std::optional<base::Time> lastHeard, lastSent;
  base::Time last;
  std::map<std::string, int64_t> undeliveredTo;
};

struct notesPlan {
  model::User me;
  // The ids of me's organizations, so rendering addresses people without
  // reading the memberships again.
  std::vector<std::string> myOrgIds;
  base::Time asOf;
  // Every note visible to the agent up to asOf; the lists below index it.
  std::vector<notesFacts> facts;
  std::vector<size_t> candidates;
  std::unordered_map<std::string, notesThread> threads;
  std::map<std::string, notesPerson> people;
  std::vector<notesItem> page;
  int64_t total = 0;
  int64_t threadCount = 0;
  int64_t remaining = 0;
  std::optional<notesKey> lastKey;
  std::vector<std::string> unknownThreads;
  std::vector<std::string> unmatched;
  std::vector<std::string> toDeliver;
  std::vector<std::string> toOpen;
  bool sawInbound = false;
};

// The "with" argument resolved against the people of the caller's notes
// (handles: person key to user id) and the caller's organizations; none when
// there are no entries.
std::optional<withMatcher> resolveWithLocked(const std::vector<std::string>& with,
                                             const std::unordered_map<std::string, std::string>& handles,
                                             const model::State& st, const model::User& user,
                                             const std::vector<const model::Org*>& myOrgs);
bool withMatches(const withMatcher& w, const notesFacts& f, const model::State& st);
// Fills plan.people from the candidates, before the status filter.
void summarizePeopleLocked(notesPlan& plan, const model::State& st, const std::vector<const model::Org*>& myOrgs);

// The renderer's wording helpers.
std::string agoText(const std::optional<base::Time>& t, base::Time now);
std::string notesSecurityNotice(bool feedback);

}  // namespace vask::relay
