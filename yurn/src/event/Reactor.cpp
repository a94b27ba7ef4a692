#include "event/Reactor.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <system_error>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// Creation and destruction are serialised here; getInstance() reads the
// published instance without it.
std::mutex creationMutex;
std::atomic<Reactor *> instance{nullptr};
std::unique_ptr<Reactor> owner;  // guarded by creationMutex

// Generations are process-wide so that a key survives neither stop() nor a
// new reactor. 31 bits keep keys positive.
std::atomic<uint32_t> generations{0};

uint32_t nextGeneration() noexcept { return generations.fetch_add(1) % 0x7fffffffU + 1; }

ReactorKey keyOf(uint32_t generation, uint32_t position) noexcept {
  return static_cast<ReactorKey>(generation) << 32 | position;
}

const char *backendName(unsigned backend) noexcept {
  switch (backend) {
    case EVBACKEND_SELECT:
      return "select";
    case EVBACKEND_POLL:
      return "poll";
    case EVBACKEND_EPOLL:
      return "epoll";
    case EVBACKEND_KQUEUE:
      return "kqueue";
    case EVBACKEND_DEVPOLL:
      return "devpoll";
    case EVBACKEND_PORT:
      return "port";
    case EVBACKEND_LINUXAIO:
      return "linuxaio";
    case EVBACKEND_IOURING:
      return "iouring";
    default:
      return "unknown";
  }
}

// The edge between the event library and an owner's callback: nothing may
// unwind through the library, so a failure is logged and the loop goes on.
template <typename F>
void guarded(const char *kind, F &&callback) noexcept {
  try {
    callback();
  } catch (const Exception &e) {
    Error::error("Reactor: %s handler failed -- %s: %s\n", kind, e.name(), e.message());
  } catch (const std::bad_alloc &) {
    Error::error("Reactor: %s handler failed -- %s: %s\n", kind, MemoryException::Name,
                 System::getError(ENOMEM));
  } catch (const std::exception &e) {
    Error::error("Reactor: %s handler failed -- %s: %s\n", kind, "std::exception", e.what());
  } catch (...) {
    Error::error("Reactor: %s handler failed -- unknown exception\n", kind);
  }
}

}  // namespace

Reactor::Reactor(Passkey, struct ev_loop *loop, int size)
    : loop_(loop), size_(size), handlers_(std::make_unique<EventHandler[]>(size > 0 ? size : 0)) {
  ev_set_userdata(loop_, this);
  ev_set_loop_release_cb(loop_, loopRelease, loopAcquire);
  // Keeps the loop running until stop(), and wakes it for watchers that
  // other threads start.
  ev_async_init(&wakeup_, wakeupAdapter);
  ev_async_start(loop_, &wakeup_);
  ev_child_init(&reaper_, reaperAdapter, 0, 0);
  reaper_.data = this;
  ev_child_start(loop_, &reaper_);
  ev_check_init(&closer_, closerAdapter);
  closer_.data = this;
  // Ends a wait that no event of a closed reader's descriptor ends.
  ev_timer_init(&hurry_, hurryAdapter, 0, 0.01);
}

Reactor *Reactor::getInstance() {
  if (Reactor *reactor = instance.load(std::memory_order_acquire)) return reactor;
  std::lock_guard guard(creationMutex);
  if (Reactor *reactor = instance.load(std::memory_order_relaxed)) return reactor;
  struct ev_loop *loop = ev_default_loop(0);
  if (!loop) THROW(AssertException, "%s", "Cannot create the event loop\n");
  owner = std::make_unique<Reactor>(Passkey{}, loop, Runtime::Concurrency);
  instance.store(owner.get(), std::memory_order_release);
  return owner.get();
}

void Reactor::free() {
  std::lock_guard guard(creationMutex);
  Reactor *reactor = instance.load(std::memory_order_relaxed);
  if (!reactor) return;
  reactor->stop();
  {
    auto lock = reactor->acquire();
    if (reactor->running_) {
      // Destroying the loop under its own ev_run would pull it from under
      // the caller.
      if (reactor->loopThread_ == std::this_thread::get_id())
        THROW(AssertException, "Cannot free the reactor from inside its own loop");
      reactor->loopEnded_.wait(lock, [reactor] { return !reactor->running_; });
    }
    // Also when the loop never ran: signal handlers left installed would
    // write to the destroyed loop's pipe.
    reactor->disarm();
    ev_child_stop(reactor->loop_, &reactor->reaper_);
    ev_async_stop(reactor->loop_, &reactor->wakeup_);
    // Armed handlers get their Cleanup call from here, under mutex_ as every
    // callback.
    ev_loop_destroy(reactor->loop_);
  }
  instance.store(nullptr, std::memory_order_release);
  owner.reset();
}

