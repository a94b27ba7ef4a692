#include "Container.hpp"

#include <cstdarg>
#include <cstdlib>

#include "kernel/Error.hpp"

namespace yurn {

Container::AbortHandlerFunction Container::AbortHandler = Container::defaultAbortHandler;

void Container::defaultAbortHandler(const char *format, ...) {
  if (format) {
    va_list ap;
    va_start(ap, format);
    Error::verror(format, ap);
    va_end(ap);
  }
  if (Debug) std::abort();
  std::exit(1);
}

}  // namespace yurn
