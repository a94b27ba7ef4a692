#pragma once
// Keys bound to values in a hash table whose compare and hash functions come
// from the caller: Str::cmp and Str::hash for string keys, the application's
// own for integer or pointer keys. The bucket count is chosen once from a size
// hint and the table never rehashes, so callers size a table for the load they
// expect. Keys are pointers; the table never copies or frees keys or values.
// It lives on the heap or in an Arena, with its bindings and arrays. Walks
// (map, keys, toArray, next, iterators) share one order, the table's own, not
// the order of insertion. No lock: modules sharing a table guard it.

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

namespace yurn {

namespace detail {

// The bucket count for a size hint: the entry just before the first entry,
// after the leading one, that reaches the hint; the last entry past the end.
template <size_t N>
constexpr int pickBuckets(const int (&primes)[N], int hint) {
  for (size_t i = 1; i < N; i++)
    if (primes[i] >= hint) return primes[i - 1];
  return primes[N - 1];
}
inline constexpr int kTablePrimes[] = {19,   19,   37,   67,    127,   509,  1021,
                                       2053, 4093, 8191, 16381, 32771, 65521};
inline constexpr int kSetPrimes[] = {127, 127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};
constexpr int tableBuckets(int hint) { return pickBuckets(kTablePrimes, hint); }
constexpr int setBuckets(int hint) { return pickBuckets(kSetPrimes, hint); }

// Removed bindings a heap table or set keeps for reuse, so that churn does not
// hit the allocator; an arena one keeps them all, as the arena would not take
// them back anyway.
inline constexpr size_t kMaxSpare = 100;
// A load factor no table reaches: the standard container then never rehashes,
// which keeps the walk's cursor valid across insertions.
inline constexpr float kNoRehash = 1e9f;

template <typename K>
struct Hasher {
  unsigned (*hash)(K);
  size_t operator()(K key) const { return hash(key); }
};
template <typename K>
struct Equal {
  int (*cmp)(K, K);
  bool operator()(K a, K b) const { return cmp(a, b) == 0; }
};

inline std::pmr::memory_resource *memory(Arena *arena) {
  return arena ? static_cast<std::pmr::memory_resource *>(arena) : std::pmr::get_default_resource();
}

// The nodes a table or set has removed, kept for reuse up to kMaxSpare (all of
// them in an arena).
template <typename Nodes>
class SpareNodes {
 public:
  using Node = typename Nodes::node_type;

  explicit SpareNodes(Arena *arena) : arena_(arena), kept_(memory(arena)) {}
  // Keeps node, or frees it when the heap's quota is full.
  void keep(Node node) {
    if (arena_ || kept_.size() < kMaxSpare) kept_.push_back(Kept{std::move(node)});
  }
  // A kept node, or an empty handle when none is left.
  Node take() {
    if (kept_.empty()) return Node();
    Node node = std::move(kept_.back().node);
    kept_.pop_back();
    return node;
  }
  int size() const { return static_cast<int>(kept_.size()); }

 private:
  // A node handle, wrapped so that the vector does not hand it its allocator.
  struct Kept {
    Node node;
  };
  Arena *arena_;
  std::pmr::vector<Kept> kept_;
};

// The walk of next() over a table or set. Its cursor stays valid across
// insertions because the container never rehashes.
template <typename Container>
class Walk {
 public:
  using iterator = typename Container::iterator;

  // The next element, or end() after the last (until rewind) and for an empty
  // container.
  iterator next(Container &elements) {
    if (elements.empty()) return elements.end();
    if (!started_) {
      cursor_ = elements.begin();
      started_ = true;
    }
    if (cursor_ == elements.end()) return cursor_;
    return cursor_++;
  }
  // Starts the walk again at the first element.
  void rewind() { started_ = false; }
  // Steps over position, which is about to be erased, so that the walk goes
  // on with the element after it.
  void erasing(iterator position) {
    if (started_ && cursor_ == position) ++cursor_;
  }

 private:
  iterator cursor_;
  bool started_ = false;  // false before the first next() after rewind
};

}  // namespace detail

template <typename K, typename V>
class Table {
  static_assert(std::is_pointer_v<K>, "table keys are pointers");

  using Bindings = std::pmr::unordered_map<K, V, detail::Hasher<K>, detail::Equal<K>>;

