#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Container.hpp"
#include "TestSupport.hpp"
#include "thread/Dispatcher.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Records the items the handler was given; items it is told to hold wait
// until released.
class Recorder {
 public:
  void handle(int *item) {
    std::unique_lock lock(mutex_);
    started_.push_back(*item);
    running_++;
    maxRunning_ = std::max(maxRunning_, running_);
    released_.wait(lock, [&] { return !held_ || releases_ > 0; });
    if (held_) releases_--;
    running_--;
    finished_.push_back(*item);
  }
  // From now on items wait for a release.
  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void release(int n = 1) {
    std::lock_guard guard(mutex_);
    releases_ += n;
    released_.notify_all();
  }
  void releaseAll() {
    std::lock_guard guard(mutex_);
    held_ = false;
    released_.notify_all();
  }
  bool waitStarted(size_t n) {
    return eventually([&] { return started().size() >= n; });
  }
  bool waitFinished(size_t n) {
    return eventually([&] { return finished().size() >= n; });
  }
  std::vector<int> started() {
    std::lock_guard guard(mutex_);
    return started_;
  }
  std::vector<int> finished() {
    std::lock_guard guard(mutex_);
    return finished_;
  }
  int maxRunning() {
    std::lock_guard guard(mutex_);
    return maxRunning_;
  }
  Dispatcher<int>::Handler handler() {
    return [this](int *item) { handle(item); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int releases_ = 0;
  int running_ = 0;
  int maxRunning_ = 0;
  std::vector<int> started_;
  std::vector<int> finished_;
};

std::vector<int> items(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++) v[i] = i;
  return v;
}

}  // namespace

TEST(Dispatcher, OneWorkerHandsItemsOverOneAtATimeInOrder) {
  Recorder recorder;
  auto values = items(200);
  {
    Dispatcher<int> pool(1, 60, recorder.handler());
    for (int &v : values) EXPECT_TRUE(pool.add(&v));
    EXPECT_EQ(pool.workers(), 1);
  }
  EXPECT_EQ(recorder.finished(), values);
  EXPECT_EQ(recorder.maxRunning(), 1);
}

TEST(Dispatcher, ItemBeyondBusyWorkersWaitsForOneToFinish) {
  Recorder recorder;
  recorder.hold();
  auto values = items(3);
  Dispatcher<int> pool(2, 60, recorder.handler());
  pool.add(&values[0]);
  pool.add(&values[1]);
  ASSERT_TRUE(recorder.waitStarted(2));
  pool.add(&values[2]);
  // Both workers hold their items, and the pool is full.
  EXPECT_EQ(pool.workers(), 2);
  EXPECT_EQ(recorder.started().size(), 2u);
  recorder.release();
  ASSERT_TRUE(recorder.waitStarted(3));
  EXPECT_EQ(recorder.started()[2], 2);
  EXPECT_EQ(pool.workers(), 2);
  recorder.releaseAll();
}

TEST(Dispatcher, NewItemGoesToAnIdleWorkerWithoutANewThread) {
  Recorder recorder;
  recorder.hold();
  auto values = items(3);
  Dispatcher<int> pool(4, 60, recorder.handler());
  pool.add(&values[0]);
  pool.add(&values[1]);
  ASSERT_TRUE(recorder.waitStarted(2));
  recorder.releaseAll();
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 2; }));
  pool.add(&values[2]);
  ASSERT_TRUE(recorder.waitFinished(3));
  EXPECT_EQ(pool.workers(), 2);
}

TEST(Dispatcher, BurstOfItemsWakesEveryIdleWorker) {
  Recorder recorder;
  recorder.hold();
  auto values = items(8);
  Dispatcher<int> pool(4, 60, recorder.handler());
  for (int i = 0; i < 4; i++) pool.add(&values[i]);
  ASSERT_TRUE(recorder.waitStarted(4));
  recorder.release(4);
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 4; }));
  // Added faster than a worker wakes: the one woken passes the rest on, and
  // all four hold an item at once.
  for (int i = 4; i < 8; i++) pool.add(&values[i]);
  bool started = recorder.waitStarted(8);
  recorder.releaseAll();
  EXPECT_TRUE(started);
  EXPECT_EQ(pool.workers(), 4);
}

