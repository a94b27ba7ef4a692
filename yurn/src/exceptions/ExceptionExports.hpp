#pragma once
// The exceptions as the program exports them to C libraries: one ExceptionType
// record per exception, identified by its address, and Exception_throw, which
// raises the C++ exception a record stands for into the program's handlers.
// The header also compiles as C. A C caller of Exception_throw must be built
// with -fexceptions, since the raise unwinds through it.
//
// In C++ the records live in yurn::exported (their linkage names stay the C
// ones), so that they never collide with the exception classes of the same
// names.

#ifdef __cplusplus
namespace yurn::exported {
extern "C" {
#endif

typedef struct ExceptionType {
  // The exception's name, as in its uncaught report.
  const char *name;
  // Raises the record's C++ exception with the raising function, source file
  // and line (kept by reference) and message, NULL for a raise without one.
  // The library that defines a record provides it, so that the foundation
  // need not know the exceptions of the libraries above it.
  void (*raise)(const char *function, const char *file, int line, const char *message);
} ExceptionType;

extern const ExceptionType AssertException;
extern const ExceptionType IOException;
extern const ExceptionType MemoryException;
extern const ExceptionType NumberFormatException;
extern const ExceptionType ServletException;

// Raises e naming the raising function, file and line, with the printf-style
// message (cut at 510 characters; none for a NULL format). Raises
// AssertException "The exception type is missing" for a NULL e. Never returns: what nothing catches
// goes to Runtime::AbortHandler as any uncaught exception does.
void Exception_throw(const ExceptionType *e, const char *function, const char *file, int line,
                     const char *format, ...) __attribute__((noreturn, format(printf, 5, 6)));

#ifdef __cplusplus
}
}  // namespace yurn::exported
#endif
