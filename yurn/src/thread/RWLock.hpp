#pragma once
// A read/write lock wrapped for RAII, reader-preferring, optionally with a
// gate that lets a waiting writer in ahead of new readers.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace yurn {

// A read/write lock on which a thread that holds it for reading may take it
// for reading again while a writer waits (std::shared_mutex does not promise
// that). It is named after what it guards ("the cache"), and a failing
// operation raises AssertException naming it with the system's error text:
// "Cannot take the read lock of the cache -- <error>". A time-out result
// counts as success.
//
// A gated lock bounds a writer's wait: while a writer waits, a thread that
// holds no read lock of it waits too, and only threads that already read it
// (a nested read) pass, so the writer waits for the readers present when it
// came and never deadlocks on a thread's read inside its own read. Which
// locks a thread reads is kept per thread, so a gated read must be released
// on the thread that took it.
class RWLock {
 public:
  enum class Kind { ReadersFirst, Gated };

  // Holds the lock, taken by its creator, and releases it when it goes.
  class [[nodiscard]] Hold {
   public:
    Hold() = default;
    // Adopts lock, already taken.
    explicit Hold(RWLock &lock) noexcept : lock_(&lock) {}
    Hold(Hold &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold &operator=(Hold &&other) {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Hold() { unlock(); }

    // Releases the lock now; nothing when it is no longer held.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    // Stops holding without releasing: the lock now belongs to the caller.
    void release() noexcept { lock_ = nullptr; }

   private:
    RWLock *lock_ = nullptr;
  };

  // guarded names what the lock guards and must outlive it. Raises
  // "Cannot create the lock of <guarded> -- <error>".
  explicit RWLock(const char *guarded, Kind kind = Kind::ReadersFirst);
  // A failure ("Cannot destroy the lock of ...") means the lock is still held.
  ~RWLock();
  RWLock(const RWLock &) = delete;
  RWLock &operator=(const RWLock &) = delete;

  // Take the lock for reading or writing, or release it. Raise "Cannot take
  // the read lock of", "Cannot take the write lock of" or "Cannot release the
  // lock of" <guarded> " -- <error>".
  void readLock();
  void writeLock();
  void unlock();

 private:
  // Raises the failure of an operation that returned status, unless it is a
  // success or a time-out.
  void check(int status, const char *failure) const;

  pthread_rwlock_t lock_;
  const char *guarded_;
  // Where new readers of a gated lock wait while writers want it.
  struct Gate {
    std::atomic<int> writers{0};  // waiting for the lock, changed under mutex
    std::mutex mutex;
    std::condition_variable open;  // writers fell to 0
  };
  std::unique_ptr<Gate> gate_;  // null unless gated
};

}  // namespace yurn
