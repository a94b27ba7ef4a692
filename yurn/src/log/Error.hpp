#pragma once
// The process-wide message front. Callers write whole lines ending in "\n";
// nothing is added. A NULL format prints nothing.
//
// The error log is an unbuffered Logger that error() writes to besides
// standard error; the failures of every other Logger are reported through
// error(), those of the error log itself on standard error only. Any thread
// may print while another opens or closes it.

#include <cstdarg>

namespace yurn {
class Logger;
}

namespace yurn::Error {

// Opens the error log at errorLogFile, unbuffered, closing one opened before.
// Raises AssertException for NULL and the IOException of Logger's
// constructor, leaving no error log.
void init(const char *errorLogFile);
// Closes the error log, if one is open.
void destroy();
// The error log, or NULL; valid until the next init() or destroy().
Logger *getLogger();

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
