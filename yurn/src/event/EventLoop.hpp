#pragma once
// An event loop of its own on a thread of its own, for an owner that spreads
// its descriptors over several loops (one per core) instead of the
// process-wide Reactor. The owner sets its watchers up on get() before
// start() or from the loop's own thread; other threads reach the loop only
// through post(), which queues a task and wakes the loop. Wake-ups coalesce:
// tasks posted while one is pending cost no further system call, and the
// loop runs them all in one go, in the order they came.
//
// Locking: mutex_ guards the queue of tasks and nothing else; tasks run
// without it. The loop itself belongs to its thread while that runs, and to
// the owner before start() and after stop().

#include <ev.h>

#include <mutex>
#include <thread>
#include <vector>

namespace yurn {

class EventLoop {
 public:
  // Work for the loop thread: run(data). It must not raise; one that does is
  // logged and the loop goes on.
  struct Task {
    void (*run)(void *data);
    void *data;
  };

  // A stopped loop on the epoll backend (the system's best where there is
  // none). Raises AssertException "Cannot create an event loop".
  EventLoop();
  // Stops the loop (see stop()) and frees it; the watchers still on it must
  // not be used afterwards.
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  struct ev_loop *get() const noexcept {
    return loop_;
  }
  // Runs the loop on a new thread until stop(). Raises AssertException
  // "Cannot start an event loop thread -- %s" and "Event loop already
  // started".
  void start();
  // Breaks the loop and waits for its thread to end; tasks not run yet stay
  // queued (take()). Nothing when the loop does not run. Never from the
  // loop's own thread.
  void stop();
  bool isRunning() const noexcept { return thread_.joinable(); }
  // Whether the caller is the loop's thread.
  bool isLoopThread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }
  // Queues task, or tasks in order, and wakes the loop. Any thread; tasks
  // posted while the loop does not run wait for it (or for take()).
  void post(Task task);
  void post(const std::vector<Task> &tasks);
  // Takes the tasks not run yet, for an owner whose loop no longer runs.
  std::vector<Task> take();

 private:
  static void onWake(struct ev_loop *loop, ev_async *watcher, int events) noexcept;

  struct ev_loop *loop_;
  ev_async wake_{};
  std::thread thread_;
  // Guards inbox_ and stopping_.
  std::mutex mutex_;
  std::vector<Task> inbox_;
  bool stopping_ = false;
  // The tasks being run, swapped with inbox_: the loop thread's own.
  std::vector<Task> running_;
};

}  // namespace yurn
