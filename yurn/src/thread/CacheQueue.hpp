#pragma once
// A batching work queue for write-behind processing. Callers append items; one
// background thread, started when work arrives and ended as soon as a batch
// leaves the queue empty, hands the items over in batches, oldest first, to a
// processor. Before each batch the thread waits for the time-out, counted from
// the start of its wait; it goes at once when an add has brought the queue to
// the length or a flush asks for it since the previous batch began (also
// while that batch ran), and when the queue is being destroyed. With no
// time-out it never waits. Batches never overlap, and callers go on adding
// while one runs.
//
// The queue neither copies nor frees items: the processor takes them out of
// its batch and owns them from then on; what it leaves goes back to the queue
// behind the items added meanwhile. The processor must handle its own
// failures: an exception escaping it ends the background thread (its batch's
// remaining items stay queued) and goes to Exception::uncaughtCurrent().
//
// Locking: the mutex of thread_ guards both lists, the flags and the
// thread's running state; the processor runs without it, on the batch list
// that only the background thread touches. pending_ is atomic so that size()
// takes no lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "exceptions/Exception.hpp"
#include "thread/AtomicThread.hpp"
#include "util/List.hpp"

namespace yurn {

// The untyped queue behind CacheQueue; use CacheQueue.
class CacheQueueCore {
 public:
  CacheQueueCore(const CacheQueueCore &) = delete;
  CacheQueueCore &operator=(const CacheQueueCore &) = delete;

  // Starts the next batch without waiting for the time-out, when anything is
  // queued. Returns at once, without waiting for the batch. Raises
  // AssertException "Cannot take the lock of the cache queue -- <error>" when
  // the lock cannot be taken.
  void flush();
  // Items of the batch in progress not yet taken out, plus queued items.
  int size() const { return pending_.load(); }

 protected:
  // The items of the batch being processed, oldest first.
  class Work {
   public:
    // Takes the oldest item out; nullptr when none is left.
    void *pop() {
      void *item = items_.pop();
      if (item) pending_--;
      return item;
    }
    // The oldest item, left in place; nullptr when none is left.
    void *peek() const { return items_.length() ? *items_.begin() : nullptr; }
    int length() const { return items_.length(); }

   private:
    friend class CacheQueueCore;
    Work(List<void *> &items, std::atomic<int> &pending) : items_(items), pending_(pending) {}
    List<void *> &items_;
    std::atomic<int> &pending_;
  };
  using Processor = std::function<void(Work &)>;

  // Raises AssertException for a negative timeout or length and when both
  // are 0.
  CacheQueueCore(int timeout, int length, Processor engine);
  // Processes everything still queued, waiting for the background thread to
  // end. Items added meanwhile by other threads are reported (as
  // AssertException "The queue still holds items") to
  // Exception::uncaught and left unprocessed.
  ~CacheQueueCore();
  void add(void *data);

 private:
  void wake();
  void start();
  void run();

  const int lengthThreshold_;  // 0: no length trigger
  int64_t timeoutThreshold_;   // microseconds; 0: no waiting
  const Processor processor_;
  std::unique_ptr<List<void *>> queue_;  // items added since the last batch
  std::unique_ptr<List<void *>> work_;   // the batch in progress; empty between batches
  std::atomic<int> pending_{0};
  bool running_ = false;  // a background thread runs or is being started
  bool waiting_ = false;  // the background thread waits for its time-out
  bool flush_ = false;    // the next batch goes without waiting: flushed
  bool full_ = false;     // the same: an add reached the length
  bool stop_ = false;     // the destructor waits for the thread to end
  // Last, so that it goes first: its destructor waits until an ending thread
  // has let go of it.
  AtomicThread thread_;
};

template <typename Item>
class CacheQueue : public CacheQueueCore {
 public:
  // The items of the batch being processed, oldest first.
  class Batch {
   public:
    // Takes the oldest item out; nullptr when none is left.
    Item *pop() { return static_cast<Item *>(work_.pop()); }
    // The oldest item, left in place; nullptr when none is left.
    Item *peek() const { return static_cast<Item *>(work_.peek()); }
    int length() const { return work_.length(); }

   private:
    friend class CacheQueue;
    explicit Batch(Work &work) : work_(work) {}
    Work &work_;
  };
  using Processor = std::function<void(Batch &)>;

  // A queue whose thread waits up to timeout seconds before a batch and goes
  // early once length items are queued; 0 turns either trigger off. No thread
  // starts yet. Raises AssertException without an engine,
  // for a negative timeout or length and when both are 0, in this order.
  CacheQueue(int timeout, int length, Processor engine)
      : CacheQueueCore(timeout, length, erase(std::move(engine))) {}

  // Appends data; starts the background thread when it is not running and
  // the time-out is set or the queue now holds the length, else wakes a
  // waiting thread when the length is reached. Raises AssertException
  // without data, when the lock cannot be taken, and "Cannot start a thread
  // -- <error>" when the thread cannot be started (data then stays queued).
  void add(Item *data) {
    ASSERT_MSG(data, "The item is missing");
    CacheQueueCore::add(data);
  }

 private:
  static CacheQueueCore::Processor erase(Processor engine) {
    ASSERT_MSG(engine, "The processor is missing");
    return [engine = std::move(engine)](Work &work) {
      Batch batch(work);
      engine(batch);
    };
  }
};

}  // namespace yurn
