#include "io/BufferPool.hpp"

#include <cstdint>

#include "util/Mem.hpp"

namespace yurn::BufferPool {

namespace {

// A free block holds the link to the next one.
struct FreeBlock {
  FreeBlock *next;
};

struct FreeList {
  FreeBlock *head = nullptr;
  int count = 0;
  // Set when the thread's list is gone: blocks given back later, by objects
  // of the thread that end after it, go to the heap.
  bool closed = false;
  ~FreeList() {
    while (head) {
      FreeBlock *next = head->next;
      Mem::free(head);
      head = next;
    }
    count = 0;
    closed = true;
  }
};

thread_local FreeList freeList;

}  // namespace

unsigned char *take() {
  FreeList &list = freeList;
  if (FreeBlock *block = list.head) {
    list.head = block->next;
    list.count--;
    return reinterpret_cast<unsigned char *>(block);
  }
  return static_cast<unsigned char *>(ALLOC(static_cast<int64_t>(kBlockSize)));
}

void give(unsigned char *block) noexcept {
  if (!block) return;
  FreeList &list = freeList;
  if (list.count >= kMaxFree || list.closed) {
    Mem::free(block);
    return;
  }
  auto *free = reinterpret_cast<FreeBlock *>(block);
  free->next = list.head;
  list.head = free;
  list.count++;
}

int available() noexcept { return freeList.count; }

}  // namespace yurn::BufferPool
