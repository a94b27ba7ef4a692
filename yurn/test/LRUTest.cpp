#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.hpp"
#include "util/LRU.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

const char *const kNames[] = {"A", "B", "C", "D", "E", "F", "G", "H"};

const char *shown(const char *value) { return value ? value : "."; }

// Runs a script over an LRU whose values are their keys and returns what the
// walks and removals of the eldest gave. Steps: "+K" put K, "?K" get K, "-K"
// remove K, "=K" getNewest K, "^" rewind, ">" next, "<" removeEldest; "." in
// the result stands for none.
std::string run(const char *script) {
  LRU<const char *> lru(0);
  std::string result;
  for (const char *p = script; *p; p++) {
    char step = *p;
    if (step == '>') {
      result += shown(lru.next());
    } else if (step == '<') {
      result += shown(lru.removeEldest());
    } else if (step == '^') {
      lru.rewind();
    } else {
      const char *key = kNames[*++p - 'A'];
      if (step == '+') lru.put(key, key);
      if (step == '?') lru.get(key);
      if (step == '-') lru.remove(key);
      if (step == '=') result += shown(lru.getNewest(key));
    }
  }
  return result;
}

}  // namespace

TEST(LRU, WalksFromLeastToMostRecentlyUsed) {
  struct Case {
    const char *script, *expected;
  } cases[] = {
      {"^>", "."},
      {"+A+B+C^>>>>", "ABC."},
      {"+A+B+C?A^>>>>", "BCA."},
      {"+A+B+C?C^>>>", "ABC"},
      // A put of a present key keeps its place; a get of an absent key
      // changes nothing.
      {"+A+B+C+A?H^>>>>", "ABC."},
      {"+A+B<^>>", "AB."},
      // Removing the entry just returned keeps the walk on course.
      {"+A+B+C+D^>-A>>>>", "ABCD."},
      {"+A+B+C+D^>>-B>>>", "ABCD."},
      // Once one entry is left, a started walk ends.
      {"+A+B^>-A>", "A."},
      {"+A^>-A+B>>", "A.."},
      // removeEldest unstarts the walk, so the last entry still comes.
      {"+A+B^><>>", "AAB."},
      // Walks without a rewind: after creation, and after a removal.
      {"+A+B>>>", "AB."},
      {"+A+B+C-B>>>", "AC."},
      {"<", "."},
      // getNewest finds only the most recently used entry, and moves none.
      {"=A", "."},
      {"+A+B=B=A^>>>", "B.AB."},
      {"+A+B?A=A=B", "A."},
      {"+A+B-B=A", "A"},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST(LRU, PutGetRemoveByKeyText) {
  char key[] = "key", sameText[] = "key";
  int one, two;
  LRU<int *> lru(0);
  EXPECT_EQ(lru.put(key, &one), nullptr);
  EXPECT_EQ(lru.put(sameText, &two), &one);
  EXPECT_EQ(lru.length(), 1);
  EXPECT_EQ(lru.get("key"), &two);
  EXPECT_EQ(lru.get("other"), nullptr);
  EXPECT_EQ(lru.remove("other"), nullptr);
  EXPECT_EQ(lru.remove("key"), &two);
  EXPECT_EQ(lru.length(), 0);
  EXPECT_EQ(lru.removeEldest(), nullptr);
  EXPECT_THAT(messageOf([&] { lru.put(nullptr, &one); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([&] { lru.get(nullptr); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([&] { lru.getNewest(nullptr); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([&] { lru.remove(nullptr); }), HasSubstr("key"));
  EXPECT_THAT(messageOf([] { LRU<int *>(-1); }), HasSubstr("hint -1"));
}

TEST(LRU, KeepsTenRemovedNodesForReuse) {
  char keys[12][16];
  LRU<const char *> lru(0);
  for (int i = 0; i < 12; i++) {
    snprintf(keys[i], sizeof keys[i], "k%d", i);
    lru.put(keys[i], keys[i]);
  }
  for (int i = 0; i < 12; i++) lru.remove(keys[i]);
  EXPECT_EQ(lru.spare(), 10);
  lru.put(keys[0], keys[0]);
  EXPECT_EQ(lru.spare(), 9);
  EXPECT_EQ(lru.removeEldest(), keys[0]);
}

TEST(LRU, RemoveEldestNoticesAKeyChangedBehindItsBack) {
  char key[] = "key";
  LRU<const char *> lru(0);
  lru.put(key, "v");
  key[0] = 'K';
  EXPECT_THAT(messageOf([&] { lru.removeEldest(); }), HasSubstr("no longer in the table"));
}
