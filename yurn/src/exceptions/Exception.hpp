#pragma once
// Every failure in the system travels as one of these exceptions. Each carries
// the exception's name, a message of at most 510 characters and the site that
// raised it. Raise them through THROW and ASSERT so that the site is recorded.

#include <cstdarg>
#include <exception>

namespace yurn {

class Exception : public std::exception {
 public:
  static constexpr int kMessageLimit = 510;

  const char *name() const noexcept { return name_; }
  // The formatted message; empty when raised without a format.
  const char *message() const noexcept { return message_; }
  const char *function() const noexcept { return function_; }
  const char *file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  // False when the exception was raised with a NULL format.
  bool hasMessage() const noexcept { return hasMessage_; }
  const char *what() const noexcept override { return message_; }

  // Hands an exception that nothing caught to Runtime::AbortHandler in the
  // system's uncaught form. The default handler ends the process.
  static void uncaught(const Exception &e) noexcept;
  // The same for whatever exception is in flight (std::bad_alloc reports as a
  // MemoryException); used by thread bodies and the terminate handler.
  static void uncaughtCurrent() noexcept;

 protected:
  Exception(const char *name, const char *function, const char *file, int line) noexcept
      : name_(name), function_(function), file_(file), line_(line) {}
  void setMessage(const char *format, va_list ap) noexcept;

 private:
  const char *name_;
  const char *function_;
  const char *file_;
  int line_;
  bool hasMessage_ = false;
  char message_[kMessageLimit + 2] = {};
};

#define YURN_DECLARE_EXCEPTION(E)                                                \
  class E : public Exception {                                                   \
   public:                                                                       \
    static constexpr const char *Name = #E;                                      \
    E(const char *function, const char *file, int line, const char *format, ...) \
    noexcept __attribute__((format(printf, 5, 6)));                              \
  };

YURN_DECLARE_EXCEPTION(AssertException)
YURN_DECLARE_EXCEPTION(IOException)
YURN_DECLARE_EXCEPTION(MemoryException)
YURN_DECLARE_EXCEPTION(NumberFormatException)
YURN_DECLARE_EXCEPTION(ServletException)

}  // namespace yurn

// THROW(IOException, "Cannot open '%s' -- %s", path, System::getLastError());
#define THROW(E, ...) throw E(__func__, __FILE__, __LINE__, __VA_ARGS__)

// A precondition checked at all times, raising AssertException with a
// printf-style message that says what is wrong in words:
// ASSERT_MSG(key, "The key is missing").
#define ASSERT_MSG(e, ...)                                                      \
  do {                                                                          \
    if (__builtin_expect(!(e), 0)) THROW(::yurn::AssertException, __VA_ARGS__); \
  } while (0)

// The same for an internal check whose message is the condition's text.
#define ASSERT(e) ASSERT_MSG(e, "%s", #e)
