// The notes query's selection, paging and marking. Planning reads the
// caller's notes from the note index (never the whole document); marking and
// rendering share one write, so a page that cannot be shown marks nothing.

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "relay/core/counters.hpp"
#include "relay/core/indexes.hpp"
#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"
#include "relay/notes/query.hpp"
#include "relay/people/people.hpp"

namespace vask::relay {
namespace {

// When each person sent notes into one thread, oldest first: the earliest
// note after a given one from its recipient is its answer in the thread.
using ThreadSenders = std::unordered_map<std::string, std::vector<base::Time>>;

// A person's handle as the person key, or as a with entry is compared.
std::string handleKey(const model::User& u) { return base::toLower(u.handle); }

// Turns a lower-cased handle into a user id. It holds references only, so it must not outlive the
// state, the user and the two containers it is built from.
struct personLookup {
  const model::State& st;
  const model::User& me;
  const std::unordered_map<std::string, std::string>& handles;  // person key -> user id
  const std::vector<const model::Org*>& myOrgs;

  // The members of one organization, read from the membership keys
  // ("org:user") without walking any other organization's.
  template <class Fn>
  void eachMember(const model::Org& org, Fn fn) const {
    // The colon is part of the prefix, so "org_a:" cannot also match the keys of "org_ab". The
    // keys are sorted, so one organization's members form a single run that begins at lower_bound
    // and ends at the first key with another prefix.
    const std::string prefix = org.id + ":";
    for (auto it = st.memberships.lower_bound(prefix);
         it != st.memberships.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      fn(it->second.userId);
    }
  }

  std::string memberWithHandle(const model::Org& org, std::string_view h) const {
    std::string found;
    eachMember(org, [&](const std::string& userId) {
      // eachMember cannot be stopped early, so the walk goes on after a hit and this check keeps
      // the first one in key order.
      if (!found.empty()) return;
      auto u = st.users.find(userId);
      if (u != st.users.end() && base::equalFold(u->second.handle, h)) found = userId;
    });
    return found;
  }

