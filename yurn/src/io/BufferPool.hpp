#pragma once
// The read buffers of streams, reused per thread. A connection that waits for
// its next request gives its buffer back, and the next one that reads takes
// it: with one event loop per thread, the buffers of all idle connections come
// down to the few that are in use at once.
//
// Each thread keeps at most kMaxFree blocks on a free list of its own, and
// beyond that gives them back to the heap; a block may go back on another
// thread than the one that took it. A thread's free blocks go to the heap when
// it ends. No locking.

#include <cstddef>

namespace yurn::BufferPool {

// An input stream's buffer and the byte that ends an oversized head.
inline constexpr size_t kBlockSize = 8192 + 1;
inline constexpr int kMaxFree = 64;

// An uninitialised block of kBlockSize bytes from the calling thread's free
// list, else from the heap. Raises MemoryException.
unsigned char *take();
// Puts block on the calling thread's free list, or frees it when the list is
// full; null is ignored.
void give(unsigned char *block) noexcept;
// Blocks on the calling thread's free list.
int available() noexcept;

}  // namespace yurn::BufferPool
