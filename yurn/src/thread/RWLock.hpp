#pragma once
// A read/write lock wrapped for RAII, reader-preferring.

#include <pthread.h>

#include <utility>

namespace yurn {

// A read/write lock on which a thread that holds it for reading may take it
// for reading again while a writer waits (std::shared_mutex does not promise
// that). Each operation takes the call text its failure reports: a failure
// raises AssertException "%s -- %s" with that text and the system's error
// text, or "_yystatus == 0" when the text is null. A time-out result counts
// as success.
class RWLock {
 public:
  // Holds the lock, taken by its creator, and releases it when it goes.
  class [[nodiscard]] Hold {
   public:
    Hold() = default;
    // Adopts lock, already taken; unlockCall is the text a failing release reports.
    Hold(RWLock &lock, const char *unlockCall) noexcept : lock_(&lock), unlockCall_(unlockCall) {}
    Hold(Hold &&other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), unlockCall_(other.unlockCall_) {}
    Hold &operator=(Hold &&other) {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        unlockCall_ = other.unlockCall_;
      }
      return *this;
    }
    ~Hold() { unlock(); }

    // Releases the lock now; nothing when it is no longer held.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(unlockCall_);
    }
    // Stops holding without releasing: the lock now belongs to the caller.
    void release() noexcept { lock_ = nullptr; }

   private:
    RWLock *lock_ = nullptr;
    const char *unlockCall_ = nullptr;
  };

  // Raises AssertException "%s -- %s" with initCall when the lock cannot be
  // created. destroyCall is the text a failing destruction reports.
  RWLock(const char *initCall, const char *destroyCall);
  ~RWLock();
  RWLock(const RWLock &) = delete;
  RWLock &operator=(const RWLock &) = delete;

  // Take the lock for reading or writing, or release it; a failure reports call.
  void readLock(const char *call = nullptr);
  void writeLock(const char *call = nullptr);
  void unlock(const char *call = nullptr);

 private:
  pthread_rwlock_t lock_;
  const char *destroyCall_;
};

}  // namespace yurn
