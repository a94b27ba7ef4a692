/*
 * Logs why the process dies and ends it; exit() runs the atexit handlers, abort() skips them.
 */
#include "runtime/Runtime.hpp"

#include <cstdarg>
#include <cstdlib>

#include "log/Error.hpp"

namespace yurn::Runtime {

void defaultAbortHandler(const char *format, ...) {
  if (format) {
    va_list ap;
    va_start(ap, format);
    Error::verror(format, ap);
    va_end(ap);
  }
  if (Debug) std::abort();
  std::exit(1);
}

}  // namespace yurn::Runtime
