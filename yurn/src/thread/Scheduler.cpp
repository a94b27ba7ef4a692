#include "thread/Scheduler.hpp"

#include <cstdarg>
#include <new>
#include <system_error>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "thread/Thread.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// Idle workers leave after this many seconds.
constexpr int kIdleTimeout = 60;

// The task whose job this worker thread is calling, so that cancelling it
// from inside its own run does not wait for itself.
thread_local const Task *currentRun = nullptr;

}  // namespace

Task::Task(Passkey, Scheduler *scheduler, std::string name)
    : scheduler_(scheduler), name_(std::move(name)) {}

void Task::reset(std::string name) {
  name_ = std::move(name);
  type_ = Type::None;
  state_ = State::Initial;
  isAvailable_ = false;
  offset_ = 0;
  interval_ = 0;
  worker_ = nullptr;
  data_.store(nullptr);
  lastRun_.store(0);
}

void Task::stopWatcher() noexcept {
  struct ev_loop *loop = scheduler_->loop_.get();
  if (type_ == Type::Once)
    ev_timer_stop(loop, &timer_);
  else if (type_ == Type::At || type_ == Type::Periodic)
    ev_periodic_stop(loop, &periodic_);
}

void Task::once(double offset) {
  auto lock = scheduler_->acquire();
  ASSERT_MSG(type_ == Type::None || type_ == Type::Once,
             "The task '%s' is already scheduled another way", name_.c_str());
  type_ = Type::Once;
  offset_ = offset;
}

void Task::at(time_t time) {
  auto lock = scheduler_->acquire();
  ASSERT_MSG(type_ == Type::None || type_ == Type::At,
             "The task '%s' is already scheduled another way", name_.c_str());
  type_ = Type::At;
  offset_ = static_cast<double>(time);
}

void Task::periodic(double offset, double interval) {
  ASSERT_MSG(interval > 0, "The interval must be positive");
  auto lock = scheduler_->acquire();
  ASSERT_MSG(type_ == Type::None || type_ == Type::Periodic,
             "The task '%s' is already scheduled another way", name_.c_str());
  type_ = Type::Periodic;
  offset_ = offset;
  interval_ = interval;
}

void Task::setWorker(Worker worker) {
  ASSERT_MSG(worker, "The worker is missing");
  auto lock = scheduler_->acquire();
  worker_ = std::move(worker);
}

double Task::getOffset() const {
  auto lock = scheduler_->acquire();
  return offset_;
}

double Task::getInterval() const {
  auto lock = scheduler_->acquire();
  return interval_;
}

bool Task::isStarted() const {
  auto lock = scheduler_->acquire();
  return state_ == State::Started;
}

// Under the lock, because the loop thread moves the watchers as they fire.
time_t Task::nextRun() const {
  auto lock = scheduler_->acquire();
  struct ev_loop *loop = scheduler_->loop_.get();
  double next = 0;
  if (type_ == Type::Once) {
    if (ev_is_active(&timer_))
      next = ev_now(loop) + ev_timer_remaining(loop, const_cast<ev_timer *>(&timer_));
  } else if (type_ == Type::At || type_ == Type::Periodic) {
    if (ev_is_active(&periodic_)) next = ev_periodic_at(&periodic_);
  }
  return static_cast<time_t>(next);
}

void Task::start() {
  auto lock = scheduler_->acquire();
  ASSERT_MSG(!isAvailable_, "The task '%s' has been cancelled", name_.c_str());
  ASSERT_MSG(worker_, "The task '%s' has no worker", name_.c_str());
  ASSERT_MSG(type_ != Type::None, "The task '%s' has no schedule", name_.c_str());
  ASSERT_MSG(state_ == State::Initial, "The task '%s' is already started", name_.c_str());
  if (scheduler_->stopped_) return;
  struct ev_loop *loop = scheduler_->loop_.get();
  if (type_ == Type::Once) {
    ev_now_update(loop);
    // The repeat value is what restart() uses; the firing stops the timer.
    ev_timer_init(&timer_, Scheduler::timerAdapter, offset_, offset_);
    timer_.data = this;
    ev_timer_start(loop, &timer_);
  } else {
    // Armed against the loop's last wake-up, so that a time between that and
    // now fires at once.
    ev_periodic_init(&periodic_, Scheduler::periodicAdapter, offset_,
                     type_ == Type::Periodic ? interval_ : 0, nullptr);
    periodic_.data = this;
    ev_periodic_start(loop, &periodic_);
  }
  state_ = State::Started;
  scheduler_->wake();
}

