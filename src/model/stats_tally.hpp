#pragma once
// What the operator statistics count, kept by the change tracking, so that a
// statistics request costs what its answer holds (the days of its window, a
// dozen events) rather than a walk of every person, agent, note and invite
// under the store's lock. It keeps step with the document as FieldIndex does:
// built when the document is measured, folding in each finished transaction
// before tracking stops, and built again when one of its maps was changed
// where nothing tracked it. Unlike FieldIndex it does not lay a running
// transaction's changes over its totals: it answers between transactions
// (follows says when), and a reader inside a write transaction builds one of
// its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "model/field_index.hpp"

namespace vask::model {

struct State;
struct User;
struct Agent;
struct Message;
struct Invite;
struct Connection;

// The kinds of agent counted apart; every kind outside the first five counts
// as the last.
inline constexpr std::array<std::string_view, 6> kAgentKinds = {"codex", "claude", "cursor", "gemini", "chatgpt",
                                                                "other"};
// The position in kAgentKinds of a stored kind: one of the five, trimmed and
// in any case, else "other".
size_t AgentKindSlot(std::string_view kind);

// The dated events of the activity list. Events of the same second are
// listed in this order, the order their records are kept in the document.
struct EventRank {
  static constexpr uint8_t kAccountCreated = 0;
  static constexpr uint8_t kAgentConnected = 1;  // plus the agent's kind slot
  static constexpr uint8_t kNoteSent = kAgentConnected + static_cast<uint8_t>(kAgentKinds.size());
  static constexpr uint8_t kNoteOpened = kNoteSent + 1;
  static constexpr uint8_t kInviteAccepted = kNoteOpened + 1;
};

// How many of something fall on each UTC day (base::Time::unixDay).
class DayCounts {
 public:
  void add(int64_t day, int64_t n);
  // The count of each day from first on, one a day, as many as out holds.
  void fill(int64_t first, std::vector<int64_t>& out) const;
  int64_t sum(int64_t first, int64_t last) const;
  bool operator==(const DayCounts&) const = default;

 private:
  std::map<int64_t, int64_t> by_;
};

// How many of something carry each time: how many are later than a given
// time is answered from a count per day and the times of that one day.
class TimeCounts {
 public:
  void add(base::Time t, int64_t n);
  int64_t after(base::Time t) const;
  bool operator==(const TimeCounts&) const = default;

 private:
  std::map<base::Time, int64_t> exact_;
  std::map<int64_t, int64_t> days_;
};

class StatsTally {
 public:
  StatsTally() = default;
  // A copy belongs to another document: it starts unbuilt.
  StatsTally(const StatsTally&) {}
  StatsTally& operator=(const StatsTally& o);

  void rebuild(const State& s);
  // Takes in what the running transaction touched; call before tracking stops.
  void commit(const State& s);
  // Whether the counts are those of the document as it stands: built, no
  // change since that tracking could not see, and no transaction running.
  bool follows(const State& s) const;
  // Whether both hold the same counts (the debug check against a rebuild).
  bool sameAs(const StatsTally& o) const;
  // The stamp of counts not yet durable (see pending); follows notes it.
  pending::Stamps& stamps() { return stamps_; }

  struct Totals {
    int64_t openSignupAccounts = 0;         // people with signup_source "open_signup"
    int64_t openSignupInviteeAccounts = 0;  // ... "open_signup_invitee"
    int64_t enabledAgents = 0;
    int64_t connectedAgents = 0;  // enabled, last_seen_at present and not zero
    std::array<int64_t, kAgentKinds.size()> connectedByKind{};
    int64_t accountsConnected = 0;  // people with a record who own a connected agent
    int64_t activeConnections = 0;
    // Pairs of two people with records and at least one delivered note
    // between them by a route other than "inbound".
    int64_t pairsWithNotes = 0;
    int64_t claimedInvites = 0;
    bool operator==(const Totals&) const = default;
  };
  const Totals& totals() const { return totals_; }

