/*
 * Checks the compare and hash functions that let a table use pointers to integers as keys. Both
 * work on the value pointed to, so a key at another address finds the same entry. Compare tells
 * equal (0) from different (1) and gives no order, so it cannot serve for sorting.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/Int.hpp"
#include "core/LLong.hpp"
#include "util/Table.hpp"

using namespace ostrane;

TEST(LLong, EqualityOnlyAndTheLowBitsAsHash) {
  int64_t a = 7, b = 7, c = (int64_t{1} << 32) + 7, d = -1;
  EXPECT_EQ(LLong::cmp(&a, &b), 0);
  // Alike in their low 32 bits, so they hash alike, but different keys.
  EXPECT_EQ(LLong::hash(&a), LLong::hash(&c));
  EXPECT_EQ(LLong::cmp(&a, &c), 1);
  EXPECT_EQ(LLong::cmp(&c, &a), 1);
  EXPECT_EQ(LLong::hash(&d), 0xffffffffu);
}

TEST(LLong, KeysATableOfIdsThatShareTheirLowBits) {
  // The first three ids all hash to 7, so the table must tell them apart by comparing.
  int64_t ids[] = {7, (int64_t{1} << 32) + 7, (int64_t{2} << 32) + 7, -7};
  yurn::Table<const int64_t *, const char *> table(8, LLong::cmp, LLong::hash);
  const char *names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(table.put(&ids[i], names[i]), nullptr);
  EXPECT_EQ(table.length(), 4);
  for (int i = 0; i < 4; i++) {
    int64_t key = ids[i];  // a copy: the table matches values, not addresses
    EXPECT_STREQ(table.get(&key), names[i]);
  }
}

TEST(Int, EqualityOnlyAndTheValueAsHash) {
  int keys[] = {0, 79, -1, 79};
  EXPECT_EQ(Int::cmp(&keys[1], &keys[3]), 0);
  EXPECT_EQ(Int::cmp(&keys[0], &keys[1]), 1);
  EXPECT_EQ(Int::cmp(&keys[1], &keys[0]), 1);
  EXPECT_EQ(Int::hash(&keys[1]), 79u);
  yurn::Table<const int *, const char *> table(80, Int::cmp, Int::hash);
  table.put(&keys[1], "cpu");
  table.put(&keys[2], "none");
  int key = 79;
  EXPECT_STREQ(table.get(&key), "cpu");
  // An equal key at another address replaces the value and returns the earlier one, so the length
  // stays 2.
  EXPECT_EQ(table.put(&keys[3], "load"), std::string("cpu"));
  EXPECT_EQ(table.length(), 2);
}
