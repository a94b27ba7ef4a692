#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <thread>
#include <vector>

#include "util/Arena.hpp"

using namespace yurn;
using ::testing::HasSubstr;

namespace {
uintptr_t address(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Whether the page of p is mapped.
bool isMapped(const char *p) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  return mincore(reinterpret_cast<void *>(address(const_cast<char *>(p)) & ~(page - 1)), 1,
                 &resident) == 0;
}

// The tests trim a cache themselves: its own interval never passes in them.
constexpr auto kNever = std::chrono::hours(24 * 365);
}  // namespace

TEST(Arena, SmallAllocationsAre16BytesApartInOneChunk) {
  Arena a;
  void *p = ARENA_ALLOC(&a, 1);
  void *q = ARENA_ALLOC(&a, 1);
  EXPECT_EQ(address(p) % 16, 0u);
  EXPECT_EQ(address(q) - address(p), 16u);
}

TEST(Arena, ChunkHasRoomForRequestPlusExtra) {
  std::thread([] {
    Arena a;
    char *p = static_cast<char *>(ARENA_ALLOC(&a, 20000));
    char *q = static_cast<char *>(ARENA_ALLOC(&a, 10000));
    // Same chunk: the second block follows the first.
    EXPECT_EQ(q - p, 20000);
    memset(p, 1, 30240);
  }).join();
}

TEST(Arena, EmptiedChunksAreReusedBySameThread) {
  std::thread([] {
    Arena a;
    void *first = ARENA_ALLOC(&a, 64);
    a.free();
    EXPECT_EQ(Arena::spareChunks(), 1);
    void *again = ARENA_ALLOC(&a, 64);
    EXPECT_EQ(first, again);
    EXPECT_EQ(Arena::spareChunks(), 0);
  }).join();
}

TEST(Arena, ThreadKeepsAtMostTenSpareChunks) {
  std::thread([] {
    // Each arena's request makes a chunk of the most room a spare may have.
    std::array<Arena, 12> arenas;
    for (Arena &a : arenas) ARENA_ALLOC(&a, Arena::kMaxSpareRoom - Arena::kChunkExtra);
    for (Arena &a : arenas) a.free();
    EXPECT_EQ(Arena::spareChunks(), 10);
  }).join();
}

// A chunk made for one large request must not stay with the thread: a few
// large requests on each thread would hold their memory for good.
TEST(Arena, LargeChunksGoBackToTheSystem) {
  const int64_t before = Arena::spareBytes();
  std::thread([before] {
    Arena a, b;
    ARENA_ALLOC(&a, 100);
    ARENA_ALLOC(&a, 32 << 20);
    ARENA_ALLOC(&b, Arena::kMaxSpareRoom - Arena::kChunkExtra);
    a.free();
    b.free();
    // The small chunk and the one of the most room a spare may have stay.
    EXPECT_EQ(Arena::spareChunks(), 2);
    EXPECT_GT(Arena::spareBytes() - before, static_cast<int64_t>(Arena::kMaxSpareRoom));
    EXPECT_LT(Arena::spareBytes() - before, static_cast<int64_t>(2 * Arena::kMaxSpareRoom));
    ARENA_ALLOC(&a, 100);
    EXPECT_EQ(Arena::spareChunks(), 1);
  }).join();
  // A thread's spares go with it.
  EXPECT_EQ(Arena::spareBytes(), before);
}

// Many large requests at once must not leave their memory behind either:
// the C library would keep a freed block of this size in the heap of the
// thread that freed it. A large chunk is the arena's own mapping, gone when
// the arena is emptied.
TEST(Arena, LargeChunksAreUnmappedWhenTheArenaIsEmptied) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto mapped = [page](char *p) {
    unsigned char resident;
    return mincore(reinterpret_cast<void *>(address(p) & ~(page - 1)), 1, &resident) == 0;
  };
  Arena a;
  for (int64_t size : {static_cast<int64_t>(Arena::kMaxSpareRoom), int64_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto *p = static_cast<char *>(ARENA_ALLOC(&a, size));
    memset(p, 'a', static_cast<size_t>(size));
    ASSERT_TRUE(mapped(p));
    ASSERT_TRUE(mapped(p + size - 1));
    a.free();
    EXPECT_FALSE(mapped(p));
    EXPECT_FALSE(mapped(p + size - 1));
  }
}

// Nor may many small values: past its share of the heap an arena maps its
// chunks, so that a form of many fields on every thread at once leaves no
// more than that share behind on each.
TEST(Arena, ManySmallValuesTakeNoMoreThanTheArenasShareOfTheHeap) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto mapped = [page](char *p) {
    unsigned char resident;
    return mincore(reinterpret_cast<void *>(address(p) & ~(page - 1)), 1, &resident) == 0;
  };
  const int64_t before = Arena::spareBytes();
  std::thread([&] {
    Arena a;
    std::vector<char *> values;
    for (int i = 0; i < 10000; i++) {
      values.push_back(static_cast<char *>(ARENA_ALLOC(&a, 340)));
      memset(values.back(), 'v', 340);
    }
    char *last = values.back();
    ASSERT_TRUE(mapped(last));
    a.free();
    EXPECT_FALSE(mapped(last));
    EXPECT_LE(Arena::spareBytes() - before,
              static_cast<int64_t>(Arena::kMaxHeapRoom + Arena::kChunkExtra + 4096));
  }).join();
}

