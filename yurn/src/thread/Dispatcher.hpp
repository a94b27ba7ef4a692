#pragma once
// An on-demand pool of detached worker threads that hand queued items, oldest
// first, to one handler. A worker starts only when an item arrives and no idle
// worker can take it, up to the pool's maximum, and leaves after waiting the
// idle time-out for work, so an idle pool holds no threads. Items run in
// parallel on different workers, started in the order they were added.
//
// Waking a sleeping worker costs a system call. The thread that adds wakes a
// worker only when none is already on its way; a woken worker that leaves
// items behind in the queue wakes the next one, so that a thread adding in
// bursts (the reactor) pays for one wake-up per burst.
//
// The pool neither copies nor frees items: the handler owns each item it is
// given. An exception escaping the handler goes to
// Exception::uncaughtCurrent() and the worker carries on. After construction
// nothing raises; failures are logged through Error.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "exceptions/Exception.hpp"

namespace yurn {

// The untyped pool behind Dispatcher; use Dispatcher.
class DispatcherCore {
 public:
  DispatcherCore(const DispatcherCore &) = delete;
  DispatcherCore &operator=(const DispatcherCore &) = delete;

  // Workers running, and how many of them wait for work.
  int workers() const;
  int idleWorkers() const;
  // Stops the pool: workers still take what is queued, then leave. Waits at
  // most patience for the last of them; false when some still run then.
  bool stop(std::chrono::milliseconds patience);

 protected:
  using Handler = std::function<void(void *)>;

  // Raises AssertException for threads below 1.
  DispatcherCore(int threads, int idleTimeout, Handler engine);
  // Stops the pool and waits until every worker has left, however long that
  // takes; workers drain the queue first.
  ~DispatcherCore();
  bool add(void *data);
  std::vector<void *> takeQueued();

 private:
  void work() noexcept;
  void run(std::unique_lock<std::mutex> &lock);
  void shutDown();

  // Wakes one idle worker unless one is on its way already. Called with the
  // lock held; returns with it released.
  void wakeOne(std::unique_lock<std::mutex> &lock);

  // mutex_ guards every field; the handler runs without it.
  mutable std::mutex mutex_;
  // Idle workers wait here; the destructor waits here for the last worker.
  std::condition_variable condition_;
  int idle_ = 0;
  // Workers signalled and not yet back from their wait.
  int waking_ = 0;
  bool stopped_ = false;
  int threads_ = 0;
  const int idleTimeout_;
  const int maxThreads_;
  std::deque<void *> queue_;
  const Handler handler_;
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

  // Queues data and makes sure a worker will take it: wakes one idle worker
  // (unless one is on its way already), or starts one when none is idle and
  // the pool is not full. False when the
  // pool's lock cannot be taken. Raises AssertException without data.
  bool add(Item *data) {
    ASSERT_MSG(data, "The item is missing");
    return DispatcherCore::add(data);
  }

  // Queues every item of a batch, in order, and wakes the workers the batch
  // needs. False when the pool's lock cannot be taken; then nothing is
  // queued.
  bool addAll(const std::vector<Item *> &items) {
    for (Item *item : items) ASSERT_MSG(item, "The item is missing");
    for (Item *item : items)
      if (!DispatcherCore::add(item)) return false;
    return true;
  }

  // Takes back the items no worker has started, oldest first; the caller
  // owns them again.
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
};

}  // namespace yurn
