/*
 * Keeps one list of callbacks per key and runs through a key's list when that key is notified.
 * lists_ owns the registrations and table_ finds a key's list; both change only under the write
 * lock. An exception from a callback ends the round, is logged by logFailure and becomes a false
 * result.
 */
#include "util/Observable.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <typeinfo>
#include <utility>

#include "log/Error.hpp"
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
    // Rethrowing lets the handlers below sort the exception by type, so this may only be called
    // from a catch block. bad_alloc has to come before std::exception, its base.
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

Observable::Observable() : lock_("the observers"), table_(newKeys()) {}

// Keys are hashed and compared by their characters, so equal texts at different addresses find the
// same list.
std::unique_ptr<Observable::Keys> Observable::newKeys() {
  return std::make_unique<Keys>(kKeysHint, Str::cmp, Str::hash);
}

void Observable::addObserver(void *observer, const char *forKey, Update update) {
  ASSERT_MSG(observer, "The observer is missing");
  ASSERT_MSG(forKey, "The key is missing");
  ASSERT_MSG(update, "The update function is missing");
  lock_.writeLock();
  RWLock::Hold hold(lock_);
  Registrations *list = table_->get(forKey);
  if (!list) {
    list = &lists_.emplace_back();
    table_->put(forKey, list);
  }
  list->push_back(Registration{observer, std::move(update)});
}

void Observable::removeObserver(const void *observer) {
  ASSERT_MSG(observer, "The observer is missing");
  lock_.writeLock();
  RWLock::Hold hold(lock_);
  // Erasing destroys the update functions under the write lock, so destructors of captured objects
  // must not call this hub.
  for (Registrations &list : lists_)
    std::erase_if(list, [&](const Registration &r) { return r.observer == observer; });
}

void Observable::removeObserverForKey(const void *observer, const char *forKey) {
  ASSERT_MSG(observer, "The observer is missing");
  ASSERT_MSG(forKey, "The key is missing");
  lock_.writeLock();
  RWLock::Hold hold(lock_);
  if (Registrations *list = table_->get(forKey))
    std::erase_if(*list, [&](const Registration &r) { return r.observer == observer; });
}

void Observable::clear() {
  // Built before the lock is taken, so a failed allocation leaves the hub unchanged.
  std::unique_ptr<Keys> empty = newKeys();
  lock_.writeLock();
  RWLock::Hold hold(lock_);
  // The table goes first, so that it never points to destroyed lists.
  table_ = std::move(empty);
  lists_.clear();
}

bool Observable::notifyObservers(const char *forKey, void *data) {
  ASSERT_MSG(forKey, "The key is missing");
  lock_.readLock();
  RWLock::Hold hold(lock_);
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
