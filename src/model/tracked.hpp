#pragma once
// The containers of the state document. They behave like std::map and
// std::vector, and while the store runs a write transaction they also remember
// what was there before the first change to each member: the store learns
// from that which records a transaction may have changed (to write only
// those) and how to put them back (to undo a failed transaction), at a cost in
// proportion to what was touched.
//
// Walking a map or a list gives read-only records, whatever the reference.
// Changing one record goes through a call that names it (find, at, edit,
// operator[], insert, erase...) and marks that record alone. A change to a
// whole container is either a call named for it (rewriteAll, with its reason
// from the list below) or an accident (clear, assignment): both mark the whole
// container, which costs a copy of it and a comparison of every record, and
// the test build stops an Update that made the second kind. A list takes
// appends and drops from its front as changes of their own, so a transaction
// that adds to a long log pays for what it adds.
//
// Outside a transaction a container cannot tell what a change did, so it
// counts changes instead (epoch): an index built over it knows by that count
// whether it may have moved on without the index.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace vask::model {

// Changes readers may see before they are durable. A file store shows a
// transaction's changes as soon as it has applied them and makes them durable
// afterwards, while readers go on. It stamps what each transaction changed
// (records, index values, whole lists) with a number that grows with every
// transaction, and a reader collects the highest stamp among what it read:
// the store holds its answer until that stamp is durable, and a reader that
// saw only durable records answers at once.
namespace pending {

// The highest stamp this thread's running read has seen, when one is watched.
inline thread_local uint64_t* tSeen = nullptr;

inline void note(uint64_t stamp) {
  if (tSeen != nullptr && stamp > *tSeen) *tSeen = stamp;
}

// Watches this thread's reads while it lives.
class Watch {
 public:
  explicit Watch(uint64_t& seen) : prev_(tSeen) { tSeen = &seen; }
  ~Watch() { tSeen = prev_; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  uint64_t* prev_;
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The stamps of one container: per key (a record, an index value), plus one
// for the whole. Stamps at or below what is durable say nothing and go at
// the next stamping, so the table holds about what the syncs under way wrote.
class Stamps {
 public:
  Stamps() = default;
  Stamps(const Stamps&) = delete;
  Stamps& operator=(const Stamps&) = delete;
  Stamps(Stamps&& o) noexcept : byKey_(std::move(o.byKey_)), max_(o.max_), whole_(o.whole_), pruneAt_(o.pruneAt_) {
    o.clear();
  }
  Stamps& operator=(Stamps&& o) noexcept {
    if (this != &o) {
      byKey_ = std::move(o.byKey_);
      max_ = o.max_;
      whole_ = o.whole_;
      pruneAt_ = o.pruneAt_;
      o.clear();
    }
    return *this;
  }

  // A read of the entry under key.
  void noteKey(std::string_view key) const {
    if (max_ == 0 || tSeen == nullptr) return;
    note(whole_);
    if (auto it = byKey_.find(key); it != byKey_.end()) note(it->second);
  }
  // A read of the whole container (a walk, its size).
  void noteAll() const {
    if (max_ != 0) note(max_);
  }
  // Drops what is durable; call before stamping.
  void prune(uint64_t settled) {
    if (max_ <= settled) {
      clear();
      return;
    }
    if (whole_ <= settled) whole_ = 0;
    if (byKey_.size() < pruneAt_) return;
    std::erase_if(byKey_, [&](const auto& kv) { return kv.second <= settled; });
    pruneAt_ = std::max<size_t>(kPruneAt, 2 * byKey_.size());
  }
  void stamp(std::string_view key, uint64_t s) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
      byKey_.emplace(std::string(key), s);
    } else {
      it->second = s;
    }
    max_ = std::max(max_, s);
  }
  void stampAll(uint64_t s) {
    whole_ = std::max(whole_, s);
    max_ = std::max(max_, s);
  }
  uint64_t of(std::string_view key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second;
  }
  void clear() {
    byKey_.clear();
    max_ = whole_ = 0;
    pruneAt_ = kPruneAt;
  }

