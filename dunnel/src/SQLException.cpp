/*
 * Formats the printf-style message of a database failure and exports the record through which C
 * code throws the same exception.
 */
#include "SQLException.hpp"

#include <cstdarg>

namespace dunnel {

SQLException::SQLException(const char *function, const char *file, int line, const char *format,
                           ...) noexcept
    : Exception(Name, function, file, line) {
  va_list ap;
  va_start(ap, format);
  setMessage(format, ap);
  va_end(ap);
}

namespace exported {

namespace {

void raiseSQLException(const char *function, const char *file, int line, const char *message) {
  // Passed through "%s" so that a percent sign in the message is not taken for a conversion.
  if (message) throw dunnel::SQLException(function, file, line, "%s", message);
  throw dunnel::SQLException(function, file, line, nullptr);
}

}  // namespace

extern "C" {
const yurn::exported::ExceptionType SQLException = {dunnel::SQLException::Name, raiseSQLException};
}

}  // namespace exported

}  // namespace dunnel
