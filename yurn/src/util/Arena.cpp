#include "util/Arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system/System.hpp"

namespace yurn {

// Each chunk starts with the arena's fields as they were before the chunk was
// added, so the chunks chain newest first. A spare chunk keeps the next spare
// in prev and its own end in limit.
struct Arena::Chunk {
  Chunk *prev;
  char *avail;
  char *limit;
};

namespace {

constexpr size_t kHeader = (sizeof(Arena::Chunk) + Arena::kAlign - 1) & ~(Arena::kAlign - 1);
static_assert(kHeader >= 3 * sizeof(void *));

char *area(void *chunk) { return static_cast<char *>(chunk) + kHeader; }

// What the spare lists of all threads hold, in bytes.
std::atomic<int64_t> spareTotal{0};

int64_t sizeOf(const Arena::Chunk *chunk, const char *end) {
  return end - reinterpret_cast<const char *>(chunk);
}

// Whether a chunk of this much room is mapped on its own: one too large to
// be kept as a spare. The C library would keep such a block in the heap of
// the thread that frees it (below its own trim and map thresholds), so that
// large requests served at once would leave their memory behind for good.
bool isMapped(size_t room) { return room > Arena::kMaxSpareRoom; }

}  // namespace

struct SpareChunks {
  int count = 0;
  Arena::Chunk *head = nullptr;
  ~SpareChunks() {
    while (head) {
      Arena::Chunk *next = head->prev;
      spareTotal.fetch_sub(sizeOf(head, head->limit), std::memory_order_relaxed);
      ::free(head);
      head = next;
    }
  }
};

namespace {
thread_local SpareChunks spare;
}

int Arena::spareChunks() noexcept { return spare.count; }

int64_t Arena::spareBytes() noexcept { return spareTotal.load(std::memory_order_relaxed); }

void *Arena::fallback(size_t n, const char *function, const char *file, int line) {
  while (static_cast<size_t>(limit_ - avail_) < n) {
    Chunk *chunk;
    char *end;
    const size_t room = n + kChunkExtra;
    if (spare.head && heapRoom_ < kMaxHeapRoom) {
      // A spare too small for n is linked in all the same; its room idles
      // until the arena is emptied.
      chunk = spare.head;
      end = chunk->limit;
      spare.head = chunk->prev;
      spare.count--;
      spareTotal.fetch_sub(sizeOf(chunk, end), std::memory_order_relaxed);
      heapRoom_ += static_cast<size_t>(end - area(chunk));
    } else if (isMapped(room) || heapRoom_ + room > kMaxHeapRoom) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      // Above a spare's room, so that free() unmaps it.
      const size_t mapped =
          std::max({room, kMaxSpareRoom + 1, std::min(mappedRoom_, kMaxMappedStep)});
      size_t size = (kHeader + mapped + page - 1) & ~(page - 1);
      void *mapping = cache_ ? cache_->take(size, &size) : nullptr;
      if (!mapping) {
        mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
          throw MemoryException(function, file, line, "%s", System::getLastError());
      }
      chunk = static_cast<Chunk *>(mapping);
      end = static_cast<char *>(mapping) + size;
      mappedRoom_ += size;
    } else {
      size_t size = kHeader + room;
      chunk = static_cast<Chunk *>(::malloc(size));
      if (!chunk) throw MemoryException(function, file, line, "%s", System::getLastError());
      end = reinterpret_cast<char *>(chunk) + size;
      heapRoom_ += room;
    }
    *chunk = Chunk{prev_, avail_, limit_};
    avail_ = area(chunk);
    limit_ = end;
    prev_ = chunk;
  }
  char *p = avail_;
  avail_ += n;
  return p;
}

void *Arena::calloc(int64_t count, int64_t nbytes, const char *function, const char *file,
                    int line) {
  ASSERT_MSG(count > 0, "The number of elements to allocate must be positive");
  int64_t total;
  if (__builtin_mul_overflow(count, nbytes, &total))
    throw MemoryException(function, file, line, "%s", System::getError(ENOMEM));
  void *p = alloc(total, function, file, line);
  memset(p, 0, static_cast<size_t>(total));
  return p;
}

void Arena::free() noexcept {
  while (prev_) {
    Chunk saved = *prev_;
    Chunk *chunk = prev_;
    if (isMapped(static_cast<size_t>(limit_ - area(chunk)))) {
      const auto size = static_cast<size_t>(limit_ - reinterpret_cast<char *>(chunk));
      if (!cache_ || !cache_->put(chunk, size)) ::munmap(chunk, size);
    } else if (spare.count < kMaxSpare) {
      chunk->prev = spare.head;
      chunk->limit = limit_;
      spare.head = chunk;
      spare.count++;
      spareTotal.fetch_add(sizeOf(chunk, limit_), std::memory_order_relaxed);
    } else {
      ::free(chunk);
    }
    prev_ = saved.prev;
    avail_ = saved.avail;
    limit_ = saved.limit;
  }
  heapRoom_ = 0;
  mappedRoom_ = 0;
}

int ChunkCache::chunks() const {
  std::lock_guard guard(mutex_);
  return count_;
}

int64_t ChunkCache::bytes() const {
  std::lock_guard guard(mutex_);
  return static_cast<int64_t>(bytes_);
}

void ChunkCache::release() noexcept {
  std::lock_guard guard(mutex_);
  for (int i = 0; i < count_; i++) ::munmap(kept_[i].chunk, kept_[i].size);
  count_ = fewest_ = 0;
  bytes_ = 0;
}

void *ChunkCache::take(size_t size, size_t *got) noexcept {
  std::lock_guard guard(mutex_);
  trimEveryInterval();
  int best = -1;
  for (int i = 0; i < count_; i++)
    if (kept_[i].size >= size && (best < 0 || kept_[i].size < kept_[best].size)) best = i;
  if (best < 0) return nullptr;
  void *chunk = kept_[best].chunk;
  *got = kept_[best].size;
  bytes_ -= kept_[best].size;
  kept_[best] = kept_[--count_];
  fewest_ = std::min(fewest_, count_);
  return chunk;
}

bool ChunkCache::put(void *chunk, size_t size) noexcept {
  std::lock_guard guard(mutex_);
  trimEveryInterval();
  if (size > kMaxChunkBytes || count_ == kMaxChunks || bytes_ + size > kMaxBytes) return false;
  kept_[count_++] = Kept{chunk, size};
  bytes_ += size;
  return true;
}

void ChunkCache::trim() noexcept {
  std::lock_guard guard(mutex_);
  trimLocked();
}

void ChunkCache::trimEveryInterval() noexcept {
  const Clock::time_point now = Clock::now();
  if (now - trimmed_ < interval_) return;
  trimmed_ = now;
  trimLocked();
}

void ChunkCache::trimLocked() noexcept {
  // The count never fell below fewest_ since the last trim: that many lay
  // unused.
  for (; fewest_ > 0; fewest_--) {
    Kept &gone = kept_[--count_];
    ::munmap(gone.chunk, gone.size);
    bytes_ -= gone.size;
  }
  fewest_ = count_;
}

void *Arena::do_allocate(size_t bytes, size_t alignment) {
  if (bytes == 0) bytes = 1;
  if (alignment <= kAlign) return alloc(static_cast<int64_t>(bytes), __func__, __FILE__, __LINE__);
  auto raw = reinterpret_cast<uintptr_t>(
      alloc(static_cast<int64_t>(bytes + alignment), __func__, __FILE__, __LINE__));
  return reinterpret_cast<void *>((raw + alignment - 1) & ~(uintptr_t(alignment) - 1));
}

}  // namespace yurn
