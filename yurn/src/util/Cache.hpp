#pragma once
// A thread-safe map from keys to values in which callers borrow a value in
// place instead of copying it out: a lookup hands back a borrow that holds the
// entry locked for reading or for writing until the borrow goes out of scope
// (or gives the entry back early). Two levels of read/write locks make this
// work: the cache lock over the set of keys and one lock per entry over its
// value. Borrows, walks, size and membership hold the cache lock for reading,
// so any number of them proceed together and each waits only for the entry
// it touches; put and remove take the cache lock for writing and so wait
// until every borrowed entry has come back. There is no eviction. Keys and
// values are pointers and stay the caller's: the cache never copies or frees
// them.
//
// Locking: lock_ guards table_ and, through it, which entries exist; each
// entry's lock guards its value. Always the cache lock first, then at most one
// entry lock. put, remove, lockWrite and the destructor take only the cache
// lock, for writing, which already excludes every borrower. Both levels are
// reader-preferring: a thread that holds a borrow (or a lockRead hold) may
// borrow further entries even while a writer waits, but must not call put,
// remove, lockWrite or destroy the cache, which would wait for its own read
// lock. Two threads that each hold an entry and wait for the other's entry
// deadlock, so callers hold at most one borrow at a time.
//
// A failing lock call raises AssertException: "_yystatus == 0" from put,
// remove, has, size and the destructor, and elsewhere "%s -- %s" with the call
// (e.g. "pthread_rwlock_rdlock(&(C->lock))") and the system's error text.

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "exceptions/Exception.hpp"
#include "thread/RWLock.hpp"
#include "util/Table.hpp"

namespace yurn {

namespace detail {
// The calls a failing lock operation of a cache names.
inline constexpr const char *kCacheInit = "pthread_rwlock_init(&(C->lock), NULL)";
inline constexpr const char *kCacheDestroy = "pthread_rwlock_destroy(&((*C)->lock))";
inline constexpr const char *kCacheRead = "pthread_rwlock_rdlock(&(C->lock))";
inline constexpr const char *kCacheWrite = "pthread_rwlock_wrlock(&(C->lock))";
inline constexpr const char *kCacheUnlock = "pthread_rwlock_unlock(&(C->lock))";
inline constexpr const char *kEntryInit = "pthread_rwlock_init(&(e->lock), NULL)";
inline constexpr const char *kEntryDestroy = "pthread_rwlock_destroy(&(e->lock))";
inline constexpr const char *kEntryRead = "pthread_rwlock_rdlock(&(e->lock))";
inline constexpr const char *kEntryWrite = "pthread_rwlock_wrlock(&(e->lock))";
inline constexpr const char *kEntryUnlock = "pthread_rwlock_unlock(&(e->lock))";
}  // namespace detail

template <typename K, typename V>
class Cache {
  static_assert(std::is_pointer_v<K>, "cache keys are pointers");
  static_assert(std::is_pointer_v<V>, "cache values are pointers");

  struct Entry {
    explicit Entry(V value) : value(value), lock(detail::kEntryInit, detail::kEntryDestroy) {}
    V value;      // guarded by lock
    RWLock lock;  // taken after the cache lock
  };
  using Entries = Table<K, Entry *>;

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
      RWLock::Hold cacheHold(std::exchange(cache_, nullptr)->lock_, detail::kCacheUnlock);
      std::exchange(entry_, nullptr)->lock.unlock(detail::kEntryUnlock);
    }

   private:
    friend class Cache;
    Borrow(Cache *cache, Entry *entry) noexcept : cache_(cache), entry_(entry) {}

