/*
 * Starts detached threads whose escaping exceptions end in runGuarded, and turns a relative wait
 * in microseconds into a steady-clock deadline.
 */
#include "thread/Thread.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn::Thread {

thread_local constinit Arena *RequestArena = nullptr;
thread_local constinit yurn::SSLClientConfig *SSLClientConfig = nullptr;

void runGuarded(const std::function<void()> &threadFunc) noexcept {
  try {
    threadFunc();
  } catch (...) {
    Exception::uncaughtCurrent();
  }
}

void createDetached(std::function<void()> threadFunc) {
  ASSERT_MSG(threadFunc, "The thread function is missing");
  try {
    // The closure owns the function, since the caller may return before the thread runs it. What
    // the function throws stays on that thread, so the catch below only sees a failed start.
    std::thread([threadFunc = std::move(threadFunc)] { runGuarded(threadFunc); }).detach();
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot start a thread -- %s", System::getError(e.code().value()));
  }
}

int timeWait(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
             int64_t microseconds) {
  using std::chrono::steady_clock;
  auto now = steady_clock::now();
  // A wait meant as "for ever" must not overflow the clock's range; a
  // negative one is already over.
  auto headroom =
      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::time_point::max() - now);
  // For example, -5 becomes 0, which puts the deadline at now.
  auto timeout = std::chrono::microseconds(std::clamp<int64_t>(microseconds, 0, headroom.count()));
  // Even a notified wait may report ETIMEDOUT once the deadline has passed, so callers must
  // recheck their condition under the lock, held again on return.
  return condition.wait_until(lock, now + timeout) == std::cv_status::timeout ? ETIMEDOUT : 0;
}

}  // namespace yurn::Thread
