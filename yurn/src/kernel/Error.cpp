/*
 * Formats printf-style messages straight onto the standard streams, with one shared helper doing
 * the writing and ignoring a null format.
 */
#include "kernel/Error.hpp"

#include <cstdio>

#include "Container.hpp"

namespace yurn::Error {

namespace {

void print(FILE *stream, const char *format, va_list ap) {
  if (!format) return;
  vfprintf(stream, format, ap);
}

}  // namespace

// Uses up ap, so a caller that needs its arguments again must va_copy them first.
void verror(const char *format, va_list ap) { print(stderr, format, ap); }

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
  // Checked before va_start, so a suppressed message costs no formatting.
  if (Container::Debug < 1) return;
  va_list ap;
  va_start(ap, format);
  print(stdout, format, ap);
  va_end(ap);
}

void verbose(const char *format, ...) {
  if (Container::Debug < 2) return;
  va_list ap;
  va_start(ap, format);
  print(stdout, format, ap);
  va_end(ap);
}

}  // namespace yurn::Error
