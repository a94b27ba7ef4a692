#pragma once
// The process-wide event loop. One thread, the server's main thread, runs it
// from start() until stop(); through it pass the connectors' socket I/O, the
// exits and time-outs of executed programs, the log files' timers and the
// termination signals. It is a thin layer over the event library's default
// loop and adds: a table of I/O handler slots indexed by descriptor and sized
// once from Runtime::Concurrency; one-shot and persistent I/O handlers with
// an inactivity timer each; reusable timer, periodic, child and reader
// records that owners address by key; and one recursive mutex so that other
// threads may create, schedule and cancel timers, periodics, child watchers
// and readers.
//
// Locking: the loop thread holds the reactor's mutex except while it waits
// for events, so every callback runs with it held and may call any operation
// here. Timer, periodic, child and reader operations, stop() and the signal
// operations take it (and wake the loop, so a watcher added from another
// thread takes effect at once). I/O handler operations take no lock: they are
// used only on the loop thread or before the loop starts.
//
// Every callback runs inside a catch-all: an exception escaping an owner's
// callback is logged through Error::error as "Reactor: <kind> handler failed
// -- <exception>: <message>" and the loop goes on.

#include <ev.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace yurn {

class Reactor;

// The I/O handler slot of one descriptor (slot n serves descriptor n). Taken
// with Reactor::createHandler, set up with the setters, then armed with
// Reactor::registerHandler. A one-shot handler is disarmed before its
// callback runs, so the callback may close the descriptor, hand it to another
// thread or register again for other events.
class EventHandler {
 public:
  // Called as handleEvent(handler, events) on the loop thread.
  using Callback = void (*)(EventHandler *handler, int events);
  // The events handleEvent receives; Read and Write are also what
  // Reactor::registerHandler arms.
  static constexpr int Read = EV_READ;
  static constexpr int Write = EV_WRITE;
  // The inactivity timeout expired; the handler is disarmed.
  static constexpr int Timeout = EV_TIMER;
  // The loop is being destroyed while the handler is armed: release the
  // owner's object.
  static constexpr int Cleanup = EV_CLEANUP;

  EventHandler() = default;
  EventHandler(const EventHandler &) = delete;
  EventHandler &operator=(const EventHandler &) = delete;

  // The descriptor, equal to the slot's index.
  int getHandle() const noexcept { return handle_; }
  // A value free for the owner; the reactor only resets it to 0.
  void setState(int state) noexcept { state_ = state; }
  int getState() const noexcept { return state_; }
  // Persistent handlers stay armed after an event; one-shot ones do not.
  void setPersistent(bool persistent) noexcept { persistent_ = persistent; }
  bool getPersistent() const noexcept { return persistent_; }
  // The owner's object.
  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  // Inactivity timeout, kept in whole seconds: 2500 ms arms a 2 s timer, and
  // 1 to 999 ms, like anything below 1, arm none.
  void setTimeout(int64_t milliseconds) noexcept {
    timeout_ = milliseconds >= 1 ? static_cast<double>(milliseconds / 1000) : -1;
  }
  // The timeout in milliseconds (a whole number of seconds), or -1 for none.
  int64_t getTimeout() const noexcept {
    return timeout_ > 0 ? static_cast<int64_t>(timeout_) * 1000 : -1;
  }
  // Event priority, clamped to -2..2; within one loop iteration events of
  // higher priority are delivered first.
  void setPriority(int priority) noexcept {
    priority_ = std::clamp(priority, static_cast<int>(EV_MINPRI), static_cast<int>(EV_MAXPRI));
  }
  int getPriority() const noexcept { return priority_; }
  void setHandler(Callback handleEvent) noexcept { handleEvent_ = handleEvent; }

 private:
  friend class Reactor;

  ev_io io_{};
  ev_timer timer_{};
  // Fires when the loop is destroyed while the handler is armed.
  ev_cleanup cleanup_{};
  double timeout_ = -1;  // whole seconds, or -1
  bool persistent_ = false;
  int state_ = 0;
  void *data_ = nullptr;
  int handle_ = 0;
  int priority_ = 0;
  Callback handleEvent_ = nullptr;
};

// Keys address timer, periodic and child records. A key holds the record's
// position and the generation of its current use, so a key kept after its
// record was freed and taken again (or after Reactor::stop) cancels nothing.
using ReactorKey = int64_t;

// A one-shot or repeating timer on the loop's monotonic clock.
class Timer {
 public:
  // Called on the loop thread. A one-shot timer's record is already free
  // when it is called and may be taken again from inside the call.
  using Handler = void (*)(Timer *timer);

  Timer() = default;
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  void setHandler(Handler handler) noexcept { handler_ = handler; }

