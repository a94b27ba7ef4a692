/*
 * Checks a growable text buffer through its public calls: how text goes in, how capacity grows,
 * which indexes are accepted, and what searching, replacing, compressing and moving give back.
 * Each test builds its own buffers, so no state passes between tests. Refused calls go through
 * messageOf, whose result is compared with the expected exception text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "util/StringBuffer.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

// A printf-style formatter would take "% s" for a conversion, so getting the text back unchanged
// shows that the constructor does not format it.
TEST(StringBuffer, NewBufferHolds256BytesAndTheTextVerbatim) {
  StringBuffer sb("100% sure");
  EXPECT_STREQ(sb.toString(), "100% sure");
  EXPECT_EQ(sb.length(), 9);
  EXPECT_EQ(sb.capacity(), 256);
  StringBuffer empty;
  EXPECT_STREQ(empty.toString(), "");
  EXPECT_EQ(empty.length(), 0);
}

TEST(StringBuffer, CreateRejectsHintBelowOne) {
  for (int hint : {0, -1})
    EXPECT_EQ(messageOf<AssertException>([&] { StringBuffer::create(hint); }),
              "Illegal hint value");
  EXPECT_EQ(StringBuffer::create(1).capacity(), 1);
}

// Growth adds to the old capacity, not to the used length: an empty buffer of 10 given 10
// characters ends at 276. One byte is needed for the NUL, so 9 characters are the most that fit in
// 10.
TEST(StringBuffer, AppendGrowsToCapacityPlusNeededPlus256) {
  struct Case {
    int hint;
    int appended;
    int capacity;
  } cases[] = {
      {1, 1000, 1 + 1000 + 256},
      {10, 9, 10},              // fits with the NUL
      {10, 10, 10 + 10 + 256},  // used + n equal to the capacity grows
  };
  for (const Case &c : cases) {
    StringBuffer sb = StringBuffer::create(c.hint);
    std::string text(static_cast<size_t>(c.appended), 'x');
    sb.append("%s", text.c_str());
    EXPECT_EQ(sb.toString(), text);
    EXPECT_EQ(sb.capacity(), c.capacity) << c.hint << " " << c.appended;
  }
}

TEST(StringBuffer, AppendsAccumulateAcrossGrowth) {
  StringBuffer sb = StringBuffer::create(4);
  std::string expected;
  // The numbers and commas make 20 + 270 + 400 = 690 characters. By the growth rule above,
  // capacity goes from 4 to 262 at "1,", later to 521 and then 781, so text is carried over three
  // times.
  for (int i = 0; i < 200; i++) {
    sb.append("%d,", i);
    expected += std::to_string(i) + ",";
  }
  EXPECT_EQ(sb.toString(), expected);
  EXPECT_EQ(sb.length(), static_cast<int>(expected.size()));
}

TEST(StringBuffer, EmptyOrNullFormatChangesNothing) {
  StringBuffer sb("abc");
  sb.append(nullptr);
  sb.append("%s", "");
  EXPECT_STREQ(sb.toString(), "abc");
  EXPECT_EQ(sb.length(), 3);
}

TEST(StringBuffer, SetReplacesTheTextAndClearKeepsCapacity) {
  StringBuffer sb = StringBuffer::create(1);
  sb.append("%s", "a longer text than one byte");
  // Read after the growth to 1 + 27 + 256 = 284, so the final check shows that neither the shorter
  // text nor clear gives capacity back.
  int capacity = sb.capacity();
  sb.set("%d", 7);
  EXPECT_STREQ(sb.toString(), "7");
  sb.clear();
  EXPECT_STREQ(sb.toString(), "");
  EXPECT_EQ(sb.capacity(), capacity);
}

TEST(StringBuffer, IndexesAreChecked) {
  StringBuffer sb("abc");
  EXPECT_EQ(sb.charAt(0), 'a');
  EXPECT_EQ(sb.charAt(3), 0);
  sb.setCharAt(1, 'X');
  EXPECT_STREQ(sb.substring(1), "Xc");
  EXPECT_STREQ(sb.substring(3), "");
  // The text has length 3. Reading at index 3 yields the NUL and substring(3) is empty, but
  // setCharAt(3) is refused because it would overwrite the terminator. The check after the loop
  // shows that refused calls leave the text alone.
  struct Case {
    std::function<void()> call;
    const char *what;
  } cases[] = {
      {[&] { sb.charAt(4); }, "charAt past end"},
      {[&] { sb.charAt(-1); }, "charAt negative"},
      {[&] { sb.setCharAt(3, 'x'); }, "setCharAt at end"},
      {[&] { sb.setCharAt(-1, 'x'); }, "setCharAt negative"},
      {[&] { sb.erase(4); }, "erase past end"},
      {[&] { sb.substring(4); }, "substring past end"},
      {[&] { sb.substring(-1); }, "substring negative"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(messageOf<AssertException>(c.call), "Index out of bounds") << c.what;
  EXPECT_STREQ(sb.toString(), "aXc");
}

TEST(StringBuffer, CharAtReturnsBytesAbove127AsPositive) {
  // Where char is signed this byte is -28, so charAt has to convert through unsigned char to
  // return 228.
  StringBuffer sb("\xE4");
  EXPECT_EQ(sb.charAt(0), 0xE4);
}

TEST(StringBuffer, EraseCutsAndKeepsCapacity) {
  StringBuffer sb("hello world");
  sb.erase(5);
  EXPECT_STREQ(sb.toString(), "hello");
  sb.erase(0);
  EXPECT_STREQ(sb.toString(), "");
  EXPECT_EQ(sb.length(), 0);
  EXPECT_EQ(sb.capacity(), 256);
}

TEST(StringBuffer, Trim) {
  struct Case {
    const char *input, *expected;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\v\f", ""},
      {"x", "x"},
      {"", ""},
  };
  for (const Case &c : cases) {
    StringBuffer sb(c.input);
    sb.trim();
    EXPECT_STREQ(sb.toString(), c.expected) << c.input;
    EXPECT_EQ(sb.length(), static_cast<int>(strlen(c.expected)));
  }
}

TEST(StringBuffer, SearchesAreExactOverAllBytes) {
  // Offsets count bytes, not characters: the two-byte sequence C3 A4 starts at 2 and again at 8.
  // The text is 10 bytes long, and the last pattern, at 11, is longer than the text itself.
  StringBuffer sb("ab\xC3\xA4x ab\xC3\xA4");
  struct Case {
    const char *pattern;
    int first, last;
  } cases[] = {
      {"\xC3\xA4", 2, 8},
      {"ab", 0, 6},
      {"AB", -1, -1},
      {"b\xC3\xA4x", 1, 1},
      {"", -1, -1},
      {nullptr, -1, -1},
      {"ab\xC3\xA4x ab\xC3\xA4!", -1, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sb.indexOf(c.pattern), c.first) << (c.pattern ? c.pattern : "NULL");
    EXPECT_EQ(sb.lastIndexOf(c.pattern), c.last) << (c.pattern ? c.pattern : "NULL");
  }
  StringBuffer empty;
  EXPECT_EQ(empty.indexOf("a"), -1);
  EXPECT_EQ(empty.lastIndexOf("a"), -1);
}

// Matches are taken from the left without overlap, so "aaa" holds "aa" once and leaves "ba".
// Inserted text is not searched again, or "-" to "--" would never end. An empty pattern or a null
// replacement counts as no match.
TEST(StringBuffer, Replace) {
  struct Case {
    const char *input, *a, *b;
    int count;
    const char *expected;
  } cases[] = {
      {"aaa", "aa", "b", 1, "ba"},     {"banana", "a", "xy", 3, "bxynxynxy"},
      {"banana", "an", "", 2, "ba"},   {"a-b-c", "-", "--", 2, "a--b--c"},
      {"abc", "x", "y", 0, "abc"},     {"abc", "", "y", 0, "abc"},
      {"abc", "b", nullptr, 0, "abc"}, {nullptr, "a", "b", 0, ""},
  };
  for (const Case &c : cases) {
    StringBuffer sb(c.input);
    EXPECT_EQ(sb.replace(c.a, c.b), c.count) << c.input;
    EXPECT_STREQ(sb.toString(), c.expected);
    EXPECT_EQ(sb.length(), static_cast<int>(strlen(c.expected)));
  }
}

TEST(StringBuffer, ReplaceGrowsToExactlyTheNeededSize) {
  StringBuffer sb = StringBuffer::create(6);
  sb.append("%s", "a.b.c");
  EXPECT_EQ(sb.replace(".", "..."), 2);
  EXPECT_STREQ(sb.toString(), "a...b...c");
  // Two matches grow by two bytes each: 5 + 4 characters plus the NUL give 10, without the extra
  // 256 that append adds.
  EXPECT_EQ(sb.capacity(), 5 + 2 * 2 + 1);
}

TEST(StringBuffer, CompressedCopyIsAGzipMemberOfTheText) {
  StringBuffer sb;
  // Starts at -1 so that the 0 stored for an empty buffer is seen to be written.
  int length = -1;
  EXPECT_EQ(sb.toCompressed(6, length), nullptr);
  EXPECT_EQ(length, 0);

  for (int i = 0; i < 500; i++) sb.append("line %d of the report\n", i);
  for (int level : {0, 1, 9}) {
    // The same buffer is compressed again at each level, and each result is unpacked before the
    // next call is made.
    const unsigned char *gz = sb.toCompressed(level, length);
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);
    EXPECT_EQ(gunzip({reinterpret_cast<const char *>(gz), static_cast<size_t>(length)}),
              sb.toString())
        << level;
  }
  for (int level : {-1, 10})
    EXPECT_THAT(messageOf<AssertException>([&] { sb.toCompressed(level, length); }),
                HasSubstr("between 0 and 9"));
}

TEST(StringBuffer, MovedBufferOwnsTheText) {
  StringBuffer a("text");
  int length;
  // Makes a compressed copy first, so the moves are tried on a buffer that has been compressed as
  // well as filled.
  a.toCompressed(1, length);
  StringBuffer b(std::move(a));
  EXPECT_STREQ(b.toString(), "text");
  StringBuffer c;
  c = std::move(b);
  EXPECT_STREQ(c.toString(), "text");
}