std::unique_lock<std::recursive_mutex> Reactor::acquire() {
  try {
    return std::unique_lock(mutex_);
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot take the reactor's lock -- %s",
          System::getError(e.code().value()));
  }
}

void Reactor::wake() noexcept {
  if (std::this_thread::get_id() != loopThread_) ev_async_send(loop_, &wakeup_);
}

void Reactor::start() {
  if (!stopped_.load()) return;
  auto lock = acquire();
  // running_ as well: stop() from a callback sets stopped_ before the loop
  // has returned.
  if (running_ || !stopped_.load()) return;
  stopped_ = false;
  halted_ = false;
  running_ = true;
  loopThread_ = std::this_thread::get_id();
  Error::debug("Starting Reactor using %s (max concurrent connections = %d)\n",
               backendName(ev_backend(loop_)), size_);
  // Callbacks run with mutex_ held (released only while the loop waits): owners
  // rely on it to call any operation from inside them.
  ev_run(loop_, 0);
  running_ = false;
  loopThread_ = std::thread::id();
  stopped_ = true;
  loopEnded_.notify_all();
}

void Reactor::stop() {
  auto lock = acquire();
  if (stopped_.load()) return;
  // Before the records go: a watch made from here on is let go at once.
  halted_ = true;
  disarm();
  ev_break(loop_, EVBREAK_ALL);
  stopped_ = true;
  Error::debug("Reactor stopped\n");
  wake();
}

void Reactor::disarm() noexcept {
  for (int fd = 0; fd < size_; fd++) {
    EventHandler &handler = handlers_[fd];
    if (ev_is_active(&handler.io_)) {
      ev_io_stop(loop_, &handler.io_);
      ev_timer_stop(loop_, &handler.timer_);
    }
  }
  // Records stay allocated, so that a pointer an owner still holds (a signal
  // handler that led here) stays harmless; generation 0 makes every old key
  // miss, and the next creates start again at position 0.
  for (Child &child : children_) {
    // A child still running when the loop stops is never reaped here: its
    // owner must not go on waiting for the exit with what it keeps for it.
    bool waiting = child.pid_ != -1 && child.handler_;
    // Stopping the watcher drops an exit fed but not yet handled.
    bool exited = ev_is_pending(&child.watcher_);
    ev_child_stop(loop_, &child.watcher_);
    if (!waiting) child.release_ = nullptr;
    letGo(child, exited);
  }
  for (Timer &timer : timers_) {
    ev_timer_stop(loop_, &timer.watcher_);
    timer.free_ = true;
    timer.generation_ = 0;
  }
  for (Periodic &periodic : periodics_) {
    ev_periodic_stop(loop_, &periodic.watcher_);
    periodic.free_ = true;
    periodic.generation_ = 0;
  }
  for (Reader &reader : readers_) {
    ev_io_stop(loop_, &reader.watcher_);
    reader.free_ = true;
    reader.generation_ = 0;
  }
  closeDue(true);
  for (SignalHandler &signal : signals_) {
    ev_signal_stop(loop_, &signal.watcher_);
    signal.stopped_ = true;
  }
}

void Reactor::letGo(Child &child, bool exited) noexcept {
  child.pid_ = -1;
  child.free_ = true;
  child.generation_ = 0;
  Child::Release release = std::exchange(child.release_, nullptr);
  child.exited_ = exited;
  if (release) guarded("child release", [&] { release(&child); });
  child.exited_ = false;
}

EventHandler *Reactor::createHandler(int fd) {
  if (fd >= size_) {
    errno = EMFILE;
    Error::error("Error: Reached max concurrent connection\n");
    return nullptr;
  }
  if (fd < 0) {
    errno = EINVAL;
    Error::error("Error: Invalid value for handle - %d\n", fd);
    return nullptr;
  }
  EventHandler *handler = &handlers_[fd];
  // The owner of a descriptor closed while armed never disarmed it; restarting
  // a running watcher would corrupt the loop.
  ev_io_stop(loop_, &handler->io_);
  ev_timer_stop(loop_, &handler->timer_);
  ev_cleanup_stop(loop_, &handler->cleanup_);
  handler->persistent_ = false;
  handler->state_ = 0;
  handler->data_ = nullptr;
  handler->timeout_ = -1;
  handler->handle_ = fd;
  handler->handleEvent_ = nullptr;
  handler->priority_ = 0;
  return handler;
}

