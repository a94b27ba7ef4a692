#pragma once
// An on-demand pool of detached worker threads that hand queued items, oldest
// first, to one handler. A worker starts only when an item arrives and no idle
// worker can take it, up to the pool's maximum, and leaves after waiting the
// idle time-out for work, so an idle pool holds no threads. Items run in
// parallel on different workers, started in the order they were added.
//
// A pool may sort its items into lanes (a connector's: the context of each
// request). Workers then take in turn from each lane with items waiting,
// oldest first within a lane, so that a lane flooded with items (a burst of
// agents' reports) holds up the others by at most one item each: a browser's
// request is taken by the next worker that frees, not after the reports
// queued before it. A pool with lanes may also keep some workers from any one
// lane: a lane then never runs more items at once than the pool's maximum
// less those kept, so that the kept ones are there for the other lanes' items
// even while every other worker waits inside a flooded lane's items (reports
// waiting for the disk) and none frees. Without a kept share a lane alone
// gets every worker, as without lanes.
//
// Waking a sleeping worker costs a system call on both sides. A worker that
// finishes an item takes the next queued one without sleeping, and one that
// finds none yields its processor once and looks again before it sleeps. A
// sleeping worker is woken only when items wait and no worker is on its way
// to the queue (woken, just started or about to look again) for each. A
// waker wakes at most kFanOut at once, and each one woken, leaving items
// behind, wakes as many more: a burst reaches every worker it needs within a
// few wake-ups' time, where one worker waking the next would make the last
// wait for every one before it, and a thread adding in bursts (an event
// loop) pays for at most kFanOut wake-ups per burst. Each idle worker waits on a
// condition of its own, in a stack: the most recently idle is woken first,
// as its cache is still warm, and the least recently idle are left to time
// out, so the pool shrinks to what the load needs.
//
// The pool neither copies nor frees items: the handler owns each item it is
// given. An exception escaping the handler goes to
// Exception::uncaughtCurrent() and the worker carries on. After construction
// nothing raises; failures are logged through Error.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "exceptions/Exception.hpp"

namespace yurn {

// The untyped pool behind Dispatcher; use Dispatcher.
class DispatcherCore {
 public:
  DispatcherCore(const DispatcherCore &) = delete;
  DispatcherCore &operator=(const DispatcherCore &) = delete;

  // Idle workers one waker wakes at most.
  static constexpr size_t kFanOut = 4;

  // Workers running, and how many of them wait for work.
  int workers() const;
  int idleWorkers() const;
  // Items queued that no worker has taken yet.
  int queued() const;
  // Stops the pool: workers still take what is queued, then leave. Waits at
  // most patience for the last of them; false when some still run then.
  bool stop(std::chrono::milliseconds patience);

 protected:
  using Handler = std::function<void(void *)>;
  using LaneOf = std::function<const void *(void *)>;

