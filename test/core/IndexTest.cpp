/*
 * Checks how an index of object pointers grows, sorts, removes and walks. The tests own the items
 * and hand over their addresses, so the items must outlive the index and their container must not
 * reallocate meanwhile. A helper walks the index in one direction and returns the keys it saw,
 * which the tests compare with an expected list. Such a walk also leaves the index in that order,
 * and the tests on changed keys build on this for the walk that follows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "TestSupport.hpp"
#include "core/Index.hpp"

using namespace ostrane;
using yurn::test::messageOf;

namespace {

struct Item {
  int key;
};

// The comparison a.key > b.key converts to 1 or 0, so the result is -1, 0 or 1, with 0 for equal
// keys.
int ascending(const Item &a, const Item &b) { return a.key < b.key ? -1 : a.key > b.key; }
int descending(const Item &a, const Item &b) { return ascending(b, a); }

std::vector<int> keys(Index<Item> &index, SortDirection direction) {
  std::vector<int> seen;
  index.map(direction, [&](Item &item) { seen.push_back(item.key); });
  return seen;
}

TEST(IndexTest, PutBeyondTheCapacityGrowsItByAHundredAndKeepsEveryObject) {
  std::vector<Item> items(101);
  // Keys go in as 100 down to 0, the reverse of the expected walk, so insertion order cannot pass
  // for sorting.
  for (int i = 0; i < 101; i++) items[i].key = 100 - i;
  Index<Item> index(ascending, descending, 100);
  // The 101st put finds all 100 slots taken and raises the capacity to 100 + 100 = 200.
  for (Item &item : items) index.put(&item);
  EXPECT_EQ(index.capacity(), 200);
  EXPECT_EQ(index.size(), 101);
  std::vector<int> expected;
  for (int i = 0; i <= 100; i++) expected.push_back(i);
  EXPECT_EQ(keys(index, SortDirection::Ascending), expected);
}

TEST(IndexTest, MapSortsByTheDirectionsComparator) {
  Item items[] = {{2}, {3}, {1}};
  // With a capacity of 0 the first put already has to grow the index.
  Index<Item> index(ascending, descending, 0);
  for (Item &item : items) index.put(&item);
  EXPECT_EQ(keys(index, SortDirection::Ascending), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(keys(index, SortDirection::Descending), (std::vector<int>{3, 2, 1}));
}

// The index keeps the order of its last walk; a later walk after some keys
// changed must still come out fully sorted, whichever way they moved.
TEST(IndexTest, MapAfterKeysChangedSortsAgain) {
  struct Case {
    const char *what;
    std::function<void(std::vector<Item> &)> change;
  };
  const Case cases[] = {
      {"nothing", [](std::vector<Item> &) {}},
      {"first to last", [](std::vector<Item> &v) { v[0].key = 1000; }},
      {"last to first", [](std::vector<Item> &v) { v[99].key = -1; }},
      {"one into the middle", [](std::vector<Item> &v) { v[10].key = 60; }},
      {"every tenth", [](std::vector<Item> &v) {
         // Objects 0, 10 and 20 get keys 97, 87 and 77, which untouched objects still hold, so
         // moved keys also meet duplicates.
         for (size_t i = 0; i < v.size(); i += 10) v[i].key = 97 - static_cast<int>(i);
       }},
      {"reversed", [](std::vector<Item> &v) {
         for (size_t i = 0; i < v.size(); i++) v[i].key = -static_cast<int>(i);
       }},
      {"all equal", [](std::vector<Item> &v) { for (Item &item : v) item.key = 7; }},
      {"scrambled", [](std::vector<Item> &v) {
         // 37 and 41 share no factor, so the keys run through 0 to 40 in mixed order and repeat
         // after 41 objects.
         for (size_t i = 0; i < v.size(); i++) v[i].key = static_cast<int>((i * 37) % 41);
       }},
  };
  // A told index hears of each changed object, a found one of none.
  for (auto changes : {Index<Item>::Changes::Found, Index<Item>::Changes::Told})
    for (const Case &c : cases) {
      std::vector<Item> items(100);
      for (int i = 0; i < 100; i++) items[i].key = i;
      Index<Item> index(ascending, descending, Index<Item>::kGrowth, changes);
      for (Item &item : items) index.put(&item);
      // The keys are thrown away; the walk is made for the ascending order it leaves behind, from
      // which the next one starts.
      keys(index, SortDirection::Ascending);
      std::vector<Item> before = items;
      c.change(items);
      // The touch comes after the key has changed, and goes to the objects whose key differs from
      // the copy; in the case "nothing" there are none.
      if (changes == Index<Item>::Changes::Told)
        for (std::size_t i = 0; i < items.size(); i++)
          if (items[i].key != before[i].key) index.touch(&items[i]);
      std::vector<int> expected;
      for (const Item &item : items) expected.push_back(item.key);
      // Plain ints are sorted here, so objects with equal keys may come out in either order.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(keys(index, SortDirection::Ascending), expected) << c.what;
      std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(keys(index, SortDirection::Descending), expected) << c.what;
    }
}

// Told of every change, a walk in the direction of the one before compares
// only what was touched or put since, each placed by a binary search.
TEST(IndexTest, ATouchedIndexComparesOnlyWhatMoved) {
  int comparisons = 0;
  auto counted = [&](const Item &a, const Item &b) {
    comparisons++;
    return ascending(a, b);
  };
  std::vector<Item> items(1000);
  // 7919 shares no factor with 1000, so each key from 0 to 999 occurs once: 0, 919, 838 and so on.
  for (int i = 0; i < 1000; i++) items[i].key = (i * 7919) % 1000;
  Item late{-5};
  Index<Item> index(counted, descending, Index<Item>::kGrowth, Index<Item>::Changes::Told);
  for (Item &item : items) index.put(&item);
  std::vector<int> expected;
  for (int i = 0; i < 1000; i++) expected.push_back(i);
  EXPECT_EQ(keys(index, SortDirection::Ascending), expected);

  comparisons = 0;
  EXPECT_EQ(keys(index, SortDirection::Ascending), expected);
  EXPECT_EQ(comparisons, 0);

  // Key 500 goes last, key 10 first; a new item comes before them all.
  auto at = [&](int key) -> Item & {
    return *std::find_if(items.begin(), items.end(), [&](const Item &i) { return i.key == key; });
  };
  // Both objects are looked up while they still have their old keys; the references stay valid
  // because the vector is not resized.
  Item &middle = at(500), &low = at(10);
  index.touch(&middle);
  index.touch(&low);
  middle.key = 2000;
  low.key = -1;
  index.put(&late);
  index.remove(&at(999));
  comparisons = 0;
  std::vector<int> seen = keys(index, SortDirection::Ascending);
  // Three objects need placing, and a binary search among about 1000 takes some 10 comparisons, so
  // about 30 in all. Merely checking the order of the whole array would take 999.
  EXPECT_LT(comparisons, 60);
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](int key) { return key == 500 || key == 10 || key == 999; }),
                 expected.end());
  expected.insert(expected.begin(), {-5, -1});
  expected.push_back(2000);
  EXPECT_EQ(seen, expected);

  // The other direction, and back, sorts every object again.
  std::vector<int> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(keys(index, SortDirection::Descending), reversed);
  EXPECT_EQ(keys(index, SortDirection::Ascending), expected);
  // Touching most of them is a whole sort.
  for (Item &item : items) {
    // The object with key 999 is touched too, although it was removed; the size check below would
    // show if that brought it back.
    index.touch(&item);
    item.key = -item.key;
  }
  seen = keys(index, SortDirection::Ascending);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.size(), expected.size());
}

TEST(IndexTest, RemoveTakesOutOneSlotOfThatVeryObject) {
  Item items[] = {{1}, {2}, {3}};
  Item absent{2};  // equal to a held one, but not held
  Index<Item> index(ascending, descending);
  for (Item &item : items) index.put(&item);
  // Three objects now fill four slots, since put does not merge duplicates.
  index.put(&items[2]);  // held twice

  index.remove(&absent);
  EXPECT_EQ(index.size(), 4);
  index.remove(&items[1]);
  index.remove(&items[2]);
  EXPECT_EQ(keys(index, SortDirection::Ascending), (std::vector<int>{1, 3}));
  index.remove(&items[0]);
  index.remove(&items[2]);
  index.remove(&items[2]);  // no longer held
  EXPECT_EQ(index.size(), 0);
}

TEST(IndexTest, MapOfAnEmptyIndexCallsNothingAndRefusesBadArguments) {
  Index<Item> index(ascending, descending);
  int calls = 0;
  index.map(SortDirection::Descending, [&](Item &) { calls++; });
  EXPECT_EQ(calls, 0);

  // The index is still empty here, so bad arguments are refused even when there is nothing to
  // walk.
  EXPECT_THAT(messageOf([&] { index.map(static_cast<SortDirection>(2), [](Item &) {}); }),
              testing::HasSubstr("sort direction 2"));
  EXPECT_THAT(messageOf([&] { index.map(SortDirection::Ascending, nullptr); }),
              testing::HasSubstr("apply"));
  EXPECT_THAT(messageOf([&] { index.put(nullptr); }), testing::HasSubstr("missing"));
}

// The walk re-reads the count, so that apply may remove objects from the
// index it walks.
TEST(IndexTest, ApplyMayRemoveFromTheIndex) {
  Item items[] = {{1}, {2}, {3}};
  Index<Item> index(ascending, descending);
  for (Item &item : items) index.put(&item);
  std::vector<int> seen;
  index.map(SortDirection::Ascending, [&](Item &item) {
    seen.push_back(item.key);
    // The first call removes the last object while the walk is at key 1; the second finds it gone
    // and changes nothing. A count taken before the walk would lead on to a third slot.
    index.remove(&items[2]);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(index.size(), 2);
}

}  // namespace