bool Reactor::registerHandler(EventHandler *handler, int events) {
  ASSERT_MSG(handler, "The handler is missing");
  if (!handler->handleEvent_) THROW(AssertException, "The handler has no event function");
  // Initialising a running watcher would corrupt the loop; re-arm instead.
  ev_io_stop(loop_, &handler->io_);
  ev_timer_stop(loop_, &handler->timer_);
  ev_cleanup_stop(loop_, &handler->cleanup_);
  ev_io_init(&handler->io_, ioAdapter, handler->handle_, events & (EV_READ | EV_WRITE));
  ev_set_priority(&handler->io_, handler->priority_);
  handler->io_.data = handler;
  ev_io_start(loop_, &handler->io_);
  ev_cleanup_init(&handler->cleanup_, ioCleanupAdapter);
  handler->cleanup_.data = handler;
  ev_cleanup_start(loop_, &handler->cleanup_);
  if (handler->timeout_ > 0) {
    ev_now_update(loop_);
    ev_timer_init(&handler->timer_, ioTimeoutAdapter, handler->timeout_, handler->timeout_);
    handler->timer_.data = handler;
    ev_timer_start(loop_, &handler->timer_);
  }
  return true;
}

void Reactor::removeHandler(EventHandler *handler) {
  ASSERT_MSG(handler, "The handler is missing");
  ev_io_stop(loop_, &handler->io_);
  ev_cleanup_stop(loop_, &handler->cleanup_);
  ev_timer_stop(loop_, &handler->timer_);
  handler->persistent_ = false;
  handler->state_ = 0;
  handler->data_ = nullptr;
  handler->timeout_ = -1;
  handler->handleEvent_ = nullptr;
}

template <typename Record>
Record *Reactor::take(std::deque<Record> &records) {
  auto lock = acquire();
  Record *record = nullptr;
  for (Record &candidate : records) {
    if (candidate.free_) {
      record = &candidate;
      break;
    }
  }
  if (!record) {
    record = &records.emplace_back();
    record->position_ = static_cast<uint32_t>(records.size() - 1);
  }
  record->free_ = false;
  record->generation_ = nextGeneration();
  record->data_ = nullptr;
  record->handler_ = nullptr;
  return record;
}

template <typename Record>
Record *Reactor::find(std::deque<Record> &records, Key key) noexcept {
  if (key < 0) return nullptr;
  auto generation = static_cast<uint32_t>(key >> 32);
  auto position = static_cast<uint32_t>(key);
  if (generation == 0 || position >= records.size()) return nullptr;
  Record &record = records[position];
  return record.generation_ == generation ? &record : nullptr;
}

Timer *Reactor::createTimer() { return take(timers_); }

Reactor::Key Reactor::scheduleTimer(Timer *timer, uint64_t delay, uint64_t repeat) {
  ASSERT_MSG(timer, "The timer is missing");
  if (!timer->handler_) {
    Error::debug("No handle_event method set in timer - 0x%p\n", static_cast<void *>(timer));
    return NoKey;
  }
  auto lock = acquire();
  // A running timer is rescheduled: initialising it while it runs would
  // corrupt the loop.
  ev_timer_stop(loop_, &timer->watcher_);
  timer->free_ = false;
  if (!timer->generation_) timer->generation_ = nextGeneration();
  ev_now_update(loop_);
  ev_timer_init(&timer->watcher_, timerAdapter, delay / 1000.0, repeat / 1000.0);
  timer->watcher_.data = timer;
  ev_timer_start(loop_, &timer->watcher_);
  wake();
  return keyOf(timer->generation_, timer->position_);
}

bool Reactor::cancelTimer(Key key) {
  auto lock = acquire();
  Timer *timer = find(timers_, key);
  if (!timer) return false;
  ev_timer_stop(loop_, &timer->watcher_);
  timer->free_ = true;
  return true;
}

