#pragma once
// A single-instance thread, embedded in its owner: the owner starts at most
// one background thread at a time through it and can see, without a lock,
// whether that thread still runs. The mutex and the condition variable are the
// owner's to use for its own shared state and wake-ups.
//
// start, startDetached and join are called by the owner, one at a time;
// isActive may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace yurn {

class AtomicThread {
 public:
  AtomicThread() noexcept = default;
  // Joins a thread started by start() and waits for one started by
  // startDetached() to return from its function.
  ~AtomicThread();
  AtomicThread(const AtomicThread &) = delete;
  AtomicThread &operator=(const AtomicThread &) = delete;

  // Runs threadFunc on a new joinable thread, collecting the previous one
  // first. Raises AssertException without threadFunc, "The thread is
  // already running" while a thread is active, and "Cannot start the thread
  // -- <error>" when it cannot be started (the record is then inactive again).
  void start(std::function<void()> threadFunc);
  // The same on a detached thread; a failed start raises "Cannot start a
  // thread -- <error>".
  void startDetached(std::function<void()> threadFunc);
  // True from a start until the thread function has returned.
  bool isActive() const noexcept { return active_.load(); }
  // Waits for the thread last started by start() to end; nothing to do when
  // there is none.
  void join();

  std::mutex &mutex() noexcept { return mutex_; }
  std::condition_variable &sem() noexcept { return sem_; }

 private:
  void claim(const std::function<void()> &threadFunc);
  static void body(AtomicThread *self, std::function<void()> threadFunc) noexcept;

  std::condition_variable sem_;
  std::mutex mutex_;
  std::thread value_;
  // Written with sequentially consistent stores: true from the start request
  // until the thread function returns, false again when a start fails.
  std::atomic<bool> active_{false};
};

}  // namespace yurn