 private:
  friend class Reactor;

  ev_timer watcher_{};
  uint32_t position_ = 0;
  uint32_t generation_ = 0;  // 0: no current use
  bool free_ = false;
  void *data_ = nullptr;
  Handler handler_ = nullptr;
};

// An event at wall-clock times: every interval, offset into it, or once at
// the absolute time offset.
class Periodic {
 public:
  // Called on the loop thread. A one-time periodic's record is already free
  // when it is called.
  using Handler = void (*)(Periodic *periodic);

  Periodic() = default;
  Periodic(const Periodic &) = delete;
  Periodic &operator=(const Periodic &) = delete;

  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  void setHandler(Handler handler) noexcept { handler_ = handler; }
  // The time of the next run, in whole seconds since the epoch.
  time_t nextRun() const noexcept { return static_cast<time_t>(ev_periodic_at(&watcher_)); }

 private:
  friend class Reactor;

  ev_periodic watcher_{};
  uint32_t position_ = 0;
  uint32_t generation_ = 0;
  bool free_ = false;
  void *data_ = nullptr;
  Handler handler_ = nullptr;
};

// A watch on the termination of a child process.
class Child {
 public:
  // Called on the loop thread with the wait status of the ended child.
  using Handler = void (*)(Child *child, int status);

  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  void setHandler(Handler handler) noexcept { handler_ = handler; }
  // Called on the reactor's stop for a watch whose exit never came: the
  // owner lets go of what it kept for that exit. It runs under the reactor's
  // mutex, after the record was freed, and must take no new records.
  using Release = void (*)(Child *child);
  void setRelease(Release release) noexcept { release_ = release; }
  // In a release: the child's exit was reaped already but not yet handed to
  // the handler, so its pid may belong to another process by now.
  bool hasExited() const noexcept { return exited_; }

 private:
  friend class Reactor;

  // Never started in the event library: the reactor reaps every child
  // itself and feeds the exit to the records that watch it.
  ev_child watcher_{};
  pid_t pid_ = -1;  // watched process (0: any), -1 when not watching
  uint32_t position_ = 0;
  uint32_t generation_ = 0;
  bool free_ = false;
  void *data_ = nullptr;
  Handler handler_ = nullptr;
  Release release_ = nullptr;
  bool exited_ = false;
};

// A watch on a descriptor becoming readable, which any thread may start and
// cancel (the I/O handler slots are the loop thread's alone). It stays armed
// until cancelled, level-triggered: a handler that leaves bytes unread is
// called again at the next turn of the loop. A descriptor once watched is
// closed with Reactor::closeReader.
class Reader {
 public:
  // Called on the loop thread; it may cancel its own watch, after which it
  // touches the record no more.
  using Handler = void (*)(Reader *reader);

  Reader() = default;
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  void setHandler(Handler handler) noexcept { handler_ = handler; }

 private:
  friend class Reactor;

  ev_io watcher_{};
  uint32_t position_ = 0;
  uint32_t generation_ = 0;
  bool free_ = false;
  void *data_ = nullptr;
  Handler handler_ = nullptr;
};

// A watch on a signal; the callback runs on the loop thread as an ordinary
// event, not in signal context. Records are never reused.
class SignalHandler {
 public:
  using Handler = void (*)(SignalHandler *signalHandler, int signum);

  SignalHandler() = default;
  SignalHandler(const SignalHandler &) = delete;
  SignalHandler &operator=(const SignalHandler &) = delete;

  // The event priority of the signal's watcher, clamped to -2..2.
  void setPriority(int priority) noexcept {
    priority_ = std::clamp(priority, static_cast<int>(EV_MINPRI), static_cast<int>(EV_MAXPRI));
  }
  int getPriority() const noexcept { return priority_; }
  void setData(void *data) noexcept { data_ = data; }
  void *getData() const noexcept { return data_; }
  void setHandler(Handler handler) noexcept { handler_ = handler; }

 private:
  friend class Reactor;

  ev_signal watcher_{};
  bool stopped_ = true;
  int priority_ = 0;
  void *data_ = nullptr;
  Handler handler_ = nullptr;
};

class Reactor {
  struct Passkey {};

 public:
  using Key = ReactorKey;
  // What schedule and watch operations return when nothing was started.
  static constexpr Key NoKey = -1;

  // The reactor, created on first use (after the daemon's forks, never at
  // static initialisation). Raises AssertException "Cannot create the event
  // loop\n" when the event library has no loop.
  static Reactor *getInstance();
  // Stops and destroys the reactor, if one exists; armed I/O handlers get
  // their Cleanup call now. Waits for a loop running on another thread to
  // return. Called on the loop thread while the loop runs, it raises
  // AssertException "Cannot free the reactor from inside its own loop" and
  // destroys nothing.
  static void free();

