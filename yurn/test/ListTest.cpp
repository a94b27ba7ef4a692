/*
 * Checks a list's order, removal, walking and memory use, often through text, which joins the
 * values from front to back. Several cases add a value after taking some out, because a stale
 * front or back would show only then. CountingResource stands in for the default memory resource,
 * so the last two tests can show that nodes are reused and that a list on an arena leaves the heap
 * alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "util/List.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Counts what heap lists take from and give back to the default resource.
class CountingResource : public std::pmr::memory_resource {
 public:
  // Takes over as default resource for as long as it lives, then puts the former one back. Lists
  // to be counted must be made after it and be gone before it.
  CountingResource() : previous_(std::pmr::set_default_resource(this)) {}
  ~CountingResource() override { std::pmr::set_default_resource(previous_); }
  int allocations = 0;
  int deallocations = 0;

 private:
  void *do_allocate(size_t bytes, size_t alignment) override {
    allocations++;
    // Asks previous_, not the default resource, which is now this object and would call itself
    // without end.
    return previous_->allocate(bytes, alignment);
  }
  void do_deallocate(void *p, size_t bytes, size_t alignment) override {
    deallocations++;
    previous_->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override {
    return this == &other;
  }
  std::pmr::memory_resource *previous_;
};

std::string text(const List<const char *> &list) {
  std::string s;
  for (const char *value : list) s += value;
  return s;
}

}  // namespace

TEST(List, PushInsertsAtFrontAppendAtBackPopTakesFront) {
  List<const char *> list;
  list.push("b");
  list.push("a");
  list.append("c");
  EXPECT_EQ(text(list), "abc");
  EXPECT_EQ(list.length(), 3);
  EXPECT_STREQ(list.pop(), "a");
  EXPECT_STREQ(list.pop(), "b");
  EXPECT_STREQ(list.pop(), "c");
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_EQ(list.length(), 0);
  // Popping the only value left the list truly empty: both ends work again.
  list.append("x");
  list.push("w");
  list.append("y");
  EXPECT_EQ(text(list), "wxy");
}

// For a value that is no pointer, pop returns an optional, so a stored 0 can be told from an empty
// list.
TEST(List, PopOfEmptyListGivesNothing) {
  List<int> numbers;
  EXPECT_FALSE(numbers.pop().has_value());
  numbers.append(0);
  EXPECT_EQ(numbers.pop(), std::optional<int>(0));
  EXPECT_EQ(numbers.length(), 0);
}

TEST(List, RemoveTakesFirstOccurrenceOfTheSamePointer) {
  // Arrays, because two equal literals may share one address and the test needs equal texts at
  // different ones.
  char a[] = "v", twin[] = "v", b[] = "b";
  List<char *> list;
  list.append(a);
  list.append(b);
  list.append(a);
  EXPECT_EQ(list.remove(twin), nullptr);  // equal text, other pointer
  EXPECT_EQ(list.remove(nullptr), nullptr);
  EXPECT_EQ(list.remove(a), a);
  EXPECT_EQ(list.toArray(), (std::pmr::vector<char *>{b, a}));
  // Removing the last value moves the back to the one before it.
  EXPECT_EQ(list.remove(a), a);
  // If the back still pointed at the node just removed, twin would be hung behind it and miss the
  // list.
  list.append(twin);
  EXPECT_EQ(list.toArray(), (std::pmr::vector<char *>{b, twin}));
  EXPECT_EQ(list.remove(a), nullptr);
  EXPECT_EQ(list.length(), 2);
}

TEST(List, FindReturnsFirstMatchFromFront) {
  List<const char *> list;
  for (const char *s : {"ab", "cd", "ae"}) list.append(s);
  EXPECT_STREQ(list.find([](const char *s) { return s[0] == 'a'; }), "ab");
  EXPECT_EQ(list.find([](const char *s) { return s[0] == 'z'; }), nullptr);
  EXPECT_THAT(messageOf([&] { list.find(nullptr); }), HasSubstr("predicate"));
}

TEST(List, CatAppendsOtherInOrderAndLeavesIt) {
  List<const char *> list, other;
  list.append("a");
  other.append("b");
  other.append("c");
  list.cat(other);
  EXPECT_EQ(text(list), "abc");
  EXPECT_EQ(text(other), "bc");
  // A list joined to itself stays as it is; it is not doubled.
  list.cat(list);
  EXPECT_EQ(text(list), "abc");
  List<const char *> empty;
  empty.cat(other);
  empty.append("d");  // the back is other's last value
  EXPECT_EQ(text(empty), "bcd");
}

TEST(List, ReverseAndClear) {
  List<const char *> list;
  list.reverse();
  for (const char *s : {"a", "b", "c"}) list.append(s);
  list.reverse();
  list.append("d");  // the old front is the new back
  EXPECT_EQ(text(list), "cbad");
  list.clear();
  EXPECT_EQ(list.length(), 0);
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_TRUE(list.toArray().empty());
  list.push("e");
  list.append("f");
  EXPECT_EQ(text(list), "ef");
}

TEST(List, MapVisitsFrontToBack) {
  List<const char *> list;
  for (const char *s : {"a", "b", "c"}) list.append(s);
  std::string seen;
  list.map([&](const char *s) { seen += s; });
  EXPECT_EQ(seen, "abc");
  EXPECT_THAT(messageOf([&] { list.map(nullptr); }), HasSubstr("apply"));
}

// Each change is made during the first call, on "a"; calls staying at 1 shows that map raises
// before it hands out a second value.
TEST(List, MapRaisesOnceApplyHasChangedTheList) {
  // clear and reverse count too: a walk over a cleared list would run over
  // nodes kept for reuse.
  struct Case {
    const char *change;
    void (*apply)(List<const char *> &);
  } cases[] = {
      {"append", [](List<const char *> &l) { l.append("x"); }},
      {"push", [](List<const char *> &l) { l.push("x"); }},
      {"pop", [](List<const char *> &l) { l.pop(); }},
      {"remove", [](List<const char *> &l) { l.remove(*l.begin()); }},
      {"cat",
       [](List<const char *> &l) {
         List<const char *> other;
         other.append("x");
         l.cat(other);
       }},
      {"clear", [](List<const char *> &l) { l.clear(); }},
      {"reverse", [](List<const char *> &l) { l.reverse(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    List<const char *> list;
    for (const char *s : {"a", "b", "c"}) list.append(s);
    int calls = 0;
    EXPECT_THAT(messageOf([&] {
                  list.map([&](const char *) {
                    calls++;
                    c.apply(list);
                  });
                }),
                HasSubstr("changed while it was walked"));
    EXPECT_EQ(calls, 1);
  }
}

TEST(List, NodesTakenOutAreReusedWithoutAllocating) {
  CountingResource heap;
  {
    // Kept in a variable because remove compares pointers, and a second literal "e" need not have
    // the same address.
    const char *e = "e";
    List<const char *> list;
    for (const char *s : {"a", "b", "c"}) list.append(s);
    // From here on the count must stand still: clear frees three nodes for d, e and f, then pop
    // and remove free two for g and h.
    int grown = heap.allocations;
    list.clear();
    for (const char *s : {"d", e, "f"}) list.append(s);
    list.pop();
    list.remove(e);
    list.push("g");
    list.push("h");
    EXPECT_EQ(text(list), "hgf");
    EXPECT_EQ(heap.allocations, grown);
    // Freed nodes stay with the list and go back to the resource only when it is destroyed, at the
    // end of this block.
    EXPECT_EQ(heap.deallocations, 0);
  }
  EXPECT_EQ(heap.deallocations, heap.allocations);
}

TEST(List, ArenaListTakesNothingFromTheHeap) {
  Arena arena;
  // Made after the arena, so anything the arena takes while it is constructed is not counted; from
  // here on, neither the list nor the array from toArray may ask the default resource.
  CountingResource heap;
  List<const char *> list(&arena);
  for (const char *s : {"a", "b", "c"}) list.append(s);
  list.pop();
  auto array = list.toArray();
  ASSERT_EQ(array.size(), 2u);
  EXPECT_STREQ(array[0], "b");
  EXPECT_STREQ(array[1], "c");
  EXPECT_EQ(array.get_allocator().resource(), &arena);
  EXPECT_EQ(heap.allocations, 0);
}