  // By the day of a person's created_at.
  const DayCounts& signups() const { return signups_; }
  // By the day of created_at of the agents seen at least once (last_seen_at
  // present and not zero), and of those also enabled.
  const DayCounts& agentsSeen() const { return agentsSeen_; }
  const DayCounts& agentsConnected() const { return agentsConnected_; }
  // By the day of a note's created_at, and of its read_at.
  const DayCounts& notesSent() const { return notesSent_; }
  const DayCounts& notesOpened() const { return notesOpened_; }
  // By the day of an invite's claimed_at.
  const DayCounts& invitesClaimed() const { return invitesClaimed_; }
  // People with a record by the day of the earliest note they sent by a route
  // other than "inbound".
  const DayCounts& firstNotes() const { return firstNotes_; }
  // People with a record by the latest last_seen_at among their agents.
  const TimeCounts& lastSeen() const { return lastSeen_; }
  // Invites with status "open" by expires_at.
  const TimeCounts& openInvites() const { return openInvites_; }

  // Calls fn(at, rank) for each event of the days first to last (at in whole
  // seconds; times that are zero make no event), newest first and within a
  // second by rank, until fn answers false.
  template <class Fn>
  void newestEvents(int64_t firstDay, int64_t lastDay, Fn&& fn) const {
    const int64_t from = firstDay * kDaySeconds * kRanks;
    auto it = events_.lower_bound((lastDay + 1) * kDaySeconds * kRanks);
    while (it != events_.begin()) {
      --it;
      if (it->first < from) return;
      // A key is the second times kRanks plus the rank counted down.
      const int64_t at = it->first >> kRankBits;
      const auto rank = static_cast<uint8_t>(kRanks - 1 - (it->first & (kRanks - 1)));
      for (int64_t i = 0; i < it->second; ++i) {
        if (!fn(at, rank)) return;
      }
    }
  }

 private:
  pending::Stamps stamps_;
  static constexpr int64_t kDaySeconds = 86400;
  static constexpr int kRankBits = 4;
  static constexpr int64_t kRanks = int64_t(1) << kRankBits;
  static_assert(EventRank::kInviteAccepted < kRanks);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What the counts need of one person id, whether or not a record holds it.
  struct Person {
    bool exists = false;  // a person record holds the id
    int64_t connectedAgents = 0;
    std::map<base::Time, int64_t> seen;     // last_seen_at of their agents, zero included
    std::map<int64_t, int64_t> sentDays;    // days of their notes, "inbound" ones left out
    std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> partners;  // pair notes by the other id
    bool idle() const;
    bool operator==(const Person&) const = default;
  };

  void reset();
  void addUser(const User& u, int64_t n);
  void setExists(std::string_view id, bool on);
  void addAgent(const Agent& a, int64_t n);
  void addNote(const Message& m, int64_t n);
  void addPairNote(std::string_view a, std::string_view b, int64_t n);
  void addInvite(const Invite& inv, int64_t n);
  void addConnection(const Connection& c, int64_t n);
  void addEvent(base::Time t, uint8_t rank, int64_t n);
  // Changes a person: what they add to the counts is taken out before fn
  // and put back after it (change), or left alone (edit).
  template <class Fn>
  void change(std::string_view id, Fn&& fn);
  template <class Fn>
  void edit(std::string_view id, Fn&& fn);
  void count(const Person& p, int64_t n);
  bool exists(std::string_view id) const;

  Totals totals_;
  DayCounts signups_, agentsSeen_, agentsConnected_, notesSent_, notesOpened_, invitesClaimed_, firstNotes_;
  TimeCounts lastSeen_, openInvites_;
  std::map<int64_t, int64_t> events_;  // by second times kRanks plus (kRanks - 1 - rank)
  std::unordered_map<std::string, Person, Hash, std::equal_to<>> people_;
  MapFollow users_, agents_, messages_, invites_, connections_;
};

}  // namespace vask::model
