#pragma once
// A region allocator: everything allocated in an arena goes at once when the
// arena is emptied or destroyed. Each connection keeps one for the objects of
// its current request. It is a memory_resource so that pmr containers can live
// in it. No lock: one thread uses an arena at a time, threads may take turns.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>

#include "exceptions/Exception.hpp"

namespace yurn {

// Mapped chunks that arenas emptied, kept for the next arenas that need one.
// Unmapping makes every processor running one of the program's threads drop
// the mapping from its address cache; an event loop that ends a request a
// little past an arena's heap allowance on every exchange would do that for
// each, and the next request would map and fault in the same room again.
// Bounded in count and bytes, and in the size of a chunk it keeps, so that
// what it holds stays small whatever the requests; chunks that no arena took
// for an interval (a second) go back to the system at the next use. Arenas on any thread
// share one cache: it has its own lock.
class ChunkCache {
 public:
  static constexpr int kMaxChunks = 64;
  static constexpr size_t kMaxBytes = size_t{4} << 20;
  // A larger chunk, made for one large request, is unmapped as before.
  static constexpr size_t kMaxChunkBytes = size_t{256} << 10;

  // Arenas' use of the cache trims it every interval.
  explicit ChunkCache(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}
  // Unmaps what it keeps; every arena using it must be gone.
  ~ChunkCache() { release(); }
  ChunkCache(const ChunkCache &) = delete;
  ChunkCache &operator=(const ChunkCache &) = delete;

  // Chunks kept, and their bytes.
  int chunks() const;
  int64_t bytes() const;
  // Unmaps every chunk kept.
  void release() noexcept;
  // Unmaps as many chunks as stayed kept since the last trim, which the load
  // did not need meanwhile.
  void trim() noexcept;

 private:
  friend class Arena;
  using Clock = std::chrono::steady_clock;
  struct Kept {
    void *chunk;
    size_t size;
  };
  // The smallest chunk kept of at least size bytes, taken out of the cache,
  // with its size in *got; null when none fits.
  void *take(size_t size, size_t *got) noexcept;
  // Keeps the chunk unless that would pass a bound; false then, and the
  // caller unmaps it.
  bool put(void *chunk, size_t size) noexcept;
  // trim() once an interval, called with the lock held.
  void trimEveryInterval() noexcept;
  void trimLocked() noexcept;

  mutable std::mutex mutex_;
  std::array<Kept, kMaxChunks> kept_{};
  int count_ = 0;
  size_t bytes_ = 0;
  // The fewest chunks kept since the last trim: that many went unused.
  int fewest_ = 0;
  const Clock::duration interval_;
  Clock::time_point trimmed_{};
};

class Arena final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kAlign = 16;
  // Room added to each chunk beyond the request that made it.
  static constexpr size_t kChunkExtra = 10240;
  // Spare chunks each thread keeps for reuse.
  static constexpr int kMaxSpare = 10;
  // The most room a chunk kept as a spare may have: a larger one, made for
  // one large request, is mapped on its own and unmapped when the arena is
  // emptied, so that what a thread keeps stays small whatever requests it
  // served, one after another or at once.
  static constexpr size_t kMaxSpareRoom = 16384;
  // The most room one arena takes from the heap: past it, its chunks are
  // mapped on their own as large ones are, growing with the arena up to
  // kMaxMappedStep. Memory the C library takes back from a request of many
  // small values stays in the heap of its thread, and one such request on
  // each thread at once would leave the sum behind for good.
  static constexpr size_t kMaxHeapRoom = kMaxSpareRoom;
  static constexpr size_t kMaxMappedStep = size_t{4} << 20;

  Arena() noexcept = default;
  // Mapped chunks come from and go back to cache when they fit it.
  explicit Arena(ChunkCache *cache) noexcept : cache_(cache) {}
  ~Arena() override { free(); }
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // nbytes uninitialised bytes, 16-byte aligned. Raises AssertException
  // unless nbytes > 0, and MemoryException at the caller's site.
  void *alloc(int64_t nbytes, const char *function, const char *file, int line) {
    ASSERT_MSG(nbytes > 0, "The size to allocate must be positive");
    size_t n = (static_cast<size_t>(nbytes) + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<size_t>(limit_ - avail_) < n) return fallback(n, function, file, line);
    char *p = avail_;
    avail_ += n;
    return p;
  }
  // count * nbytes zeroed bytes; raises AssertException unless count > 0
  // and, for a product that
  // overflows, MemoryException.
  void *calloc(int64_t count, int64_t nbytes, const char *function, const char *file, int line);
  // Empties the arena; its chunks go to this thread's spare list, or back to
  // the system when that list is full or the chunk is mapped (then to the
  // arena's chunk cache, or unmapped at once). The arena stays usable.
  void free() noexcept;

  // Spare chunks held by the calling thread.
  static int spareChunks() noexcept;
  // Bytes of the spare chunks of all threads together, headers included.
  static int64_t spareBytes() noexcept;

  struct Chunk;  // a chunk's header, private to the source

 private:
  void *fallback(size_t n, const char *function, const char *file, int line);
  void *do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void *, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override {
    return this == &other;
  }

  ChunkCache *const cache_ = nullptr;
  Chunk *prev_ = nullptr;
  char *avail_ = nullptr;
  char *limit_ = nullptr;
  // Room of the chunks this arena holds from the heap, and of its mapped
  // ones.
  size_t heapRoom_ = 0;
  size_t mappedRoom_ = 0;
};

}  // namespace yurn

#define ARENA_ALLOC(A, n) (A)->alloc((n), __func__, __FILE__, __LINE__)
#define ARENA_CALLOC(A, c, n) (A)->calloc((c), (n), __func__, __FILE__, __LINE__)
