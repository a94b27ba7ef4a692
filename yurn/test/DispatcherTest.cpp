#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
    threads_[*item] = std::this_thread::get_id();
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
  std::thread::id threadOf(int item) {
    std::lock_guard guard(mutex_);
    return threads_[item];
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
  // The worker that ran each item.
  std::map<int, std::thread::id> threads_;
};

std::vector<int> items(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++) v[i] = i;
  return v;
}

// Pointers to values[from, to).
std::vector<int *> batch(std::vector<int> &values, int from, int to) {
  std::vector<int *> b;
  for (int i = from; i < to; i++) b.push_back(&values[i]);
  return b;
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

TEST(Dispatcher, OneWorkerRunsBatchesInOrder) {
  Recorder recorder;
  auto values = items(200);
  {
    Dispatcher<int> pool(1, 60, recorder.handler());
    EXPECT_TRUE(pool.addAll({}));
    for (int i = 0; i < 200; i += 20) EXPECT_TRUE(pool.addAll(batch(values, i, i + 20)));
  }
  EXPECT_EQ(recorder.finished(), values);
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

// A batch goes to the idle workers first, then to new ones while the pool has
// room; a worker is woken for an item only, so the idle ones left over stay
// asleep.
TEST(Dispatcher, BatchGoesToIdleWorkersThenToNewOnes) {
  struct Case {
    int threads;
    int idle;
    int batch;
    int running;
  } cases[] = {
      {4, 4, 3, 3},
      {8, 2, 6, 6},
      {4, 2, 6, 4},
      {64, 1, 40, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, " << c.idle << " idle, batch of " << c.batch);
    Recorder recorder;
    recorder.hold();
    auto values = items(c.idle + c.batch);
    Dispatcher<int> pool(c.threads, 60, recorder.handler());
    ASSERT_TRUE(pool.addAll(batch(values, 0, c.idle)));
    ASSERT_TRUE(recorder.waitStarted(c.idle));
    recorder.release(c.idle);
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == c.idle; }));
    ASSERT_TRUE(pool.addAll(batch(values, c.idle, c.idle + c.batch)));
    bool started = recorder.waitStarted(c.idle + c.running);
    EXPECT_EQ(recorder.started().size(), static_cast<size_t>(c.idle + c.running));
    EXPECT_EQ(pool.workers(), std::max(c.idle, c.running));
    EXPECT_EQ(pool.idleWorkers(), std::max(0, c.idle - c.running));
    recorder.releaseAll();
    ASSERT_TRUE(started);
    ASSERT_TRUE(recorder.waitFinished(values.size()));
  }
}

// A batch wakes several idle workers at once, and each of those wakes more
// for what is left: the last worker a burst needs does not wait for every
// one woken before it, one after the other.
TEST(Dispatcher, BatchWakesSeveralIdleWorkersAtOnce) {
  const int fanOut = static_cast<int>(DispatcherCore::kFanOut);
  struct Case {
    int idle;
    int batch;
  } cases[] = {{8, 6}, {16, 16}, {8, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.idle << " idle, batch of " << c.batch);
    Recorder recorder;
    recorder.hold();
    auto values = items(c.idle + c.batch);
    Dispatcher<int> pool(c.idle, 60, recorder.handler());
    ASSERT_TRUE(pool.addAll(batch(values, 0, c.idle)));
    ASSERT_TRUE(recorder.waitStarted(c.idle));
    recorder.release(c.idle);
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == c.idle; }));
    ASSERT_TRUE(pool.addAll(batch(values, c.idle, c.idle + c.batch)));
    // Off the idle stack before addAll returns, whether they ran yet or not.
    EXPECT_LE(pool.idleWorkers(), c.idle - std::min(fanOut, c.batch));
    bool started = recorder.waitStarted(c.idle + c.batch);
    EXPECT_EQ(pool.idleWorkers(), c.idle - c.batch);
    recorder.releaseAll();
    ASSERT_TRUE(started);
    ASSERT_TRUE(recorder.waitFinished(values.size()));
  }
}

TEST(Dispatcher, MostRecentlyIdleWorkerTakesTheNextItem) {
  Recorder recorder;
  recorder.hold();
  auto values = items(4);
  Dispatcher<int> pool(3, 60, recorder.handler());
  ASSERT_TRUE(pool.addAll(batch(values, 0, 3)));
  ASSERT_TRUE(recorder.waitStarted(3));
  // The workers go idle one after the other.
  for (int idle = 1; idle <= 3; idle++) {
    recorder.release();
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == idle; }));
  }
  recorder.releaseAll();
  int last = recorder.finished().back();
  pool.add(&values[3]);
  ASSERT_TRUE(recorder.waitFinished(4));
  EXPECT_EQ(recorder.threadOf(3), recorder.threadOf(last));
  EXPECT_EQ(pool.workers(), 3);
}

