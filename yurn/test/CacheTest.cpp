#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "system/System.hpp"
#include "util/Cache.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// Keyed by 64-bit ids, as the monitoring core keys its model.
using Id = const uint64_t *;
int compareIds(Id a, Id b) { return *a == *b ? 0 : (*a < *b ? -1 : 1); }
unsigned hashId(Id id) { return static_cast<unsigned>(*id ^ (*id >> 32)); }
using IdCache = Cache<Id, std::string *>;
using ::testing::HasSubstr;

// Long enough for a blocked call to have returned had it not been blocked;
// a slow machine can only make a test pass wrongly, never fail wrongly.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

class CacheTest : public testing::Test {
 protected:
  IdCache cache_{100, compareIds, hashId};
  const uint64_t ids_[4] = {1, 2, 3, 1ULL << 40};
  std::string values_[4] = {"one", "two", "three", "big"};
};

TEST_F(CacheTest, PutReturnsTheValueItReplaces) {
  std::string replacement = "uno";
  EXPECT_EQ(cache_.put(&ids_[0], &values_[0]), nullptr);
  // Another pointer to an equal id is the same key.
  const uint64_t sameId = 1;
  EXPECT_EQ(cache_.put(&sameId, &replacement), &values_[0]);
  EXPECT_EQ(cache_.size(), 1);
  EXPECT_EQ(cache_.getForRead(&ids_[0]).get(), &replacement);
}

TEST_F(CacheTest, RemoveReturnsTheValueAndForgetsTheKey) {
  cache_.put(&ids_[0], &values_[0]);
  cache_.put(&ids_[3], &values_[3]);
  EXPECT_EQ(cache_.remove(&ids_[3]), &values_[3]);
  EXPECT_EQ(cache_.remove(&ids_[3]), nullptr);
  EXPECT_FALSE(cache_.has(&ids_[3]));
  EXPECT_FALSE(cache_.getForRead(&ids_[3]));
  EXPECT_TRUE(cache_.has(&ids_[0]));
  EXPECT_EQ(cache_.size(), 1);
}

TEST_F(CacheTest, RaisesOnBrokenPreconditions) {
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *expected;
  };
  const Case cases[] = {
      {"put null key", [&] { cache_.put(nullptr, &values_[0]); }, "key"},
      {"put null value", [&] { cache_.put(&ids_[0], nullptr); }, "value"},
      {"getForRead null key", [&] { (void)cache_.getForRead(nullptr); }, "key"},
      {"getForWrite null key", [&] { (void)cache_.getForWrite(nullptr); }, "key"},
      {"remove null key", [&] { cache_.remove(nullptr); }, "key"},
      {"mapRead without apply", [&] { cache_.mapRead(nullptr); }, "apply"},
      {"mapWrite without apply", [&] { cache_.mapWrite(nullptr); }, "apply"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.expected)) << c.what;
  EXPECT_FALSE(cache_.has(nullptr));
  EXPECT_EQ(cache_.size(), 0);
}

TEST_F(CacheTest, BorrowOfAnAbsentKeyHoldsNothing) {
  IdCache::WriteBorrow borrow = cache_.getForWrite(&ids_[0]);
  EXPECT_FALSE(borrow);
  EXPECT_EQ(borrow.get(), nullptr);
  // A held cache lock would make this put wait for this very thread.
  EXPECT_EQ(cache_.put(&ids_[0], &values_[0]), nullptr);
}

TEST_F(CacheTest, WriteBorrowChangesTheValueInPlace) {
  cache_.put(&ids_[1], &values_[1]);
  {
    IdCache::WriteBorrow borrow = cache_.getForWrite(&ids_[1]);
    ASSERT_TRUE(borrow);
    borrow->append(" changed");
  }
  EXPECT_EQ(*cache_.getForRead(&ids_[1]), "two changed");
}

TEST_F(CacheTest, BorrowGoesBackOnceWhenGivenBackOrMoved) {
  cache_.put(&ids_[0], &values_[0]);
  IdCache::ReadBorrow first = cache_.getForRead(&ids_[0]);
  IdCache::ReadBorrow second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), &values_[0]);
  second.giveBack();
  EXPECT_FALSE(second);
  second.giveBack();
  // Both locks are free again: this thread may change the keys.
  EXPECT_EQ(cache_.put(&ids_[1], &values_[1]), nullptr);
  EXPECT_EQ(cache_.remove(&ids_[0]), &values_[0]);
}

