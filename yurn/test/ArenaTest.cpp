#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory_resource>
#include <thread>
#include <vector>

#include "util/Arena.hpp"

using namespace yurn;
using ::testing::HasSubstr;

namespace {
uintptr_t address(void *p) { return reinterpret_cast<uintptr_t>(p); }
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