  // The user id a lower-cased handle names, first hit wins; empty for nobody.
  std::string find(const std::string& h, const model::Org* within) const {
    // The caller's own handle is tried first, then the people in the agent's notes, then
    // redirected handles, then organization members. `within` narrows only that last step.
    if (base::equalFold(me.handle, h)) return me.id;
    if (auto it = handles.find(h); it != handles.end()) return it->second;
    if (auto r = st.handleRedirects.find(h); r != st.handleRedirects.end()) {
      auto u = st.users.find(r->second.userId);
      // A redirected handle counts only when its owner's present handle is among the people in the
      // notes; otherwise the search goes on to the organizations.
      if (u != st.users.end() && handles.count(handleKey(u->second)) > 0) return u->first;
    }
    if (within != nullptr) return memberWithHandle(*within, h);
    for (const model::Org* org : myOrgs) {
      std::string id = memberWithHandle(*org, h);
      if (!id.empty()) return id;
    }
    return {};
  }
};

const model::Org* myOrgBySlug(const std::vector<const model::Org*>& myOrgs, std::string_view slug) {
  for (const model::Org* org : myOrgs) {
    // Only the stored slug is lowered here, so the caller must pass one that is already in lower
    // case, as resolveWithLocked does.
    if (base::toLower(org->slug) == slug) return org;
  }
  return nullptr;
}

int64_t nanos(base::Time t) { return t.unixNano(); }

}  // namespace

bool notesFacts::unansweredByUs() const {
  // An answer, an acknowledgement or closing the note each end the wait on their own.
  return !sent && isAskingIntent(m.intent) && !answeredAt && !m.acknowledgedAt && !m.Closed();
}

bool notesFacts::hasStatus(std::string_view status) const {
  if (status == "unread") return unread();
  if (status == "undelivered") return undelivered();
  if (status == "unanswered_by_us") return unansweredByUs();
  if (status == "unanswered_by_them") return unansweredByThem();
  if (status == "open") return !m.Closed();
  if (status == "closed") return m.Closed();
  // An empty or unlisted status keeps the note.
  return true;
}

std::optional<withMatcher> resolveWithLocked(const std::vector<std::string>& with,
                                             const std::unordered_map<std::string, std::string>& handles,
                                             const model::State& st, const model::User& user,
                                             const std::vector<const model::Org*>& myOrgs) {
  // No entries gives nullopt, which means no filter. A matcher in which nothing resolved is
  // different: it rejects every note, so asking for an unknown handle finds nothing instead of
  // everything.
  if (with.empty()) return std::nullopt;
  withMatcher out;
  const personLookup lookup{st, user, handles, myOrgs};
  for (const auto& entry : with) {
    // " @Marlo " becomes "marlo". `entry` itself stays as it came, because that is the form
    // reported back when nobody matches.
    std::string_view e = base::trimSpace(entry);
    if (!e.empty() && e.front() == '@') e.remove_prefix(1);
    const std::string h = base::toLower(e);
    if (h == "feedback") {
      out.feedback = true;
      continue;
    }
    const auto slash = h.find('/');
    // A leading slash leaves no prefix to look up, so "/codex" is treated as one whole handle.
    if (slash == std::string::npos || slash == 0) {
      // A person wins over an organization of the same name; the organization's members are added
      // only when no person is found.
      if (std::string id = lookup.find(h, nullptr); !id.empty()) {
        out.users.insert(id);
      } else if (const model::Org* org = myOrgBySlug(myOrgs, h)) {
        lookup.eachMember(*org, [&](const std::string& member) {
          // Leaving the caller out keeps notes between their own agents from matching an
          // organization. Naming the caller's own handle still finds those notes.
          if (member != user.id) out.users.insert(member);
        });
      } else {
        out.unmatched.push_back(entry);
      }
      continue;
    }
    const std::string prefix = h.substr(0, slash), rest = h.substr(slash + 1);
    // "hollin/ines" is read as organization and member first. If that finds nobody, the prefix is
    // read as a person and the rest as an agent slug, so "marlo/codex" becomes marlo's user id
    // followed by "/codex", the form withMatches compares.
    if (const model::Org* org = myOrgBySlug(myOrgs, prefix)) {
      if (std::string id = lookup.find(rest, org); !id.empty()) {
        out.users.insert(id);
        continue;
      }
    }
    if (std::string id = lookup.find(prefix, nullptr); !id.empty()) {
      out.endpoints.insert(id + "/" + rest);
    } else {
      out.unmatched.push_back(entry);
    }
  }
  return out;
}

bool withMatches(const withMatcher& w, const notesFacts& f, const model::State& st) {
  // A note with no other user can match only through the feedback entry, whatever users and
  // endpoints are listed.
  if (f.otherUser.empty()) return w.feedback && f.m.Inbound();
  if (w.users.count(f.otherUser) > 0) return true;
  if (w.endpoints.empty()) return false;
  return w.endpoints.count(f.otherUser + "/" + agentOr(st, f.otherAgent).slug) > 0;
}

bool noteMatchesQuery(const cryptox::Cipher& cipher, std::string_view q, const model::Message& m) {
  // `q` must arrive in lower case, since only the note's text is lowered below.
  if (m.Purged()) return false;
  for (const char* field : {"subject", "body"}) {
    // A field that cannot be opened counts as no match here and does not fail the query.
    auto text = openMessageField(cipher, field, m);
    if (text && base::toLower(*text).find(q) != std::string::npos) return true;
  }
  auto context = openMessageField(cipher, "context", m);
  if (!context || context->empty()) return false;
  model::ContextPacket p;
  if (base::decodeJsonTolerant(*context, p)) return false;
  // The newline between the pieces keeps a one-line query from matching across the end of one fact
  // and the start of the next.
  std::string searched = p.summary + "\n" + p.proposedNextStep;
  for (const auto* list : {&p.facts, &p.questions}) {
    for (const auto& s : *list) searched.append("\n").append(s);
  }
  return base::toLower(searched).find(q) != std::string::npos;
}

// Gathers facts on the notes the agent can see, narrows them to candidates, then to the status
// matches, and cuts one sorted page from those. It changes only `plan`: the ids to mark are listed
// there for opNotes to act on. `plan.asOf` must be set before the call.
void Notes::planNotesLocked(const model::State& st, const model::User& u, const model::Agent& a,
                             const notesQuery& q, notesPlan& plan) const {
  // The stored user is preferred to the one passed in, which serves only when the state has no
  // such user.
  auto meIt = st.users.find(a.userId);
  plan.me = meIt != st.users.end() ? meIt->second : u;
  const std::vector<const model::Org*> myOrgs = userOrgsLocked(st, plan.me.id);
  for (const model::Org* org : myOrgs) plan.myOrgIds.push_back(org->id);

  std::unordered_map<std::string, std::string> handles;
  std::unordered_map<std::string, ThreadSenders> senders;
  auto threadSenders = [&](const std::string& threadId) -> const ThreadSenders& {
    // Each thread is read and sorted once, however many of its notes ask for an answer time.
    auto [it, added] = senders.try_emplace(threadId);
    if (added) {
      for (const model::Message* o : notesInThreadLocked(st, threadId)) {
        it->second[o->senderUserId].push_back(o->createdAt);
      }
      for (auto& [user, times] : it->second) std::sort(times.begin(), times.end());
    }
    return it->second;
  };
  auto answeredAt = [&](const model::Message& m) {
    std::optional<base::Time> first;
    const ThreadSenders& ts = threadSenders(m.threadId);
    if (auto it = ts.find(m.recipientUserId); it != ts.end()) {
      // upper_bound asks for a strictly later time. If the recipient wrote at minutes 0 and 2, a
      // note of minute 1 was answered at 2, and a note of minute 2 has no answer in the thread.
      auto later = std::upper_bound(it->second.begin(), it->second.end(), m.createdAt);
      if (later != it->second.end()) first = *later;
    }
    for (const model::Message* o : notesAnsweringLocked(st, m.id)) {
      // An answer by reference may sit in another thread, but it must come from the recipient and
      // name this note. The earlier of it and the thread answer wins.
      if (o->id == m.id || o->senderUserId != m.recipientUserId || !o->AnswersID(m.id)) continue;
      if (!first || o->createdAt < *first) first = o->createdAt;
    }
    return first;
  };

  std::map<std::string, base::Time> personTimes;
  for (const model::Message* m : notesOfAgentLocked(st, a.id)) {
    // Notes newer than asOf are left out, so later pages do not take in notes created since the
    // first one.
    if (!m->VisibleToAgent(a.id) || m->createdAt > plan.asOf) continue;
    notesFacts f;
    f.m = *m;
    f.sent = m->senderAgentId == a.id;
    if (f.sent) {
      f.otherUser = m->recipientUserId;
      f.otherAgent = m->recipientAgentId;
    } else if (!m->Inbound()) {
      f.otherUser = m->senderUserId;
      f.otherAgent = m->senderAgentId;
    }
    f.otherKey = f.otherUser.empty() ? "feedback" : handleKey(userOr(st, f.otherUser));
    // These handles feed the `with` lookup further down, which is why every note is walked before
    // any filter is applied.
    if (!f.otherUser.empty()) handles.emplace(f.otherKey, f.otherUser);
    f.answeredAt = answeredAt(*m);

    notesThread& t = plan.threads[m->threadId];
    if (t.id.empty()) t.id = m->threadId;
    // This is the index the note will have: its facts are appended at the end of this pass, so
    // nothing may be pushed in between.
    t.notes.push_back(plan.facts.size());
    if (m->createdAt > t.last) {
      t.last = m->createdAt;
      t.otherKey = f.otherKey;
    }
    auto [pt, added] = personTimes.emplace(f.otherKey, m->createdAt);
    if (!added && m->createdAt > pt->second) pt->second = m->createdAt;
    plan.facts.push_back(std::move(f));
  }
  for (auto& [id, t] : plan.threads) {
    // Rendering takes the front of this list as the thread's starter and the back as its newest
    // note. The id settles equal times.
    std::sort(t.notes.begin(), t.notes.end(), [&](size_t x, size_t y) {
      const model::Message &mx = plan.facts[x].m, &my = plan.facts[y].m;
      if (mx.createdAt != my.createdAt) return mx.createdAt < my.createdAt;
      return mx.id < my.id;
    });
  }
  for (const auto& id : q.threadIDs) {
    // "Unknown" means that the agent sees no note in the thread up to asOf; whether the thread
    // exists at all is not told apart.
    if (plan.threads.count(id) == 0) plan.unknownThreads.push_back(id);
  }
  const std::optional<withMatcher> with = resolveWithLocked(q.with, handles, st, plan.me, myOrgs);
  if (with) plan.unmatched = with->unmatched;

  for (size_t i = 0; i < plan.facts.size(); ++i) {
    const notesFacts& f = plan.facts[i];
    const model::Message& m = f.m;
    if (q.threadSet && q.threadSet->count(m.threadId) == 0) continue;
    if ((q.direction == "sent" && !f.sent) || (q.direction == "received" && f.sent)) continue;
    if (q.intents && q.intents->count(m.intent) == 0) continue;
    // The start is inclusive and the end exclusive: since 10:00 until 11:00 keeps a note of 10:00
    // and drops one of 11:00.
    if (q.since && m.createdAt < *q.since) continue;
    if (q.until && !(m.createdAt < *q.until)) continue;
    if (with && !withMatches(*with, f, st)) continue;
    // Last, so only notes every other filter kept are decrypted.
    if (!q.query.empty() && !noteMatchesQuery(ctx_.cipher, q.query, m)) continue;
    plan.candidates.push_back(i);
  }
  // Runs before the status filter, so a query for unread notes still gets summary counts for the
  // other statuses.
  summarizePeopleLocked(plan, st, myOrgs);

  std::vector<size_t> matched;
  for (size_t i : plan.candidates) {
    const notesFacts& f = plan.facts[i];
    if (f.m.Inbound()) plan.sawInbound = true;
    if (!f.hasStatus(q.status)) continue;
    matched.push_back(i);
    ++plan.threads[f.m.threadId].matched;
  }

  const bool person = q.groupBy == "person";
  const bool digest = q.bodies == "digest";
  std::vector<notesItem> items;
  std::unordered_set<std::string> seenThreads;
  for (size_t i : matched) {
    const notesFacts& f = plan.facts[i];
    const notesThread& t = plan.threads[f.m.threadId];
    const bool newThread = seenThreads.insert(t.id).second;
    // A digest has one item per thread, made when the first matching note of that thread is met.
    if (digest && !newThread) continue;
    notesItem item;
    // The sort time is that of the thread's newest visible note, even when that note did not
    // match. All items of a thread therefore carry the same time.
    item.key.ta = nanos(t.last);
    item.key.t = t.id;
    // A digest thread goes under the person of its newest note, while a single note goes under its
    // own other party.
    const std::string& personKey = digest ? t.otherKey : f.otherKey;
    if (person) {
      item.key.pa = nanos(personTimes[personKey]);
      item.key.p = personKey;
    }
    if (digest) {
      item.thread = t.id;
    } else {
      item.facts = i;
      item.key.c = nanos(f.m.createdAt);
      item.key.id = f.m.id;
    }
    items.push_back(std::move(item));
  }
  plan.threadCount = static_cast<int64_t>(seenThreads.size());

  // Digest items carry no note time or id, so an ungrouped digest is ordered as threads.
  const std::string grouping = digest && q.groupBy == "none" ? "thread" : q.groupBy;
  auto less = [&](const notesItem& x, const notesItem& y) { return notesKeyLess(grouping, x.key, y.key); };
  std::sort(items.begin(), items.end(), less);
  plan.total = static_cast<int64_t>(items.size());

  auto start = items.begin();
  if (q.cursor) {
    // Starts at the first item past the last key shown, so nothing repeats and that item need not
    // exist any more. The ordering must be the one used for the sort.
    start = std::upper_bound(items.begin(), items.end(), q.cursor->k,
                             [&](const notesKey& k, const notesItem& it) { return notesKeyLess(grouping, k, it.key); });
  }
  const auto left = static_cast<int64_t>(items.end() - start);
  auto end = start + std::min(left, q.limit);
  plan.page.assign(std::make_move_iterator(start), std::make_move_iterator(end));
  plan.remaining = static_cast<int64_t>(items.end() - end);
  if (!plan.page.empty()) plan.lastKey = plan.page.back().key;

  for (const notesItem& item : plan.page) {
    if (item.facts) {
      const notesFacts& f = plan.facts[*item.facts];
      // Only the agent a note is addressed to can mark it.
      if (f.sent || f.m.recipientAgentId != a.id) continue;
      // A zero-retention note is opened even if it was read before, because opening is what leads
      // to its purge. A purged note can still be marked delivered, but not opened.
      if (q.bodies == "full" && !f.m.Purged() && (!f.m.readAt || zeroRetentionLocked(st, f.m))) {
        plan.toOpen.push_back(f.m.id);
      } else if (!f.m.deliveredAt) {
        plan.toDeliver.push_back(f.m.id);
      }
      continue;
    }
    for (size_t i : plan.threads[item.thread].notes) {
      // A digest describes the whole thread, so its received notes are delivered whether or not
      // they matched the filters.
      const notesFacts& f = plan.facts[i];
      if (!f.sent && !f.m.deliveredAt) plan.toDeliver.push_back(f.m.id);
    }
  }
}

// Plans inside a read, and renders there too if nothing needs marking. Otherwise marking,
// rendering and purging happen in one write, in that order.
Result<base::JsonValue> Notes::opNotes(const model::User& u, const model::Agent& a, const notesRequest& req) {
  auto parsed = parseNotesRequest(req);
  if (!parsed) return parsed.error();
  const notesQuery& q = *parsed;
  notesPlan plan;
  // A cursor brings back the first page's time, so all pages of one query share the same cutoff.
  plan.asOf = q.cursor ? base::Time::fromUnixNano(q.cursor->a) : nowUTC();

  std::optional<Result<base::JsonValue>> doc;
  Error err = ctx_.store.View([&](const model::State& st) -> Error {
    planNotesLocked(st, u, a, q, plan);
    // With nothing to mark, the page is shown from the same read.
    if (plan.toDeliver.empty() && plan.toOpen.empty()) doc.emplace(renderNotesLocked(st, plan, {}, 0, a, q));
    return {};
  });
  if (err) return err;

  if (!doc) {
    const base::Time t = nowUTC();
    err = ctx_.store.Update([&](model::State& st) -> Error {
      std::map<std::string, model::Message> updated;
      std::vector<std::string> purge;
      auto mark = [&](const std::string& id, bool open) {
        auto it = st.messages.find(id);
        // The state may have changed between the read and this write, so the note is looked up and
        // its recipient checked again.
        if (it == st.messages.end() || it->second.recipientAgentId != a.id || it->second.deletedByRecipient) return;
        model::Message& m = it->second;
        if (!m.deliveredAt) {
          m.deliveredAt = t;
          if (!m.Purged()) m.status = "delivered";
        }
        if (open && !m.Purged()) {
          // Only the first opening is counted; a zero-retention note read earlier is purged
          // without raising the counter.
          if (!m.readAt) {
            m.readAt = t;
            m.status = "read";
            bumpLocked(st, "messages_opened");
          }
          if (zeroRetentionLocked(st, m)) purge.push_back(id);
        }
        // This copy is taken after marking and before the purge, so the page shows the new status
        // along with the content.
        updated[id] = m;
      };
      for (const auto& id : plan.toDeliver) mark(id, false);
      for (const auto& id : plan.toOpen) mark(id, true);
      // A zero-retention note loses its only copy with the purge, so the
      // page is made first; a page that fails to render leaves no mark.
      auto shown = renderNotesLocked(st, plan, updated, static_cast<int64_t>(purge.size()), a, q);
      if (!shown) return shown.error();
      for (const auto& id : purge) purgeNowLocked(st, id, t);
      doc.emplace(std::move(*shown));
      return {};
    });
    if (err) return err;
  }
  // A page rendered inside the read can hold an error that View itself did not report.
  if (!*doc) return doc->error();
  // Reached only on success. Asking for sent notes alone does not count as checking the inbox.
  if (q.direction != "sent") markInboxChecked(a);
  return std::move(*doc);
}

}  // namespace vask::relay
