#pragma once
// The largest block taken from the C library while a test watches, through
// the sanitizers' allocation hooks: a large block a worker thread frees stays
// with that thread's heap for its next request, so a copy of a large request
// on the heap leaves the server larger for good. Only in sanitized builds.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

// Their header ships with clang only.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *,
                                                                          size_t),
                                                         void (*onFree)(const volatile void *));

namespace yurn::test {
namespace heap {
// The sanitizers call these for every allocation of the process.
inline std::atomic<bool> watching{false};
inline std::atomic<size_t> largest{0};
inline void onMalloc(const volatile void *, size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
inline void onFree(const volatile void *) {}
}  // namespace heap

// Watches the blocks taken from the C library from now on.
inline void watchHeap() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(heap::onMalloc, heap::onFree) != 0;
  EXPECT_TRUE(installed);
  heap::largest = 0;
  heap::watching = true;
}

// Ends the watch: the largest block taken during it.
inline size_t largestWatched() {
  heap::watching = false;
  return heap::largest.load();
}
}  // namespace yurn::test
#endif
