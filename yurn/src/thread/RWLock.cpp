#include "thread/RWLock.hpp"

#include <cerrno>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// Raises the failure of a lock call that returned status, unless it is a
// success or a time-out.
void check(int status, const char *call) {
  if (status == 0 || status == ETIMEDOUT) return;
  if (!call) THROW(AssertException, "%s", "_yystatus == 0");
  THROW(AssertException, "%s -- %s", call, System::getError(status));
}

}  // namespace

RWLock::RWLock(const char *initCall, const char *destroyCall) : destroyCall_(destroyCall) {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), initCall);
  // Readers first: a borrower may read-lock again while a writer waits.
  int status = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_READER_NP);
  if (status == 0) status = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  check(status, initCall);
}

// A failure here means the lock is still held: a broken caller, reported
// through the terminate handler.
RWLock::~RWLock() { check(pthread_rwlock_destroy(&lock_), destroyCall_); }

void RWLock::readLock(const char *call) { check(pthread_rwlock_rdlock(&lock_), call); }

void RWLock::writeLock(const char *call) { check(pthread_rwlock_wrlock(&lock_), call); }

void RWLock::unlock(const char *call) { check(pthread_rwlock_unlock(&lock_), call); }

}  // namespace yurn
