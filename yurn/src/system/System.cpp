#include "system/System.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace yurn::System {

const char *getLastError() noexcept { return getError(errno); }

const char *getError(int error) noexcept {
  // strerrordesc_np returns a constant text, safe for any thread to keep.
  if (const char *text = strerrordesc_np(error)) return text;
  thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}

}  // namespace yurn::System
