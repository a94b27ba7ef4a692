/*
 * Checks Bit, a set of unsigned 64-bit numbers: its members, its ordered walks, comparison and
 * algebra. Tests build a set with make() and read it back with members(), which goes through
 * map(), so comparing the resulting vectors checks order as well as content. Besides map() and
 * rmap() a set has a cursor of its own, moved by next() and set back by rewind(). The static
 * operations take pointers, where one null operand stands for the empty set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "util/Bit.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

using Members = std::vector<uint64_t>;
// No value stands for a null set.
using Operand = std::optional<Members>;
using ::testing::HasSubstr;

// 2 to the power of 40; cut to 32 bits it would become 0.
constexpr uint64_t kBig = uint64_t{1} << 40;

Bit make(const Members &members) {
  Bit b;
  for (uint64_t n : members) b.put(n);
  return b;
}

Members members(const Bit &b) {
  Members out;
  b.map([&](uint64_t n) { out.push_back(n); });
  return out;
}

// The operand as a pointer into storage that outlives the call.
const Bit *pointer(const Operand &operand, Bit &storage) {
  // A missing value becomes a null pointer, while an empty Members becomes a real set without
  // members. The tables use both, as they must give the same results.
  if (!operand) return nullptr;
  storage = make(*operand);
  return &storage;
}

}  // namespace

TEST(Bit, PutMemberRemoveAndLength) {
  Bit b;
  EXPECT_EQ(b.length(), 0u);
  EXPECT_TRUE(b.put(7));
  // put() tells whether the number was new, so a duplicate gives false and leaves the length at 1.
  EXPECT_FALSE(b.put(7));
  EXPECT_EQ(b.length(), 1u);
  EXPECT_TRUE(b.put(0));
  EXPECT_TRUE(b.put(UINT64_MAX));
  EXPECT_TRUE(b.member(7) && b.member(0) && b.member(UINT64_MAX));
  EXPECT_FALSE(b.member(8));
  EXPECT_EQ(b.length(), 3u);
  EXPECT_FALSE(b.remove(8));
  EXPECT_TRUE(b.remove(7));
  EXPECT_FALSE(b.remove(7));
  EXPECT_EQ(b.length(), 2u);
  b.clear();
  EXPECT_EQ(b.length(), 0u);
  EXPECT_FALSE(b.member(0));
}

TEST(Bit, MapAscendsAndRmapDescends) {
  Bit b = make({9, UINT64_MAX, 3, kBig, 0});
  EXPECT_EQ(members(b), (Members{0, 3, 9, kBig, UINT64_MAX}));
  Members down;
  b.rmap([&](uint64_t n) { down.push_back(n); });
  EXPECT_EQ(down, (Members{UINT64_MAX, kBig, 9, 3, 0}));
  Bit empty;
  // The callback fails the test if it is called at all.
  empty.rmap([](uint64_t) { ADD_FAILURE(); });
}

TEST(Bit, NextWalksOnceUntilRewind) {
  Bit b = make({3, 7, 9});
  EXPECT_EQ(b.next(), 3);
  EXPECT_EQ(b.next(), 7);
  b.put(1);  // below the cursor: not returned in this walk
  EXPECT_EQ(b.next(), 9);
  EXPECT_EQ(b.next(), -1);
  EXPECT_EQ(b.next(), -1);
  // Reaching the end does not restart the walk: -1 repeats until rewind(), after which the 1 added
  // behind the cursor is found.
  b.rewind();
  EXPECT_EQ(b.next(), 1);
}

// 5000000000 is above 4294967296; a cursor or result of 32 bits would return 705032704 instead.
TEST(Bit, NextKeepsMembersBeyond32Bits) {
  Bit b = make({5000000000, kBig});
  EXPECT_EQ(b.next(), 5000000000);
  EXPECT_EQ(b.next(), static_cast<int64_t>(kBig));
  EXPECT_EQ(b.next(), -1);
}

// Getting -1 from an empty set must not move the cursor past 0, or the member added next would be
// missed.
TEST(Bit, NextOnEmptySetStartsAtZeroOnceMembersArrive) {
  Bit b;
  EXPECT_EQ(b.next(), -1);
  b.put(0);
  EXPECT_EQ(b.next(), 0);
}

// After 7 was returned the walk goes on above 7, even though clear() removed that member: 5 is
// passed over and 20 is found.
TEST(Bit, ClearKeepsTheWalkPosition) {
  Bit b = make({3, 7, 9});
  EXPECT_EQ(b.next(), 3);
  EXPECT_EQ(b.next(), 7);
  b.clear();
  EXPECT_EQ(b.next(), -1);
  b.put(5);
  b.put(20);
  EXPECT_EQ(b.next(), 20);
}

TEST(Bit, MoveHandsOverMembersAndLeavesEmptySet) {
  Bit a = make({1, 2});
  EXPECT_EQ(a.next(), 1);
  Bit b(std::move(a));
  EXPECT_EQ(members(b), (Members{1, 2}));
  // The cursor moves along with the members: a had returned 1, so b goes on with 2, and c,
  // assigned from b after that, is at its end. The emptied set stays usable.
  EXPECT_EQ(b.next(), 2);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(a.next(), -1);
  Bit c = make({5});
  c = std::move(b);
  EXPECT_EQ(members(c), (Members{1, 2}));
  EXPECT_EQ(c.next(), -1);
  a.put(4);
  EXPECT_EQ(a.next(), 4);
}

TEST(Bit, ComparisonsTreatNullAsEmptySet) {
  struct Case {
    Operand s, t;
    // lt is the proper subset relation, not an ordering: {1, 3} against {1, 2, 4} is false, and so
    // is a set against its equal.
    bool lt, eq;
  } cases[] = {
      {Members{1}, Members{1, 2}, true, false},     {Members{1, 2}, Members{1, 2}, false, true},
      {Members{1, 2}, Members{1}, false, false},    {Members{1, 3}, Members{1, 2, 4}, false, false},
      {Members{1, 2}, Members{2, 3}, false, false}, {Members{kBig}, Members{0, kBig}, true, false},
      {Members{}, Members{4}, true, false},         {Members{}, Members{}, false, true},
      {std::nullopt, Members{1}, true, false},      {Members{1}, std::nullopt, false, false},
      {std::nullopt, Members{}, false, true},       {Members{}, std::nullopt, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.s) + " vs " + ::testing::PrintToString(c.t));
    Bit sStorage, tStorage;
    const Bit *s = pointer(c.s, sStorage), *t = pointer(c.t, tStorage);
    EXPECT_EQ(Bit::lt(s, t), c.lt);
    EXPECT_EQ(Bit::eq(s, t), c.eq);
    EXPECT_EQ(Bit::eq(t, s), c.eq);
  }
}

TEST(Bit, SameObjectIsEqualButNoProperSubset) {
  Bit a = make({1, 2});
  EXPECT_TRUE(Bit::eq(&a, &a));
  EXPECT_FALSE(Bit::lt(&a, &a));
  // Two null pointers are equal, whereas lt() and the algebra refuse them.
  EXPECT_TRUE(Bit::eq(nullptr, nullptr));
}

TEST(Bit, AlgebraBuildsNewSets) {
  struct Case {
    Operand s, t;
    // minus keeps what only s has, diff what exactly one of the two has: {1, 2} and {2, 3} give
    // {1} and {1, 3}.
    Members union_, inter, minus, diff;
  } cases[] = {
      {Members{1, 2, 3}, Members{2}, {1, 2, 3}, {2}, {1, 3}, {1, 3}},
      {Members{1, 2}, Members{2, 3}, {1, 2, 3}, {2}, {1}, {1, 3}},
      {Members{2, 3}, Members{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {2, 3}, {}, {1, 4, 5}},
      {Members{1, 2, 3, 4, 5},
       Members{5, 9},
       {1, 2, 3, 4, 5, 9},
       {5},
       {1, 2, 3, 4},
       {1, 2, 3, 4, 9}},
      {Members{0, kBig, UINT64_MAX},
       Members{kBig},
       {0, kBig, UINT64_MAX},
       {kBig},
       {0, UINT64_MAX},
       {0, UINT64_MAX}},
      {Members{}, Members{4}, {4}, {}, {}, {4}},
      {std::nullopt, Members{1, 2}, {1, 2}, {}, {}, {1, 2}},
      {Members{1, 2}, std::nullopt, {1, 2}, {}, {1, 2}, {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.s) + " vs " + ::testing::PrintToString(c.t));
    Bit sStorage, tStorage;
    const Bit *s = pointer(c.s, sStorage), *t = pointer(c.t, tStorage);
    EXPECT_EQ(members(Bit::union_(s, t)), c.union_);
    EXPECT_EQ(members(Bit::inter(s, t)), c.inter);
    EXPECT_EQ(members(Bit::minus(s, t)), c.minus);
    EXPECT_EQ(members(Bit::diff(s, t)), c.diff);
  }
}

// With a null operand the union is a copy of the other set, so changing it must not reach t.
TEST(Bit, CopyOfAnOperandIsIndependent) {
  Bit t = make({1, 2});
  Bit u = Bit::union_(nullptr, &t);
  u.put(3);
  u.remove(1);
  EXPECT_EQ(members(t), (Members{1, 2}));
  EXPECT_EQ(members(u), (Members{2, 3}));
}

TEST(Bit, BothOperandsNullIsRefused) {
  struct Case {
    const char *name;
    // lt() returns a bool, so a lambda drops its result and returns an empty set to fit this
    // signature. eq() is left out because it accepts two nulls.
    Bit (*operation)(const Bit *, const Bit *);
  } cases[] = {
      {"lt", [](const Bit *s, const Bit *t) { return Bit::lt(s, t), Bit(); }},
      {"union", Bit::union_},
      {"inter", Bit::inter},
      {"minus", Bit::minus},
      {"diff", Bit::diff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(messageOf([&] { c.operation(nullptr, nullptr); }), HasSubstr("Both bit sets"));
  }
}