 private:
  static constexpr size_t kPruneAt = 64;
  std::unordered_map<std::string, uint64_t, KeyHash, std::equal_to<>> byKey_;
  uint64_t max_ = 0;
  uint64_t whole_ = 0;
  size_t pruneAt_ = kPruneAt;
};

}  // namespace pending

// Why a transaction rewrites a whole map or list: the one list of the places
// that mean to. Anything else that touches a whole container inside an Update
// is a mistake (a walk that should have gone through an index, a copy of every
// record for a change to a few), and the test build stops there.
enum class Whole {
  // The document put in place as a whole: a seed, an import, a test's fixture.
  kReplaceDocument,
  // Every sealed value put under the primary data key (the operator's rekey).
  kRekey,
};

template <class T>
class TrackedMap {
 public:
  using Base = std::map<std::string, T>;
  using key_type = std::string;
  using mapped_type = T;
  using value_type = typename Base::value_type;
  using size_type = typename Base::size_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;
  using reverse_iterator = typename Base::reverse_iterator;
  using const_reverse_iterator = typename Base::const_reverse_iterator;

  TrackedMap() = default;
  TrackedMap(std::initializer_list<value_type> il) : m_(il) {}
  TrackedMap(Base m) : m_(std::move(m)) {}  // NOLINT: a plain map converts
  // Copies take the contents only: a copy is never tracked, and what it
  // holds is read whole. The stamps go with a move (they describe the
  // records) and are left behind by a copy.
  TrackedMap(const TrackedMap& o) : m_(o.m_) { o.stamps_.noteAll(); }
  TrackedMap(TrackedMap&& o) noexcept : m_(std::move(o.m_)), stamps_(std::move(o.stamps_)) {}
  TrackedMap& operator=(const TrackedMap& o) {
    if (this != &o) {
      touchAll(false);
      o.stamps_.noteAll();
      m_ = o.m_;
      stamps_.clear();
    }
    return *this;
  }
  TrackedMap& operator=(TrackedMap&& o) noexcept {
    if (this != &o) {
      touchAll(false);
      m_ = std::move(o.m_);
      stamps_ = std::move(o.stamps_);
    }
    return *this;
  }
  TrackedMap& operator=(Base m) {
    touchAll(false);
    m_ = std::move(m);
    stamps_.clear();
    return *this;
  }

  // --- reading, through any reference: marks nothing. A read of one key
  // notes that record's stamp, anything else the whole map's (see pending).
  // end() reads nothing. ---
  const Base& raw() const {
    stamps_.noteAll();
    return m_;
  }
  operator const Base&() const { return raw(); }  // NOLINT
  size_type size() const {
    stamps_.noteAll();
    return m_.size();
  }
  bool empty() const {
    stamps_.noteAll();
    return m_.empty();
  }
  size_type count(const std::string& k) const {
    stamps_.noteKey(k);
    return m_.count(k);
  }
  bool contains(const std::string& k) const {
    stamps_.noteKey(k);
    return m_.contains(k);
  }
  const_iterator find(const std::string& k) const {
    stamps_.noteKey(k);
    return m_.find(k);
  }
  const T& at(const std::string& k) const {
    stamps_.noteKey(k);
    return m_.at(k);
  }
  const_iterator begin() const {
    stamps_.noteAll();
    return m_.begin();
  }
  const_iterator end() const { return m_.end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return m_.cend(); }
  const_reverse_iterator rbegin() const {
    stamps_.noteAll();
    return m_.rbegin();
  }
  const_reverse_iterator rend() const { return m_.rend(); }
  const_iterator lower_bound(const std::string& k) const {
    stamps_.noteAll();
    return m_.lower_bound(k);
  }
  const_iterator upper_bound(const std::string& k) const {
    stamps_.noteAll();
    return m_.upper_bound(k);
  }

