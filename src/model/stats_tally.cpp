/*
 * Keeps running counts over users, agents, messages, invites and connections, so that a reader
 * need not walk the records. Each record goes through one add function with a weight: 1 puts its
 * share in, -1 takes the same share out. A rebuild clears everything and adds every record; a
 * commit applies -1 to a touched record as it was and 1 as it is now. Facts about a person gather
 * in people_, even for an id with no record, and reach the shared totals only while a record
 * exists. Both ways must end in equal maps, which sameAs compares.
 */
#include "model/stats_tally.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "model/state.hpp"

namespace vask::model {
namespace {

// The slot search stops before this index, so a stored "other" and an unlisted kind both end up
// here.
constexpr size_t kOtherKind = kAgentKinds.size() - 1;

// A time that is set but zero counts as missing.
bool present(const std::optional<base::Time>& t) { return t && !t->isZero(); }

// An entry that reaches zero is erased: idle and count rely on empty maps and on the first and
// last keys being real, and a kept zero would make sameAs differ from a rebuild.
template <class K>
void bump(std::map<K, int64_t>& m, const K& k, int64_t n) {
  auto it = m.try_emplace(k, 0).first;
  it->second += n;
  if (it->second == 0) m.erase(it);
}

// Folds into a count what a transaction touched in one map: each record as
// it was is taken out and as it is now put in, unless nothing counted changed.
template <class T, class Same, class Add>
void fold(const TrackedMap<T>& m, Same same, Add add) {
  // The same callback must compare whatever the matching add function reads; a field left out
  // would let a change to it pass uncounted.
  if (!m.touched()) return;
  m.forEachCandidate([&](const std::string& k, const T* before, const T* now) {
    if (before != nullptr && now != nullptr && same(*before, *now)) return;
    if (before != nullptr) add(k, *before, -1);
    if (now != nullptr) add(k, *now, 1);
  });
}

}  // namespace

size_t AgentKindSlot(std::string_view kind) {
  // Plain ASCII, the kinds actually stored, is compared in place; anything
  // else is lower-cased first, since a letter outside ASCII may lower-case
  // into one of the keys.
  const bool ascii = std::all_of(kind.begin(), kind.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string lowered = ascii ? std::string() : base::lowerTrimmed(kind);
  const std::string_view k = ascii ? base::trimSpace(kind) : std::string_view(lowered);
  for (size_t i = 0; i < kOtherKind; ++i) {
    if (ascii ? base::equalFoldASCII(k, kAgentKinds[i]) : k == kAgentKinds[i]) return i;
  }
  return kOtherKind;
}

void DayCounts::add(int64_t day, int64_t n) { bump(by_, day, n); }

// Writes only the days that have an entry, so the caller hands in zeros. With first 100 and seven
// slots, end is 107 and the count of day 103 goes to out[3].
void DayCounts::fill(int64_t first, std::vector<int64_t>& out) const {
  const int64_t end = first + static_cast<int64_t>(out.size());
  for (auto it = by_.lower_bound(first); it != by_.end() && it->first < end; ++it) {
    out[static_cast<size_t>(it->first - first)] = it->second;
  }
}

int64_t DayCounts::sum(int64_t first, int64_t last) const {
  int64_t n = 0;
  // Both ends are included; a last before first gives 0.
  for (auto it = by_.lower_bound(first); it != by_.end() && it->first <= last; ++it) n += it->second;
  return n;
}

void TimeCounts::add(base::Time t, int64_t n) {
  bump(exact_, t, n);
  bump(days_, t.unixDay(), n);
}

// Strictly later: whole days after t's day come from days_, then the rest of that day from exact_.
// With two entries at midnight, one at 05:00 and one the next midnight, asking after the first
// midnight gives 1 + 1 = 2.
int64_t TimeCounts::after(base::Time t) const {
  const int64_t day = t.unixDay();
  int64_t n = 0;
  for (auto it = days_.upper_bound(day); it != days_.end(); ++it) n += it->second;
  for (auto it = exact_.upper_bound(t); it != exact_.end() && it->first.unixDay() == day; ++it) n += it->second;
  return n;
}

StatsTally& StatsTally::operator=(const StatsTally& o) {
  // Nothing is taken from o; the counts held here are dropped, except on self-assignment.
  if (this != &o) reset();
  return *this;
}

void StatsTally::reset() {
  stamps_.clear();
  totals_ = {};
  // A counter missing from this list would keep its old values, and rebuild would add on top of
  // them.
  for (DayCounts* d : {&signups_, &agentsSeen_, &agentsConnected_, &notesSent_, &notesOpened_, &invitesClaimed_,
                       &firstNotes_}) {
    *d = {};
  }
  lastSeen_ = {};
  openInvites_ = {};
  events_.clear();
  people_.clear();
  for (MapFollow* f : {&users_, &agents_, &messages_, &invites_, &connections_}) f->forget();
}

bool StatsTally::Person::idle() const {
  return !exists && connectedAgents == 0 && seen.empty() && sentDays.empty() && partners.empty();
}

template <class Fn>
void StatsTally::edit(std::string_view id, Fn&& fn) {
  auto it = people_.find(id);
  if (it == people_.end()) it = people_.emplace(std::string(id), Person{}).first;
  // The iterator is used again after fn, so fn must not insert into or erase from people_.
  fn(it->second);
  if (it->second.idle()) people_.erase(it);
}

// A person's share can move rather than grow: if agents were seen at 10:00 and 12:00 and the later
// one goes, the entry in lastSeen_ has to shift from 12:00 to 10:00. Hence the old share is
// removed whole and the new one worked out afresh.
template <class Fn>
void StatsTally::change(std::string_view id, Fn&& fn) {
  edit(id, [&](Person& p) {
    count(p, -1);
    fn(p);
    count(p, 1);
  });
}

void StatsTally::rebuild(const State& s) {
  reset();
  // People first, so that the pairs and first notes below find them.
  for (const auto& [id, u] : s.users.raw()) {
    addUser(u, 1);
    setExists(id, true);
  }
  for (const auto& [id, a] : s.agents.raw()) addAgent(a, 1);
  for (const auto& [id, m] : s.messages.raw()) addNote(m, 1);
  for (const auto& [id, inv] : s.invites.raw()) addInvite(inv, 1);
  for (const auto& [id, c] : s.connections.raw()) addConnection(c, 1);
  users_.built(s.users);
  agents_.built(s.agents);
  messages_.built(s.messages);
  invites_.built(s.invites);
  connections_.built(s.connections);
}

void StatsTally::commit(const State& s) {
  if (users_.behind(s.users) || agents_.behind(s.agents) || messages_.behind(s.messages) ||
      invites_.behind(s.invites) || connections_.behind(s.connections)) {
    // One map out of step rebuilds all five, as people_ mixes facts from several. The rebuild
    // reads the maps as they stand, so folding afterwards would count the touched records twice.
    rebuild(s);
    return;
  }
  // Each change is taken in against the counts as they stand after the ones
  // before it, so the order of the maps does not matter.
  // A person who keeps their record keeps their pairs: only a record that
  // comes or goes walks them.
  if (s.users.touched()) {
    s.users.forEachCandidate([&](const std::string& id, const User* before, const User* now) {
      if (before != nullptr && now != nullptr) {
        if (before->createdAt == now->createdAt && before->signupSource == now->signupSource) return;
        addUser(*before, -1);
        addUser(*now, 1);
        return;
      }
      if (before != nullptr) {
        addUser(*before, -1);
        setExists(id, false);
      }
      if (now != nullptr) {
        addUser(*now, 1);
        setExists(id, true);
      }
    });
  }
  fold(
      s.agents,
      [](const Agent& a, const Agent& b) {
        return a.userId == b.userId && a.enabled == b.enabled && a.lastSeenAt == b.lastSeenAt &&
               a.createdAt == b.createdAt && a.kind == b.kind;
      },
      [&](const std::string&, const Agent& a, int64_t n) { addAgent(a, n); });
  fold(
      s.messages,
      [](const Message& a, const Message& b) {
        // Only the presence of deliveredAt is compared, because addNote never reads its value.
        return a.createdAt == b.createdAt && a.readAt == b.readAt && a.deliveredAt.has_value() == b.deliveredAt.has_value() &&
               a.Inbound() == b.Inbound() && a.senderUserId == b.senderUserId && a.recipientUserId == b.recipientUserId;
      },
      [&](const std::string&, const Message& m, int64_t n) { addNote(m, n); });
  fold(
      s.invites,
      [](const Invite& a, const Invite& b) {
        return a.status == b.status && a.expiresAt == b.expiresAt && a.claimedAt == b.claimedAt;
      },
      [&](const std::string&, const Invite& inv, int64_t n) { addInvite(inv, n); });
  fold(
      s.connections, [](const Connection& a, const Connection& b) { return a.status == b.status; },
      [&](const std::string&, const Connection& c, int64_t n) { addConnection(c, n); });
}

bool StatsTally::follows(const State& s) const {
  stamps_.noteAll();
  // Counts move only at commit, so a touched map means they still describe the state before the
  // transaction.
  return !users_.behind(s.users) && !agents_.behind(s.agents) && !messages_.behind(s.messages) &&
         !invites_.behind(s.invites) && !connections_.behind(s.connections) && !s.users.touched() &&
         !s.agents.touched() && !s.messages.touched() && !s.invites.touched() && !s.connections.touched();
}

bool StatsTally::sameAs(const StatsTally& o) const {
  return totals_ == o.totals_ && signups_ == o.signups_ && agentsSeen_ == o.agentsSeen_ &&
         agentsConnected_ == o.agentsConnected_ && notesSent_ == o.notesSent_ && notesOpened_ == o.notesOpened_ &&
         invitesClaimed_ == o.invitesClaimed_ && firstNotes_ == o.firstNotes_ && lastSeen_ == o.lastSeen_ &&
         openInvites_ == o.openInvites_ && events_ == o.events_ && people_ == o.people_;
}

void StatsTally::addUser(const User& u, int64_t n) {
  if (u.signupSource == "open_signup") totals_.openSignupAccounts += n;
  if (u.signupSource == "open_signup_invitee") totals_.openSignupInviteeAccounts += n;
  signups_.add(u.createdAt.unixDay(), n);
  addEvent(u.createdAt, EventRank::kAccountCreated, n);
}

void StatsTally::setExists(std::string_view id, bool on) {
  // If both people of a pair go in one transaction, the first takes the pair out and the second
  // finds the other already gone, so it is subtracted once. Coming back works the same way in
  // reverse.
  change(id, [&](Person& p) {
    // Each of their pairs counts only while both people have a record.
    for (const auto& [other, notes] : p.partners) {
      if (exists(other)) totals_.pairsWithNotes += on ? 1 : -1;
    }
    p.exists = on;
  });
}

void StatsTally::addAgent(const Agent& a, int64_t n) {
  const bool connected = a.enabled && present(a.lastSeenAt);
  if (a.enabled) totals_.enabledAgents += n;
  if (present(a.lastSeenAt)) {
    const size_t slot = AgentKindSlot(a.kind);
    agentsSeen_.add(a.createdAt.unixDay(), n);
    addEvent(a.createdAt, static_cast<uint8_t>(EventRank::kAgentConnected + slot), n);
    if (connected) {
      totals_.connectedAgents += n;
      totals_.connectedByKind[slot] += n;
      agentsConnected_.add(a.createdAt.unixDay(), n);
    }
  }
  // A last-seen time of zero gets past this line and is kept in seen, though the agent was not
  // counted as seen above.
  if (!connected && !a.lastSeenAt) return;
  change(a.userId, [&](Person& p) {
    if (connected) p.connectedAgents += n;
    if (a.lastSeenAt) bump(p.seen, *a.lastSeenAt, n);
  });
}

void StatsTally::addNote(const Message& m, int64_t n) {
  notesSent_.add(m.createdAt.unixDay(), n);
  addEvent(m.createdAt, EventRank::kNoteSent, n);
  if (m.readAt) {
    notesOpened_.add(m.readAt->unixDay(), n);
    addEvent(*m.readAt, EventRank::kNoteOpened, n);
  }
  // Inbound notes count as sent and opened but give their sender neither a first note nor a pair.
  if (m.Inbound()) return;
  change(m.senderUserId, [&](Person& p) { bump(p.sentDays, m.createdAt.unixDay(), n); });
  // A note to oneself makes no pair. edit is enough for pairs, since count does not read partners.
  if (m.deliveredAt && m.senderUserId != m.recipientUserId) addPairNote(m.senderUserId, m.recipientUserId, n);
}

// Both people hold the same number, so either side can find the pair when a record comes or goes,
// and was and now agree after both calls. Only crossing zero matters: a first note (0 to 1) adds
// the pair, a reply (1 to 2) changes nothing, and removing both takes it out at 1 to 0.
void StatsTally::addPairNote(std::string_view a, std::string_view b, int64_t n) {
  bool was = false, now = false;
  auto side = [&](std::string_view self, std::string_view other) {
    edit(self, [&](Person& p) {
      auto it = p.partners.find(other);
      if (it == p.partners.end()) it = p.partners.emplace(std::string(other), 0).first;
      was = it->second > 0;
      it->second += n;
      now = it->second > 0;
      if (it->second == 0) p.partners.erase(it);
    });
  };
  side(a, b);
  side(b, a);
  if (was != now && exists(a) && exists(b)) totals_.pairsWithNotes += now ? 1 : -1;
}

void StatsTally::addInvite(const Invite& inv, int64_t n) {
  if (inv.status == "open") openInvites_.add(inv.expiresAt, n);
  if (inv.status == "claimed") totals_.claimedInvites += n;
  // Goes by the claim time whatever the status, while claimedInvites goes by the status alone.
  if (inv.claimedAt) {
    invitesClaimed_.add(inv.claimedAt->unixDay(), n);
    addEvent(*inv.claimedAt, EventRank::kInviteAccepted, n);
  }
}

void StatsTally::addConnection(const Connection& c, int64_t n) {
  if (c.status == "active") totals_.activeConnections += n;
}

void StatsTally::addEvent(base::Time t, uint8_t rank, int64_t n) {
  if (t.isZero()) return;
  // Counting the rank down lets a walk from the highest key list low ranks first within a second.
  // At second 100, rank 0 gives 1615 and rank 7 gives 1608, so the account comes before the note.
  bump(events_, t.unix() * kRanks + (kRanks - 1 - rank), n);
}

// Any edit to a field read here must go through change, or the share removed later will not match
// the one added. Notes on days 9 and 10 count once, under day 9.
void StatsTally::count(const Person& p, int64_t n) {
  if (!p.exists) return;
  if (p.connectedAgents > 0) totals_.accountsConnected += n;
  if (!p.seen.empty()) lastSeen_.add(p.seen.rbegin()->first, n);
  if (!p.sentDays.empty()) firstNotes_.add(p.sentDays.begin()->first, n);
}

// An entry alone proves nothing, as agents or notes can name an id that has no record.
bool StatsTally::exists(std::string_view id) const {
  auto it = people_.find(id);
  return it != people_.end() && it->second.exists;
}

}  // namespace vask::model
