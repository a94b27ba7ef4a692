/*
 * Puts a check before each C allocation call and turns a null result into a MemoryException that
 * carries the caller's function, file and line.
 */
#include "util/Mem.hpp"

#include <cerrno>
#include <cstdlib>

#include "exceptions/Exception.hpp"
#include "system/System.hpp"

namespace yurn::Mem {

namespace {

[[noreturn]] void exhausted(const char *function, const char *file, int line) {
  throw MemoryException(function, file, line, "%s", System::getLastError());
}

}  // namespace

void *alloc(int64_t nbytes, const char *function, const char *file, int line) {
  // With a positive size, null can only mean failure; malloc(0) may return null as well.
  ASSERT_MSG(nbytes > 0, "The size to allocate must be positive");
  void *p = ::malloc(static_cast<size_t>(nbytes));
  if (!p) exhausted(function, file, line);
  return p;
}

void *calloc(int64_t count, int64_t nbytes, const char *function, const char *file, int line) {
  ASSERT_MSG(count > 0, "The number of elements to allocate must be positive");
  ASSERT_MSG(nbytes > 0, "The size to allocate must be positive");
  void *p = ::calloc(static_cast<size_t>(count), static_cast<size_t>(nbytes));
  if (!p) exhausted(function, file, line);
  return p;
}

void *resize(void *ptr, int64_t nbytes, const char *function, const char *file, int line) {
  ASSERT_MSG(ptr, "The memory to resize is missing");
  ASSERT_MSG(nbytes > 0, "The size to allocate must be positive");
  void *p = ::realloc(ptr, static_cast<size_t>(nbytes));
  // A failed realloc leaves the old block as it was, so ptr is still the caller's to free when
  // this throws.
  if (!p) exhausted(function, file, line);
  return p;
}

void free(void *ptr) noexcept { ::free(ptr); }

}  // namespace yurn::Mem
