// The notes query's arguments: checked in a fixed order so the first problem
// a caller made is the one reported, and before anything reads the document.

#include <string>
#include <vector>

#include "base/api_error.hpp"
#include "base/text.hpp"
#include "cryptox/cipher.hpp"
#include "relay/notes/query.hpp"

namespace vask::relay {
namespace {

constexpr size_t kMaxWith = 50;
constexpr size_t kMaxThreadIds = 100;
// Compared with size() after trimming and lowering, so surrounding blanks don't count.
constexpr size_t kMaxQueryBytes = 200;

constexpr std::string_view kStatuses[] = {"all",        "unread", "unanswered_by_them", "unanswered_by_us",
                                          "undelivered", "open",   "closed"};

base::Error invalid(std::string message) { return base::badRequest("parameter_invalid", std::move(message)); }

std::string lowered(std::string_view s) { return base::toLower(base::trimSpace(s)); }

// Refuses signs, blanks and the empty string, so std::stoi on the short slices in parseDate can't
// throw.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "2026-01-31": four-digit year, two-digit month and day, a day the month has.
std::optional<base::Time> parseDate(std::string_view s) {
  // The length is checked first, which keeps the indexing and the substr calls below in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(mo) || !digits(d)) return std::nullopt;
  const int year = std::stoi(std::string(y)), month = std::stoi(std::string(mo)), day = std::stoi(std::string(d));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // The month was range-checked above, so the table index is valid. February 2024 gives 28 + 1 =
  // 29, while 2023-02-29 is refused.
  const int last = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > last) return std::nullopt;
  return base::Time::fromCivil(year, month, day);
}

base::Error badCursor() { return base::badRequest("cursor_invalid", "cursor is not one vask_notes returned."); }

// Undoes encodeNotesCursor step by step: base64url, then a JSON object, then the fields. A failure
// at any step gives the same cursor_invalid error.
base::Result<notesCursor> decodeNotesCursor(std::string_view text) {
  auto bytes = cryptox::base64UrlDecode(text);
  if (!bytes) return badCursor();
  auto parsed = base::parseJson(*bytes);
  if (!parsed || !parsed->isObject()) return badCursor();
  notesCursor c;
  // A true result here means that reading failed.
  if (base::readJsonTolerant(*parsed, c)) return badCursor();
  if (c.v != 1) return badCursor();
  return c;
}

}  // namespace

// Matches exactly, so callers lower and trim first, as parseNotesRequest does.
bool isNoteStatus(std::string_view status) {
  for (auto s : kStatuses) {
    if (s == status) return true;
  }
  return false;
}

// Null, a blank string and an empty list all give an empty result, not an error. Entries are
// trimmed and blank ones dropped, so ["a", "", " b"] gives a and b. Duplicates and letter case are
// kept, and one entry that isn't a string refuses the whole list.
base::Result<std::vector<std::string>> stringList(const base::JsonValue& v, std::string_view key) {
  std::vector<std::string> out;
  auto keep = [&out](std::string_view s) {
    s = base::trimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  };
  if (v.isNull()) return out;
  if (v.isString()) {
    keep(v.text());
    return out;
  }
  const std::string message = std::string(key) + " must be a string or a list of strings.";
  if (!v.isArray()) return invalid(message);
  for (const auto& e : v.members()) {
    if (!e.value.isString()) return invalid(message);
  }
  for (const auto& e : v.members()) keep(e.value.text());
  return out;
}

// Blank text succeeds with an empty optional, which callers must tell apart from an error.
// endOfDay affects plain dates alone: as until, 2026-01-31 moves on 24 hours so that the whole day
// falls before it, while an RFC 3339 time is taken as given.
base::Result<std::optional<base::Time>> parseNotesTime(std::string_view text, std::string_view key, bool endOfDay) {
  text = base::trimSpace(text);
  if (text.empty()) return std::optional<base::Time>();
  if (auto t = base::Time::parseRFC3339(text)) return std::optional<base::Time>(*t);
  if (auto d = parseDate(text)) {
    return std::optional<base::Time>(endOfDay ? d->add(std::chrono::hours(24)) : *d);
  }
  return invalid(std::string(key) + " must be a date (2026-01-31) or an RFC 3339 time.");
}

// Zero and negative requests take the fallback, and large ones are cut rather than refused: with
// fallback 50 and max 200, 0 gives 50 and 500 gives 200.
int64_t notesLimit(int64_t requested, int64_t fallback, int64_t max) {
  if (requested <= 0) return fallback;
  return requested > max ? max : requested;
}

// Ties a cursor to the filters it was made with. limit and cursor are blanked in a copy because
// they may differ from page to page. The result is the first 16 hex digits, 64 bits, of a SHA-256,
// so changing the keys or their order here makes cursors already handed out mismatch.
std::string notesFingerprint(const notesRequest& req, std::string_view bodies, std::string_view groupBy) {
  notesRequest r = req;
  r.limit = 0;
  r.cursor.clear();
  std::string text;
  base::JsonWriter w(text);
  w.beginObject();
  w.key("R");
  base::writeJsonValue(w, r);
  w.key("M");
  w.string(bodies);
  w.key("G");
  w.string(groupBy);
  w.endObject();
  return cryptox::hexEncode(cryptox::sha256(text)).substr(0, 16);
}