    Cache *cache_ = nullptr;
    Entry *entry_ = nullptr;
  };
  using ReadBorrow = Borrow<false>;
  using WriteBorrow = Borrow<true>;

  // An empty cache over a table sized for hint, matching keys with cmp and
  // hash. Raises AssertException "hint >= 0", "cmp", "hash".
  Cache(int hint, Compare cmp, Hash hash)
      : lock_(detail::kCacheInit, detail::kCacheDestroy), table_(hint, cmp, hash) {}
  // Marks the cache closing, so that put and remove return at once, then
  // waits until every borrow has come back and frees the entries; the values
  // stay the caller's. A put or remove already under way when it begins is a
  // caller's error: it could take the lock after the cache has gone.
  ~Cache() {
    closing_++;
    lock_.writeLock();
    RWLock::Hold hold(lock_, nullptr);
    for (const auto &[key, entry] : table_) std::unique_ptr<Entry> gone(entry);
  }
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;

  // Stores value under key and returns the value it replaces, or null for a
  // new key. Null and nothing stored once the cache is closing. Raises
  // AssertException "key", "value".
  V put(K key, V value) {
    ASSERT(key);
    ASSERT(value);
    if (closing_.load() > 0) return nullptr;
    lock_.writeLock();
    RWLock::Hold hold(lock_, nullptr);
    if (Entry *entry = table_.get(key)) return std::exchange(entry->value, value);
    auto entry = std::make_unique<Entry>(value);
    table_.put(key, entry.get());
    entry.release();  // the table owns it now
    return nullptr;
  }
  // Borrows key's value for reading; an empty borrow, nothing held, when the
  // key is absent. Raises AssertException "key".
  ReadBorrow getForRead(K key) { return borrow<false>(key); }
  // Borrows key's value for writing: no other borrower of this entry until
  // the borrow goes back. Raises AssertException "key".
  WriteBorrow getForWrite(K key) { return borrow<true>(key); }
  // Removes key and returns its value, or null when absent. Null and nothing
  // removed once the cache is closing. Raises AssertException "key".
  V remove(K key) {
    ASSERT(key);
    if (closing_.load() > 0) return nullptr;
    lock_.writeLock();
    RWLock::Hold hold(lock_, nullptr);
    std::unique_ptr<Entry> entry(table_.remove(key));
    return entry ? entry->value : nullptr;
  }
  // True if key is cached; false for a null key.
  bool has(K key) {
    lock_.readLock();
    RWLock::Hold hold(lock_, nullptr);
    return table_.has(key);
  }
  int size() {
    lock_.readLock();
    RWLock::Hold hold(lock_, nullptr);
    return table_.length();
  }
  // True once the destructor has begun.
  bool closing() const noexcept { return closing_.load() > 0; }

  // apply(key, value) for every entry in the table's order, each entry locked
  // for reading during its call; no key comes or goes during the walk. An
  // exception from apply reaches the caller with no lock held. Raises
  // AssertException "apply".
  void mapRead(const std::function<void(K, ConstValue)> &apply) {
    ASSERT(apply);
    walk<false>([&](K key, Entry *entry) { apply(key, entry->value); });
  }
  // The same with each entry locked for writing: apply may change the value
  // in place or store another one through slot.
  void mapWrite(const std::function<void(K, V &slot)> &apply) {
    ASSERT(apply);
    walk<true>([&](K key, Entry *entry) { apply(key, entry->value); });
  }

  // Holds the cache lock so that several calls see the same keys. Under a
  // read hold the thread may borrow, walk and query; under a write hold no
  // other thread uses the cache and this thread may call nothing of it.
  RWLock::Hold lockRead() {
    lock_.readLock(detail::kCacheRead);
    return RWLock::Hold(lock_, detail::kCacheUnlock);
  }
  RWLock::Hold lockWrite() {
    lock_.writeLock(detail::kCacheWrite);
    return RWLock::Hold(lock_, detail::kCacheUnlock);
  }

 private:
  template <bool kWrite>
  Borrow<kWrite> borrow(K key) {
    ASSERT(key);
    lock_.readLock(detail::kCacheRead);
    RWLock::Hold hold(lock_, detail::kCacheUnlock);
    Entry *entry = table_.get(key);
    if (!entry) return {};
    lockEntry<kWrite>(entry);
    hold.release();  // the borrow gives it back
    return Borrow<kWrite>(this, entry);
  }
  template <bool kWrite>
  static void lockEntry(Entry *entry) {
    if constexpr (kWrite)
      entry->lock.writeLock(detail::kEntryWrite);
    else
      entry->lock.readLock(detail::kEntryRead);
  }
  template <bool kWrite, typename Apply>
  void walk(Apply &&apply) {
    lock_.readLock(detail::kCacheRead);
    RWLock::Hold hold(lock_, detail::kCacheUnlock);
    for (const auto &[key, entry] : table_) {
      lockEntry<kWrite>(entry);
      RWLock::Hold entryHold(entry->lock, detail::kEntryUnlock);
      apply(key, entry);
    }
  }

  RWLock lock_;  // declared first: the entries go before it
  Entries table_;
  // Raised by the destructor and read without the lock.
  std::atomic<int> closing_{0};
};

}  // namespace yurn
