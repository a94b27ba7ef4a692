#pragma once
// Handing the variable arguments of a printf-style function on as a va_list.

#include <cstdarg>

// Starts ap at the arguments after last, evaluates call (which uses ap) and
// ends ap, also when call raises. A macro, as va_end must run in the function
// that ran va_start.
#define VA_CALL(ap, last, call) \
  do {                          \
    va_list ap;                 \
    va_start(ap, last);         \
    try {                       \
      call;                     \
    } catch (...) {             \
      va_end(ap);               \
      throw;                    \
    }                           \
    va_end(ap);                 \
  } while (0)
