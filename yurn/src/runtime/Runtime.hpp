#pragma once
// The process-wide settings the runtime reads: the program's name and
// version, the debug level, the standalone flag, the home and temporary
// working directories, the descriptor budget and the handler of uncaught
// exceptions.
//
// The program writes them once at the start of main, before any other thread
// exists; afterwards they are only read, so nothing is locked.

namespace yurn::Runtime {

// Receives the text of an exception nothing caught; printf-style.
using AbortHandlerFunction = void (*)(const char *format, ...);

inline const char *Name = "Yurn";
inline const char *Version = "2.1.1";
// 0 normally, 1 with -d, 2 with -dd.
inline int Debug = 0;
inline bool Standalone = false;
inline const char *WorkDir = "/tmp";
inline const char *Home = nullptr;
// Descriptor budget; the runtime's start-up replaces it with the limit reached.
inline int Concurrency = 4096;

// Writes the text through Error::verror, then exits with status 1, or aborts
// when Debug is set. Never returns.
[[noreturn]] void defaultAbortHandler(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
inline AbortHandlerFunction AbortHandler = defaultAbortHandler;

}  // namespace yurn::Runtime