  // Runs the loop on the calling thread until stop(); returns at once when
  // the loop already runs. Raises AssertException "Cannot take the
  // reactor's lock -- <error>" when the mutex cannot be taken.
  void start();
  // Disarms every armed I/O handler (their Cleanup stays due), stops and
  // frees every timer, periodic, child and signal record and breaks the loop;
  // nothing when the loop does not run. Any thread may call it.
  void stop();
  // The loop ran and was stopped, and has not been started again: nothing
  // watched now would be served. Read without the reactor's lock.
  bool hasStopped() const noexcept { return halted_.load(); }
  // The number of handler slots: Runtime::Concurrency when the reactor was
  // created.
  int size() const noexcept { return size_; }

  // The slot of descriptor fd, reset (a slot still armed is disarmed first).
  // For fd >= size(): errno EMFILE, "Error: Reached max concurrent
  // connection\n" on the error log, NULL; for fd < 0: errno EINVAL, "Error:
  // Invalid value for handle - <fd>\n", NULL.
  EventHandler *createHandler(int fd);
  // Arms handler for events Read, Write or both, with its inactivity timer
  // when its timeout is 1 s or more; an armed handler is re-armed. Returns
  // true. Raises AssertException without a handler and "The handler has
  // no event function".
  bool registerHandler(EventHandler *handler, int events);
  // Disarms handler and resets it, keeping its descriptor and priority; its
  // Cleanup call is then not made. Raises AssertException without a
  // handler.
  void removeHandler(EventHandler *handler);

  // A free Timer record, or a new one; data and handler cleared.
  Timer *createTimer();
  // Starts timer delay ms from now, then every repeat ms (0: once); a
  // running timer is rescheduled. Returns its key, or NoKey (starting
  // nothing) when it has no handler. Raises AssertException without a
  // timer.
  Key scheduleTimer(Timer *timer, uint64_t delay, uint64_t repeat);
  // Stops the timer with that key and frees its record; false when no record
  // has the key.
  bool cancelTimer(Key key);

  // A free Periodic record, or a new one; data and handler cleared.
  Periodic *createPeriodic();
  // With an interval, fires at the wall-clock times offset + n * interval;
  // without, once at the absolute time offset (both in ms, offset since the
  // epoch). Returns its key, or NoKey when it has no handler. Raises
  // AssertException without a record.
  Key schedulePeriodic(Periodic *periodic, uint64_t offset, uint64_t interval);
  // Stops and frees the periodic with that key; false when none has it.
  bool cancelPeriodic(Key key);

  // A free Child record, or a new one; data and handler cleared.
  Child *createChild();
  // Watches the termination of process pid (0: of any child). A child that
  // ended before the call is still reported. The record stays watching after
  // it fired, until cancelled. Returns its key, or NoKey when it has no
  // handler. After a stop (hasStopped()) the exit would never be reported:
  // the record is freed and its release runs at once, as the stop ran those
  // of the watches it found, and NoKey is returned. Raises AssertException
  // without a record and for a negative pid.
  Key watchChild(Child *child, pid_t pid);
  // Stops and frees the child watch with that key; an exit not yet
  // delivered is dropped. False when no record has the key.
  bool cancelChild(Key key);
  // Holds off the reaping of children while the returned lock lives (the
  // loop reaps only under the reactor's mutex): a child started meanwhile
  // keeps its pid, ended or not, so that what is opened by the pid then is
  // the child's. Raises AssertException as start() does.
  std::unique_lock<std::recursive_mutex> holdReaping() { return acquire(); }

  // A free Reader record, or a new one; data and handler cleared.
  Reader *createReader();
  // Watches fd for bytes to read (or its end) until cancelled; the owner
  // keeps fd open meanwhile. Returns its key, or NoKey when it has no
  // handler. Raises AssertException without a record and for a negative fd.
  Key watchReader(Reader *reader, int fd);
  // Stops and frees the reader with that key; false when none has it.
  bool cancelReader(Key key);
  // Stops the reader with that key, if one still has it, and closes fd, the
  // descriptor it watched; false when no reader had the key (fd is closed
  // all the same). While the loop runs, the loop closes fd itself once it
  // has waited for events again: the event library takes a descriptor out
  // of its wait only when an event of it comes, and a descriptor closed
  // before that may still be reported (a program being started holds it for
  // a moment), the loop then taking the number out of its wait while another
  // thread may have given it to a new descriptor. When the loop does not
  // run, fd is closed at once; stop() closes those still waiting.
  bool closeReader(Key key, int fd);

