#pragma once
// A thread-safe map from keys to values in which callers borrow a value in
// place instead of copying it out: a lookup hands back a borrow that holds the
// entry locked for reading or for writing until the borrow goes out of scope
// (or gives the entry back early). Two levels of read/write locks make this
// work: the cache lock over the set of keys and one lock per entry over its
// value. Borrows, walks, size and membership hold the cache lock for reading,
// so any number of them proceed together and each waits only for the entry
// it touches; put and remove take the cache lock for writing and so wait
// until every borrowed entry has come back. There is no eviction. Values are
// pointers and stay the caller's: the cache never copies or frees them. Keys
// are either pointers, which stay the caller's like the values, or integers
// (ids), which the cache keeps in the entry: an integer key cannot dangle when
// the object that carried it is replaced or freed, and has no null value: 0
// is a key like any other.
//
// Locking: lock_ guards table_ and, through it, which entries exist; each
// entry's lock guards its value. Always the cache lock first, then at most one
// entry lock. put, remove, lockWrite and the destructor take only the cache
// lock, for writing, which already excludes every borrower. The cache lock
// is gated (see RWLock): a waiting writer goes ahead of threads that hold no
// borrow yet, so it waits only for the borrows already out, while a thread
// that holds a borrow (or a lockRead hold) may still borrow further entries.
// A borrow therefore goes back on the thread that took it. Entry locks are
// reader-preferring. A thread that holds the cache lock must not call put,
// remove, lockWrite or destroy the cache, which would wait for its own read
// lock. Two threads that each hold an entry and wait for the other's entry
// deadlock, so callers hold at most one borrow at a time.
//
// A failing lock call raises AssertException naming the lock and the
// system's error text, e.g. "Cannot take the read lock of the cache --
// <error>" or "... of a cache entry -- <error>".

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"
#include "thread/RWLock.hpp"
#include "util/Table.hpp"

namespace yurn {

template <typename K, typename V>
class Cache {
  static constexpr bool kValueKeys = std::is_integral_v<K>;
  static_assert(std::is_pointer_v<K> || kValueKeys, "cache keys are pointers or integers");
  static_assert(std::is_pointer_v<V>, "cache values are pointers");

  struct Entry {
    Entry(K key, V value) : key(key), value(value), lock("a cache entry") {}
    const K key;  // an integer key's table binding points here
    V value;      // guarded by lock
    RWLock lock;  // taken after the cache lock
  };
  // The table's keys: the caller's pointers, or pointers to the entries' own
  // integer keys.
  using Slot = std::conditional_t<kValueKeys, const K *, K>;
  using Entries = Table<Slot, Entry *>;

 public:
  using Compare = typename Entries::Compare;
  using Hash = typename Entries::Hash;
  // What a reader sees of a value.
  using ConstValue = const std::remove_pointer_t<V> *;

  // An entry borrowed for reading (a pointer to const) or for writing (the
  // value itself, to change in place). Empty when the key was absent. While
  // not empty it holds the cache lock for reading and the entry's lock; both
  // go back when it is destroyed, moved over or given back. It must not
  // outlive its cache.
  template <bool kWrite>
  class Borrow {
   public:
    using Pointer = std::conditional_t<kWrite, V, ConstValue>;

    Borrow() = default;
    Borrow(Borrow &&other) noexcept
        : cache_(std::exchange(other.cache_, nullptr)),
          entry_(std::exchange(other.entry_, nullptr)) {}
    Borrow &operator=(Borrow &&other) {
      if (this != &other) {
        giveBack();
        cache_ = std::exchange(other.cache_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
      }
      return *this;
    }
    ~Borrow() { giveBack(); }

    // True while the borrow holds an entry.
    explicit operator bool() const noexcept { return entry_ != nullptr; }
    // The borrowed value; null for an empty borrow.
    Pointer get() const noexcept { return entry_ ? entry_->value : nullptr; }
    Pointer operator->() const noexcept { return get(); }
    auto &operator*() const noexcept { return *get(); }
    // Releases the entry's lock, then the cache lock; the borrow is then
    // empty. Nothing for an empty borrow.
    void giveBack() {
      if (!entry_) return;
      RWLock::Hold cacheHold(std::exchange(cache_, nullptr)->lock_);
      std::exchange(entry_, nullptr)->lock.unlock();
    }

   private:
    friend class Cache;
    Borrow(Cache *cache, Entry *entry) noexcept : cache_(cache), entry_(entry) {}

    Cache *cache_ = nullptr;
    Entry *entry_ = nullptr;
  };
  using ReadBorrow = Borrow<false>;
  using WriteBorrow = Borrow<true>;

  // An empty cache over a table sized for hint, matching pointer keys with
  // cmp and hash. Raises AssertException for a negative hint.
  Cache(int hint, Compare cmp, Hash hash) requires(!kValueKeys)
      : lock_("the cache", RWLock::Kind::Gated), table_(hint, cmp, hash) {}
  // An empty cache of integer keys over a table sized for hint. Raises
  // AssertException for a negative hint.
  explicit Cache(int hint) requires(kValueKeys)
      : lock_("the cache", RWLock::Kind::Gated), table_(hint, compareValues, hashValue) {}
  // Marks the cache closing, so that put and remove return at once, then
  // waits until every borrow has come back and frees the entries; the values
  // stay the caller's. A put or remove already under way when it begins is a
  // caller's error: it could take the lock after the cache has gone.
  ~Cache() {
    closing_++;
    lock_.writeLock();
    RWLock::Hold hold(lock_);
    for (const auto &[key, entry] : table_) std::unique_ptr<Entry> gone(entry);
  }
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;

