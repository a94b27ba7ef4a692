#include "thread/Dispatcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "log/Error.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// Takes the lock, or logs format with the system's error text and says so.
bool lockOrLog(std::unique_lock<std::mutex> &lock, const char *format) {
  try {
    lock.lock();
    return true;
  } catch (const std::system_error &e) {
    Error::error(format, System::getError(e.code().value()));
    return false;
  }
}

}  // namespace

DispatcherCore::DispatcherCore(int threads, int idleTimeout, Handler engine, LaneOf laneOf,
                               int kept)
    : idleTimeout_(idleTimeout),
      maxThreads_(threads),
      laneLimit_(threads - kept),
      handler_(std::move(engine)),
      laneOf_(std::move(laneOf)) {
  if (threads <= 0)
    THROW(AssertException, "A dispatcher needs at least one thread, not %d", threads);
  if (kept < 0 || kept >= threads)
    THROW(AssertException, "A dispatcher of %d threads cannot keep %d from a lane", threads, kept);
}

DispatcherCore::~DispatcherCore() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lockOrLog(lock, "Dispatcher: Error finalizing -- %s")) return;
  if (threads_ > 0) {
    stopped_ = true;
    wakeAll();
    allLeft_.wait(lock, [this] { return threads_ == 0; });
  }
}

bool DispatcherCore::stop(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!acquire(lock)) return false;
  if (threads_ == 0) return true;
  stopped_ = true;
  wakeAll();
  return allLeft_.wait_for(lock, patience, [this] { return threads_ == 0; });
}

std::vector<void *> DispatcherCore::takeQueued() {
  std::lock_guard guard(mutex_);
  std::vector<void *> items;
  items.reserve(queued_);
  // Whatever the lanes run: nothing of these runs any more.
  while (queued_ > 0) items.push_back(takeFrom(lanes_.begin()));
  return items;
}

int DispatcherCore::workers() const {
  std::lock_guard guard(mutex_);
  return threads_;
}

int DispatcherCore::idleWorkers() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(idle_.size());
}

int DispatcherCore::queued() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(queued_);
}

bool DispatcherCore::acquire(std::unique_lock<std::mutex> &lock) {
  return lockOrLog(lock, "Dispatcher: Acquiring lock error -- %s\n");
}

bool DispatcherCore::add(void *data) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!acquire(lock)) return false;
  push(data);
  dispatch(lock);
  return true;
}

void DispatcherCore::push(void *item) {
  const void *key = laneOf_ ? laneOf_(item) : nullptr;
  auto lane = std::find_if(lanes_.begin(), lanes_.end(),
                           [key](const Lane &waiting) { return waiting.key == key; });
  if (lane == lanes_.end()) {
    if (spareLanes_.empty())
      lanes_.emplace_back();
    else
      lanes_.splice(lanes_.end(), spareLanes_, spareLanes_.begin());
    lane = std::prev(lanes_.end());
    lane->key = key;
  }
  lane->items.push_back(item);
  queued_++;
}

void *DispatcherCore::takeFrom(std::list<Lane>::iterator lane) {
  void *item = lane->items.front();
  lane->items.pop_front();
  queued_--;
  if (lane->items.empty())
    spareLanes_.splice(spareLanes_.begin(), lanes_, lane);
  else if (lanes_.size() > 1)
    lanes_.splice(lanes_.end(), lanes_, lane);
  return item;
}

void *DispatcherCore::take(const void *&key) {
  // A lane at its limit keeps its turn for when one of its items ends.
  auto lane = std::find_if(lanes_.begin(), lanes_.end(), [this](const Lane &waiting) {
    return running(waiting.key) < laneLimit_;
  });
  key = lane->key;
  auto counted = std::find_if(running_.begin(), running_.end(),
                              [key](const Running &entry) { return entry.key == key; });
  if (counted == running_.end()) {
    counted = std::find_if(running_.begin(), running_.end(),
                           [](const Running &entry) { return entry.items == 0; });
    if (counted == running_.end()) counted = running_.insert(running_.end(), Running{});
    counted->key = key;
  }
  counted->items++;
  return takeFrom(lane);
}

size_t DispatcherCore::takeable() const {
  if (laneLimit_ == maxThreads_) return queued_;
  size_t items = 0;
  for (const Lane &lane : lanes_) {
    int room = laneLimit_ - running(lane.key);
    if (room > 0) items += std::min(lane.items.size(), static_cast<size_t>(room));
  }
  return items;
}