TEST(Arena, CallocZeroesAndChecks) {
  Arena a;
  ARENA_ALLOC(&a, 3);
  auto *p = static_cast<unsigned char *>(ARENA_CALLOC(&a, 3, 5));
  EXPECT_EQ(address(p) % 16, 0u);
  for (int i = 0; i < 15; i++) EXPECT_EQ(p[i], 0);
  struct Case {
    int64_t count, size;
    const char *message;
  } asserts[] = {{0, 5, "number of elements"}, {3, 0, "size"}};
  for (auto &c : asserts) {
    try {
      ARENA_CALLOC(&a, c.count, c.size);
      ADD_FAILURE();
    } catch (const AssertException &e) {
      EXPECT_THAT(e.message(), HasSubstr(c.message));
    }
  }
  EXPECT_THROW(ARENA_CALLOC(&a, INT64_MAX, 16), MemoryException);
  EXPECT_THROW(ARENA_ALLOC(&a, INT64_MAX / 2), MemoryException);
}

TEST(Arena, ServesPmrContainers) {
  Arena a;
  std::pmr::vector<int> v(&a);
  for (int i = 0; i < 10000; i++) v.push_back(i);
  EXPECT_EQ(v[9999], 9999);
  std::pmr::string s("a string long enough to leave the small buffer", &a);
  EXPECT_EQ(s.size(), 46u);
}

// An exchange's arena past its heap allowance maps a chunk; the next one
// takes it back from the cache, already faulted in, when it has the room.
TEST(ChunkCache, MappedChunkOfAnEmptiedArenaServesTheNextArena) {
  struct Case {
    int64_t first, next;
    bool reused;
  } cases[] = {
      {20000, 20000, true},
      {20000, Arena::kMaxSpareRoom, true},
      {20000, 100000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.next);
    ChunkCache cache(kNever);
    Arena a(&cache), b(&cache);
    auto *first = static_cast<char *>(ARENA_ALLOC(&a, c.first));
    memset(first, 'a', static_cast<size_t>(c.first));
    a.free();
    EXPECT_EQ(cache.chunks(), 1);
    EXPECT_GT(cache.bytes(), c.first);
    EXPECT_TRUE(isMapped(first));
    auto *next = static_cast<char *>(ARENA_ALLOC(&b, c.next));
    memset(next, 'b', static_cast<size_t>(c.next));
    EXPECT_EQ(next == first, c.reused);
    EXPECT_EQ(cache.chunks(), c.reused ? 0 : 1);
    b.free();
    EXPECT_EQ(cache.chunks(), c.reused ? 1 : 2);
  }
}

// Whatever arenas give back, the cache keeps no more chunks, bytes and no
// larger chunk than its bounds allow; the rest is unmapped at once, and all
// of it once the cache is released.
TEST(ChunkCache, KeepsWithinItsBoundsAndUnmapsTheRest) {
  struct Case {
    int64_t request;
    int arenas;
    int kept;
  } cases[] = {
      // Chunks of 32 KiB: the count is the bound.
      {20000, ChunkCache::kMaxChunks + 6, ChunkCache::kMaxChunks},
      // Chunks of 208 KiB: 19 fill all but 144 KiB of the bytes.
      {200000, 30, 19},
      // A chunk for a large request is never kept.
      {ChunkCache::kMaxChunkBytes, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.arenas << " arenas of " << c.request << " bytes");
    ChunkCache cache(kNever);
    std::vector<std::unique_ptr<Arena>> arenas;
    std::vector<char *> chunks;
    for (int i = 0; i < c.arenas; i++) {
      arenas.push_back(std::make_unique<Arena>(&cache));
      chunks.push_back(static_cast<char *>(ARENA_ALLOC(arenas.back().get(), c.request)));
      memset(chunks.back(), 'c', static_cast<size_t>(c.request));
    }
    for (auto &arena : arenas) arena->free();
    EXPECT_EQ(cache.chunks(), c.kept);
    EXPECT_LE(cache.bytes(), static_cast<int64_t>(ChunkCache::kMaxBytes));
    for (int i = 0; i < c.arenas; i++) EXPECT_EQ(isMapped(chunks[i]), i < c.kept) << i;
    cache.release();
    EXPECT_EQ(cache.chunks(), 0);
    EXPECT_EQ(cache.bytes(), 0);
    for (char *chunk : chunks) EXPECT_FALSE(isMapped(chunk));
  }
}

// Chunks that stay in the cache from one trim to the next were not needed
// meanwhile and go back to the system; those the load used stay.
TEST(ChunkCache, TrimUnmapsWhatTheLoadLeftUnused) {
  ChunkCache cache(kNever);
  std::array<Arena, 3> arenas{Arena(&cache), Arena(&cache), Arena(&cache)};
  std::vector<char *> chunks;
  for (Arena &a : arenas) chunks.push_back(static_cast<char *>(ARENA_ALLOC(&a, 20000)));
  for (Arena &a : arenas) a.free();
  // Just now all three were in use.
  cache.trim();
  EXPECT_EQ(cache.chunks(), 3);
  // One of them is taken again: two lay unused since the last trim.
  Arena next(&cache);
  char *taken = static_cast<char *>(ARENA_ALLOC(&next, 20000));
  cache.trim();
  EXPECT_EQ(cache.chunks(), 0);
  for (char *chunk : chunks) EXPECT_EQ(isMapped(chunk), chunk == taken);
  next.free();
  cache.trim();
  EXPECT_EQ(cache.chunks(), 1);
  cache.trim();
  EXPECT_EQ(cache.chunks(), 0);
  EXPECT_FALSE(isMapped(taken));
}
