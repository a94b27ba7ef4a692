#include "thread/Dispatcher.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "log/Error.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// Takes the lock, or logs format with the system's error text and says so.
bool acquire(std::unique_lock<std::mutex> &lock, const char *format) {
  try {
    lock.lock();
    return true;
  } catch (const std::system_error &e) {
    Error::error(format, System::getError(e.code().value()));
    return false;
  }
}

}  // namespace

DispatcherCore::DispatcherCore(int threads, int idleTimeout, Handler engine)
    : idleTimeout_(idleTimeout), maxThreads_(threads), handler_(std::move(engine)) {
  if (threads <= 0)
    THROW(AssertException, "A dispatcher needs at least one thread, not %d", threads);
}

DispatcherCore::~DispatcherCore() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!acquire(lock, "Dispatcher: Error finalizing -- %s")) return;
  if (threads_ > 0) {
    stopped_ = true;
    if (idle_ > 0) condition_.notify_all();
    condition_.wait(lock, [this] { return threads_ == 0; });
  }
}

bool DispatcherCore::stop(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!acquire(lock, "Dispatcher: Acquiring lock error -- %s\n")) return false;
  if (threads_ == 0) return true;
  stopped_ = true;
  if (idle_ > 0) condition_.notify_all();
  return condition_.wait_for(lock, patience, [this] { return threads_ == 0; });
}

std::vector<void *> DispatcherCore::takeQueued() {
  std::lock_guard guard(mutex_);
  std::vector<void *> items(queue_.begin(), queue_.end());
  queue_.clear();
  return items;
}

int DispatcherCore::workers() const {
  std::lock_guard guard(mutex_);
  return threads_;
}

int DispatcherCore::idleWorkers() const {
  std::lock_guard guard(mutex_);
  return idle_;
}

bool DispatcherCore::add(void *data) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!acquire(lock, "Dispatcher: Acquiring lock error -- %s\n")) return false;
  queue_.push_back(data);
  if (static_cast<size_t>(idle_) >= queue_.size()) {
    wakeOne(lock);
  } else if (threads_ < maxThreads_) {
    try {
      std::thread(&DispatcherCore::work, this).detach();
      threads_++;
    } catch (const std::system_error &e) {
      // The item stays queued for the next worker that looks.
      Error::error("Dispatcher: Error creating new dispatcher thread -- %s\n",
                   System::getError(e.code().value()));
    }
  }
  return true;
}

void DispatcherCore::work() noexcept {
  try {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!acquire(lock, "Dispatcher: Acquiring lock error -- %s\n")) return;
    run(lock);
  } catch (...) {
    Exception::uncaughtCurrent();
  }
}

// Called and left with the lock held. Once this returns and the lock is
// released, the worker no longer touches the pool, which may then go.
void DispatcherCore::run(std::unique_lock<std::mutex> &lock) {
  bool timedOut = false;
  for (;;) {
    for (bool first = true; !queue_.empty(); first = false) {
      if (!first) timedOut = false;
      void *item = queue_.front();
      queue_.pop_front();
      // Items left behind go to the next idle worker.
      if (queue_.empty())
        lock.unlock();
      else
        wakeOne(lock);
      try {
        handler_(item);
      } catch (...) {
        Exception::uncaughtCurrent();
      }
      try {
        lock.lock();
      } catch (const std::system_error &) {
        return;
      }
    }
    // The queue is drained before the stop flag is looked at.
    if (stopped_) return shutDown();
    if (timedOut) {
      threads_--;
      return;
    }
    for (;;) {
      idle_++;
      auto deadline = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now()) +
                      std::chrono::seconds(idleTimeout_);
      bool woken = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
      idle_--;
      // Signalled or not, this worker looks at the queue now: it stands for
      // one that is on its way.
      if (waking_ > 0) waking_--;
      if (!queue_.empty()) {
        timedOut = !woken;
        break;
      }
      if (stopped_) return shutDown();
      if (!woken) {
        threads_--;
        return;
      }
    }
  }
}

void DispatcherCore::wakeOne(std::unique_lock<std::mutex> &lock) {
  if (idle_ == 0 || waking_ > 0) {
    lock.unlock();
    return;
  }
  waking_++;
  // One idle worker for one item: a signal, not a broadcast, given after the
  // unlock so that the woken worker does not block on the lock at once. It
  // cannot be missed: a worker counted idle is waiting, or back from its wait
  // and about to look at the queue.
  lock.unlock();
  condition_.notify_one();
}

void DispatcherCore::shutDown() {
  Error::debug("Processor thread shutting down\n");
  if (--threads_ == 0) condition_.notify_all();
}

}  // namespace yurn
