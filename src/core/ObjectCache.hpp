#pragma once
// The cache of one kind of long-lived model object (hosts, host groups,
// message formats, users), keyed by the object's 64-bit id and owning its
// objects. An object's id is its public member `id`, or its accessor `id()`
// when it has one; it must not change while the object is cached (the cache
// keeps the id it was put with).
//
// Callers borrow an object in place rather than copying it out: a read
// borrow shares the object with other readers, a write borrow excludes every
// other borrower of it; both hold the cache's read lock until they go. put,
// remove and removeAll take the cache's write lock and so wait until every
// borrow has come back.
//
// Lock order: the cache lock, then at most one object's lock. A thread holds
// at most one borrow of a cache at a time, and gives it back before it calls
// put, remove, removeAll or lockWrite on the same cache, which would
// otherwise wait for itself; two threads each holding an object and asking
// for the other's would deadlock. Locks of other modules (the host mutex,
// the name mutex) are taken after the cache lock, never before.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"
#include "thread/RWLock.hpp"
#include "util/Cache.hpp"

namespace ostrane {

template <typename T>
class ObjectCache {
  using Objects = yurn::Cache<int64_t, T *>;

 public:
  // An object borrowed for reading (const T) or for writing (T); empty when
  // the id was absent. It gives the object back when it goes or on
  // giveBack(), and must not outlive the cache.
  using ReadBorrow = typename Objects::ReadBorrow;
  using WriteBorrow = typename Objects::WriteBorrow;

  // An empty cache whose table is sized for hint objects. Raises
  // AssertException for a negative hint.
  explicit ObjectCache(int hint) : objects_(hint) {}
  // Waits until every borrow has come back, then frees the objects still
  // cached. A put or remove under way at that time is a caller's error.
  ~ObjectCache() { removeAll(); }
  ObjectCache(const ObjectCache &) = delete;
  ObjectCache &operator=(const ObjectCache &) = delete;

  // The id under which object is cached.
  static int64_t idOf(const T &object) {
    if constexpr (requires { object.id(); })
      return object.id();
    else
      return object.id;
  }

  // Caches object under its id and returns the object it replaces, or null
  // for a new id. Raises AssertException for a null object.
  std::unique_ptr<T> put(std::unique_ptr<T> object) {
    ASSERT_MSG(object, "The object to cache is missing");
    T *replaced = objects_.put(idOf(*object), object.get());
    object.release();  // the cache owns it now
    return std::unique_ptr<T>(replaced);
  }
  // The object of id borrowed for reading or for writing; empty, with no
  // lock held, when id is not cached.
  ReadBorrow getForRead(int64_t id) { return objects_.getForRead(id); }
  WriteBorrow getForWrite(int64_t id) { return objects_.getForWrite(id); }
  // Takes the object of id out of the cache and hands it over; null when
  // absent.
  std::unique_ptr<T> remove(int64_t id) { return std::unique_ptr<T>(objects_.remove(id)); }
  // Takes every object out, for the owner that writes them back at shut-down.
  std::vector<std::unique_ptr<T>> removeAll() {
    std::vector<std::unique_ptr<T>> taken;
    std::vector<T *> objects = objects_.removeAll();
    taken.reserve(objects.size());
    for (T *object : objects) taken.emplace_back(object);
    return taken;
  }
  bool has(int64_t id) { return objects_.has(id); }
  int size() { return objects_.size(); }

  // apply(object) for every object, each locked for reading (mapRead) or for
  // writing (mapWrite) during its call, in no fixed order; no object comes or
  // goes during the walk. An exception from apply reaches the caller with no
  // lock held. apply must not borrow from, put into or remove from this
  // cache. Raises AssertException without apply.
  void mapRead(const std::function<void(const T &)> &apply) {
    ASSERT_MSG(apply, "The function to apply is missing");
    objects_.mapRead([&](int64_t, const T *object) { apply(*object); });
  }
  void mapWrite(const std::function<void(T &)> &apply) {
    ASSERT_MSG(apply, "The function to apply is missing");
    objects_.mapWrite([&](int64_t, T *&object) { apply(*object); });
  }

  // Holds the whole cache until the hold goes or is unlocked. Under a read
  // hold no object comes or goes while this thread borrows and walks; under
  // a write hold no other thread uses the cache, and neither may this one.
  [[nodiscard]] yurn::RWLock::Hold lockRead() { return objects_.lockRead(); }
  [[nodiscard]] yurn::RWLock::Hold lockWrite() { return objects_.lockWrite(); }

 private:
  Objects objects_;
};

}  // namespace ostrane
