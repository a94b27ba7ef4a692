/*
 * Lets exceptions be raised through plain records and a function with C linkage. Each record pairs
 * a name with the raiseAs instance of its class; Exception_throw formats the text, then calls the
 * record's raise, which throws the C++ exception.
 */
#include "exceptions/ExceptionExports.hpp"

#include <cstdarg>
#include <cstdio>

#include "exceptions/Exception.hpp"

namespace yurn::exported {

namespace {

template <typename E>
void raiseAs(const char *function, const char *file, int line, const char *message) {
  // The message is formatted already: "%s" keeps a '%' in it as it is.
  if (message) throw E(function, file, line, "%s", message);
  // Keeps hasMessage() false; an empty text, by contrast, still counts as a message.
  throw E(function, file, line, nullptr);
}

}  // namespace

extern "C" {

// In this namespace the bare name is the record, so the class needs its yurn:: prefix.
const ExceptionType AssertException = {yurn::AssertException::Name, raiseAs<yurn::AssertException>};
const ExceptionType IOException = {yurn::IOException::Name, raiseAs<yurn::IOException>};
const ExceptionType MemoryException = {yurn::MemoryException::Name, raiseAs<yurn::MemoryException>};
const ExceptionType NumberFormatException = {yurn::NumberFormatException::Name,
                                             raiseAs<yurn::NumberFormatException>};
const ExceptionType ServletException = {yurn::ServletException::Name,
                                        raiseAs<yurn::ServletException>};

void Exception_throw(const ExceptionType *e, const char *function, const char *file, int line,
                     const char *format, ...) {
  ASSERT_MSG(e, "The exception type is missing");
  ASSERT_MSG(e->raise, "The exception type %s cannot be raised", e->name);
  // A 600-character text is cut to 510 here. The buffer may vanish during unwinding, since the
  // exception holds its own copy.
  char message[yurn::Exception::kMessageLimit + 2] = {};
  if (format) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, yurn::Exception::kMessageLimit + 1, format, ap);
    va_end(ap);
  }
  e->raise(function, file, line, format ? message : nullptr);
  // Only a broken record gets here; noreturn must hold all the same.
  THROW(yurn::AssertException, "%s did not raise", e->name);
}

}  // extern "C"

}  // namespace yurn::exported
