#pragma once
// Detached threads, a timed wait on a condition variable, and the values each
// thread carries for the code it runs. Every thread started here reports an
// exception escaping its function through Exception::uncaughtCurrent(), as
// for any uncaught exception, so none crosses the thread's boundary.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace yurn {

class Arena;
class SSLClientConfig;

namespace Thread {

// Both are constant-initialised, so that other files reach them directly
// rather than through a per-access initialisation wrapper.

// The arena of the request this thread runs; null when it runs none.
extern thread_local constinit Arena *RequestArena;
// The outgoing TLS settings for this thread; null for the defaults.
extern thread_local constinit yurn::SSLClientConfig *SSLClientConfig;

// Lends the calling thread's outgoing connections other TLS settings while it
// lives; null keeps the thread's own.
class SSLClientScope {
 public:
  explicit SSLClientScope(yurn::SSLClientConfig *config) : saved_(SSLClientConfig) {
    if (config) SSLClientConfig = config;
  }
  ~SSLClientScope() { SSLClientConfig = saved_; }
  SSLClientScope(const SSLClientScope &) = delete;
  SSLClientScope &operator=(const SSLClientScope &) = delete;

 private:
  yurn::SSLClientConfig *saved_;
};

// Runs threadFunc on a new detached thread. Raises AssertException
// without threadFunc and, when the thread cannot be started, "Cannot start a
// thread -- <error>".
void createDetached(std::function<void()> threadFunc);

// With lock held on condition's mutex, waits until condition is notified or
// microseconds have passed on the steady clock. Returns 0 when woken (which
// may be spurious) and ETIMEDOUT at the deadline.
int timeWait(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
             int64_t microseconds);

// Runs threadFunc, handing an exception that escapes it to
// Exception::uncaughtCurrent(). For the bodies of the runtime's threads.
void runGuarded(const std::function<void()> &threadFunc) noexcept;

}  // namespace Thread
}  // namespace yurn
