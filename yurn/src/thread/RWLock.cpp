#include "thread/RWLock.hpp"

#include <cerrno>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn {

void RWLock::check(int status, const char *failure) const {
  if (status == 0 || status == ETIMEDOUT) return;
  THROW(AssertException, "%s %s -- %s", failure, guarded_, System::getError(status));
}

RWLock::RWLock(const char *guarded) : guarded_(guarded) {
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

void RWLock::readLock() { check(pthread_rwlock_rdlock(&lock_), "Cannot take the read lock of"); }

void RWLock::writeLock() { check(pthread_rwlock_wrlock(&lock_), "Cannot take the write lock of"); }

void RWLock::unlock() { check(pthread_rwlock_unlock(&lock_), "Cannot release the lock of"); }

}  // namespace yurn
