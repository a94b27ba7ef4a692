#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "core/ObjectCache.hpp"

using namespace ostrane;
using yurn::test::messageOf;

namespace {

// Counts its live instances, so that a test sees which objects were freed.
struct Object {
  Object(int64_t id, std::string name, std::atomic<int> *alive = nullptr)
      : id(id), name(std::move(name)), alive(alive) {
    if (alive) ++*alive;
  }
  ~Object() {
    if (alive) --*alive;
  }
  int64_t id;
  std::string name;
  std::atomic<int> *alive;
};

std::unique_ptr<Object> make(int64_t id, const char *name, std::atomic<int> *alive = nullptr) {
  return std::make_unique<Object>(id, name, alive);
}

class ObjectCacheTest : public testing::Test {
 protected:
  ObjectCache<Object> cache_{100};
};

TEST_F(ObjectCacheTest, PutReturnsTheObjectItReplaces) {
  EXPECT_EQ(cache_.put(make(7, "first")), nullptr);
  std::unique_ptr<Object> replaced = cache_.put(make(7, "second"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->name, "first");
  // The key is the id's value: freeing the object it came with changes
  // nothing (a key pointing into it would now dangle).
  replaced.reset();
  EXPECT_EQ(cache_.getForRead(7)->name, "second");
  EXPECT_TRUE(cache_.has(7));
  EXPECT_EQ(cache_.size(), 1);
}

TEST_F(ObjectCacheTest, AnyIdValueIsAKeyAndRemoveHandsTheObjectOver) {
  for (int64_t id : {int64_t{0}, int64_t{-2}, INT64_MAX, INT64_MIN})
    cache_.put(make(id, std::to_string(id).c_str()));
  EXPECT_EQ(cache_.size(), 4);
  for (int64_t id : {int64_t{0}, int64_t{-2}, INT64_MAX, INT64_MIN}) {
    std::unique_ptr<Object> removed = cache_.remove(id);
    ASSERT_TRUE(removed) << id;
    EXPECT_EQ(removed->name, std::to_string(id));
    EXPECT_EQ(cache_.remove(id), nullptr) << id;
    EXPECT_FALSE(cache_.has(id)) << id;
  }
  EXPECT_EQ(cache_.size(), 0);
}

TEST_F(ObjectCacheTest, BorrowOfAnAbsentIdHoldsNoLock) {
  cache_.put(make(1, "one"));
  {
    ObjectCache<Object>::WriteBorrow borrow = cache_.getForWrite(2);
    EXPECT_FALSE(borrow);
    EXPECT_FALSE(cache_.getForRead(3));
    // A lock held by either borrow would make these fail on this thread.
    EXPECT_EQ(cache_.put(make(2, "two")), nullptr);
    EXPECT_TRUE(cache_.remove(1));
  }
  EXPECT_EQ(cache_.size(), 1);
}

TEST_F(ObjectCacheTest, WriteBorrowChangesTheObjectInPlace) {
  cache_.put(make(1, "one"));
  if (auto borrow = cache_.getForWrite(1)) borrow->name += " changed";
  EXPECT_EQ(cache_.getForRead(1)->name, "one changed");
}

TEST_F(ObjectCacheTest, WalksVisitEveryObjectAndReleaseTheirLocksOnException) {
  for (int64_t id = 1; id <= 3; id++) cache_.put(make(id, "x"));
  cache_.mapWrite([](Object &object) { object.name = std::to_string(object.id); });
  std::vector<std::string> names;
  cache_.mapRead([&](const Object &object) { names.push_back(object.name); });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3"}));

  EXPECT_THROW(cache_.mapRead([](const Object &) { throw std::runtime_error("apply"); }),
               std::runtime_error);
  EXPECT_THROW(cache_.mapWrite([](Object &) { throw std::runtime_error("apply"); }),
               std::runtime_error);
  // A lock left held would make these fail on this thread.
  EXPECT_TRUE(cache_.getForWrite(1));
  EXPECT_TRUE(cache_.remove(1));

  EXPECT_THAT(messageOf([&] { cache_.mapRead(nullptr); }), testing::HasSubstr("apply"));
  EXPECT_THAT(messageOf([&] { cache_.mapWrite(nullptr); }), testing::HasSubstr("apply"));
  EXPECT_THAT(messageOf([&] { cache_.put(nullptr); }), testing::HasSubstr("missing"));
}

TEST_F(ObjectCacheTest, ReadHoldLetsThisThreadBorrowAndWalk) {
  cache_.put(make(1, "one"));
  yurn::RWLock::Hold hold = cache_.lockRead();
  EXPECT_TRUE(cache_.has(1));
  EXPECT_EQ(cache_.getForRead(1)->name, "one");
  int walked = 0;
  cache_.mapRead([&](const Object &) { walked++; });
  EXPECT_EQ(walked, 1);
  hold.unlock();
  EXPECT_TRUE(cache_.remove(1));
}

TEST(ObjectCacheLifecycleTest, RemoveAllHandsOverEveryObjectAndDestructionFreesTheRest) {
  std::atomic<int> alive{0};
  {
    ObjectCache<Object> cache(10);
    for (int64_t id = 1; id <= 3; id++) cache.put(make(id, "taken", &alive));
    std::vector<std::unique_ptr<Object>> taken = cache.removeAll();
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(alive, 3);
    taken.clear();
    EXPECT_EQ(alive, 0);

    cache.put(make(1, "left", &alive));
    cache.put(make(2, "left", &alive));
    cache.put(make(2, "replacing", &alive));  // the replaced object is freed at once
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
}

// An id read through an accessor, as objects with private fields offer it.
class Private {
 public:
  explicit Private(int64_t id) : id_(id) {}
  int64_t id() const { return id_; }

 private:
  int64_t id_;
};

TEST(ObjectCacheAccessorTest, KeysObjectsByTheirIdAccessor) {
  ObjectCache<Private> cache(2);
  cache.put(std::make_unique<Private>(42));
  ASSERT_TRUE(cache.getForRead(42));
  EXPECT_EQ(cache.getForRead(42)->id(), 42);
  EXPECT_EQ(ObjectCache<Private>::idOf(Private(5)), 5);
}

// Readers, writers and walkers against put and remove of other objects while
// their borrows come and go, each taking a module's own mutex after the
// cache's locks as the lock order says. Objects 1 to 4 are only changed in
// place and count every change; objects 100 to 103 are replaced and removed
// throughout, and freed while other objects are borrowed.
TEST(ObjectCacheConcurrencyTest, BorrowsPutsRemovesAndWalksKeepTheLockOrder) {
  struct Counted {
    int64_t id;
    int64_t first = 0, second = 0;  // changed together under the object's lock
  };
  ObjectCache<Counted> cache(16);
  for (int64_t id = 1; id <= 4; id++) cache.put(std::make_unique<Counted>(Counted{id}));
  std::mutex moduleMutex;  // taken after the cache locks, like the host mutex
  int64_t moduleChanges = 0;
  constexpr int kRounds = 2000, kWriters = 3, kReaders = 3;
  std::atomic<int64_t> changes{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        if (auto object = cache.getForWrite(1 + (i + t) % 4)) {
          object->first++;
          object->second++;
          changes++;
          std::lock_guard<std::mutex> lock(moduleMutex);
          moduleChanges++;
        }
      }
    });
  for (int t = 0; t < kReaders; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        for (int64_t id : {int64_t{1 + (i + t) % 4}, int64_t{100 + i % 4}}) {
          if (auto object = cache.getForRead(id)) {
            EXPECT_EQ(object->first, object->second);
          }
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; i++) {
      yurn::RWLock::Hold hold = cache.lockRead();
      cache.mapRead([&](const Counted &object) { EXPECT_EQ(object.first, object.second); });
      if (auto object = cache.getForRead(2)) {
        std::lock_guard<std::mutex> lock(moduleMutex);
        EXPECT_LE(moduleChanges, int64_t{kWriters} * kRounds);
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; i++)
      cache.mapWrite([&](Counted &object) {
        object.first++;
        object.second++;
        if (object.id < 100) changes++;
      });
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      int64_t id = 100 + i % 4;
      std::unique_ptr<Counted> replaced = cache.put(std::make_unique<Counted>(Counted{id, i, i}));
      if (i % 3 == 0) cache.remove(id);
    }
  });
  for (std::thread &thread : threads) thread.join();

  int64_t total = 0;
  for (int64_t id = 1; id <= 4; id++) {
    auto object = cache.getForRead(id);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->first, object->second);
    total += object->first;
  }
  EXPECT_EQ(total, changes.load());
  EXPECT_EQ(moduleChanges, int64_t{kWriters} * kRounds);
}

}  // namespace
