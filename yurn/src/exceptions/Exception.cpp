/*
 * Fills in the exceptions' messages and writes the final report for one that nothing caught. The
 * constructors made by the macro at the end format their arguments through setMessage into the
 * exception's own buffer, so the message outlives the raiser's arguments. An exception that ends a
 * thread or main reaches uncaughtCurrent through the terminate handler, which is installed during
 * static initialisation. There it is sorted by type, and every path ends in report, which calls
 * Runtime::AbortHandler.
 */
#include "exceptions/Exception.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "runtime/Runtime.hpp"
#include "system/System.hpp"

namespace yurn {

namespace {

const char *orUnknown(const char *s) { return s ? s : "?"; }

// Without a message the site is printed even when Runtime::Debug is off. identity is used only in
// that case, so callers that have a message may pass null.
void report(const char *name, const char *message, bool hasMessage, const void *identity,
            const char *function, const char *file, int line) {
  if (!hasMessage)
    Runtime::AbortHandler("%s: 0x%p\n raised in %s at %s:%d\n", name, identity, orUnknown(function),
                          orUnknown(file), line);
  else if (Runtime::Debug)
    Runtime::AbortHandler("%s: %s\n raised in %s at %s:%d\n", name, message, orUnknown(function),
                          orUnknown(file), line);
  else
    Runtime::AbortHandler("%s: %s\n", name, message);
}

[[noreturn]] void terminateHandler() {
  // Should the report return, abort() still ends the process: a terminate handler must not return.
  Exception::uncaughtCurrent();
  std::abort();
}

// The backstop for an exception that leaves a thread or main unhandled.
const bool terminateInstalled = (std::set_terminate(terminateHandler), true);

}  // namespace

void Exception::setMessage(const char *format, va_list ap) noexcept {
  hasMessage_ = format != nullptr;
  message_[0] = 0;
  // The limit counts the terminating NUL: longer texts are cut at 510 characters.
  if (format) vsnprintf(message_, kMessageLimit + 1, format, ap);
}

void Exception::uncaught(const Exception &e) noexcept {
  report(e.name(), e.message(), e.hasMessage(), &typeid(e), e.function(), e.file(), e.line());
}

void Exception::uncaughtCurrent() noexcept {
  (void)terminateInstalled;
  try {
    // Rethrowing lets the clauses below choose by type, with std::exception after the classes
    // derived from it. With nothing in flight a bare throw would call std::terminate and lead back
    // here, hence the test.
    if (std::current_exception()) throw;
    report("Exception", "terminate called without an exception", true, nullptr, nullptr, nullptr,
           0);
  } catch (const Exception &e) {
    uncaught(e);
  } catch (const std::bad_alloc &) {
    report(MemoryException::Name, System::getError(ENOMEM), true, nullptr, nullptr, nullptr, 0);
  } catch (const std::exception &e) {
    report(typeid(e).name(), e.what(), true, nullptr, nullptr, nullptr, 0);
  } catch (...) {
    report("Exception", "unknown exception", true, nullptr, nullptr, nullptr, 0);
  }
}

#define YURN_DEFINE_EXCEPTION(E)                                                           \
  E::E(const char *function, const char *file, int line, const char *format, ...) noexcept \
      : Exception(Name, function, file, line) {                                            \
    va_list ap;                                                                            \
    va_start(ap, format);                                                                  \
    setMessage(format, ap);                                                                \
    va_end(ap);                                                                            \
  }

YURN_DEFINE_EXCEPTION(AssertException)
YURN_DEFINE_EXCEPTION(IOException)
YURN_DEFINE_EXCEPTION(MemoryException)
YURN_DEFINE_EXCEPTION(NumberFormatException)
YURN_DEFINE_EXCEPTION(ServletException)

}  // namespace yurn
