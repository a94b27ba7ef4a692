#include "thread/CacheQueue.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "system/System.hpp"

namespace yurn {

namespace {

void acquire(std::unique_lock<std::mutex> &lock) {
  try {
    lock.lock();
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot take the lock of the cache queue -- %s",
          System::getError(e.code().value()));
  }
}

}  // namespace

CacheQueueCore::CacheQueueCore(int timeout, int length, Processor engine)
    : lengthThreshold_(length),
      timeoutThreshold_(static_cast<int64_t>(timeout) * 1000000),
      processor_(std::move(engine)),
      queue_(std::make_unique<List<void *>>()),
      work_(std::make_unique<List<void *>>()) {
  ASSERT_MSG(timeout >= 0, "The time-out %d is negative", timeout);
  ASSERT_MSG(length >= 0, "The length %d is negative", length);
  ASSERT_MSG(timeout > 0 || length > 0, "A cache queue needs a time-out or a length");
}

CacheQueueCore::~CacheQueueCore() {
  try {
    std::unique_lock lock(thread_.mutex(), std::defer_lock);
    acquire(lock);
    // From here on the thread runs batch after batch without waiting.
    timeoutThreshold_ = 0;
    if (!running_ && queue_->length() > 0) start();
    if (running_) {
      stop_ = true;
      thread_.sem().notify_all();
      thread_.sem().wait(lock, [this] { return !running_; });
    }
    if (queue_->length() != 0) THROW(AssertException, "The queue still holds items");
    if (work_->length() != 0) THROW(AssertException, "The batch still holds items");
  } catch (...) {
    Exception::uncaughtCurrent();
  }
}

void CacheQueueCore::add(void *data) {
  std::unique_lock lock(thread_.mutex(), std::defer_lock);
  acquire(lock);
  queue_->append(data);
  pending_++;
  // Kept until the next batch begins, so that a thread not yet waiting does
  // not miss it.
  if (lengthThreshold_ > 0 && queue_->length() >= lengthThreshold_) full_ = true;
  if ((timeoutThreshold_ > 0 && !running_) || full_) wake();
}

void CacheQueueCore::flush() {
  std::unique_lock lock(thread_.mutex(), std::defer_lock);
  acquire(lock);
  if (queue_->length() == 0) return;
  // Also when a batch is in progress: the flush is then for the next one.
  flush_ = true;
  wake();
}

// Called with the lock held.
void CacheQueueCore::wake() {
  if (!running_)
    start();
  else if (waiting_)
    thread_.sem().notify_all();
}

// Called with the lock held and no thread running.
void CacheQueueCore::start() {
  // A thread that has decided to end under the lock may still be leaving its
  // function; it needs no lock for that, so this wait is short.
  while (thread_.isActive()) std::this_thread::yield();
  running_ = true;
  try {
    thread_.startDetached([this] { run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void CacheQueueCore::run() {
  std::unique_lock lock(thread_.mutex(), std::defer_lock);
  acquire(lock);
  std::exception_ptr failure;
  for (;;) {
    if (timeoutThreshold_ > 0) {
      waiting_ = true;
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutThreshold_);
      // Flags, not signals, end the wait: one raised before the wait began is
      // not lost.
      thread_.sem().wait_until(lock, deadline, [this] { return flush_ || full_ || stop_; });
      waiting_ = false;
    }
    if (queue_->length() == 0) break;
    // Callers append to the fresh queue while this batch runs.
    std::swap(queue_, work_);
    // A flush or a length reached from now on asks for the next batch.
    flush_ = false;
    full_ = false;
    lock.unlock();
    try {
      Work work(*work_, pending_);
      processor_(work);
    } catch (...) {
      failure = std::current_exception();
    }
    acquire(lock);
    for (void *item : *work_) queue_->append(item);
    work_->clear();
    if (failure || queue_->length() == 0) break;
  }
  // Ending is decided and published under the lock, so an add that follows
  // starts a new thread instead of relying on this one.
  running_ = false;
  if (stop_) thread_.sem().notify_all();
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace yurn