void Task::restart() {
  auto lock = scheduler_->acquire();
  ASSERT_MSG(!isAvailable_, "The task '%s' has been cancelled", name_.c_str());
  ASSERT_MSG(worker_, "The task '%s' has no worker", name_.c_str());
  ASSERT_MSG(state_ == State::Started, "The task '%s' is not started", name_.c_str());
  if (scheduler_->stopped_) return;
  struct ev_loop *loop = scheduler_->loop_.get();
  ev_now_update(loop);
  if (type_ == Type::Once) {
    // Set afresh rather than ev_timer_again, which arms nothing for a delay
    // of 0 and would keep a delay changed by once().
    ev_timer_stop(loop, &timer_);
    ev_timer_set(&timer_, offset_, offset_);
    ev_timer_start(loop, &timer_);
  } else {
    ev_periodic_stop(loop, &periodic_);
    ev_periodic_set(&periodic_, offset_, type_ == Type::Periodic ? interval_ : 0, nullptr);
    ev_periodic_start(loop, &periodic_);
  }
  scheduler_->wake();
}

void Task::cancel() {
  bool inProgress = false;
  {
    auto lock = scheduler_->acquire();
    ASSERT_MSG(state_ != State::Canceled, "The task '%s' is already cancelled", name_.c_str());
    ASSERT_MSG(!isAvailable_, "The task '%s' has been cancelled", name_.c_str());
    stopWatcher();
    state_ = State::Canceled;
    isAvailable_ = true;
    // A run that has not begun sees the state under this lock and skips the
    // job; one that has begun is waited for, so that the owner may free what
    // the job uses once this returns.
    inProgress = running_.load() == kRunning && currentRun != this;
    scheduler_->wake();
  }
  if (inProgress) scheduler_->awaitRunEnd(this);
}

Scheduler::Scheduler(int threads) : loop_(ev_loop_new(0)) {
  if (!loop_) THROW(AssertException, "%s", "Scheduler: cannot create the event loop\n");
  dispatcher_ =
      std::make_unique<Dispatcher<Task>>(threads, kIdleTimeout, [this](Task *task) { run(task); });
  ev_set_userdata(loop_.get(), this);
  ev_set_loop_release_cb(loop_.get(), loopRelease, loopAcquire);
  ev_async_init(&async_, asyncAdapter);
  ev_async_start(loop_.get(), &async_);
  Error::debug("Starting Scheduler\n");
  try {
    thread_ = std::thread(&Scheduler::loop, this);
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot start the scheduler's thread -- %s",
          System::getError(e.code().value()));
  }
}

Scheduler::~Scheduler() {
  try {
    auto lock = acquire();
    stopped_ = true;
    wake();
  } catch (...) {
    Exception::uncaughtCurrent();
  }
  try {
    thread_.join();
  } catch (const std::system_error &e) {
    Exception::uncaught(AssertException(__func__, __FILE__, __LINE__,
                                        "Cannot join the scheduler's thread -- %s",
                                        System::getError(e.code().value())));
  }
  // Holding every task's running mark lets a run already queued or in
  // progress end first and keeps any later one from starting. Jobs still
  // running may take the scheduler's mutex, so it is not held here.
  {
    std::unique_lock lock(runMutex_);
    for (auto &task : tasks_) {
      runEnded_.wait(lock, [&] {
        int idle = Task::kIdle;
        return task->running_.compare_exchange_strong(idle, Task::kFired);
      });
    }
  }
  Error::debug("Scheduler stopped\n");
  // Waits for the workers to leave: they still touch runMutex_ on their way.
  dispatcher_.reset();
  for (auto &task : tasks_) task->stopWatcher();
  ev_async_stop(loop_.get(), &async_);
  loop_.reset();
  tasks_.clear();
}

Task *Scheduler::startPeriodic(const char *name, double offset, double interval,
                               Task::Worker worker) {
  Task *task = this->task("%s", name);
  if (!task) return nullptr;
  try {
    task->periodic(offset, interval);
    task->setWorker(std::move(worker));
    task->start();
  } catch (...) {
    task->cancel();
    throw;
  }
  return task;
}

