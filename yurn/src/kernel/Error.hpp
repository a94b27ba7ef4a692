#pragma once
// The process-wide message front. Callers write whole lines ending in "\n";
// nothing is added. A NULL format prints nothing.

#include <cstdarg>

namespace yurn::Error {

// To the error log, when one is open, and to standard error.
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void verror(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
// To standard error.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
// To standard output.
void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
// To standard output at debug level 1 or more.
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// To standard output at debug level 2 or more.
void verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace yurn::Error