  // --- changing one record: marks that record ---
  iterator find(const std::string& k) {
    auto it = m_.find(k);
    if (it != m_.end()) touch(it->first, &it->second);
    return it;
  }
  T& at(const std::string& k) {
    T& v = m_.at(k);
    touch(k, &v);
    return v;
  }
  // The record a walk arrived at, to change.
  T& edit(const_iterator it) {
    touch(it->first, &it->second);
    return const_cast<T&>(it->second);  // the map itself is not const
  }
  T& operator[](const std::string& k) {
    touchKey(k);
    return m_[k];
  }
  T& operator[](std::string&& k) {
    touchKey(k);
    return m_[std::move(k)];
  }
  std::pair<iterator, bool> insert(const value_type& v) {
    touchKey(v.first);
    return m_.insert(v);
  }
  std::pair<iterator, bool> insert(value_type&& v) {
    touchKey(v.first);
    return m_.insert(std::move(v));
  }
  template <class P>
  std::pair<iterator, bool> insert(P&& p) {
    value_type v(std::forward<P>(p));
    touchKey(v.first);
    return m_.insert(std::move(v));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type v(std::forward<Args>(args)...);
    touchKey(v.first);
    return m_.insert(std::move(v));
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& k, Args&&... args) {
    touchKey(k);
    return m_.try_emplace(k, std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& k, V&& v) {
    touchKey(k);
    return m_.insert_or_assign(k, std::forward<V>(v));
  }
  size_type erase(const std::string& k) {
    touchKey(k);
    auto it = m_.find(k);
    if (it == m_.end()) return 0;
    bury(it);
    return 1;
  }
  iterator erase(iterator it) {
    touch(it->first, &it->second);
    auto next = std::next(it);
    bury(it);
    return next;
  }
  iterator erase(const_iterator it) {
    touch(it->first, &it->second);
    // An empty erase turns the next position into a mutable iterator.
    const auto after = std::next(it);
    auto next = m_.erase(after, after);
    bury(it);
    return next;
  }
  // Record by record: marks the records it erases.
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) first = erase(first);
    return m_.erase(first, first);
  }
  template <class Pred>
  friend size_type erase_if(TrackedMap& m, Pred pred) {
    size_type n = 0;
    for (auto it = m.m_.cbegin(); it != m.m_.cend();) {
      if (pred(*it)) {
        it = m.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // --- changing the whole map: marks every record ---
  Base& rewriteAll(Whole) {
    touchAll(true);
    return m_;
  }
  void clear() {
    touchAll(false);
    m_.clear();
  }
  // Unmarked mutable access, for decoding and for the store's own bookkeeping.
  Base& untracked() {
    ++epoch_;
    return m_;
  }

  friend bool operator==(const TrackedMap& a, const TrackedMap& b) { return a.raw() == b.raw(); }
  friend bool operator==(const TrackedMap& a, const Base& b) { return a.raw() == b; }

  // The stamps of changes not yet durable (see pending); the store's alone.
  pending::Stamps& stamps() { return stamps_; }
  const pending::Stamps& stamps() const { return stamps_; }

  // --- the store's side ---
  void track(bool on) {
    active_ = on;
    unsaid_ = false;
    saved_.clear();
    all_.reset();
    buried_.clear();
  }
  bool touched() const { return all_.has_value() || !saved_.empty(); }
  // Whether the record under k was erased in this transaction, so that what
  // holds k now (if anything) lives in another node.
  bool buried(const std::string& k) const { return buried_.find(k) != buried_.end(); }
  bool touchedAll() const { return all_.has_value(); }
  // Whether the whole map was touched in this transaction other than through rewriteAll.
  bool touchedAllUnsaid() const { return unsaid_; }
  // Records marked one by one so far (the whole map once it was touched whole).
  size_t touchedCount() const { return all_ ? m_.size() : saved_.size(); }
  // Changes made while not tracking; see the note at the top.
  uint64_t epoch() const { return epoch_; }

  // Calls fn(key, before, now) for every record that may have changed, in key
  // order; before or now is null where the record did not exist.
  void forEachCandidate(const std::function<void(const std::string&, const T*, const T*)>& fn) const {
    auto nowOf = [&](const std::string& k) -> const T* {
      auto it = m_.find(k);
      return it == m_.end() ? nullptr : &it->second;
    };
    if (!all_) {
      for (const auto& [k, old] : saved_) fn(k, old ? &*old : nullptr, nowOf(k));
      return;
    }
    std::vector<const std::string*> keys;
    keys.reserve(all_->size() + saved_.size() + m_.size());
    for (const auto& kv : *all_) keys.push_back(&kv.first);
    for (const auto& kv : saved_) keys.push_back(&kv.first);
    for (const auto& kv : m_) keys.push_back(&kv.first);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    keys.erase(std::unique(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
               keys.end());
    for (const std::string* k : keys) {
      const T* before = nullptr;
      if (auto s = saved_.find(*k); s != saved_.end()) {
        before = s->second ? &*s->second : nullptr;
      } else if (auto a = all_->find(*k); a != all_->end()) {
        before = &a->second;
      }
      fn(*k, before, nowOf(*k));
    }
  }

  // Puts back every record as it was before the first mark, then stops
  // tracking. A record erased by the transaction comes back in its own node,
  // so an index that points at it stays good; after a whole touch every node
  // is new, and the count tells indexes so.
  void undo() {
    const bool whole = all_.has_value();
    if (whole) {
      m_ = std::move(*all_);
      ++epoch_;
    }
    for (auto& [k, old] : saved_) {
      if (!old) {
        m_.erase(k);
        continue;
      }
      auto grave = buried_.find(k);
      if (whole || grave == buried_.end()) {
        m_.insert_or_assign(k, std::move(*old));
        continue;
      }
      m_.erase(k);
      grave->second.mapped() = std::move(*old);
      m_.insert(std::move(grave->second));
    }
    track(active_);
  }

 private:
  void touch(const std::string& k, const T* cur) {
    if (!active_) {
      ++epoch_;
      return;
    }
    if (all_) return;
    if (saved_.find(k) != saved_.end()) return;
    saved_.emplace(k, cur ? std::optional<T>(*cur) : std::nullopt);
  }
  void touchKey(const std::string& k) {
    if (!active_) {
      ++epoch_;
      return;
    }
    if (all_) return;
    auto it = m_.find(k);
    touch(k, it == m_.end() ? nullptr : &it->second);
  }
  void touchAll(bool said) {
    if (!active_) {
      ++epoch_;
      return;
    }
    if (!said) unsaid_ = true;
    if (all_) return;
    all_.emplace(m_);
  }
  // Removes a record. While tracking, its node is kept until tracking stops,
  // so indexes that point at it can still read its key when they fold the
  // transaction in, and an undo can put the very node back.
  void bury(const_iterator it) {
    if (!active_ || all_) {
      m_.erase(it);
      return;
    }
    auto node = m_.extract(it);
    std::string key = node.key();
    // The first node buried under a key is the one the transaction began with.
    buried_.try_emplace(std::move(key), std::move(node));
  }

  Base m_;
  bool active_ = false;
  bool unsaid_ = false;
  uint64_t epoch_ = 0;
  // Values before their first mark (nothing: the record did not exist).
  std::map<std::string, std::optional<T>> saved_;
  // The whole map at the moment it was first touched whole.
  std::optional<Base> all_;
  // Nodes erased while tracking, by key.
  std::map<std::string, typename Base::node_type> buried_;
  pending::Stamps stamps_;
};

// A list member, a log that grows at its end and is cut at its front. Appends
// and drops from the front are recorded as such, so a transaction that adds to
// a long log neither copies it nor writes it whole; any other change touches
// the whole list.
template <class T>
class TrackedList {
 public:
  using Base = std::vector<T>;
  using value_type = T;
  using size_type = typename Base::size_type;
  using const_iterator = typename Base::const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  TrackedList() = default;
  TrackedList(std::initializer_list<T> il) : v_(il) {}
  TrackedList(Base v) : v_(std::move(v)) {}  // NOLINT
  TrackedList(const TrackedList& o) : v_(o.begin(), o.end()) {}
  TrackedList(TrackedList&& o) noexcept : v_(std::move(o.v_)), head_(o.head_), stamps_(std::move(o.stamps_)) {
    o.head_ = 0;
  }
  TrackedList& operator=(const TrackedList& o) {
    if (this != &o) {
      whole(false).assign(o.begin(), o.end());
      stamps_.clear();
    }
    return *this;
  }
  TrackedList& operator=(TrackedList&& o) noexcept {
    if (this != &o) {
      whole(false) = std::move(o.v_);
      head_ = o.head_;
      o.head_ = 0;
      stamps_ = std::move(o.stamps_);
    }
    return *this;
  }
  TrackedList& operator=(Base v) {
    whole(false) = std::move(v);
    stamps_.clear();
    return *this;
  }

  // --- reading, through any reference: every read notes the list's stamp
  // (see pending); end() and rend() read nothing ---
  size_type size() const {
    stamps_.noteAll();
    return v_.size() - head_;
  }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const {
    stamps_.noteAll();
    return v_[head_ + i];
  }
  const T& at(size_type i) const {
    stamps_.noteAll();
    return v_.at(head_ + i);
  }
  const T& front() const {
    stamps_.noteAll();
    return v_[head_];
  }
  const T& back() const {
    stamps_.noteAll();
    return v_.back();
  }
  const_iterator begin() const {
    stamps_.noteAll();
    return v_.cbegin() + std::ptrdiff_t(head_);
  }
  const_iterator end() const { return v_.cend(); }
  const_reverse_iterator rbegin() const {
    stamps_.noteAll();
    return const_reverse_iterator(end());
  }
  const_reverse_iterator rend() const { return const_reverse_iterator(v_.cbegin() + std::ptrdiff_t(head_)); }

  // --- growing and cutting ---
  void push_back(const T& e) { appended().push_back(e); }
  void push_back(T&& e) { appended().push_back(std::move(e)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return appended().emplace_back(std::forward<Args>(args)...);
  }
  // Drops the n oldest items (all of them when there are fewer).
  void dropFront(size_type n) {
    n = std::min(n, size());
    if (n == 0) return;
    if (!active_) {
      ++epoch_;
    } else if (!saved_) {
      const size_type own = std::min(n, kept_);
      const auto from = v_.begin() + std::ptrdiff_t(head_);
      dropped_.insert(dropped_.end(), std::make_move_iterator(from), std::make_move_iterator(from + std::ptrdiff_t(own)));
      kept_ -= own;
    }
    // The slots stay until they are a good share of the list, so a log cut
    // by one item at each append does not move the rest each time.
    head_ += n;
    if (head_ >= kCompactAt && head_ >= size() / 4) {
      v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }
  void reserve(size_type n) { v_.reserve(head_ + n); }

  // --- changing the whole list ---
  Base& rewriteAll(Whole) { return whole(true); }
  void clear() { whole(false).clear(); }
  // Unmarked mutable access, for decoding.
  Base& untracked() {
    ++epoch_;
    return plain();
  }

  friend bool operator==(const TrackedList& a, const TrackedList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const TrackedList& a, const Base& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

  // The stamp of changes not yet durable (see pending); the store's alone.
  pending::Stamps& stamps() { return stamps_; }
  const pending::Stamps& stamps() const { return stamps_; }

  // --- the store's side ---
  void track(bool on) {
    active_ = on;
    unsaid_ = false;
    saved_.reset();
    dropped_.clear();
    kept_ = size();
  }
  bool touched() const { return active_ && (saved_.has_value() || !dropped_.empty() || size() != kept_); }
  // Whether the list was changed otherwise than by appends and drops from its front.
  bool touchedAll() const { return saved_.has_value(); }
  bool touchedAllUnsaid() const { return unsaid_; }
  uint64_t epoch() const { return epoch_; }
  // After a whole touch: the list as the transaction began.
  const Base* before() const { return saved_ ? &*saved_ : nullptr; }
  // Otherwise: the items dropped from the front, oldest first; the items kept
  // from before, which come first in the list; what was appended after them.
  const Base& dropped() const { return dropped_; }
  size_type kept() const { return kept_; }
  size_type sizeBefore() const { return saved_ ? saved_->size() : kept_ + dropped_.size(); }
  // The last item the list held when the transaction began, or null.
  const T* lastBefore() const {
    if (saved_) return saved_->empty() ? nullptr : &saved_->back();
    if (kept_ > 0) return &(*this)[kept_ - 1];
    return dropped_.empty() ? nullptr : &dropped_.back();
  }

  void undo() {
    if (saved_) {
      v_ = std::move(*saved_);
      head_ = 0;
    } else if (touched()) {
      Base& v = plain();
      v.erase(v.begin() + std::ptrdiff_t(kept_), v.end());
      v.insert(v.begin(), std::make_move_iterator(dropped_.begin()), std::make_move_iterator(dropped_.end()));
    }
    track(active_);
  }

 private:
  static constexpr size_type kCompactAt = 64;

  // The items alone, without the dropped slots in front.
  Base& plain() {
    if (head_ > 0) {
      v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
    return v_;
  }
  Base& appended() {
    if (!active_) ++epoch_;
    return v_;
  }
  Base& whole(bool said) {
    if (!active_) {
      ++epoch_;
      return plain();
    }
    if (!said) unsaid_ = true;
    if (!saved_) {
      Base before = std::move(dropped_);
      dropped_.clear();
      before.insert(before.end(), begin(), begin() + std::ptrdiff_t(kept_));
      saved_.emplace(std::move(before));
    }
    return plain();
  }

  Base v_;
  // Items at the front of v_ already dropped (moved from).
  size_type head_ = 0;
  bool active_ = false;
  bool unsaid_ = false;
  uint64_t epoch_ = 0;
  size_type kept_ = 0;
  Base dropped_;
  std::optional<Base> saved_;
  pending::Stamps stamps_;
};

}  // namespace vask::model

namespace vask::base {

template <class E>
struct JsonCodec<model::TrackedMap<E>> {
  using Plain = JsonCodec<std::map<std::string, E>>;
  static std::string type() { return Plain::type(); }
  static bool empty(const model::TrackedMap<E>& v) { return v.empty(); }
  static void write(JsonWriter& w, const model::TrackedMap<E>& v) { Plain::write(w, v.raw()); }
  static void writeIndented(IndentedWriter& w, const model::TrackedMap<E>& v, size_t depth) {
    Plain::writeIndented(w, v.raw(), depth);
  }
  static void read(const JsonValue& j, model::TrackedMap<E>& v, ReadContext& ctx) {
    Plain::read(j, v.untracked(), ctx);
  }
};

template <class E>
struct JsonCodec<model::TrackedList<E>> {
  using Plain = JsonCodec<std::vector<E>>;
  static std::string type() { return Plain::type(); }
  static bool empty(const model::TrackedList<E>& v) { return v.empty(); }
  static void write(JsonWriter& w, const model::TrackedList<E>& v) { JsonSequence<E>::write(w, v); }
  static void writeIndented(IndentedWriter& w, const model::TrackedList<E>& v, size_t depth) {
    JsonSequence<E>::writeIndented(w, v, depth);
  }
  static void read(const JsonValue& j, model::TrackedList<E>& v, ReadContext& ctx) {
    Plain::read(j, v.untracked(), ctx);
  }
};

}  // namespace vask::base