Task *Scheduler::task(const char *name, ...) {
  ASSERT_MSG(name, "The task name is missing");
  va_list ap;
  va_start(ap, name);
  std::string formatted;
  try {
    formatted = Str::vformat(name, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  auto lock = acquire();
  if (stopped_) return nullptr;
  for (auto &task : tasks_) {
    // A cancelled task cannot fire again, so once its last run has ended
    // nothing else refers to it.
    if (task->isAvailable_ && task->running_.load() == Task::kIdle) {
      task->reset(std::move(formatted));
      return task.get();
    }
  }
  tasks_.push_back(std::make_unique<Task>(Task::Passkey{}, this, std::move(formatted)));
  return tasks_.back().get();
}

std::unique_lock<std::mutex> Scheduler::acquire() {
  try {
    return std::unique_lock(mutex_);
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot take the scheduler's lock -- %s",
          System::getError(e.code().value()));
  }
}

void Scheduler::wake() noexcept {
  // An async send is never lost: it also wakes a loop that is only about to
  // wait.
  ev_async_send(loop_.get(), &async_);
}

void Scheduler::loop() noexcept {
  Thread::runGuarded([this] {
    auto lock = acquire();
    // The loop gives the mutex up only while it waits (see loopRelease).
    if (!stopped_) ev_run(loop_.get(), 0);
  });
}

// On the loop thread, with the mutex held.
void Scheduler::fire(Task *task) noexcept {
  if (task->type_ == Task::Type::Once) ev_timer_stop(loop_.get(), &task->timer_);
  int idle = Task::kIdle;
  if (!task->running_.compare_exchange_strong(idle, Task::kFired)) return;
  bool added = false;
  try {
    added = dispatcher_->add(task);
  } catch (...) {
  }
  if (!added) {
    Error::error("Scheduler: could not add task '%s' to the dispatcher\n", task->name_.c_str());
    finish(task);
  }
}

// On a worker thread.
void Scheduler::run(Task *task) noexcept {
  try {
    Task::Worker worker;
    {
      auto lock = acquire();
      if (task->state_ != Task::State::Canceled) {
        task->running_.store(Task::kRunning);
        task->lastRun_.store(ev_now(loop_.get()));
        // A copy, so that the job may replace its own worker while it runs.
        worker = task->worker_;
      }
    }
    if (worker) {
      currentRun = task;
      try {
        worker(task);
      } catch (const Exception &e) {
        Error::error("Scheduler: task %s: %s: %s\n", task->getName(), e.name(), e.message());
      } catch (const std::bad_alloc &) {
        Error::error("Scheduler: task %s: %s: %s\n", task->getName(), MemoryException::Name,
                     System::getError(ENOMEM));
      } catch (const std::exception &e) {
        Error::error("Scheduler: task %s: %s: %s\n", task->getName(), "std::exception", e.what());
      } catch (...) {
        Error::error("Scheduler: task %s: %s: %s\n", task->getName(), "unknown exception", "");
      }
      currentRun = nullptr;
    }
  } catch (...) {
    currentRun = nullptr;
    Exception::uncaughtCurrent();
  }
  finish(task);
}

void Scheduler::finish(Task *task) noexcept {
  std::lock_guard guard(runMutex_);
  task->running_.store(Task::kIdle);
  runEnded_.notify_all();
}

void Scheduler::awaitRunEnd(Task *task) {
  std::unique_lock lock(runMutex_);
  runEnded_.wait(lock, [task] { return task->running_.load() != Task::kRunning; });
}

void Scheduler::loopRelease(struct ev_loop *loop) noexcept {
  static_cast<Scheduler *>(ev_userdata(loop))->mutex_.unlock();
}

void Scheduler::loopAcquire(struct ev_loop *loop) noexcept {
  try {
    static_cast<Scheduler *>(ev_userdata(loop))->mutex_.lock();
  } catch (const std::system_error &e) {
    // Going on without the lock would let other threads into the loop.
    Exception::uncaught(AssertException(__func__, __FILE__, __LINE__,
                                        "Cannot take the scheduler's lock -- %s",
                                        System::getError(e.code().value())));
  }
}

void Scheduler::timerAdapter(struct ev_loop *loop, ev_timer *w, int) noexcept {
  static_cast<Scheduler *>(ev_userdata(loop))->fire(static_cast<Task *>(w->data));
}

void Scheduler::periodicAdapter(struct ev_loop *loop, ev_periodic *w, int) noexcept {
  static_cast<Scheduler *>(ev_userdata(loop))->fire(static_cast<Task *>(w->data));
}

void Scheduler::asyncAdapter(struct ev_loop *loop, ev_async *, int) noexcept {
  auto *scheduler = static_cast<Scheduler *>(ev_userdata(loop));
  if (scheduler->stopped_) ev_break(loop, EVBREAK_ALL);
}

}  // namespace yurn