TEST_F(CacheTest, WalksVisitEveryEntryAndMapWriteMayReplaceValues) {
  for (int i = 0; i < 4; i++) cache_.put(&ids_[i], &values_[i]);
  std::vector<std::string> seen;
  cache_.mapRead([&](Id, const std::string *value) { seen.push_back(*value); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"big", "one", "three", "two"}));

  std::string replacement = "dos";
  cache_.mapWrite([&](Id id, std::string *&slot) {
    if (*id == 2) slot = &replacement;
  });
  EXPECT_EQ(cache_.getForRead(&ids_[1]).get(), &replacement);
}

TEST_F(CacheTest, ExceptionFromApplyLeavesNoLockHeld) {
  cache_.put(&ids_[0], &values_[0]);
  EXPECT_THROW(cache_.mapWrite([](Id, std::string *&) { throw std::runtime_error("apply"); }),
               std::runtime_error);
  EXPECT_EQ(messageOf([&] { cache_.mapRead([](Id, const std::string *) { ASSERT(false); }); }),
            "false");
  // Either lock left held would make these wait for this very thread.
  EXPECT_EQ(cache_.getForWrite(&ids_[0]).get(), &values_[0]);
  EXPECT_EQ(cache_.put(&ids_[1], &values_[1]), nullptr);
}

// The system detects a thread taking the cache lock again while it holds it
// for writing, which shows how failing lock calls are reported: the lock and
// the system's reason.
TEST_F(CacheTest, FailingLockCallsNameTheLockAndTheReason) {
  cache_.put(&ids_[0], &values_[0]);
  RWLock::Hold hold = cache_.lockWrite();
  const std::string deadlock = System::getError(EDEADLK);
  struct Case {
    const char *what;
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"put", [&] { cache_.put(&ids_[1], &values_[1]); }, "write lock of the cache -- " + deadlock},
      {"remove", [&] { cache_.remove(&ids_[0]); }, "write lock of the cache -- " + deadlock},
      {"size", [&] { cache_.size(); }, "read lock of the cache -- " + deadlock},
      {"getForRead", [&] { (void)cache_.getForRead(&ids_[0]); },
       "read lock of the cache -- " + deadlock},
      {"lockWrite", [&] { (void)cache_.lockWrite(); }, "write lock of the cache -- " + deadlock},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.expected)) << c.what;
  hold.unlock();
  EXPECT_EQ(cache_.size(), 1);
}

TEST_F(CacheTest, ReadHoldKeepsTheKeysWhileBorrowing) {
  cache_.put(&ids_[0], &values_[0]);
  RWLock::Hold hold = cache_.lockRead();
  EXPECT_TRUE(cache_.has(&ids_[0]));
  EXPECT_EQ(cache_.getForRead(&ids_[0]).get(), &values_[0]);
  hold.unlock();
  EXPECT_EQ(cache_.remove(&ids_[0]), &values_[0]);
}

// One thread holds a read borrow of id 1 while others come.
TEST_F(CacheTest, ReadBorrowSharesItsEntryAndHoldsOffWriters) {
  cache_.put(&ids_[0], &values_[0]);
  cache_.put(&ids_[1], &values_[1]);
  IdCache::ReadBorrow held = cache_.getForRead(&ids_[0]);

  std::thread reader([&] { EXPECT_EQ(cache_.getForRead(&ids_[0]).get(), &values_[0]); });
  reader.join();  // at once: readers share the entry

  std::atomic<bool> wrote{false}, put{false};
  std::thread writer([&] {
    IdCache::WriteBorrow borrow = cache_.getForWrite(&ids_[0]);
    wrote = true;
  });
  std::thread putter([&] {
    cache_.put(&ids_[2], &values_[2]);
    put = true;
  });
  pause();
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(put);
  // A writer waits, yet this thread, holding a read borrow, may borrow again.
  EXPECT_EQ(cache_.getForRead(&ids_[1]).get(), &values_[1]);
  // Other entries stay free for writing borrowers.
  EXPECT_TRUE(cache_.getForWrite(&ids_[1]));

  held.giveBack();
  writer.join();
  putter.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(cache_.has(&ids_[2]));
}

