#pragma once
// A string-keyed map that keeps its entries in order of use: get() makes an
// entry the most recently used, and next() walks from the least to the most
// recently used. It has no capacity of its own; its owner decides what to drop
// and when (the realm's principal cache walks from the least recently used end
// and drops what nobody references). Keys compare as bytes (Str::cmp). The LRU
// never copies or frees keys or values. Heap only. No lock: the owner locks
// around every use.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"
#include "util/Table.hpp"

namespace yurn {

template <typename V>
class LRU {
 public:
  // An empty LRU whose table is sized for hint as a Table's. Raises
  // AssertException for a negative hint.
  explicit LRU(int hint)
      : table_(detail::tableBuckets(hint), detail::Hasher<const char *>{Str::hash},
               detail::Equal<const char *>{Str::cmp}) {
    ASSERT_MSG(hint >= 0, "The size hint %d is negative", hint);
  }
  LRU(const LRU &) = delete;
  LRU &operator=(const LRU &) = delete;

  // Replaces the value of a present key and returns the old one, leaving the
  // entry's place in the order alone; else adds the entry as the most
  // recently used and returns none (V{}). Raises AssertException for a NULL key.
  V put(const char *key, V value) {
    ASSERT_MSG(key, "The key is missing");
    if (auto found = table_.find(key); found != table_.end()) {
      V old = found->second->value;
      found->second->value = value;
      return old;
    }
    Node node;
    if (spare_.empty()) {
      node = ring_.insert(ring_.end(), Entry{key, value});
    } else {
      node = spare_.begin();
      *node = Entry{key, value};
      ring_.splice(ring_.end(), spare_, node);
    }
    try {
      table_.emplace(key, node);
    } catch (...) {
      ring_.erase(node);
      throw;
    }
    return V{};
  }
  // The value of key, making its entry the most recently used; none, and no
  // change, when key is absent. Raises AssertException for a NULL key.
  V get(const char *key) {
    ASSERT_MSG(key, "The key is missing");
    auto found = table_.find(key);
    if (found == table_.end()) return V{};
    Node node = found->second;
    ring_.splice(ring_.end(), ring_, node);
    return node->value;
  }
  // The value of key when its entry is already the most recently used, so
  // that get would change nothing; else none. Changes nothing itself: an owner
  // may call it under a shared lock and take the exclusive one for get only
  // when it gives none. Raises AssertException for a NULL key.
  V getNewest(const char *key) const {
    ASSERT_MSG(key, "The key is missing");
    if (ring_.empty() || Str::cmp(ring_.back().key, key) != 0) return V{};
    return ring_.back().value;
  }
  // Removes the entry of key and returns its value; none when absent. Raises
  // AssertException for a NULL key.
  V remove(const char *key) {
    ASSERT_MSG(key, "The key is missing");
    auto found = table_.find(key);
    if (found == table_.end()) return V{};
    Node node = found->second;
    table_.erase(found);
    V value = node->value;
    unlink(node);
    return value;
  }
  // Removes the least recently used entry and returns its value; none when
  // empty. Raises AssertException when its key no longer finds it, as when
  // the caller changed the key's text.
  V removeEldest() {
    if (ring_.empty()) return V{};
    Node node = ring_.begin();
    auto n = table_.find(node->key);
    if (n == table_.end()) THROW(AssertException, "The eldest key is no longer in the table");
    table_.erase(n);
    V value = node->value;
    unlink(node);
    started_ = false;
    return value;
  }
  int length() const { return static_cast<int>(table_.size()); }

  // Restarts the walk of next() at the least recently used entry.
  void rewind() {
    walk_ = ring_.empty() ? ring_.end() : head();
    index_ = 0;
    started_ = false;
  }
  // The next value from the least towards the most recently used entry; none
  // at the end. Removing the entry just returned keeps the walk on course;
  // once a single entry remains, a started walk ends.
  V next() {
    if (ring_.empty()) return V{};
    if (ring_.size() == 1 && started_) return V{};
    if (index_ >= ring_.size()) return V{};
    index_++;
    started_ = true;
    walk_ = newer(walk_ == ring_.end() ? head() : walk_);
    return walk_->value;
  }

  // Removed entries' nodes kept for reuse.
  int spare() const { return static_cast<int>(spare_.size()); }

 private:
  struct Entry {
    const char *key;
    V value;
  };
  // Least recently used first; the back is the head, the most recently used.
  using Ring = std::list<Entry>;
  using Node = typename Ring::iterator;
  static constexpr size_t kMaxSpare = 10;

  Node head() { return std::prev(ring_.end()); }
  // The ring is circular: the least recently used entry follows the head.
  Node newer(Node node) {
    ++node;
    return node == ring_.end() ? ring_.begin() : node;
  }
  Node older(Node node) { return node == ring_.begin() ? head() : std::prev(node); }
  void unlink(Node node) {
    // The walk's place moves to the entry it returned before; with no other
    // entry left, to the head whichever it becomes.
    if (node == walk_) walk_ = ring_.size() == 1 ? ring_.end() : older(node);
    // Removals lower the count of values returned, never below zero: a
    // removal before any walk must not end the next walk at once.
    if (index_ > 0) index_--;
    if (spare_.size() < kMaxSpare)
      spare_.splice(spare_.begin(), ring_, node);
    else
      ring_.erase(node);
  }

  Ring ring_;
  Ring spare_;
  std::unordered_map<const char *, Node, detail::Hasher<const char *>, detail::Equal<const char *>>
      table_;
  // The entry next() returned last, or the head after rewind; ring_.end()
  // stands for whichever entry is the head when next() runs.
  Node walk_ = ring_.end();
  uint32_t index_ = 0;  // values the walk returned, lowered by removals
  bool started_ = false;
};

}  // namespace yurn