 public:
  using Compare = int (*)(K, K);  // 0 when equal
  using Hash = unsigned (*)(K);
  using const_iterator = typename Bindings::const_iterator;

  // An empty table with the bucket count the hint gives, on the heap or in
  // arena. Raises AssertException for a negative hint or a missing function.
  Table(int hint, Compare cmp, Hash hash, Arena *arena = nullptr)
      : buckets_(detail::tableBuckets(hint)),
        bindings_(buckets_, detail::Hasher<K>{hash}, detail::Equal<K>{cmp}, detail::memory(arena)),
        spare_(arena) {
    ASSERT_MSG(hint >= 0, "The size hint %d is negative", hint);
    ASSERT_MSG(cmp, "The compare function is missing");
    ASSERT_MSG(hash, "The hash function is missing");
    bindings_.max_load_factor(detail::kNoRehash);
  }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  // The value bound to key, or none (V{}). Raises AssertException for a null key.
  V get(K key) const {
    ASSERT_MSG(key, "The key is missing");
    auto binding = bindings_.find(key);
    return binding == bindings_.end() ? V{} : binding->second;
  }
  // Binds key to value and returns the value it replaces, or none. A bound
  // key keeps the key pointer it was first put with. Raises AssertException for
  // a null key.
  V put(K key, V value) {
    ASSERT_MSG(key, "The key is missing");
    stamp_++;
    if (auto binding = bindings_.find(key); binding != bindings_.end())
      return std::exchange(binding->second, value);
    if (auto node = spare_.take()) {
      node.key() = key;
      node.mapped() = value;
      bindings_.insert(std::move(node));
    } else {
      bindings_.emplace(key, value);
    }
    return V{};
  }
  // True if key is bound; false for a null key.
  bool has(K key) const { return key && bindings_.contains(key); }
  // Unbinds key and returns its value, or none when it was not bound. Counts
  // as a change either way. A walk by next() goes on with the binding after
  // the removed one. Raises AssertException for a null key.
  V remove(K key) {
    ASSERT_MSG(key, "The key is missing");
    stamp_++;
    auto binding = bindings_.find(key);
    if (binding == bindings_.end()) return V{};
    V value = std::move(binding->second);
    walk_.erasing(binding);
    spare_.keep(bindings_.extract(binding));
    return value;
  }
  int length() const { return static_cast<int>(bindings_.size()); }

  // apply(key, value) for every binding; apply may change the value. Raises
  // AssertException without apply, and "The table changed while it was
  // walked" as soon as a call has put or removed.
  void map(const std::function<void(K, V &)> &apply) {
    ASSERT_MSG(apply, "The function to apply is missing");
    unsigned stamp = stamp_;
    for (auto &[key, value] : bindings_) {
      apply(key, value);
      if (stamp_ != stamp) THROW(AssertException, "The table changed while it was walked");
    }
  }
  // The keys, and the bindings, in the walk's order, in the table's arena or
  // on the heap.
  std::pmr::vector<K> keys() const {
    std::pmr::vector<K> keys(bindings_.get_allocator());
    keys.reserve(bindings_.size());
    for (const auto &binding : bindings_) keys.push_back(binding.first);
    return keys;
  }
  std::pmr::vector<std::pair<K, V>> toArray() const {
    return std::pmr::vector<std::pair<K, V>>(bindings_.begin(), bindings_.end(),
                                             bindings_.get_allocator());
  }

  // The value of the next binding of the walk; none after the last (until
  // rewind) and for an empty table.
  V next() {
    auto binding = walk_.next(bindings_);
    return binding == bindings_.end() ? V{} : binding->second;
  }
  // Restarts the walk of next() at the first binding.
  void rewind() { walk_.rewind(); }

  const_iterator begin() const { return bindings_.begin(); }
  const_iterator end() const { return bindings_.end(); }

  // The bucket count chosen from the hint.
  int buckets() const { return buckets_; }
  // Removed bindings kept for reuse.
  int spare() const { return spare_.size(); }

 private:
  int buckets_;
  Bindings bindings_;
  detail::SpareNodes<Bindings> spare_;
  // Raised by every put and remove so that map() notices its callback's.
  unsigned stamp_ = 0;
  detail::Walk<Bindings> walk_;
};

}  // namespace yurn
