#pragma once
// System helpers without state of their own.

namespace yurn::System {

// The C library's text for the calling thread's current error number.
const char *getLastError() noexcept;
// The C library's text for error.
const char *getError(int error) noexcept;

}  // namespace yurn::System
