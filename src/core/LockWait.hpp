#pragma once
// How long a write of the server's own waits at most for a lock another
// session holds, such as a transaction left open at a database prompt: past
// it the statement fails as a refused one does, rather than holding the
// thread that writes for good, and on the operation queue every operation
// behind it. The server's own transactions hold their rows for well under a
// second, so a normal write never meets the bound. Each writer keeps its own,
// which a test may shorten; any thread may read and set it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace dunnel {
class Connection;
}

namespace ostrane {

class LockWait {
 public:
  static constexpr std::chrono::milliseconds kDefault{10000};

  std::chrono::milliseconds get() const noexcept {
    return std::chrono::milliseconds(milliseconds_.load(std::memory_order_relaxed));
  }
  void set(std::chrono::milliseconds wait) noexcept {
    milliseconds_.store(wait.count(), std::memory_order_relaxed);
  }
  // What is left until end, in whole milliseconds rounded up and at least
  // one: a bound of none would refuse a held row at once.
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) noexcept {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                       end - std::chrono::steady_clock::now()));
  }
  // Bounds the lock waits of con's statements until it goes back to its pool;
  // called outside a transaction. A session that cannot take the bound is
  // broken, and its statements fail on their own.
  void bound(dunnel::Connection &con) const noexcept;

 private:
  std::atomic<std::int64_t> milliseconds_{kDefault.count()};
};

}  // namespace ostrane
