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
  ASSERT(nbytes > 0);
  void *p = ::malloc(static_cast<size_t>(nbytes));
  if (!p) exhausted(function, file, line);
  return p;
}

void *calloc(int64_t count, int64_t nbytes, const char *function, const char *file, int line) {
  ASSERT(count > 0);
  ASSERT(nbytes > 0);
  void *p = ::calloc(static_cast<size_t>(count), static_cast<size_t>(nbytes));
  if (!p) exhausted(function, file, line);
  return p;
}

void *resize(void *ptr, int64_t nbytes, const char *function, const char *file, int line) {
  ASSERT(ptr);
  ASSERT(nbytes > 0);
  void *p = ::realloc(ptr, static_cast<size_t>(nbytes));
  if (!p) exhausted(function, file, line);
  return p;
}

void free(void *ptr) noexcept { ::free(ptr); }

}  // namespace yurn::Mem
