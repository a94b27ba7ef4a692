#include "thread/Operation.hpp"

#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

// A record goes back to the pool while it holds at most this many.
constexpr std::size_t kPoolLimit = 64;

struct Pool {
  std::mutex mutex;
  std::vector<void *> records;  // guarded by mutex
  ~Pool() {
    for (void *record : records) ::operator delete(record);
  }
};

// Constant-initialised, so that it is ready before any dynamic initialiser
// creates an operation.
constinit Pool pool;

std::unique_lock<std::mutex> lockPool() {
  try {
    return std::unique_lock(pool.mutex);
  } catch (const std::system_error &e) {
    THROW(AssertException, "Cannot take the lock of the operation pool -- %s",
          System::getError(e.code().value()));
  }
}

// Logs the exception in flight, named as Exception::uncaughtCurrent names it.
void logFailure() noexcept {
  const char *format = "Operation: execute failed -- %s: %s\n";
  try {
    throw;
  } catch (const Exception &e) {
    Error::error(format, e.name(), e.message());
  } catch (const std::bad_alloc &) {
    Error::error(format, MemoryException::Name, System::getError(ENOMEM));
  } catch (const std::exception &e) {
    Error::error(format, typeid(e).name(), e.what());
  } catch (...) {
    Error::error(format, "Exception", "unknown exception");
  }
}

}  // namespace

Operation::Operation(Function execute) {
  ASSERT_MSG(execute, "The function to execute is missing");
  execute_ = std::move(execute);
}

void Operation::setCompleted(Function completed) {
  ASSERT_MSG(completed, "The completion function is missing");
  completed_ = std::move(completed);
}

void Operation::execute(std::unique_ptr<Operation> O) {
  if (!O) THROW(AssertException, "The operation is missing");
  if (Series *series = O->series_) {
    O.reset();
    execute(*series, 1);
    return;
  }
  try {
    O->execute_();
    if (O->completed_) O->completed_();
  } catch (...) {
    logFailure();
  }
}

void Operation::execute(Series &series, int count) noexcept {
  try {
    series.run(count);
  } catch (...) {
    logFailure();
  }
}

void *Operation::operator new(std::size_t size) {
  if (size == sizeof(Operation)) {
    auto lock = lockPool();
    if (!pool.records.empty()) {
      void *record = pool.records.back();
      pool.records.pop_back();
      return record;
    }
  }
  return ::operator new(size);
}

void Operation::operator delete(void *record, std::size_t size) noexcept {
  if (!record) return;
  if (size == sizeof(Operation)) {
    try {
      auto lock = lockPool();
      if (pool.records.size() <= kPoolLimit) {
        pool.records.push_back(record);
        return;
      }
    } catch (...) {
      // Without the pool's lock or room in its list the record is simply freed.
    }
  }
  ::operator delete(record);
}

int Operation::pooled() {
  auto lock = lockPool();
  return static_cast<int>(pool.records.size());
}

}  // namespace yurn
