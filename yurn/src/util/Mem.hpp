#pragma once
// Checked heap allocation for raw blocks that C libraries hand over or take.
// Nothing returns NULL: exhaustion raises MemoryException at the caller's site.

#include <cstdint>

namespace yurn::Mem {

// nbytes uninitialised bytes. Raises AssertException unless nbytes > 0.
void *alloc(int64_t nbytes, const char *function, const char *file, int line);
// count * nbytes zeroed bytes; an overflowing product is exhaustion.
void *calloc(int64_t count, int64_t nbytes, const char *function, const char *file, int line);
// Changes the block to nbytes; raises AssertException for NULL.
void *resize(void *ptr, int64_t nbytes, const char *function, const char *file, int line);
// NULL is ignored.
void free(void *ptr) noexcept;

}  // namespace yurn::Mem

#define ALLOC(n) ::yurn::Mem::alloc((n), __func__, __FILE__, __LINE__)
#define CALLOC(c, n) ::yurn::Mem::calloc((c), (n), __func__, __FILE__, __LINE__)
#define RESIZE(p, n) \
  ((p) = static_cast<decltype(p)>(::yurn::Mem::resize((p), (n), __func__, __FILE__, __LINE__)))
#define FREE(p) ((void)(::yurn::Mem::free(p), (p) = nullptr))