Periodic *Reactor::createPeriodic() { return take(periodics_); }

Reactor::Key Reactor::schedulePeriodic(Periodic *periodic, uint64_t offset, uint64_t interval) {
  ASSERT_MSG(periodic, "The periodic handler is missing");
  if (!periodic->handler_) {
    Error::debug("No handle_event method set in periodic - 0x%p\n", static_cast<void *>(periodic));
    return NoKey;
  }
  auto lock = acquire();
  ev_periodic_stop(loop_, &periodic->watcher_);
  periodic->free_ = false;
  if (!periodic->generation_) periodic->generation_ = nextGeneration();
  ev_periodic_init(&periodic->watcher_, periodicAdapter, offset / 1000.0, interval / 1000.0,
                   nullptr);
  periodic->watcher_.data = periodic;
  ev_periodic_start(loop_, &periodic->watcher_);
  wake();
  return keyOf(periodic->generation_, periodic->position_);
}

bool Reactor::cancelPeriodic(Key key) {
  auto lock = acquire();
  Periodic *periodic = find(periodics_, key);
  if (!periodic) return false;
  ev_periodic_stop(loop_, &periodic->watcher_);
  periodic->free_ = true;
  return true;
}

Child *Reactor::createChild() {
  Child *child = take(children_);
  child->release_ = nullptr;
  return child;
}

Reactor::Key Reactor::watchChild(Child *child, pid_t pid) {
  ASSERT_MSG(child, "The child handler is missing");
  ASSERT_MSG(pid >= 0, "The process id %d is negative", static_cast<int>(pid));
  if (!child->handler_) {
    Error::debug("No handle_event method set in child - 0x%p\n", static_cast<void *>(child));
    return NoKey;
  }
  auto lock = acquire();
  // Drops an exit of an earlier watch not yet delivered.
  ev_child_stop(loop_, &child->watcher_);
  if (halted_.load()) {
    // No loop will reap the child or report its exit: its owner lets go of
    // it now, as the stop had its watch been made before. A child that has
    // ended is reaped here, or was before: its pid may be another's by now.
    int status = 0;
    bool exited = pid > 0 && waitpid(pid, &status, WNOHANG) != 0;
    if (exited) takeUnclaimed(pid, &status);
    letGo(*child, exited);
    return NoKey;
  }
  child->free_ = false;
  if (!child->generation_) child->generation_ = nextGeneration();
  ev_child_init(&child->watcher_, childAdapter, pid, 0);
  child->watcher_.data = child;
  child->pid_ = pid;
  if (pid > 0) {
    // The loop reaps children only under the mutex, which is held here, so
    // the child is in exactly one state: still running, ended but not
    // reaped (reap it now), or reaped earlier with its exit kept unclaimed.
    // A kept exit is only this child's when the child is gone: while the
    // child runs it belongs to an earlier process with the same pid.
    int status = 0;
    int kept = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    bool hadKept = takeUnclaimed(pid, &kept);
    if (reaped == pid)
      dispatchExit(pid, status);
    else if (reaped < 0 && hadKept)
      feed(*child, pid, kept);
  }
  wake();
  return keyOf(child->generation_, child->position_);
}

bool Reactor::cancelChild(Key key) {
  auto lock = acquire();
  Child *child = find(children_, key);
  if (!child) return false;
  ev_child_stop(loop_, &child->watcher_);
  child->pid_ = -1;
  child->free_ = true;
  return true;
}

void Reactor::dispatchExit(pid_t pid, int status) noexcept {
  bool claimed = false;
  for (Child &child : children_) {
    if (child.pid_ == pid || child.pid_ == 0) {
      feed(child, pid, status);
      if (child.pid_ == pid) claimed = true;
    }
  }
  if (!claimed) {
    try {
      keepUnclaimed(pid, status);
    } catch (...) {
      Error::error("Reactor: exit of child %d lost -- %s\n", static_cast<int>(pid),
                   System::getError(ENOMEM));
    }
  }
}

void Reactor::feed(Child &child, pid_t pid, int status) noexcept {
  child.watcher_.rpid = pid;
  child.watcher_.rstatus = status;
  ev_feed_event(loop_, &child.watcher_, EV_CHILD);
}

void Reactor::keepUnclaimed(pid_t pid, int status) {
  int stale = 0;
  takeUnclaimed(pid, &stale);
  if (unclaimed_.size() >= kMaxUnclaimed) unclaimed_.pop_front();
  unclaimed_.emplace_back(pid, status);
}