// Items 0-99 go in one lane, 100-199 in a second, 200-299 in a third.
std::function<const void *(int *)> laneByHundreds() {
  static const char lanes[3] = {};
  return [](int *item) -> const void * { return &lanes[*item / 100]; };
}

// With the one worker busy, the items queued behind it start lane by lane in
// turn, oldest first within each lane, however they were added.
TEST(Dispatcher, LanesTakeTurnsOldestFirstWithinEach) {
  struct Case {
    const char *name;
    std::vector<int> queued;
    bool batch;
    std::vector<int> started;
  } cases[] = {
      {"one lane keeps the order of arrival", {1, 2, 3, 4}, false, {0, 1, 2, 3, 4}},
      {"a flood ahead of another lane", {1, 2, 3, 4, 5, 100, 101}, false,
       {0, 1, 100, 2, 101, 3, 4, 5}},
      {"the same in one batch", {1, 2, 3, 4, 5, 100, 101}, true, {0, 1, 100, 2, 101, 3, 4, 5}},
      {"three lanes", {1, 2, 3, 100, 101, 200}, false, {0, 1, 100, 200, 2, 101, 3}},
      {"the busy item's lane waiting last", {100, 101, 1, 102, 2}, true, {0, 100, 1, 101, 2, 102}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.hold();
    std::vector<int> values{0};
    values.insert(values.end(), c.queued.begin(), c.queued.end());
    std::vector<int *> queued;
    for (size_t i = 1; i < values.size(); i++) queued.push_back(&values[i]);
    {
      Dispatcher<int> pool(1, 60, recorder.handler(), laneByHundreds());
      ASSERT_TRUE(pool.add(&values[0]));
      ASSERT_TRUE(recorder.waitStarted(1));
      if (c.batch) {
        ASSERT_TRUE(pool.addAll(queued));
      } else {
        for (int *item : queued) ASSERT_TRUE(pool.add(item));
      }
      recorder.releaseAll();
    }
    EXPECT_EQ(recorder.started(), c.started);
  }
}

// Every worker holds an item of a flooded lane with many more queued: an item
// of another lane waits for one more of the flood, not for all of it, and the
// flood still gets every other worker that frees.
TEST(Dispatcher, FloodedLaneHoldsUpAnotherLaneByOneItem) {
  Recorder recorder;
  recorder.hold();
  auto values = items(110);
  Dispatcher<int> pool(3, 60, recorder.handler(), laneByHundreds());
  ASSERT_TRUE(pool.addAll(batch(values, 0, 3)));
  ASSERT_TRUE(recorder.waitStarted(3));
  ASSERT_TRUE(pool.addAll(batch(values, 3, 100)));
  for (int i = 100; i < 110; i++) ASSERT_TRUE(pool.add(&values[i]));
  std::vector<int> expected = {0, 1, 2};
  for (int i = 0; i < 10; i++) {
    expected.push_back(3 + i);
    expected.push_back(100 + i);
  }
  // One worker frees at a time and takes the next item.
  for (size_t n = 4; n <= expected.size(); n++) {
    recorder.release();
    ASSERT_TRUE(recorder.waitStarted(n));
  }
  // The first three start side by side, in any order.
  std::vector<int> started = recorder.started();
  ASSERT_GE(started.size(), 3u);
  std::sort(started.begin(), started.begin() + 3);
  EXPECT_EQ(started, expected);
  EXPECT_EQ(pool.workers(), 3);
  recorder.releaseAll();
  ASSERT_TRUE(recorder.waitFinished(values.size()));
}

// Workers kept from every lane: a flooded lane never runs more items than the
// pool's maximum less those kept, however long its items wait, so that the
// kept ones take another lane's items at once; none of the flood is
// stranded once its items end.
TEST(Dispatcher, WorkersKeptFromALaneTakeAnotherLanesItemsWhileTheFloodWaits) {
  struct Case {
    int threads;
    int kept;
    int others;  // items of the second lane, each with a worker of its own
  } cases[] = {{8, 1, 1}, {8, 2, 2}, {3, 1, 1}, {64, 8, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.kept << " kept");
    Recorder recorder;
    recorder.hold();
    auto values = items(100 + c.others);
    const int flood = c.threads - c.kept;
    {
      Dispatcher<int> pool(c.threads, 60, recorder.handler(), laneByHundreds(), c.kept);
      // A failed check lets the items go before the pool waits for them.
      struct Release {
        Recorder &recorder;
        ~Release() { recorder.releaseAll(); }
      } release{recorder};
      ASSERT_TRUE(pool.addAll(batch(values, 0, 100)));
      ASSERT_TRUE(recorder.waitStarted(flood));
      // Workers start only for what a lane may run: the kept ones are not
      // even made.
      EXPECT_EQ(pool.workers(), flood);
      EXPECT_EQ(pool.queued(), 100 - flood);
      for (int i = 100; i < 100 + c.others; i++) ASSERT_TRUE(pool.add(&values[i]));
      // The flood's items still all wait: only the kept workers free.
      ASSERT_TRUE(recorder.waitStarted(flood + c.others));
      std::vector<int> started = recorder.started();
      std::sort(started.begin() + flood, started.end());
      for (int i = 0; i < c.others; i++) EXPECT_EQ(started[flood + i], 100 + i);
      EXPECT_EQ(pool.workers(), flood + c.others);
      EXPECT_EQ(recorder.finished().size(), 0u);
    }
    EXPECT_EQ(recorder.finished().size(), values.size());
    EXPECT_LE(recorder.maxRunning(), c.threads);
  }
}

// A lane alone runs on all the workers but the kept ones, each freed worker
// taking its next item, until the last.
TEST(Dispatcher, ALaneAloneLeavesTheKeptWorkersIdle) {
  Recorder recorder;
  recorder.hold();
  auto values = items(40);
  Dispatcher<int> pool(8, 60, recorder.handler(), laneByHundreds(), 3);
  struct Release {
    Recorder &recorder;
    ~Release() { recorder.releaseAll(); }
  } release{recorder};
  ASSERT_TRUE(pool.addAll(batch(values, 0, 40)));
  // One at a time: each freed worker takes the next item of the lane.
  for (size_t n = 5; n < values.size(); n++) {
    ASSERT_TRUE(recorder.waitStarted(n));
    EXPECT_EQ(pool.workers(), 5);
    EXPECT_EQ(pool.queued(), static_cast<int>(values.size() - n));
    recorder.release();
  }
  recorder.releaseAll();
  ASSERT_TRUE(recorder.waitFinished(values.size()));
  EXPECT_EQ(recorder.maxRunning(), 5);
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

// Idle workers sleep until the next whole second, then leave all at once,
// while items keep coming one or a few at a time and wake them: a worker
// woken as it times out must take its item.
TEST(Dispatcher, NoItemIsStrandedWhileWorkersLeaveOnTimeOut) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> handled = 0;
  auto values = items(3);
  Dispatcher<int> pool(4, 1, [&](int *) { handled++; });
  // Two second boundaries pass.
  auto end =
      std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::milliseconds(2200);
  int added = 0;
  for (int round = 0; Clock::now() < end; round++) {
    if (int n = round % 4; n == 0) {
      pool.add(&values[0]);
      added++;
    } else {
      pool.addAll(batch(values, 0, n));
      added += n;
    }
    // The queue runs dry, and the workers go idle.
    auto patience = Clock::now() + std::chrono::milliseconds(kPatience);
    while (handled < added && Clock::now() < patience) std::this_thread::yield();
    ASSERT_EQ(handled, added) << "after " << round << " rounds";
  }
}

TEST(Dispatcher, ItemsAddedFromSeveralThreadsRunExactlyOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  for (int threads : {1, 3, 64}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    auto values = items(kProducers * kEach);
    std::vector<std::atomic<int>> runs(values.size());
    {
      Dispatcher<int> pool(threads, 60, [&](int *item) { runs[*item]++; });
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&, p] {
          for (int i = p * kEach, end = i + kEach; i < end;) {
            // Singles and batches of up to seven.
            int n = std::min(1 + i % 7, end - i);
            if (n == 1)
              pool.add(&values[i]);
            else
              pool.addAll(batch(values, i, i + n));
            i += n;
          }
        });
      for (std::thread &producer : producers) producer.join();
    }
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](auto &r) { return r != 1; }), 0);
  }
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
      {[&] { Dispatcher<int>(1, 1, recorder.handler()).addAll({nullptr}); }, "item"},
      {[&] { Dispatcher<int>(1, 1, recorder.handler(), nullptr); }, "lane"},
      {[&] { Dispatcher<int>(4, 1, recorder.handler(), laneByHundreds(), -1); },
       "4 threads cannot keep -1"},
      {[&] { Dispatcher<int>(4, 1, recorder.handler(), laneByHundreds(), 4); },
       "4 threads cannot keep 4"},
  };
  for (auto &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
}
