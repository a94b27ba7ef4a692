#include "util/Observable.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <typeinfo>
#include <utility>

#include "kernel/Error.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// The size hint of the key table.
constexpr int kKeysHint = 29;

// Logs the exception in flight, which an update of key threw, by the names
// the uncaught report uses.
void logFailure(const char *key) noexcept {
  constexpr const char *kFailure = "Observable: notification for key '%s' failed -- %s: %s\n";
  try {
    throw;
  } catch (const Exception &e) {
    Error::error(kFailure, key, e.name(), e.message());
  } catch (const std::bad_alloc &) {
    Error::error(kFailure, key, MemoryException::Name, System::getError(ENOMEM));
  } catch (const std::exception &e) {
    Error::error(kFailure, key, typeid(e).name(), e.what());
  } catch (...) {
    Error::error(kFailure, key, "Exception", "unknown exception");
  }
}

}  // namespace

Observable::Observable()
    : lock_("pthread_rwlock_init(&(O->lock), NULL)", "pthread_rwlock_destroy(&((*O)->lock))"),
      table_(newKeys()) {}

std::unique_ptr<Observable::Keys> Observable::newKeys() {
  return std::make_unique<Keys>(kKeysHint, Str::cmp, Str::hash);
}

void Observable::addObserver(void *observer, const char *forKey, Update update) {
  ASSERT(observer);
  ASSERT(forKey);
  ASSERT(update);
  lock_.writeLock();
  RWLock::Hold hold(lock_, nullptr);
  Registrations *list = table_->get(forKey);
  if (!list) {
    list = &lists_.emplace_back();
    table_->put(forKey, list);
  }
  list->push_back(Registration{observer, std::move(update)});
}

void Observable::removeObserver(const void *observer) {
  ASSERT(observer);
  lock_.writeLock();
  RWLock::Hold hold(lock_, nullptr);
  for (Registrations &list : lists_)
    std::erase_if(list, [&](const Registration &r) { return r.observer == observer; });
}

void Observable::removeObserverForKey(const void *observer, const char *forKey) {
  ASSERT(observer);
  ASSERT(forKey);
  lock_.writeLock();
  RWLock::Hold hold(lock_, nullptr);
  if (Registrations *list = table_->get(forKey))
    std::erase_if(*list, [&](const Registration &r) { return r.observer == observer; });
}

void Observable::clear() {
  std::unique_ptr<Keys> empty = newKeys();
  lock_.writeLock();
  RWLock::Hold hold(lock_, nullptr);
  table_ = std::move(empty);
  lists_.clear();
}

bool Observable::notifyObservers(const char *forKey, void *data) {
  ASSERT(forKey);
  lock_.readLock();
  RWLock::Hold hold(lock_, nullptr);
  const Registrations *list = table_->get(forKey);
  if (!list) return true;
  try {
    // Called under the read lock: registrations must not change underneath.
    for (const Registration &registration : *list) registration.update(registration.observer, data);
  } catch (...) {
    logFailure(forKey);
    return false;
  }
  return true;
}

}  // namespace yurn