bool Reactor::takeUnclaimed(pid_t pid, int *status) noexcept {
  for (auto at = unclaimed_.begin(); at != unclaimed_.end(); ++at) {
    if (at->first == pid) {
      *status = at->second;
      unclaimed_.erase(at);
      return true;
    }
  }
  return false;
}

Reader *Reactor::createReader() { return take(readers_); }

Reactor::Key Reactor::watchReader(Reader *reader, int fd) {
  ASSERT_MSG(reader, "The reader is missing");
  ASSERT_MSG(fd >= 0, "The descriptor %d is negative", fd);
  if (!reader->handler_) {
    Error::debug("No handle_event method set in reader - 0x%p\n", static_cast<void *>(reader));
    return NoKey;
  }
  auto lock = acquire();
  ev_io_stop(loop_, &reader->watcher_);
  reader->free_ = false;
  if (!reader->generation_) reader->generation_ = nextGeneration();
  ev_io_init(&reader->watcher_, readerAdapter, fd, EV_READ);
  reader->watcher_.data = reader;
  ev_io_start(loop_, &reader->watcher_);
  wake();
  return keyOf(reader->generation_, reader->position_);
}

bool Reactor::cancelReader(Key key) {
  auto lock = acquire();
  Reader *reader = find(readers_, key);
  if (!reader) return false;
  ev_io_stop(loop_, &reader->watcher_);
  reader->free_ = true;
  return true;
}

bool Reactor::closeReader(Key key, int fd) {
  auto lock = acquire();
  bool found = cancelReader(key);
  if (fd < 0) return found;
  if (!running_ || stopped_.load()) {
    // Linux releases the descriptor even when close is interrupted.
    ::close(fd);
    return found;
  }
  try {
    closing_.emplace_back(fd, ev_iteration(loop_));
  } catch (...) {
    ::close(fd);
    return found;
  }
  if (!ev_is_active(&closer_)) {
    ev_check_start(loop_, &closer_);
    ev_timer_again(loop_, &hurry_);
  }
  wake();
  return found;
}

void Reactor::closeDue(bool all) noexcept {
  // The count of waits grows by one before each wait: a descriptor given
  // during the latest one, or after it, waits for the next.
  unsigned now = ev_iteration(loop_);
  while (!closing_.empty() && (all || closing_.front().second != now)) {
    ::close(closing_.front().first);
    closing_.pop_front();
  }
  if (closing_.empty()) {
    ev_check_stop(loop_, &closer_);
    ev_timer_stop(loop_, &hurry_);
  }
}

SignalHandler *Reactor::createSignalHandler() {
  auto lock = acquire();
  return &signals_.emplace_back();
}

bool Reactor::registerSignalHandler(SignalHandler *handler, int signum) {
  ASSERT_MSG(handler, "The handler is missing");
  ASSERT_MSG(signum > 0 && signum < NSIG, "The signal number %d is out of range", signum);
  if (!handler->handler_) {
    Error::debug("No handle_event method set in handler - 0x%p\n", static_cast<void *>(handler));
    return false;
  }
  auto lock = acquire();
  ev_signal_stop(loop_, &handler->watcher_);
  ev_signal_init(&handler->watcher_, signalAdapter, signum);
  ev_set_priority(&handler->watcher_, handler->priority_);
  handler->watcher_.data = handler;
  handler->stopped_ = false;
  ev_signal_start(loop_, &handler->watcher_);
  return true;
}

void Reactor::removeSignalHandler(SignalHandler *handler) {
  ASSERT_MSG(handler, "The handler is missing");
  auto lock = acquire();
  ev_signal_stop(loop_, &handler->watcher_);
  handler->stopped_ = true;
}

void Reactor::loopRelease(struct ev_loop *loop) noexcept {
  static_cast<Reactor *>(ev_userdata(loop))->mutex_.unlock();
}

void Reactor::loopAcquire(struct ev_loop *loop) noexcept {
  try {
    static_cast<Reactor *>(ev_userdata(loop))->mutex_.lock();
  } catch (const std::system_error &e) {
    // Running on without the lock would let other threads into the loop.
    Exception::uncaught(AssertException(__func__, __FILE__, __LINE__,
                                        "Cannot take the reactor's lock -- %s",
                                        System::getError(e.code().value())));
  }
}

