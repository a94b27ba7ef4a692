/*
 * Checks a hash table and a hash set that hold pointers and find them through caller-supplied
 * compare and hash functions. Much of it concerns walks: lists, map, iterators and the resumable
 * next share one order, and next tolerates changes that map refuses. The set tests add the algebra
 * on two sets, which requires matching functions and arena. Keys, values and members live in the
 * tests' own arrays or literals, so many checks compare addresses to tell equal entries apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "util/Set.hpp"
#include "util/Str.hpp"
#include "util/Table.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

using StrTable = Table<const char *, const char *>;
using StrSet = Set<const char *>;
using ::testing::HasSubstr;

// Integer keys as the application has them: compared and hashed by value.
int cmpInt(const int *a, const int *b) { return *a - *b; }
// Goes with cmpInt: keys that compare equal must hash equal, or a lookup would search the wrong
// bucket.
unsigned hashInt(const int *x) { return static_cast<unsigned>(*x); }
// Every key in one bucket, so that walks and removals run along one chain.
unsigned hashSame(const int *) { return 7; }
// Gives a set that compares like the others but hashes differently, which the algebra must refuse.
unsigned otherHash(const char *x) { return Str::hash(x) + 1; }

// Collects members by content in sorted order, so expectations depend on neither bucket order nor
// which of two equal pointers is held.
std::set<std::string> texts(const StrSet &set) {
  std::set<std::string> texts;
  for (const char *member : set.members()) texts.insert(member);
  return texts;
}

}  // namespace

// The count is the largest available size strictly below the hint, with a floor of 19 for tables
// and 127 for sets. A hint of 37 therefore still gives a table 19 buckets and 38 gives 37, while a
// set stays at 127 until the hint passes 509.
TEST(Table, BucketCountComesFromHint) {
  struct Case {
    int hint, table, set;
  } cases[] = {{0, 19, 127},       {37, 19, 127},         {38, 37, 127},        {68, 67, 127},
               {127, 67, 127},     {128, 127, 127},       {509, 127, 127},      {510, 509, 509},
               {1022, 1021, 1021}, {65521, 32771, 32771}, {65522, 65521, 65521}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(StrTable(c.hint, Str::cmp, Str::hash).buckets(), c.table);
    EXPECT_EQ(StrSet(c.hint, Str::cmp, Str::hash).buckets(), c.set);
  }
}

// Each call has just one bad argument, so the message shows which check refused it.
TEST(Table, ConstructionChecksArguments) {
  EXPECT_THAT(messageOf([] { StrTable(-1, Str::cmp, Str::hash); }), HasSubstr("hint -1"));
  EXPECT_THAT(messageOf([] { StrTable(0, nullptr, Str::hash); }), HasSubstr("compare function"));
  EXPECT_THAT(messageOf([] { StrTable(0, Str::cmp, nullptr); }), HasSubstr("hash function"));
  EXPECT_THAT(messageOf([] { StrSet(-1, Str::cmp, Str::hash); }), HasSubstr("hint -1"));
  EXPECT_THAT(messageOf([] { StrSet(0, nullptr, Str::hash); }), HasSubstr("compare function"));
  EXPECT_THAT(messageOf([] { StrSet(0, Str::cmp, nullptr); }), HasSubstr("hash function"));
}

TEST(Table, PutReplacesValueAndKeepsFirstKey) {
  // Two arrays with equal text but different addresses, so the key check below can tell which
  // pointer the table kept.
  char first[] = "key", second[] = "key";
  StrTable table(0, Str::cmp, Str::hash);
  EXPECT_EQ(table.put(first, "v1"), nullptr);
  // Replacing returns the old value, and a null return means that the key was not bound before.
  EXPECT_STREQ(table.put(second, "v2"), "v1");
  EXPECT_EQ(table.length(), 1);
  EXPECT_STREQ(table.get("key"), "v2");
  EXPECT_EQ(table.keys().front(), first);
  EXPECT_EQ(table.get("other"), nullptr);
  EXPECT_TRUE(table.has("key"));
  EXPECT_FALSE(table.has("other"));
  // Only has accepts a null key and answers false; get, put and remove raise.
  EXPECT_FALSE(table.has(nullptr));
  EXPECT_THAT(messageOf([&] { table.get(nullptr); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([&] { table.put(nullptr, "v"); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([&] { table.remove(nullptr); }), HasSubstr("key"));
  EXPECT_STREQ(table.remove("key"), "v2");
  EXPECT_EQ(table.remove("key"), nullptr);
  EXPECT_EQ(table.length(), 0);
}

TEST(Table, WalksShareOneOrderAndNextGivesValues) {
  // Key i is bound to the address of values[i], so any walk can be checked by looking up
  // values[*key]. With 50 keys in 19 buckets, some chains must hold several bindings.
  int keys[50], values[50];
  Table<const int *, int *> table(0, cmpInt, hashInt);
  for (int i = 0; i < 50; i++) {
    keys[i] = i;
    table.put(&keys[i], &values[i]);
  }
  auto order = table.keys();
  auto pairs = table.toArray();
  ASSERT_EQ(order.size(), 50u);
  ASSERT_EQ(pairs.size(), 50u);
  std::vector<const int *> mapped, iterated;
  table.map([&](const int *key, int *&) { mapped.push_back(key); });
  for (const auto &[key, value] : table) iterated.push_back(key);
  for (size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ(pairs[i].first, order[i]);
    EXPECT_EQ(pairs[i].second, &values[*order[i]]);
    EXPECT_EQ(mapped[i], order[i]);
    EXPECT_EQ(iterated[i], order[i]);
    EXPECT_EQ(table.next(), &values[*order[i]]);
  }
  EXPECT_EQ(table.next(), nullptr);
  // Binds key 0 to another value after the walk has ended. This must not restart the walk, and the
  // check after rewind asks the table for the value because order[0] may be this very key.
  table.put(&keys[0], &values[1]);
  EXPECT_EQ(table.next(), nullptr);  // until rewound
  table.rewind();
  EXPECT_EQ(table.next(), table.get(order[0]));
}

TEST(Table, MapMayChangeValuesButNotTheTable) {
  StrTable table(0, Str::cmp, Str::hash);
  table.put("a", "1");
  table.put("b", "2");
  // The value arrives by reference, so assigning to it rebinds the key without counting as a
  // change to the table.
  table.map([](const char *, const char *&value) { value = "changed"; });
  EXPECT_STREQ(table.get("a"), "changed");
  EXPECT_STREQ(table.get("b"), "changed");
  EXPECT_THAT(messageOf([&] { table.map(nullptr); }), HasSubstr("apply"));
  // Any put or remove call counts as a change, even one that only replaces a value or finds
  // nothing to remove.
  struct Case {
    const char *change;
    void (*apply)(StrTable &);
  } cases[] = {
      {"put of a bound key", [](StrTable &t) { t.put("a", "3"); }},
      {"put of a new key", [](StrTable &t) { t.put("c", "3"); }},
      {"remove of an absent key", [](StrTable &t) { t.remove("absent"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    int calls = 0;
    EXPECT_THAT(messageOf([&] {
                  table.map([&](const char *, const char *&) {
                    calls++;
                    c.apply(table);
                  });
                }),
                HasSubstr("changed while it was walked"));
    // The table holds two bindings, so a single call shows that the change is noticed before the
    // walk reaches the second one.
    EXPECT_EQ(calls, 1);
  }
}

TEST(Table, WalkGoesOnAfterRemovalOfUpcomingOrCurrentBinding) {
  // Keys in distinct buckets and keys in one chain; with and without a full
  // list of bindings kept for reuse.
  for (auto hash : {hashInt, hashSame}) {
    // With 100, the loops below first fill the table and empty it again, so the six bindings under
    // test are put while spare ones are at hand.
    for (int kept : {0, 100}) {
      SCOPED_TRACE(::testing::Message() << "one chain " << (hash == hashSame) << " kept " << kept);
      int keys[6], extra[100];
      Table<const int *, const int *> table(0, cmpInt, hash);
      for (int i = 0; i < kept; i++) {
        extra[i] = 1000 + i;
        table.put(&extra[i], &extra[i]);
      }
      for (int i = 0; i < kept; i++) table.remove(&extra[i]);
      ASSERT_EQ(table.spare(), kept);
      for (int i = 0; i < 6; i++) {
        keys[i] = i;
        table.put(&keys[i], &keys[i]);
      }
      auto order = table.keys();
      EXPECT_EQ(table.next(), order[0]);
      // The walk's place must move past a binding that is removed before it is reached, or next
      // would follow a binding no longer in the table. Here it goes from 0 straight to 2.
      EXPECT_EQ(table.remove(order[1]), order[1]);  // the upcoming one
      EXPECT_EQ(table.next(), order[2]);
      EXPECT_EQ(table.remove(order[2]), order[2]);  // the one just returned
      EXPECT_EQ(table.next(), order[3]);
      EXPECT_EQ(table.next(), order[4]);
      EXPECT_EQ(table.remove(order[5]), order[5]);  // the last one
      EXPECT_EQ(table.next(), nullptr);
      // Six bindings less the three removed, whichever way the keys were spread over buckets.
      EXPECT_EQ(table.length(), 3);
    }
  }
}

TEST(Table, PutsDuringWalkNeitherRepeatNorSkipBindings) {
  // The table never rehashes, so thousands of puts into 19 buckets leave the
  // walk's place where it was.
  std::vector<int> keys(4000);
  for (int i = 0; i < 4000; i++) keys[i] = i;
  Table<const int *, const int *> table(0, cmpInt, hashInt);
  for (int i = 0; i < 100; i++) table.put(&keys[i], &keys[i]);
  std::vector<int> seen(4000);
  // Starts the walk before the bulk of the puts, so its place is already set when the chains grow.
  seen[*table.next()]++;
  for (int i = 100; i < 4000; i++) table.put(&keys[i], &keys[i]);
  for (const int *value; (value = table.next());) seen[*value]++;
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], 1) << i;
  // A new binding may land ahead of the walk or behind it, so it is seen once or not at all. The
  // first 100 were there from the start and must be seen exactly once.
  for (int i = 100; i < 4000; i++) EXPECT_LE(seen[i], 1) << i;
  EXPECT_EQ(table.buckets(), 19);
}

TEST(Table, HeapTableKeepsAHundredRemovedBindingsArenaTableAll) {
  // One key more than the heap table keeps for reuse, so after all removals its spare count stops
  // at 100 while the arena table's reaches 101.
  int keys[101];
  Arena arena;
  Table<const int *, const int *> heap(0, cmpInt, hashInt), inArena(0, cmpInt, hashInt, &arena);
  for (int i = 0; i < 101; i++) {
    keys[i] = i;
    heap.put(&keys[i], &keys[i]);
    inArena.put(&keys[i], &keys[i]);
  }
  for (int i = 0; i < 101; i++) {
    heap.remove(&keys[i]);
    inArena.remove(&keys[i]);
  }
  EXPECT_EQ(heap.spare(), 100);
  EXPECT_EQ(inArena.spare(), 101);
  // Kept bindings serve new keys.
  heap.put(&keys[5], &keys[6]);
  // One spare binding was taken for the new key, so the count drops from 100 to 99.
  EXPECT_EQ(heap.spare(), 99);
  EXPECT_EQ(heap.get(&keys[5]), &keys[6]);
  EXPECT_EQ(heap.keys().front(), &keys[5]);
  // The list that keys returns also draws its memory from the table's arena.
  EXPECT_EQ(inArena.keys().get_allocator().resource(), &arena);
}

TEST(Set, PutReplacesEqualMemberWithoutGrowing) {
  char first[] = "admin", second[] = "admin", other[] = "user";
  StrSet set(0, Str::cmp, Str::hash);
  set.put(first);
  set.put(other);
  set.put(second);
  EXPECT_EQ(set.length(), 2);
  EXPECT_TRUE(set.member("admin"));
  EXPECT_FALSE(set.member("guest"));
  // The set now holds the pointer put last. This is the reverse of a table, which keeps its first
  // key and replaces only the value.
  EXPECT_EQ(set.remove("admin"), second);
  EXPECT_EQ(set.remove("admin"), nullptr);
  EXPECT_EQ(set.length(), 1);
  EXPECT_THAT(messageOf([&] { set.member(nullptr); }), HasSubstr("member"));
  EXPECT_THAT(messageOf([&] { set.put(nullptr); }), HasSubstr("member"));
  EXPECT_THAT(messageOf([&] { set.remove(nullptr); }), HasSubstr("member"));
  EXPECT_THAT(messageOf([&] { set.map(nullptr); }), HasSubstr("apply"));
}

TEST(Set, WalksVisitEveryMemberAndMapNoticesChanges) {
  StrSet set(0, Str::cmp, Str::hash);
  for (const char *m : {"a", "b", "c"}) set.put(m);
  // Taken before any walk as the reference order for map and next.
  std::vector<const char *> order(set.members().begin(), set.members().end());
  std::vector<const char *> mapped, walked;
  set.map([&](const char *m) { mapped.push_back(m); });
  for (const char *m; (m = set.next());) walked.push_back(m);
  EXPECT_EQ(mapped, order);
  EXPECT_EQ(walked, order);
  EXPECT_EQ(set.next(), nullptr);
  set.rewind();
  EXPECT_EQ(set.next(), order[0]);
  // Removes the member that next would return, so the walk has to go on with the third one.
  EXPECT_EQ(set.remove(order[1]), order[1]);
  EXPECT_EQ(set.next(), order[2]);
  // The plus signs turn the lambdas into plain function pointers, giving both list entries one
  // type. Adding a new member and removing an absent one each count as a change during map.
  for (auto apply : {+[](StrSet &s) { s.put("d"); }, +[](StrSet &s) { s.remove("zz"); }}) {
    EXPECT_THAT(messageOf([&] { set.map([&](const char *) { apply(set); }); }),
                HasSubstr("changed while it was walked"));
  }
}

TEST(Set, Algebra) {
  char b2[] = "b";  // equal to t's "b", another pointer
  StrSet s(0, Str::cmp, Str::hash), t(0, Str::cmp, Str::hash);
  // The cast is needed because a braced list in a range loop must have a single element type, and
  // b2 alone would be a char pointer.
  for (const char *m : {"a", static_cast<const char *>(b2), "c"}) s.put(m);
  for (const char *m : {"b", "c", "d"}) t.put(m);
  // A null operand acts as an empty set: unite and diff then return the other set's members, inter
  // returns none, and minus depends on which side is null. With s = {a, b, c} and t = {b, c, d},
  // minus gives {a} one way and {d} the other.
  struct Case {
    const char *operation;
    StrSet (*op)(const StrSet *, const StrSet *);
    const StrSet *first, *second;
    std::set<std::string> expected;
  } cases[] = {
      {"unite", StrSet::unite, &s, &t, {"a", "b", "c", "d"}},
      {"unite null", StrSet::unite, nullptr, &t, {"b", "c", "d"}},
      {"unite with null", StrSet::unite, &s, nullptr, {"a", "b", "c"}},
      {"inter", StrSet::inter, &s, &t, {"b", "c"}},
      {"inter null", StrSet::inter, nullptr, &t, {}},
      {"inter with null", StrSet::inter, &s, nullptr, {}},
      {"minus", StrSet::minus, &s, &t, {"a"}},
      {"minus reversed", StrSet::minus, &t, &s, {"d"}},
      {"minus null", StrSet::minus, nullptr, &s, {}},
      {"minus with null", StrSet::minus, &s, nullptr, {"a", "b", "c"}},
      {"diff", StrSet::diff, &s, &t, {"a", "d"}},
      {"diff null", StrSet::diff, nullptr, &t, {"b", "c", "d"}},
      {"diff with null", StrSet::diff, &s, nullptr, {"a", "b", "c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    StrSet result = c.op(c.first, c.second);
    EXPECT_EQ(texts(result), c.expected);
    // The operands do not change.
    EXPECT_EQ(texts(s), (std::set<std::string>{"a", "b", "c"}));
  }
  // In a union t's member replaces the equal member of s.
  StrSet both = StrSet::unite(&s, &t);
  // Compares addresses, since both members read "b". Swapping the operands below makes b2 the one
  // that remains, so the second operand wins.
  EXPECT_NE(both.remove("b"), b2);
  EXPECT_EQ(StrSet::unite(&t, &s).remove("b"), b2);
}

TEST(Set, AlgebraChecksItsOperands) {
  Arena arena;
  StrSet s(0, Str::cmp, Str::hash), otherHashed(0, Str::cmp, otherHash),
      inArena(0, Str::cmp, Str::hash, &arena);
  // One null operand is accepted, but two are refused by all four operations, as neither could
  // supply the functions for a result.
  EXPECT_THAT(messageOf([] { StrSet::unite(nullptr, nullptr); }), HasSubstr("Both sets"));
  EXPECT_THAT(messageOf([] { StrSet::inter(nullptr, nullptr); }), HasSubstr("Both sets"));
  EXPECT_THAT(messageOf([] { StrSet::diff(nullptr, nullptr); }), HasSubstr("Both sets"));
  EXPECT_THAT(messageOf([] { StrSet::minus(nullptr, nullptr); }), HasSubstr("Both sets"));
  const char *shared = "differ in their compare function, hash function or arena";
  for (auto op : {StrSet::unite, StrSet::inter, StrSet::minus, StrSet::diff}) {
    EXPECT_THAT(messageOf([&] { op(&s, &otherHashed); }), HasSubstr(shared));
    // The functions agree here and only the arena differs, which is enough to be refused.
    EXPECT_THAT(messageOf([&] { op(&inArena, &s); }), HasSubstr(shared));
  }
  // Results live with their operands.
  inArena.put("x");
  StrSet copy = StrSet::unite(&inArena, nullptr);
  EXPECT_EQ(texts(copy), std::set<std::string>{"x"});
  // Operands must share an arena, so a union of the copy with its source can succeed only if the
  // copy was made in that arena.
  EXPECT_NO_THROW(StrSet::unite(&copy, &inArena));
}
