#pragma once
// Named jobs run at given times: once after a delay, once at an epoch time,
// or periodically on a wall-clock grid. A scheduler keeps time on an event
// loop of its own, on a dedicated thread, and hands each firing to a worker
// pool, so that a slow job never delays the timing of the others. A job never
// runs twice at the same time: a firing that finds its previous run still
// queued or running is dropped, and dropped firings are not made up.
//
// Tasks belong to their scheduler and live as long as it does; a cancelled
// task is recycled by a later Scheduler::task once its last run has ended.
//
// Locking: the scheduler's mutex guards the loop, every watcher, the task
// list, the stopped flag and each task's type, state, availability, offset,
// interval and job. The loop thread holds it except while it waits, so every
// firing happens under it; jobs run without it, and so may restart, re-time
// or cancel their own task. The run mutex guards the waits for the end of a
// run and is taken after the scheduler's mutex, never before it.
//
// A job's exception is caught and logged as "Scheduler: task <name>:
// <exception>: <message>", and its worker goes on.

#include <ev.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/Dispatcher.hpp"

namespace yurn {

class Scheduler;

class Task {
  struct Passkey {};

 public:
  enum class Type { None = 0, Once = 1, At = 2, Periodic = 3 };
  enum class State { Initial = 0, Started = 1, Canceled = 2 };
  // The job; called with its own task on a worker thread.
  using Worker = std::function<void(Task *task)>;

  // Made by Scheduler::task only.
  Task(Passkey, Scheduler *scheduler, std::string name);
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;

  // Runs the task once, offset seconds (fractions allowed) after start() or
  // restart(); a new offset takes effect at the next of these. Raises
  // AssertException when the task is already scheduled another way.
  void once(double offset);
  // Runs the task once when the wall clock reaches epoch second time, at once
  // when that has passed. Raises AssertException when the task is
  // already scheduled another way.
  void at(time_t time);
  // Runs the task at every epoch time offset + N * interval (seconds); the
  // grid does not drift with the runs. Raises AssertException for an interval
  // of 0 or less and when the task is already scheduled another way.
  void periodic(double offset, double interval);
  // Raises AssertException without a worker.
  void setWorker(Worker worker);
  // A pointer the scheduler keeps for the job and never looks at.
  void setData(void *data) noexcept { data_.store(data); }
  void *getData() const noexcept { return data_.load(); }

  const char *getName() const noexcept { return name_.c_str(); }
  // The delay of a once task, the time of an at task, the offset into the
  // period of a periodic one.
  double getOffset() const;
  // 0 unless periodic.
  double getInterval() const;
  // Started and not cancelled.
  bool isStarted() const;
  // The epoch second the last run began at; 0 before the first run.
  time_t lastRun() const noexcept { return static_cast<time_t>(lastRun_.load()); }
  // The epoch second of the next firing; 0 when none is armed (never
  // started, cancelled, or a once or at task that has fired).
  time_t nextRun() const;

  // Arms the task; nothing while the scheduler is being destroyed. Raises
  // AssertException, checked in this order, when the task was cancelled, has
  // no worker, has no schedule or was started already.
  void start();
  // Re-arms a started task from now: a once task fires offset seconds from
  // now (also when still armed), an at task fires at its time again (at once
  // when it has passed), a periodic one at the next grid point. Nothing while
  // the scheduler is being destroyed. Raises AssertException
  // when the task was cancelled, has no worker or was not started.
  void restart();
  // Disarms the task for good. Waits for a run of it in progress, unless
  // called from inside that run; a firing still queued for a worker then
  // does not run. The caller must not use the task afterwards. Raises
  // AssertException when the task was cancelled already.
  void cancel();

 private:
  friend class Scheduler;
  friend struct std::default_delete<Task>;

  // Values of running_.
  static constexpr int kIdle = 0;
  static constexpr int kFired = 1;    // handed to the pool, or held by ~Scheduler
  static constexpr int kRunning = 2;  // the job is being called

  ~Task() = default;
  // Clears every field for a new owner; the watchers are already stopped.
  void reset(std::string name);
  void stopWatcher() noexcept;

  Scheduler *const scheduler_;
  ev_timer timer_{};        // once tasks
  ev_periodic periodic_{};  // at and periodic tasks
  // Written only when the task is handed out, which happens while no run of
  // it is queued or running, so that a run may still log it after cancel().
  std::string name_;
  Type type_ = Type::None;
  State state_ = State::Initial;
  bool isAvailable_ = false;
  double offset_ = 0;
  double interval_ = 0;
  Worker worker_;
  std::atomic<void *> data_{nullptr};
  std::atomic<double> lastRun_{0};
  // The only guard against overlapping runs: kIdle to kFired by compare and
  // swap when the task fires.
  std::atomic<int> running_{kIdle};
};

class Scheduler {
 public:
  // Starts the timing thread and a pool of up to threads workers that leave
  // after 60 idle seconds. Raises AssertException "Scheduler: cannot create
  // the event loop\n", one for threads below 1 and, when the thread cannot
  // start, "Cannot start the scheduler's thread -- <system error>".
  explicit Scheduler(int threads);
  // Stops the timing thread, waits for every run queued or in progress (jobs
  // running meanwhile get NULL from task() and arm nothing), then frees the
  // tasks.
  ~Scheduler();
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;

  // A task named by the printf-style name, all fields cleared: a recycled
  // cancelled one whose last run has ended, else a new one. NULL, creating
  // nothing, once the scheduler is being destroyed. Raises AssertException
  // without a name.
  Task *task(const char *name, ...) __attribute__((format(printf, 2, 3)));
  // A task named name that runs worker periodically (Task::periodic) and is
  // started; NULL, creating nothing, once the scheduler is being destroyed.
  // A failure to start cancels the task and is raised.
  Task *startPeriodic(const char *name, double offset, double interval, Task::Worker worker);

 private:
  friend class Task;

  struct LoopDeleter {
    void operator()(struct ev_loop *loop) const noexcept { ev_loop_destroy(loop); }
  };

  std::unique_lock<std::mutex> acquire();
  // Makes the loop recompute its next wake-up after a watcher changed.
  void wake() noexcept;
  void loop() noexcept;
  void fire(Task *task) noexcept;
  void run(Task *task) noexcept;
  // Marks the run of task over and wakes whoever waits for it.
  void finish(Task *task) noexcept;
  void awaitRunEnd(Task *task);

  static void loopRelease(struct ev_loop *loop) noexcept;
  static void loopAcquire(struct ev_loop *loop) noexcept;
  static void timerAdapter(struct ev_loop *loop, ev_timer *w, int revents) noexcept;
  static void periodicAdapter(struct ev_loop *loop, ev_periodic *w, int revents) noexcept;
  static void asyncAdapter(struct ev_loop *loop, ev_async *w, int revents) noexcept;

  std::unique_ptr<struct ev_loop, LoopDeleter> loop_;
  std::mutex mutex_;
  ev_async async_{};
  bool stopped_ = false;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::mutex runMutex_;
  // Signalled whenever a run ends.
  std::condition_variable runEnded_;
  std::unique_ptr<Dispatcher<Task>> dispatcher_;
  std::thread thread_;
};

}  // namespace yurn
