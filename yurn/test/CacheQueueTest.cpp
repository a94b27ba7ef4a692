#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "thread/CacheQueue.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// A day: a batch that waits for it never comes within a test.
constexpr int kForever = 86400;

// The processor's side: records every batch it takes out, and can hold the
// first batch after its first item until released, take only one item per
// batch, or fail after its first item.
class Processor {
 public:
  enum class Mode { TakeAll, TakeOne, Fail };

  explicit Processor(Mode mode = Mode::TakeAll, bool holdFirst = false)
      : mode_(mode), held_(holdFirst) {}

  CacheQueue<int>::Processor function() {
    return [this](CacheQueue<int>::Batch &batch) { process(batch); };
  }
  void release() {
    std::lock_guard guard(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool waitHeld() {
    return eventually([&] {
      std::lock_guard guard(mutex_);
      return holding_;
    });
  }
  std::vector<std::vector<int>> batches() {
    std::lock_guard guard(mutex_);
    return batches_;
  }
  bool waitItems(size_t n) {
    return eventually([&] { return items().size() >= n; });
  }
  size_t taken() const { return taken_.load(); }
  std::vector<int> items() {
    std::vector<int> all;
    for (auto &batch : batches())
      for (int item : batch) all.push_back(item);
    return all;
  }

 private:
  void process(CacheQueue<int>::Batch &batch) {
    std::unique_lock lock(mutex_);
    auto &taken = batches_.emplace_back();
    do {
      int *item = batch.pop();
      if (!item) break;
      taken.push_back(*item);
      taken_++;
      if (held_) {
        holding_ = true;
        changed_.wait(lock, [&] { return !held_; });
        holding_ = false;
      }
      if (mode_ == Mode::Fail) THROW(IOException, "%s", "disk full");
    } while (mode_ == Mode::TakeAll);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const Mode mode_;
  bool held_;
  bool holding_ = false;
  std::atomic<size_t> taken_{0};  // lock-free, for callers that spin on it
  std::vector<std::vector<int>> batches_;
};

TEST(CacheQueueTest, ConstructorChecksPreconditionsInOrder) {
  auto process = [](CacheQueue<int>::Batch &) {};
  struct Case {
    int timeout;
    int length;
    bool withProcessor;
    const char *expected;
  } cases[] = {
      {-1, -1, false, "processor"}, {-1, -1, true, "time-out -1"},
      {1, -1, true, "length -1"},   {0, 0, true, "needs a time-out or a length"},
      {0, 1, true, kNothingRaised}, {1, 0, true, kNothingRaised},
  };
  for (const Case &c : cases) {
    EXPECT_THAT(messageOf([&] {
                  CacheQueue<int> queue(c.timeout, c.length,
                                        c.withProcessor ? process : CacheQueue<int>::Processor());
                }),
                HasSubstr(c.expected))
        << c.timeout << ", " << c.length;
  }
}

TEST(CacheQueueTest, AddRefusesNull) {
  CacheQueue<int> queue(1, 0, [](CacheQueue<int>::Batch &) {});
  EXPECT_THAT(messageOf([&] { queue.add(nullptr); }), HasSubstr("item"));
}

TEST(CacheQueueTest, LengthWithoutTimeoutBatchesOnlyWhenReached) {
  Processor processor;
  int items[] = {1, 2, 3, 4, 5};
  CacheQueue<int> queue(0, 5, processor.function());
  for (int i = 0; i < 4; i++) queue.add(&items[i]);
  // Below the length nothing starts a thread, so nothing runs.
  EXPECT_EQ(queue.size(), 4);
  queue.add(&items[4]);
  ASSERT_TRUE(processor.waitItems(5));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}}));
  EXPECT_EQ(queue.size(), 0);
}

// The last add may come before the thread it started has begun to wait.
TEST(CacheQueueTest, LengthCutsTheWaitShort) {
  Processor processor;
  int items[] = {1, 2, 3};
  CacheQueue<int> queue(kForever, 3, processor.function());
  for (int &item : items) queue.add(&item);
  ASSERT_TRUE(processor.waitItems(3));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1, 2, 3}}));
}

TEST(CacheQueueTest, TimeoutBatchesWhatArrived) {
  Processor processor;
  int items[] = {1, 2};
  CacheQueue<int> queue(1, 0, processor.function());
  for (int &item : items) queue.add(&item);
  ASSERT_TRUE(processor.waitItems(2));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1, 2}}));
}

TEST(CacheQueueTest, FlushRunsQueuedItemsAtOnce) {
  Processor processor;
  int items[] = {1, 2};
  CacheQueue<int> queue(kForever, 0, processor.function());
  queue.flush();  // nothing queued: no thread, no batch
  for (int &item : items) queue.add(&item);
  queue.flush();
  ASSERT_TRUE(processor.waitItems(2));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1, 2}}));
}