  // A new SignalHandler record (signal records are never reused).
  SignalHandler *createSignalHandler();
  // Starts watching signum; false, starting nothing, without a handler.
  // Raises AssertException without a handler and for a signal number out
  // of range.
  bool registerSignalHandler(SignalHandler *handler, int signum);
  // Stops watching; the record stays, marked stopped. Raises AssertException
  // without a handler.
  void removeSignalHandler(SignalHandler *handler);

  // Made by getInstance() only.
  Reactor(Passkey, struct ev_loop *loop, int size);
  Reactor(const Reactor &) = delete;
  Reactor &operator=(const Reactor &) = delete;

 private:
  friend struct std::default_delete<Reactor>;
  ~Reactor() = default;

  std::unique_lock<std::recursive_mutex> acquire();
  // Makes a watcher started from another thread count in the current wait.
  void wake() noexcept;
  // Stops the I/O watchers and inactivity timers of armed slots and every
  // record's watcher, frees the records, and releases the owners of child
  // watches still waiting for an exit.
  void disarm() noexcept;
  // Frees child's record, then runs its release (if any) with exited telling
  // whether the child's exit was reaped already.
  void letGo(Child &child, bool exited) noexcept;
  // Closes the descriptors of closeReader that are due: all, or those given
  // before the loop's latest wait.
  void closeDue(bool all) noexcept;
  void dispatchExit(pid_t pid, int status) noexcept;
  void feed(Child &child, pid_t pid, int status) noexcept;
  void keepUnclaimed(pid_t pid, int status);
  bool takeUnclaimed(pid_t pid, int *status) noexcept;
  template <typename Record>
  Record *take(std::deque<Record> &records);
  template <typename Record>
  Record *find(std::deque<Record> &records, Key key) noexcept;

  static void loopRelease(struct ev_loop *loop) noexcept;
  static void loopAcquire(struct ev_loop *loop) noexcept;
  static void ioAdapter(struct ev_loop *loop, ev_io *w, int revents) noexcept;
  static void ioTimeoutAdapter(struct ev_loop *loop, ev_timer *w, int revents) noexcept;
  static void ioCleanupAdapter(struct ev_loop *loop, ev_cleanup *w, int revents) noexcept;
  static void timerAdapter(struct ev_loop *loop, ev_timer *w, int revents) noexcept;
  static void periodicAdapter(struct ev_loop *loop, ev_periodic *w, int revents) noexcept;
  static void childAdapter(struct ev_loop *loop, ev_child *w, int revents) noexcept;
  static void readerAdapter(struct ev_loop *loop, ev_io *w, int revents) noexcept;
  static void reaperAdapter(struct ev_loop *loop, ev_child *w, int revents) noexcept;
  static void signalAdapter(struct ev_loop *loop, ev_signal *w, int revents) noexcept;
  static void wakeupAdapter(struct ev_loop *loop, ev_async *w, int revents) noexcept;
  static void closerAdapter(struct ev_loop *loop, ev_check *w, int revents) noexcept;
  static void hurryAdapter(struct ev_loop *loop, ev_timer *w, int revents) noexcept;

  // Exits of children that no record watched when they were reaped, oldest
  // first, for a watch that comes late. Bounded, because children started
  // by other means are reaped here too and nobody asks for them.
  static constexpr size_t kMaxUnclaimed = 1024;

  struct ev_loop *const loop_;
  const int size_;
  // Read without the mutex by start()'s early return.
  std::atomic<bool> stopped_{true};
  // Set by a stop of the running loop, cleared by the next start; written
  // under mutex_.
  std::atomic<bool> halted_{false};
  // mutex_ guards everything below, and the event loop itself.
  std::recursive_mutex mutex_;
  // Signalled when the loop returns, for free() on another thread.
  std::condition_variable_any loopEnded_;
  bool running_ = false;
  std::thread::id loopThread_;
  std::unique_ptr<EventHandler[]> handlers_;
  // Stable storage: libev holds the records' addresses while they run.
  std::deque<Child> children_;
  std::deque<Timer> timers_;
  std::deque<Periodic> periodics_;
  std::deque<Reader> readers_;
  std::deque<SignalHandler> signals_;
  std::deque<std::pair<pid_t, int>> unclaimed_;
  ev_async wakeup_{};
  // Receives every child the loop reaps.
  ev_child reaper_{};
  // Descriptors given to closeReader while the loop ran, each with the
  // loop's count of waits then, oldest first; closed after each wait by
  // closer_, while hurry_ ends each wait within 10 ms.
  std::deque<std::pair<int, unsigned>> closing_;
  ev_check closer_{};
  ev_timer hurry_{};
};

}  // namespace yurn
