#pragma once
// The containers of the state document. They behave like std::map and
// std::vector, and while the store runs a write transaction they also remember
// what was there before the first mutable access to each member: the store
// learns from that which records a transaction may have changed (to write only
// those) and how to put them back (to undo a failed transaction), at a cost in
// proportion to what was touched.
//
// Mutable access to one record (find, at, operator[], insert, erase...) marks
// that record; a mutable walk over a whole map (begin, rbegin, clear,
// assignment) marks the whole map. Const access marks nothing, so code that
// only reads inside a transaction should read through a const reference
// (std::as_const) where it walks a large map. A mark on a record that stays
// the same costs a copy and a comparison, never a write.
//
// Outside a transaction a map cannot tell what a mutable access changed, so
// it counts such accesses instead (epoch): an index built over the map knows
// by that count whether the map may have moved on without it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace vask::model {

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
  // Copies take the contents only: a copy is never tracked.
  TrackedMap(const TrackedMap& o) : m_(o.m_) {}
  TrackedMap(TrackedMap&& o) noexcept : m_(std::move(o.m_)) {}
  TrackedMap& operator=(const TrackedMap& o) {
    if (this != &o) {
      touchAll();
      m_ = o.m_;
    }
    return *this;
  }
  TrackedMap& operator=(TrackedMap&& o) noexcept {
    if (this != &o) {
      touchAll();
      m_ = std::move(o.m_);
    }
    return *this;
  }
  TrackedMap& operator=(Base m) {
    touchAll();
    m_ = std::move(m);
    return *this;
  }

  // --- reading: marks nothing ---
  const Base& raw() const { return m_; }
  operator const Base&() const { return m_; }  // NOLINT
  size_type size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  size_type count(const std::string& k) const { return m_.count(k); }
  bool contains(const std::string& k) const { return m_.contains(k); }
  const_iterator find(const std::string& k) const { return m_.find(k); }
  const T& at(const std::string& k) const { return m_.at(k); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  const_iterator cbegin() const { return m_.cbegin(); }
  const_iterator cend() const { return m_.cend(); }
  const_reverse_iterator rbegin() const { return m_.rbegin(); }
  const_reverse_iterator rend() const { return m_.rend(); }
  const_iterator lower_bound(const std::string& k) const { return m_.lower_bound(k); }
  const_iterator upper_bound(const std::string& k) const { return m_.upper_bound(k); }

  // --- mutable access to one record ---
  iterator end() { return m_.end(); }
  reverse_iterator rend() { return m_.rend(); }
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

  // --- mutable access to the whole map ---
  iterator begin() {
    touchAll();
    return m_.begin();
  }
  reverse_iterator rbegin() {
    touchAll();
    return m_.rbegin();
  }
  iterator lower_bound(const std::string& k) {
    touchAll();
    return m_.lower_bound(k);
  }
  iterator upper_bound(const std::string& k) {
    touchAll();
    return m_.upper_bound(k);
  }
  iterator erase(const_iterator first, const_iterator last) {
    touchAll();
    return m_.erase(first, last);
  }
  void clear() {
    touchAll();
    m_.clear();
  }
  // Unmarked mutable access, for decoding and for the store's own bookkeeping.
  Base& untracked() {
    ++epoch_;
    return m_;
  }

  template <class Pred>
  friend size_type erase_if(TrackedMap& m, Pred pred) {
    m.touchAll();
    return std::erase_if(m.m_, pred);
  }
  friend bool operator==(const TrackedMap& a, const TrackedMap& b) { return a.m_ == b.m_; }
  friend bool operator==(const TrackedMap& a, const Base& b) { return a.m_ == b; }

  // --- the store's side ---
  void track(bool on) {
    active_ = on;
    saved_.clear();
    all_.reset();
    buried_.clear();
  }
  bool touched() const { return all_.has_value() || !saved_.empty(); }
  // Whether the record under k was erased in this transaction, so that what
  // holds k now (if anything) lives in another node.
  bool buried(const std::string& k) const { return buried_.find(k) != buried_.end(); }
  bool touchedAll() const { return all_.has_value(); }
  // Records marked one by one so far (the whole map once it was walked mutably).
  size_t touchedCount() const { return all_ ? m_.size() : saved_.size(); }
  // Mutable accesses made while not tracking; see the note at the top.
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
  // so an index that points at it stays good; after a mutable walk every node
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
  void touchAll() {
    if (!active_) {
      ++epoch_;
      return;
    }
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
  uint64_t epoch_ = 0;
  // Values before their first mark (nothing: the record did not exist).
  std::map<std::string, std::optional<T>> saved_;
  // The whole map at the moment it was first walked mutably.
  std::optional<Base> all_;
  // Nodes erased while tracking, by key.
  std::map<std::string, typename Base::node_type> buried_;
};

// A list member: any mutable access marks the whole list.
template <class T>
class TrackedList {
 public:
  using Base = std::vector<T>;
  using value_type = T;
  using size_type = typename Base::size_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;
  using reverse_iterator = typename Base::reverse_iterator;
  using const_reverse_iterator = typename Base::const_reverse_iterator;

  TrackedList() = default;
  TrackedList(std::initializer_list<T> il) : v_(il) {}
  TrackedList(Base v) : v_(std::move(v)) {}  // NOLINT
  TrackedList(const TrackedList& o) : v_(o.v_) {}
  TrackedList(TrackedList&& o) noexcept : v_(std::move(o.v_)) {}
  TrackedList& operator=(const TrackedList& o) {
    if (this != &o) mut() = o.v_;
    return *this;
  }
  TrackedList& operator=(TrackedList&& o) noexcept {
    if (this != &o) mut() = std::move(o.v_);
    return *this;
  }
  TrackedList& operator=(Base v) {
    mut() = std::move(v);
    return *this;
  }

  const Base& raw() const { return v_; }
  operator const Base&() const { return v_; }  // NOLINT
  size_type size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const T& operator[](size_type i) const { return v_[i]; }
  const T& at(size_type i) const { return v_.at(i); }
  const T& front() const { return v_.front(); }
  const T& back() const { return v_.back(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_reverse_iterator rbegin() const { return v_.rbegin(); }
  const_reverse_iterator rend() const { return v_.rend(); }

  T& operator[](size_type i) { return mut()[i]; }
  T& at(size_type i) { return mut().at(i); }
  T& front() { return mut().front(); }
  T& back() { return mut().back(); }
  iterator begin() { return mut().begin(); }
  iterator end() { return mut().end(); }
  reverse_iterator rbegin() { return mut().rbegin(); }
  reverse_iterator rend() { return mut().rend(); }
  void push_back(const T& e) { mut().push_back(e); }
  void push_back(T&& e) { mut().push_back(std::move(e)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return mut().emplace_back(std::forward<Args>(args)...);
  }
  iterator erase(const_iterator it) { return mut().erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return mut().erase(first, last); }
  template <class... Args>
  iterator insert(Args&&... args) {
    return mut().insert(std::forward<Args>(args)...);
  }
  void clear() { mut().clear(); }
  void reserve(size_type n) { v_.reserve(n); }
  void pop_back() { mut().pop_back(); }
  void resize(size_type n) { mut().resize(n); }
  Base& untracked() { return v_; }

  friend bool operator==(const TrackedList& a, const TrackedList& b) { return a.v_ == b.v_; }
  friend bool operator==(const TrackedList& a, const Base& b) { return a.v_ == b; }

  void track(bool on) {
    active_ = on;
    saved_.reset();
  }
  bool touched() const { return saved_.has_value(); }
  const Base* before() const { return saved_ ? &*saved_ : nullptr; }
  void undo() {
    if (saved_) v_ = std::move(*saved_);
    track(active_);
  }

 private:
  Base& mut() {
    if (active_ && !saved_) saved_.emplace(v_);
    return v_;
  }

  Base v_;
  bool active_ = false;
  std::optional<Base> saved_;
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
  static void write(JsonWriter& w, const model::TrackedList<E>& v) { Plain::write(w, v.raw()); }
  static void writeIndented(IndentedWriter& w, const model::TrackedList<E>& v, size_t depth) {
    Plain::writeIndented(w, v.raw(), depth);
  }
  static void read(const JsonValue& j, model::TrackedList<E>& v, ReadContext& ctx) {
    Plain::read(j, v.untracked(), ctx);
  }
};

}  // namespace vask::base
