#include "thread/RWLock.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// The gated locks this thread reads, each with its depth.
std::vector<std::pair<const RWLock *, int>> &readsOfThisThread() {
  thread_local std::vector<std::pair<const RWLock *, int>> reads;
  return reads;
}

auto findRead(const RWLock *lock) {
  auto &reads = readsOfThisThread();
  return std::find_if(reads.begin(), reads.end(),
                      [lock](const auto &read) { return read.first == lock; });
}

}  // namespace

void RWLock::check(int status, const char *failure) const {
  if (status == 0 || status == ETIMEDOUT) return;
  THROW(AssertException, "%s %s -- %s", failure, guarded_, System::getError(status));
}

RWLock::RWLock(const char *guarded, Kind kind)
    : guarded_(guarded), gate_(kind == Kind::Gated ? std::make_unique<Gate>() : nullptr) {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "Cannot create the lock of");
  // Readers first: a borrower may read-lock again while a writer waits.
  int status = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_READER_NP);
  if (status == 0) status = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  check(status, "Cannot create the lock of");
}

// A failure here means the lock is still held: a broken caller, reported
// through the terminate handler.
RWLock::~RWLock() { check(pthread_rwlock_destroy(&lock_), "Cannot destroy the lock of"); }

void RWLock::readLock() {
  if (!gate_) {
    check(pthread_rwlock_rdlock(&lock_), "Cannot take the read lock of");
    return;
  }
  auto &reads = readsOfThisThread();
  auto read = findRead(this);
  if (read != reads.end()) {
    // Nested: the lock prefers readers, so a waiting writer does not hold
    // this one off.
    check(pthread_rwlock_rdlock(&lock_), "Cannot take the read lock of");
    read->second++;
    return;
  }
  reads.reserve(reads.size() + 1);  // no allocation failure once the lock is held
  // A reader that misses a writer just come still finds the lock preferring
  // readers: it slips in once, and its next read waits here.
  if (gate_->writers.load() > 0) {
    std::unique_lock lock(gate_->mutex);
    gate_->open.wait(lock, [this] { return gate_->writers.load() == 0; });
  }
  check(pthread_rwlock_rdlock(&lock_), "Cannot take the read lock of");
  reads.emplace_back(this, 1);
}

void RWLock::writeLock() {
  if (!gate_) {
    check(pthread_rwlock_wrlock(&lock_), "Cannot take the write lock of");
    return;
  }
  gate_->writers++;
  // Opened with the lock taken or failed; the gate's mutex is never held
  // while the lock is waited for.
  struct Open {
    Gate &gate;
    ~Open() {
      std::lock_guard lock(gate.mutex);
      if (--gate.writers == 0) gate.open.notify_all();
    }
  } open{*gate_};
  check(pthread_rwlock_wrlock(&lock_), "Cannot take the write lock of");
}

void RWLock::unlock() {
  // Nothing of the lock is touched once it is released: a thread waiting to
  // write may be the one that destroys it.
  if (gate_) {
    // A writer holds no read of the same lock, so a missing entry means a
    // write.
    auto &reads = readsOfThisThread();
    auto read = findRead(this);
    if (read != reads.end() && --read->second == 0) reads.erase(read);
  }
  check(pthread_rwlock_unlock(&lock_), "Cannot release the lock of");
}

}  // namespace yurn
