#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "io/BufferPool.hpp"

using namespace yurn;

namespace {

// Runs f on a thread of its own, whose free list starts empty and is emptied
// when the thread ends (a block left behind would show as a leak).
template <typename F>
void onNewThread(F &&f) {
  std::thread thread(std::forward<F>(f));
  thread.join();
}

}  // namespace

TEST(BufferPool, BlocksComeBackLastInFirstOutUpToTheBound) {
  onNewThread([] {
    EXPECT_EQ(BufferPool::available(), 0);
    std::vector<unsigned char *> blocks;
    for (int i = 0; i < BufferPool::kMaxFree + 8; i++) {
      unsigned char *block = BufferPool::take();
      memset(block, i, BufferPool::kBlockSize);  // the whole block is writable
      blocks.push_back(block);
    }
    EXPECT_EQ(std::set<unsigned char *>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (unsigned char *block : blocks) BufferPool::give(block);
    BufferPool::give(nullptr);
    EXPECT_EQ(BufferPool::available(), BufferPool::kMaxFree) << "beyond the bound go to the heap";
    // The list keeps the first kMaxFree given back, newest on top.
    for (int i = BufferPool::kMaxFree - 1; i >= 0; i--) {
      ASSERT_EQ(BufferPool::take(), blocks[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(BufferPool::available(), i);
    }
    unsigned char *fresh = BufferPool::take();
    EXPECT_EQ(BufferPool::available(), 0);
    for (int i = 0; i < BufferPool::kMaxFree; i++) BufferPool::give(blocks[static_cast<size_t>(i)]);
    BufferPool::give(fresh);
    EXPECT_EQ(BufferPool::available(), BufferPool::kMaxFree);
  });
}

TEST(BufferPool, EachThreadKeepsItsOwnListAndEmptiesItAtItsEnd) {
  int before = BufferPool::available();
  unsigned char *crossing = nullptr;
  onNewThread([&] {
    unsigned char *block = BufferPool::take();
    crossing = BufferPool::take();
    BufferPool::give(block);
    EXPECT_EQ(BufferPool::available(), 1);
  });
  onNewThread([&] {
    EXPECT_EQ(BufferPool::available(), 0) << "another thread's blocks";
    // A block taken on one thread goes back on another.
    BufferPool::give(crossing);
    EXPECT_EQ(BufferPool::available(), 1);
    EXPECT_EQ(BufferPool::take(), crossing);
    BufferPool::give(crossing);
  });
  EXPECT_EQ(BufferPool::available(), before);
}