// To be accepted again, the cursor must have v = 1, and its f must equal the fingerprint of the
// request that brings it back.
std::string encodeNotesCursor(const notesCursor& c) { return cryptox::base64UrlEncode(base::toJson(c)); }

// Returns at the first bad argument, so the order of the blocks decides which error a caller sees.
// The limit and fingerprint need the settled bodies and groupBy, and the cursor check needs the
// fingerprint, so those come last.
base::Result<notesQuery> parseNotesRequest(const notesRequest& req) {
  notesQuery q;
  auto with = stringList(req.with, "with");
  if (!with) return with.error();
  if (with->size() > kMaxWith) return invalid("with takes at most 50 entries.");
  q.with = std::move(*with);

  auto threads = stringList(req.threadId, "thread_id");
  if (!threads) return threads.error();
  // Counted before duplicates are removed, so 101 copies of one id are refused.
  if (threads->size() > kMaxThreadIds) return invalid("thread_id takes at most 100 ids.");
  if (!threads->empty()) {
    // The set is created only when there is at least one id, so a set that exists is never empty.
    // It also filters repeats, while threadIDs keeps first-seen order: b, a, b gives b, a.
    q.threadSet.emplace();
    for (auto& id : *threads) {
      if (q.threadSet->insert(id).second) q.threadIDs.push_back(id);
    }
  }

  q.direction = lowered(req.direction);
  if (q.direction.empty()) q.direction = "both";
  if (q.direction != "sent" && q.direction != "received" && q.direction != "both") {
    return invalid("direction must be sent, received, or both.");
  }

  q.status = lowered(req.status);
  if (q.status.empty()) q.status = "all";
  if (!isNoteStatus(q.status)) {
    return invalid(
        "status must be one of unread, unanswered_by_them, unanswered_by_us, undelivered, open, closed, all.");
  }

  auto intents = stringList(req.intent, "intent");
  if (!intents) return intents.error();
  if (!intents->empty()) {
    q.intents.emplace();
    // Intents are lowered, unlike thread ids and with entries, which keep their case.
    for (const auto& i : *intents) q.intents->insert(base::toLower(i));
  }

  auto since = parseNotesTime(req.since, "since", false);
  if (!since) return since.error();
  q.since = *since;
  auto until = parseNotesTime(req.until, "until", true);
  if (!until) return until.error();
  q.until = *until;

  q.query = lowered(req.query);
  if (q.query.size() > kMaxQueryBytes) return invalid("query is at most 200 characters.");

  q.groupBy = lowered(req.groupBy);
  if (q.groupBy.empty()) q.groupBy = "thread";
  if (q.groupBy != "thread" && q.groupBy != "person" && q.groupBy != "none") {
    return invalid("group_by must be thread, person, or none.");
  }

  // Accepts JSON booleans as well as their spelling as strings. Null and blank mean headers, and
  // numbers, lists and objects are refused.
  const std::string badBodies = "bodies must be true, false, or \"digest\".";
  if (req.bodies.isNull()) {
    q.bodies = "headers";
  } else if (req.bodies.isBool()) {
    q.bodies = req.bodies.asBool() ? "full" : "headers";
  } else if (req.bodies.isString()) {
    const std::string b = lowered(req.bodies.text());
    if (b.empty() || b == "false" || b == "headers") {
      q.bodies = "headers";
    } else if (b == "true" || b == "full") {
      q.bodies = "full";
    } else if (b == "digest") {
      q.bodies = "digest";
    } else {
      return invalid(badBodies);
    }
  } else {
    return invalid(badBodies);
  }

  // Full bodies get a smaller page: 20 by default and at most 100, against 50 and 200. A limit of
  // 150 becomes 100 with full bodies and stays 150 for a digest.
  q.limit = q.bodies == "full" ? notesLimit(req.limit, 20, 100) : notesLimit(req.limit, 50, 200);
  q.fingerprint = notesFingerprint(req, q.bodies, q.groupBy);

  const std::string_view cursor = base::trimSpace(req.cursor);
  // A blank cursor counts as none. Otherwise it is stored only once its fingerprint matches, so
  // the same filters with limit changed from 2 to 5 still pass.
  if (!cursor.empty()) {
    auto c = decodeNotesCursor(cursor);
    if (!c) return c.error();
    if (c->f != q.fingerprint) {
      return base::badRequest("cursor_mismatch",
                              "cursor belongs to a call with different filters. Repeat the same arguments with the "
                              "new cursor; only limit may change.");
    }
    q.cursor = std::move(*c);
  }
  return q;
}

// A strict ordering for all groupings: equal keys are not less either way. "none" puts larger c
// first, then larger id. "person" puts larger pa first, then smaller p, and falls through to the
// thread order.
bool notesKeyLess(std::string_view groupBy, const notesKey& a, const notesKey& b) {
  if (groupBy == "none") {
    if (a.c != b.c) return a.c > b.c;
    return a.id > b.id;
  }
  if (groupBy == "person") {
    if (a.pa != b.pa) return a.pa > b.pa;
    if (a.p != b.p) return a.p < b.p;
  }
  // Larger ta goes first, but inside one t the order turns to ascending c. Two keys alike but for
  // c 1 and c 2 sort 1, 2 here and 2, 1 under "none". id settles the remaining ties.
  if (a.ta != b.ta) return a.ta > b.ta;
  if (a.t != b.t) return a.t < b.t;
  if (a.c != b.c) return a.c < b.c;
  return a.id < b.id;
}

}  // namespace vask::relay
