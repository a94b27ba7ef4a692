#pragma once
// The container's process-wide settings. The application writes name, version,
// debug level and standalone flag once at the start of main, before any other
// thread exists; afterwards they are only read, so nothing is locked.

namespace yurn {

class Container {
 public:
  // Receives the text of an exception nothing caught; printf-style.
  using AbortHandlerFunction = void (*)(const char *format, ...);

  static inline const char *Name = "Yurn";
  static inline const char *Version = "2.1.1";
  // 0 normally, 1 with -d, 2 with -dd.
  static inline int Debug = 0;
  static inline bool Standalone = false;
  static inline const char *WorkDir = "/tmp";
  static inline const char *Home = nullptr;
  // Descriptor budget; the runtime's start-up replaces it with the limit reached.
  static inline int Concurrency = 4096;
  static AbortHandlerFunction AbortHandler;

  static constexpr const char *SEPARATOR = "/";
  static constexpr char SEPARATOR_CHAR = '/';

  // Writes the text through Error::verror, then exits with status 1, or aborts
  // when Debug is set. Never returns.
  [[noreturn]] static void defaultAbortHandler(const char *format, ...)
      __attribute__((format(printf, 1, 2)));
};

}  // namespace yurn