TEST(Dispatcher, WorkersLeaveAfterTheIdleTimeout) {
  Recorder recorder;
  auto values = items(2);
  Dispatcher<int> pool(2, 0, recorder.handler());
  pool.add(&values[0]);
  ASSERT_TRUE(recorder.waitFinished(1));
  ASSERT_TRUE(eventually([&] { return pool.workers() == 0; }));
  // The pool starts workers again for new work.
  pool.add(&values[1]);
  ASSERT_TRUE(recorder.waitFinished(2));
  ASSERT_TRUE(eventually([&] { return pool.workers() == 0; }));
}

TEST(Dispatcher, DestructionWaitsUntilEveryQueuedItemIsHandled) {
  Recorder recorder;
  recorder.hold();
  auto values = items(6);
  auto pool = std::make_unique<Dispatcher<int>>(2, 60, recorder.handler());
  for (int &v : values) pool->add(&v);
  ASSERT_TRUE(recorder.waitStarted(2));
  std::atomic<bool> destroyed = false;
  std::thread destroyer([&] {
    pool.reset();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed);
  recorder.releaseAll();
  destroyer.join();
  auto finished = recorder.finished();
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, values);
}

TEST(Dispatcher, StopGivesUpOnAnItemThatOutlastsItsPatience) {
  Recorder recorder;
  recorder.hold();
  auto values = items(3);
  Dispatcher<int> pool(1, 60, recorder.handler());
  for (int &v : values) pool.add(&v);
  ASSERT_TRUE(recorder.waitStarted(1));
  EXPECT_FALSE(pool.stop(std::chrono::milliseconds(50)));
  // What no worker started comes back; the running item goes on.
  std::vector<int *> queued = pool.takeQueued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(*queued[0], 1);
  EXPECT_EQ(*queued[1], 2);
  EXPECT_EQ(pool.workers(), 1);
  recorder.releaseAll();
  EXPECT_TRUE(pool.stop(std::chrono::milliseconds(kPatience)));
  EXPECT_EQ(pool.workers(), 0);
  EXPECT_EQ(recorder.finished(), std::vector<int>{0});
}

TEST(Dispatcher, DestructionStopsIdleWorkers) {
  Recorder recorder;
  auto values = items(3);
  auto pool = std::make_unique<Dispatcher<int>>(3, 3600, recorder.handler());
  recorder.hold();
  for (int &v : values) pool->add(&v);
  ASSERT_TRUE(recorder.waitStarted(3));
  recorder.releaseAll();
  ASSERT_TRUE(eventually([&] { return pool->idleWorkers() == 3; }));
  pool.reset();
  EXPECT_EQ(recorder.finished().size(), 3u);
}

TEST(Dispatcher, HandlerExceptionGoesToTheAbortHandlerAndTheWorkerCarriesOn) {
  AbortCapture capture;
  std::atomic<int> handled = 0;
  auto values = items(3);
  {
    Dispatcher<int> pool(1, 60, [&](int *item) {
      if (*item == 1) THROW(IOException, "%s", "item failed");
      handled++;
    });
    for (int &v : values) pool.add(&v);
  }
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(capture.text(), "IOException: item failed\n");
}

TEST(Dispatcher, Preconditions) {
  Recorder recorder;
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[] { Dispatcher<int>(1, 1, nullptr); }, "handler"},
      {[&] { Dispatcher<int>(0, 1, recorder.handler()); }, "at least one thread, not 0"},
      {[&] { Dispatcher<int>(-3, 1, recorder.handler()); }, "at least one thread, not -3"},
      {[&] { Dispatcher<int>(1, 1, recorder.handler()).add(nullptr); }, "item"},
  };
  for (auto &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
}