  // Stores value under key and returns the value it replaces, or null for a
  // new key. Null and nothing stored once the cache is closing. Raises
  // AssertException for a null key or value.
  V put(K key, V value) {
    checkKey(key);
    ASSERT_MSG(value, "The value is missing");
    if (closing_.load() > 0) return nullptr;
    lock_.writeLock();
    RWLock::Hold hold(lock_);
    if (Entry *entry = table_.get(slot(key))) return std::exchange(entry->value, value);
    auto entry = std::make_unique<Entry>(key, value);
    table_.put(slot(entry->key), entry.get());
    entry.release();  // the table owns it now
    return nullptr;
  }
  // Borrows key's value for reading; an empty borrow, nothing held, when the
  // key is absent. Raises AssertException for a null key.
  ReadBorrow getForRead(K key) { return borrow<false>(key); }
  // Borrows key's value for writing: no other borrower of this entry until
  // the borrow goes back. Raises AssertException for a null key.
  WriteBorrow getForWrite(K key) { return borrow<true>(key); }
  // Removes key and returns its value, or null when absent. Null and nothing
  // removed once the cache is closing. Raises AssertException for a null key.
  V remove(K key) {
    checkKey(key);
    if (closing_.load() > 0) return nullptr;
    lock_.writeLock();
    RWLock::Hold hold(lock_);
    std::unique_ptr<Entry> entry(table_.remove(slot(key)));
    return entry ? entry->value : nullptr;
  }
  // Removes every entry and returns their values in the table's order, for a
  // caller that frees its values at shut-down. Empty, nothing removed, once
  // the cache is closing.
  std::vector<V> removeAll() {
    std::vector<V> values;
    if (closing_.load() > 0) return values;
    lock_.writeLock();
    RWLock::Hold hold(lock_);
    std::vector<Entry *> entries;
    entries.reserve(table_.length());
    for (const auto &[key, entry] : table_) entries.push_back(entry);
    values.reserve(entries.size());
    for (Entry *entry : entries) {
      std::unique_ptr<Entry> gone(table_.remove(slot(entry->key)));
      values.push_back(gone->value);
    }
    return values;
  }
  // True if key is cached; false for a null key.
  bool has(K key) {
    lock_.readLock();
    RWLock::Hold hold(lock_);
    return table_.has(slot(key));
  }
  int size() {
    lock_.readLock();
    RWLock::Hold hold(lock_);
    return table_.length();
  }
  // True once the destructor has begun.
  bool closing() const noexcept { return closing_.load() > 0; }

  // apply(key, value) for every entry in the table's order, each entry locked
  // for reading during its call; no key comes or goes during the walk. An
  // exception from apply reaches the caller with no lock held. Raises
  // AssertException without apply.
  void mapRead(const std::function<void(K, ConstValue)> &apply) {
    ASSERT_MSG(apply, "The function to apply is missing");
    walk<false>([&](K key, Entry *entry) { apply(key, entry->value); });
  }
  // The same with each entry locked for writing: apply may change the value
  // in place or store another one through slot.
  void mapWrite(const std::function<void(K, V &slot)> &apply) {
    ASSERT_MSG(apply, "The function to apply is missing");
    walk<true>([&](K key, Entry *entry) { apply(key, entry->value); });
  }

  // Holds the cache lock so that several calls see the same keys. Under a
  // read hold the thread may borrow, walk and query; under a write hold no
  // other thread uses the cache and this thread may call nothing of it.
  RWLock::Hold lockRead() {
    lock_.readLock();
    return RWLock::Hold(lock_);
  }
  RWLock::Hold lockWrite() {
    lock_.writeLock();
    return RWLock::Hold(lock_);
  }

 private:
  template <bool kWrite>
  Borrow<kWrite> borrow(K key) {
    checkKey(key);
    lock_.readLock();
    RWLock::Hold hold(lock_);
    Entry *entry = table_.get(slot(key));
    if (!entry) return {};
    lockEntry<kWrite>(entry);
    hold.release();  // the borrow gives it back
    return Borrow<kWrite>(this, entry);
  }
  template <bool kWrite>
  static void lockEntry(Entry *entry) {
    if constexpr (kWrite)
      entry->lock.writeLock();
    else
      entry->lock.readLock();
  }
  template <bool kWrite, typename Apply>
  void walk(Apply &&apply) {
    lock_.readLock();
    RWLock::Hold hold(lock_);
    for (const auto &[key, entry] : table_) {
      lockEntry<kWrite>(entry);
      RWLock::Hold entryHold(entry->lock);
      apply(entry->key, entry);
    }
  }
  // The table's key for key; an integer key's slot points at key itself.
  static Slot slot(const K &key) {
    if constexpr (kValueKeys)
      return &key;
    else
      return key;
  }
  static void checkKey(K key) {
    if constexpr (!kValueKeys) ASSERT_MSG(key, "The key is missing");
  }
  static int compareValues(const K *a, const K *b) { return *a == *b ? 0 : (*a < *b ? -1 : 1); }
  static unsigned hashValue(const K *key) {
    auto bits = static_cast<uint64_t>(*key);
    return static_cast<unsigned>(bits ^ (bits >> 32));
  }

  RWLock lock_;  // declared first: the entries go before it
  Entries table_;
  // Raised by the destructor and read without the lock.
  std::atomic<int> closing_{0};
};

}  // namespace yurn