TEST(CacheQueueTest, FlushDuringBatchRunsTheNextBatchAtOnce) {
  Processor processor(Processor::Mode::TakeAll, /*holdFirst=*/true);
  int items[] = {1, 2, 3};
  CacheQueue<int> queue(kForever, 0, processor.function());
  queue.add(&items[0]);
  queue.flush();
  ASSERT_TRUE(processor.waitHeld());
  queue.add(&items[1]);
  queue.add(&items[2]);
  queue.flush();
  // The batch in progress and the items waiting for the next one.
  EXPECT_EQ(queue.size(), 2);
  processor.release();
  ASSERT_TRUE(processor.waitItems(3));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1}, {2, 3}}));
}

TEST(CacheQueueTest, LengthReachedDuringBatchRunsTheNextBatchAtOnce) {
  Processor processor(Processor::Mode::TakeAll, /*holdFirst=*/true);
  int items[] = {1, 2, 3, 4};
  CacheQueue<int> queue(kForever, 2, processor.function());
  queue.add(&items[0]);
  queue.add(&items[1]);
  ASSERT_TRUE(processor.waitHeld());
  queue.add(&items[2]);
  queue.add(&items[3]);
  // Both counted: the batch's item not yet taken out and the queued ones.
  EXPECT_EQ(queue.size(), 3);
  processor.release();
  ASSERT_TRUE(processor.waitItems(4));
  EXPECT_EQ(processor.batches(), (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
}

TEST(CacheQueueTest, LeftItemsGoBehindItemsAddedMeanwhile) {
  Processor processor(Processor::Mode::TakeOne, /*holdFirst=*/true);
  int items[] = {1, 2, 3};
  CacheQueue<int> queue(kForever, 0, processor.function());
  queue.add(&items[0]);
  queue.add(&items[1]);
  queue.flush();
  ASSERT_TRUE(processor.waitHeld());
  queue.add(&items[2]);
  processor.release();
  // A flush finds nothing while the left item is still out of the queue.
  auto flushUntil = [&](size_t n) {
    return eventually([&] {
      queue.flush();
      return processor.items().size() >= n;
    });
  };
  ASSERT_TRUE(flushUntil(2));
  ASSERT_TRUE(flushUntil(3));
  EXPECT_EQ(processor.items(), (std::vector<int>{1, 3, 2}));
}

TEST(CacheQueueTest, DestructorProcessesEverythingQueued) {
  struct Case {
    int timeout;
    int length;
  } cases[] = {
      {kForever, 0},  // a thread waits for its time-out
      {0, 10},        // below the length no thread runs
  };
  for (const Case &c : cases) {
    Processor processor;
    int items[] = {1, 2, 3};
    {
      CacheQueue<int> queue(c.timeout, c.length, processor.function());
      for (int &item : items) queue.add(&item);
    }
    EXPECT_EQ(processor.items(), (std::vector<int>{1, 2, 3})) << c.timeout << ", " << c.length;
  }
}

// Each add follows the end of the previous batch closely, so that it often
// comes while the thread is ending: it must then start a new thread.
TEST(CacheQueueTest, AddWhileTheThreadEndsStartsANewOne) {
  constexpr int kRounds = 200;
  std::vector<int> items(kRounds);
  Processor processor;
  CacheQueue<int> queue(0, 1, processor.function());
  for (int i = 0; i < kRounds; i++) {
    items[i] = i;
    queue.add(&items[i]);
    ASSERT_TRUE(eventually([&] {
      for (int spin = 0; spin < 100000; spin++)
        if (processor.taken() > static_cast<size_t>(i)) return true;
      return false;
    })) << i;
  }
  EXPECT_EQ(processor.items(), items);
}

TEST(CacheQueueTest, ProcessorFailureEndsThreadAndKeepsTheRest) {
  AbortCapture abort;
  Processor processor(Processor::Mode::Fail);
  int items[] = {1, 2, 3};
  auto queue = std::make_unique<CacheQueue<int>>(kForever, 0, processor.function());
  queue->add(&items[0]);
  queue->add(&items[1]);
  queue->flush();
  ASSERT_TRUE(eventually([&] { return abort.text() == "IOException: disk full\n"; }));
  EXPECT_EQ(queue->size(), 1);
  // A later add finds no thread and starts one.
  queue->add(&items[2]);
  queue->flush();
  ASSERT_TRUE(processor.waitItems(2));
  EXPECT_EQ(processor.items(), (std::vector<int>{1, 2}));
}

}  // namespace
