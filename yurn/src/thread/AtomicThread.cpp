#include "thread/AtomicThread.hpp"

#include <chrono>
#include <system_error>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"
#include "thread/Thread.hpp"

namespace yurn {

AtomicThread::~AtomicThread() {
  join();
  // A detached thread still stores to active_ as its last act.
  while (active_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AtomicThread::claim(const std::function<void()> &threadFunc) {
  ASSERT_MSG(threadFunc, "The thread function is missing");
  // Testing and setting in one step keeps two racing starts from both winning.
  bool inactive = false;
  if (!active_.compare_exchange_strong(inactive, true))
    THROW(AssertException, "The thread is already running");
}

void AtomicThread::body(AtomicThread *self, std::function<void()> threadFunc) noexcept {
  Thread::runGuarded(threadFunc);
  // What the function captured goes before the owner can see the thread as done.
  threadFunc = nullptr;
  self->active_.store(false);
}

void AtomicThread::start(std::function<void()> threadFunc) {
  claim(threadFunc);
  // The previous thread has left its function; it only remains to collect it.
  join();
  try {
    value_ = std::thread(body, this, std::move(threadFunc));
  } catch (const std::system_error &e) {
    active_.store(false);
    THROW(AssertException, "Cannot start the thread -- %s", System::getError(e.code().value()));
  }
}

void AtomicThread::startDetached(std::function<void()> threadFunc) {
  claim(threadFunc);
  try {
    std::thread(body, this, std::move(threadFunc)).detach();
  } catch (const std::system_error &e) {
    active_.store(false);
    THROW(AssertException, "Cannot start a thread -- %s", System::getError(e.code().value()));
  }
}

void AtomicThread::join() {
  if (value_.joinable()) value_.join();
}

}  // namespace yurn
