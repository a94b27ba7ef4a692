#include "log/Error.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "exceptions/Exception.hpp"
#include "log/Logger.hpp"
#include "runtime/Runtime.hpp"

namespace yurn::Error {

namespace {

// Printers hold their own reference while they write, so destroy() never
// frees a log in use and closes it without holding errorLogMutex (closing
// waits for the reactor, whose handlers may print).
std::mutex errorLogMutex;

// Never destroyed: a process exiting without destroy() must not close the
// log after the reactor it cancels timers with is gone, nor under threads
// still printing.
union Holder {
  Holder() : log() {}
  ~Holder() {}
  std::shared_ptr<Logger> log;  // guarded by errorLogMutex
} errorLog;

std::shared_ptr<Logger> currentLog() {
  std::lock_guard lock(errorLogMutex);
  return errorLog.log;
}

void print(FILE *stream, const char *format, va_list ap) {
  if (!format) return;
  vfprintf(stream, format, ap);
}

}  // namespace

void init(const char *errorLogFile) {
  ASSERT_MSG(errorLogFile, "The error log file is missing");
  destroy();
  auto logger = std::make_shared<Logger>(errorLogFile);
  logger->setUnbuffered();
  logger->setErrorLog();
  std::lock_guard lock(errorLogMutex);
  errorLog.log = std::move(logger);
}

void destroy() {
  std::shared_ptr<Logger> closing;
  {
    std::lock_guard lock(errorLogMutex);
    closing.swap(errorLog.log);
  }
}

Logger *getLogger() {
  std::lock_guard lock(errorLogMutex);
  return errorLog.log.get();
}

void verror(const char *format, va_list ap) {
  if (!format) return;
  if (std::shared_ptr<Logger> log = currentLog()) {
    va_list copy;
    va_copy(copy, ap);
    try {
      log->vlog(format, copy);
    } catch (...) {
      // Reporting must not fail its caller; the text still reaches stderr.
    }
    va_end(copy);
  }
  print(stderr, format, ap);
}

void error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  verror(format, ap);
  va_end(ap);
}

void warn(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  print(stderr, format, ap);
  va_end(ap);
}

void info(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  print(stdout, format, ap);
  va_end(ap);
}

void debug(const char *format, ...) {
  if (Runtime::Debug < 1) return;
  va_list ap;
  va_start(ap, format);
  print(stdout, format, ap);
  va_end(ap);
}

void verbose(const char *format, ...) {
  if (Runtime::Debug < 2) return;
  va_list ap;
  va_start(ap, format);
  print(stdout, format, ap);
  va_end(ap);
}

}  // namespace yurn::Error