// Integer keys live in the cache's entries, so the value a key came with may
// be freed once replaced; 0 is a key like any other.
TEST(CacheValueKeyTest, KeepsItsOwnKeysAndHandsEveryValueBackOnRemoveAll) {
  Cache<int64_t, std::string *> cache(10);
  auto first = std::make_unique<std::string>("first");
  std::string second = "second", zero = "zero";
  EXPECT_EQ(cache.put(7, first.get()), nullptr);
  EXPECT_EQ(cache.put(7, &second), first.get());
  first.reset();
  EXPECT_EQ(cache.put(0, &zero), nullptr);
  EXPECT_EQ(cache.getForRead(7).get(), &second);
  EXPECT_TRUE(cache.has(0));

  std::vector<int64_t> keys;
  cache.mapRead([&](int64_t key, const std::string *) { keys.push_back(key); });
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 7}));

  std::vector<std::string *> values = cache.removeAll();
  std::sort(values.begin(), values.end());
  std::vector<std::string *> expected = {&second, &zero};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected);
  EXPECT_EQ(cache.size(), 0);
  EXPECT_FALSE(cache.getForWrite(7));
}

TEST(CacheLifecycleTest, DestructionWaitsForBorrowsAndTurnsAwayChanges) {
  const uint64_t held = 1, added = 2;
  std::string value = "value";
  auto owner = std::make_unique<IdCache>(2, compareIds, hashId);
  IdCache *cache = owner.get();
  cache->put(&held, &value);

  IdCache::ReadBorrow borrow = cache->getForRead(&held);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    owner.reset();
    destroyed = true;
  });
  ASSERT_TRUE(eventually([&] { return cache->closing(); }));
  // The destructor waits for the borrow; meanwhile changes return at once.
  EXPECT_EQ(cache->put(&added, &value), nullptr);
  EXPECT_EQ(cache->remove(&held), nullptr);
  EXPECT_FALSE(cache->has(&added));
  EXPECT_TRUE(cache->has(&held));
  EXPECT_FALSE(destroyed);

  borrow.giveBack();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

TEST(CacheConcurrencyTest, WritersOfOneEntryExcludeEachOther) {
  const uint64_t id = 7;
  int64_t counter = 0;
  Cache<Id, int64_t *> cache(10, compareIds, hashId);
  cache.put(&id, &counter);
  constexpr int kThreads = 4, kRounds = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        if (auto borrow = cache.getForWrite(&id)) ++*borrow;
        if (auto borrow = cache.getForRead(&id)) {
          EXPECT_GT(*borrow, 0);
        }
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// Readers on several threads hand the cache lock to each other so that some
// borrow is always out, each also borrowing under a read hold (a nested read
// of the cache lock). A writer must still get in, and no reader may hang on
// its own nested read while the writer waits.
TEST(CacheConcurrencyTest, WriterGetsInWhileReadersBorrowBackToBack) {
  const uint64_t id = 7, added = 8;
  std::string value = "v";
  IdCache cache(10, compareIds, hashId);
  cache.put(&id, &value);
  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> borrows{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++)
    readers.emplace_back([&] {
      while (!stop) {
        RWLock::Hold hold = cache.lockRead();
        IdCache::ReadBorrow borrow = cache.getForRead(&id);
        EXPECT_TRUE(borrow);
        long mine = ++borrows;
        // Give back only once another reader has borrowed since, waiting a
        // bounded number of turns: a reader held at the gate never comes.
        for (int turn = 0; turn < 20000 && borrows.load() == mine && !stop; turn++)
          std::this_thread::yield();
      }
    });
  ASSERT_TRUE(eventually([&] { return borrows.load() > 1000; }));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    cache.put(&added, &value);
    written = true;
  });
  bool in = eventually([&] { return written.load(); });
  stop = true;
  writer.join();
  for (std::thread &reader : readers) reader.join();
  EXPECT_TRUE(in) << "the writer waited on readers that kept coming";
  EXPECT_TRUE(cache.has(&added));
}

}  // namespace