  // Raises AssertException for threads below 1 and for kept outside 0 to
  // threads less one. Without laneOf every item goes in one lane.
  DispatcherCore(int threads, int idleTimeout, Handler engine, LaneOf laneOf = {}, int kept = 0);
  // Stops the pool and waits until every worker has left, however long that
  // takes; workers drain the queue first.
  ~DispatcherCore();
  bool add(void *data);
  // Queues the items from first to last under one lock, then wakes or starts
  // the workers they need.
  template <typename Iterator>
  bool addAll(Iterator first, Iterator last) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!acquire(lock)) return false;
    for (; first != last; ++first) push(*first);
    dispatch(lock);
    return true;
  }
  std::vector<void *> takeQueued();

 private:
  // An idle worker's own wait, so that a wake-up reaches that worker and no
  // other. Owned by the pool, never freed before it: a waker signals it after
  // releasing the lock, when its worker may already be gone.
  struct Waiter {
    std::condition_variable wake;
    // Taken off the idle stack by a waker; the worker is on its way.
    bool woken = false;
  };

  // The items of one lane waiting, oldest first.
  struct Lane {
    const void *key = nullptr;
    std::deque<void *> items;
  };
  // The items of one lane that workers run.
  struct Running {
    const void *key = nullptr;
    int items = 0;
  };

  // Takes the lock, or logs why not and says so.
  static bool acquire(std::unique_lock<std::mutex> &lock);
  // Queues the item at the end of its lane; a lane that had none waiting
  // takes its turn after the others. Called with the lock held.
  void push(void *item);
  // Takes the oldest item of the first lane in turn that runs fewer items
  // than a lane may, counts it as running there, and sends that lane to the
  // back if it has more; gives the lane's key. Called with the lock held,
  // takeable() above 0.
  void *take(const void *&key);
  // Takes the oldest item of lane and sends the lane to the back if it has
  // more, or to the spare lanes. Called with the lock held.
  void *takeFrom(std::list<Lane>::iterator lane);
  // Items waiting that a worker may take now: those of each lane up to what
  // it may still run. Called with the lock held.
  size_t takeable() const;
  // Items of the lane of key that workers run.
  int running(const void *key) const;
  // A worker ended an item of the lane of key. Called with the lock held.
  void ended(const void *key);
  // Starts workers for the queued items that no idle worker can take, up to
  // the pool's maximum, then wakes an idle worker if needed. Called with the
  // lock held; returns with it released.
  void dispatch(std::unique_lock<std::mutex> &lock);
  // Wakes the most recently idle workers, at most kFanOut, for the items that
  // wait with no worker on its way for them; each one, leaving items behind,
  // wakes more. Called with the lock held; returns with it released.
  void wakeNext(std::unique_lock<std::mutex> &lock);
  void work(Waiter *waiter) noexcept;
  void run(std::unique_lock<std::mutex> &lock, Waiter *waiter);
  // Takes the worker off the pool; the last one to leave tells stop() and
  // the destructor.
  void leave(Waiter *waiter);
  // Wakes every idle worker so that it sees the stop flag.
  void wakeAll();

  // mutex_ guards every field; the handler runs without it, and waiters are
  // signalled without it.
  mutable std::mutex mutex_;
  // The destructor and stop() wait here for the last worker.
  std::condition_variable allLeft_;
  // Idle workers, the most recently idle last; none of them woken yet.
  std::vector<Waiter *> idle_;
  // Workers woken, started or yielding that have not yet looked at the
  // queue.
  size_t coming_ = 0;
  bool stopped_ = false;
  int threads_ = 0;
  const int idleTimeout_;
  const int maxThreads_;
  // Lanes with items waiting, the one whose turn it is first. The few lanes
  // of a pool (a connector's contexts) are looked up one by one.
  std::list<Lane> lanes_;
  // Lanes emptied, kept with their storage for the next that fills.
  std::list<Lane> spareLanes_;
  // Items waiting in all lanes.
  size_t queued_ = 0;
  // The items a lane may run at once: the maximum less the workers kept for
  // the other lanes.
  const int laneLimit_;
  // Lanes with items running; an entry whose count falls to 0 is kept for
  // the next.
  std::vector<Running> running_;
  // One waiter per worker that ever ran at once; spare_ holds those of
  // workers that left.
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<Waiter *> spare_;
  const Handler handler_;
  const LaneOf laneOf_;
};

template <typename Item>
class Dispatcher : public DispatcherCore {
 public:
  using Handler = std::function<void(Item *)>;

  // A pool of at most threads workers that leave after idleTimeout seconds
  // without work. Raises AssertException without an engine and
  // for threads below 1.
  Dispatcher(int threads, int idleTimeout, Handler engine)
      : DispatcherCore(threads, idleTimeout, erase(std::move(engine))) {}
  // The same with lanes: laneOf gives the lane of an item, by any key that
  // stays the same for the lane's items. It runs under the pool's lock on the
  // adding thread, before any worker can take the item.
  // kept workers are left to the other lanes: no lane runs more than
  // threads - kept items at once. Raises AssertException for kept below 0
  // or above threads - 1.
  Dispatcher(int threads, int idleTimeout, Handler engine,
             std::function<const void *(Item *)> laneOf, int kept = 0)
      : DispatcherCore(threads, idleTimeout, erase(std::move(engine)), erase(std::move(laneOf)),
                       kept) {}

  // Queues data and makes sure a worker will take it: starts one when no
  // idle worker can and the pool is not full, or else wakes the most recently
  // idle worker unless one on its way to the queue is left for it. False when
  // the pool's lock cannot be taken. Raises AssertException without data.
  bool add(Item *data) {
    ASSERT_MSG(data, "The item is missing");
    return DispatcherCore::add(data);
  }

  // Queues every item of a batch, in order, and wakes the workers the batch
  // needs. False when the pool's lock cannot be taken; then nothing is
  // queued.
  bool addAll(const std::vector<Item *> &items) {
    for (Item *item : items) ASSERT_MSG(item, "The item is missing");
    return DispatcherCore::addAll(items.begin(), items.end());
  }

  // Takes back the items no worker has started, in the order workers would
  // have taken them; the caller owns them again.
  std::vector<Item *> takeQueued() {
    std::vector<Item *> items;
    for (void *item : DispatcherCore::takeQueued()) items.push_back(static_cast<Item *>(item));
    return items;
  }

 private:
  static DispatcherCore::Handler erase(Handler engine) {
    ASSERT_MSG(engine, "The handler is missing");
    return [engine = std::move(engine)](void *data) { engine(static_cast<Item *>(data)); };
  }
  static DispatcherCore::LaneOf erase(std::function<const void *(Item *)> laneOf) {
    ASSERT_MSG(laneOf, "The lane of an item is missing");
    return [laneOf = std::move(laneOf)](void *data) { return laneOf(static_cast<Item *>(data)); };
  }
};

}  // namespace yurn