int DispatcherCore::running(const void *key) const {
  for (const Running &entry : running_)
    if (entry.key == key) return entry.items;
  return 0;
}

void DispatcherCore::ended(const void *key) {
  for (Running &entry : running_)
    if (entry.key == key && entry.items > 0) {
      entry.items--;
      return;
    }
}

void DispatcherCore::dispatch(std::unique_lock<std::mutex> &lock) {
  // Items that no worker on its way nor an idle one can take get new workers.
  size_t free = coming_ + idle_.size();
  while (takeable() > free && threads_ < maxThreads_) {
    if (spare_.empty()) {
      waiters_.push_back(std::make_unique<Waiter>());
      spare_.push_back(waiters_.back().get());
      // Neither stack grows past this, so that a worker never allocates.
      spare_.reserve(waiters_.size());
      idle_.reserve(waiters_.size());
    }
    try {
      std::thread(&DispatcherCore::work, this, spare_.back()).detach();
    } catch (const std::system_error &e) {
      // The items stay queued for the next worker that looks.
      Error::error("Dispatcher: Error creating new dispatcher thread -- %s\n",
                   System::getError(e.code().value()));
      break;
    }
    spare_.pop_back();
    threads_++;
    coming_++;
    free++;
  }
  wakeNext(lock);
}

void DispatcherCore::wakeNext(std::unique_lock<std::mutex> &lock) {
  std::array<Waiter *, kFanOut> woken;
  size_t count = 0;
  while (count < woken.size() && takeable() > coming_ && !idle_.empty()) {
    Waiter *waiter = idle_.back();
    idle_.pop_back();
    waiter->woken = true;
    coming_++;
    woken[count++] = waiter;
  }
  // Signalled after the unlock, so that the woken workers do not block on
  // the lock at once. None can be missed: a worker looks at its flag under
  // the lock before it waits.
  lock.unlock();
  for (size_t i = 0; i < count; i++) woken[i]->wake.notify_one();
}

void DispatcherCore::work(Waiter *waiter) noexcept {
  try {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!acquire(lock)) return;
    run(lock, waiter);
  } catch (...) {
    Exception::uncaughtCurrent();
  }
}

// Called and left with the lock held. Once this returns and the lock is
// released, the worker no longer touches the pool, which may then go.
void DispatcherCore::run(std::unique_lock<std::mutex> &lock, Waiter *waiter) {
  // Started or woken, and so counted in coming_ until it looks at the queue.
  bool coming = true;
  bool timedOut = false;
  // Whether the worker gave up its processor since its last item.
  bool yielded = false;
  for (;;) {
    if (coming) coming_--;
    for (bool first = true; takeable() > 0; first = false) {
      if (!first) timedOut = false;
      yielded = false;
      const void *key = nullptr;
      void *item = take(key);
      wakeNext(lock);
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
      ended(key);
    }
    // The queue is drained before the stop flag is looked at.
    if (stopped_ || timedOut) return leave(waiter);
    // Before it sleeps, the worker lets the adding thread run once and looks
    // again, counted as on its way meanwhile: an item added just now then
    // costs no wake-up on either side.
    if (!yielded) {
      yielded = coming = true;
      coming_++;
      lock.unlock();
      std::this_thread::yield();
      try {
        lock.lock();
      } catch (const std::system_error &) {
        return;
      }
      continue;
    }
    waiter->woken = false;
    idle_.push_back(waiter);
    auto deadline = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now()) +
                    std::chrono::seconds(idleTimeout_);
    coming = waiter->wake.wait_until(lock, deadline, [waiter] { return waiter->woken; });
    if (!coming) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), waiter));
      // Items another worker is on its way for are taken all the same; it
      // then finds less to do.
      if (takeable() == 0) return leave(waiter);
      timedOut = true;
    }
  }
}

void DispatcherCore::leave(Waiter *waiter) {
  if (stopped_) Error::debug("Processor thread shutting down\n");
  spare_.push_back(waiter);
  if (--threads_ == 0) allLeft_.notify_all();
}

void DispatcherCore::wakeAll() {
  coming_ += idle_.size();
  for (Waiter *waiter : idle_) {
    waiter->woken = true;
    waiter->wake.notify_one();
  }
  idle_.clear();
}

}  // namespace yurn
