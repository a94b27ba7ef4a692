#pragma once
// System helpers without state of their own.

namespace yurn::System {

// The C library's text for the calling thread's current error number.
const char *getLastError() noexcept;
// The C library's text for error.
const char *getError(int error) noexcept;

// Suspends the calling thread, with no signal blocked, until a signal is
// delivered to it.
void pause() noexcept;
// Writes the printf-style message, when format is not NULL, to standard error
// and ends the process with status.
[[noreturn]] void exit(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Makes the process run as user, with group as its group and the user's
// supplementary groups. Only root may do so: false, and nothing changed, when
// the process is not root or either name cannot be found (a lookup failure is
// logged through Error::error); false too when setting an id fails.
bool changeIdentity(const char *user, const char *group);

}  // namespace yurn::System