void Reactor::ioAdapter(struct ev_loop *loop, ev_io *w, int revents) noexcept {
  auto *handler = static_cast<EventHandler *>(w->data);
  guarded("I/O", [&] {
    if (w->fd != handler->handle_)
      THROW(AssertException, "The handler's descriptor changed while it was armed");
    if (!handler->persistent_) {
      // Fully disarmed before the call, so that the callback may close the
      // descriptor or give the connection to another thread.
      ev_timer_stop(loop, &handler->timer_);
      ev_io_stop(loop, &handler->io_);
      ev_cleanup_stop(loop, &handler->cleanup_);
    } else if (handler->timeout_ > 0) {
      // Activity postpones the timeout.
      ev_now_update(loop);
      ev_timer_again(loop, &handler->timer_);
    }
    if (handler->handleEvent_) handler->handleEvent_(handler, revents);
  });
}

void Reactor::ioTimeoutAdapter(struct ev_loop *loop, ev_timer *w, int) noexcept {
  auto *handler = static_cast<EventHandler *>(w->data);
  ev_io_stop(loop, &handler->io_);
  ev_timer_stop(loop, &handler->timer_);
  ev_cleanup_stop(loop, &handler->cleanup_);
  guarded("I/O", [&] {
    if (handler->handleEvent_) handler->handleEvent_(handler, EventHandler::Timeout);
  });
}

void Reactor::ioCleanupAdapter(struct ev_loop *loop, ev_cleanup *w, int) noexcept {
  auto *handler = static_cast<EventHandler *>(w->data);
  ev_cleanup_stop(loop, &handler->cleanup_);
  guarded("I/O", [&] {
    if (handler->handleEvent_) handler->handleEvent_(handler, EventHandler::Cleanup);
  });
}

void Reactor::timerAdapter(struct ev_loop *, ev_timer *w, int) noexcept {
  auto *timer = static_cast<Timer *>(w->data);
  // A one-shot record is free before its handler runs, so the handler may
  // take it again; nothing touches it after the call.
  if (w->repeat == 0) timer->free_ = true;
  Timer::Handler handler = timer->handler_;
  if (handler) guarded("timer", [&] { handler(timer); });
}

void Reactor::periodicAdapter(struct ev_loop *, ev_periodic *w, int) noexcept {
  auto *periodic = static_cast<Periodic *>(w->data);
  if (w->interval == 0) periodic->free_ = true;
  Periodic::Handler handler = periodic->handler_;
  if (handler) guarded("periodic", [&] { handler(periodic); });
}

void Reactor::childAdapter(struct ev_loop *, ev_child *w, int) noexcept {
  auto *child = static_cast<Child *>(w->data);
  Child::Handler handler = child->handler_;
  int status = w->rstatus;
  if (handler) guarded("child", [&] { handler(child, status); });
}

void Reactor::readerAdapter(struct ev_loop *, ev_io *w, int) noexcept {
  auto *reader = static_cast<Reader *>(w->data);
  Reader::Handler handler = reader->handler_;
  if (handler) guarded("reader", [&] { handler(reader); });
}

void Reactor::reaperAdapter(struct ev_loop *, ev_child *w, int) noexcept {
  // Without tracing the library reports terminations only.
  static_cast<Reactor *>(w->data)->dispatchExit(w->rpid, w->rstatus);
}

void Reactor::signalAdapter(struct ev_loop *, ev_signal *w, int) noexcept {
  auto *signal = static_cast<SignalHandler *>(w->data);
  SignalHandler::Handler handler = signal->handler_;
  int signum = w->signum;
  if (handler) guarded("signal", [&] { handler(signal, signum); });
}

void Reactor::closerAdapter(struct ev_loop *loop, ev_check *, int) noexcept {
  static_cast<Reactor *>(ev_userdata(loop))->closeDue(false);
}

void Reactor::hurryAdapter(struct ev_loop *, ev_timer *, int) noexcept {}

void Reactor::wakeupAdapter(struct ev_loop *loop, ev_async *, int) noexcept {
  // The library forgets a break made while it waits, so a stop() from
  // another thread is repeated here, on the loop thread.
  if (static_cast<Reactor *>(ev_userdata(loop))->stopped_.load()) ev_break(loop, EVBREAK_ALL);
}

}  // namespace yurn
