/*
 * Pins down the results of the string helpers, mostly through tables of inputs and expected
 * outputs that a loop runs through. Editors that work in place get writable buffers, heap results
 * are released with FREE, and arena results stay with an Arena that lives until the end of the
 * test. Rejected arguments and failed parses are checked by exception and message through
 * messageOf(). Returned pointers are often compared as well as texts, because they tell whether a
 * helper reused its argument or made a copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <string>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Runs an in-place editor on a writable copy of input.
std::string edited(char *(*edit)(char *), const char *input) {
  // The result may point into this buffer, so it is copied into the returned string while the
  // buffer still exists. A null result would be undefined here, which is why null inputs have a
  // test of their own.
  std::string buffer(input);
  return edit(buffer.data());
}

}  // namespace

TEST(Str, InPlaceEditors) {
  // chomp cuts at the first CR or LF, not the last, and wstrim removes inner blanks too. unquote
  // strips mixed quotes and blanks from both ends, even unpaired ones. Bytes beyond ASCII survive
  // the case changes, while toalnum drops them.
  struct Case {
    char *(*edit)(char *);
    const char *input;
    const char *expected;
  } cases[] = {
      {Str::chomp, "line\r\nnext", "line"},
      {Str::chomp, "line\nnext\r", "line"},
      {Str::chomp, "no break", "no break"},
      {Str::trim, "  a b  ", "a b"},
      {Str::trim, " \t\n\v\f\r", ""},
      {Str::ltrim, "\t x ", "x "},
      {Str::rtrim, " x \r\n", " x"},
      {Str::wstrim, " 1 0 ms ", "10ms"},
      {Str::unquote, "\"'value'\" ", "value"},
      {Str::unquote, "\"\"", ""},
      {Str::unquote, "'a b'", "a b"},
      {Str::unquote, "x'\"", "x"},
      {Str::toLower, "MiXeD 1\xC4", "mixed 1\xC4"},
      {Str::toUpper, "MiXeD 1\xE4", "MIXED 1\xE4"},
      {Str::toalnum, "a-b_c 1.2\xE4", "abc12"},
      {Str::trim, "", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(edited(c.edit, c.input), c.expected) << c.input;
}

TEST(Str, EditorsPassNullThrough) {
  for (auto edit : {Str::chomp, Str::trim, Str::ltrim, Str::rtrim, Str::wstrim, Str::unquote,
                    Str::toLower, Str::toUpper, Str::toalnum})
    EXPECT_EQ(edit(nullptr), nullptr);
  // These take further arguments, so they do not fit the function pointer type of the loop.
  EXPECT_EQ(Str::replaceChar(nullptr, 'a', 'b'), nullptr);
  EXPECT_EQ(Str::trunc(nullptr, 3), nullptr);
  EXPECT_EQ(Str::curtail(nullptr, "x"), nullptr);
}

TEST(Str, TruncCutsAndMarksWithDots) {
  // The limit includes the dots: 8 characters cut to 5 keep two and add three dots. At 3 just the
  // dots fit, and below that the text is cut without a mark. A text of exactly n characters stays
  // whole.
  struct Case {
    const char *input;
    int n;
    const char *expected;
  } cases[] = {
      {"abcdefgh", 5, "ab..."}, {"abcdefgh", 3, "..."}, {"abcdefgh", 2, "ab"},
      {"abcdefgh", 0, ""},      {"abcde", 5, "abcde"},  {"abc", 10, "abc"},
  };
  for (const Case &c : cases) {
    std::string s(c.input);
    EXPECT_STREQ(Str::trunc(s.data(), c.n), c.expected) << c.input << " " << c.n;
  }
  char s[] = "abc";
  EXPECT_THAT(messageOf<AssertException>([&] { Str::trunc(s, -1); }), HasSubstr("length -1"));
}

TEST(Str, ReplaceCharAndCurtail) {
  char s[] = "a.b.c";
  EXPECT_STREQ(Str::replaceChar(s, '.', '/'), "a/b/c");
  char t[] = "name; Path=/";
  // The search ignores case, so "; PATH" finds "; Path", and the text is cut where the match
  // begins.
  EXPECT_STREQ(Str::curtail(t, "; PATH"), "name");
  char u[] = "unchanged";
  EXPECT_STREQ(Str::curtail(u, "x"), "unchanged");
}

TEST(Str, CopyAndJoinStopAtTheLimit) {
  char dest[16];
  // The limit counts characters without the terminator, so a limit of 3 writes four bytes and the
  // destination needs room for one more than the limit.
  EXPECT_STREQ(Str::copy(dest, "hello", 3), "hel");
  EXPECT_STREQ(Str::copy(dest, "hi", 10), "hi");
  EXPECT_STREQ(Str::copy(dest, "hello", 0), "");
  // A null source still leaves an empty string in the destination, whereas a null destination is
  // handed back as null.
  EXPECT_STREQ(Str::copy(dest, nullptr, 5), "");
  EXPECT_EQ(Str::copy(nullptr, "x", 1), nullptr);

  // Each part is exactly as big as the limit allows, so an overrun shows under ASan.
  char joined[6];
  // Five characters and the terminator fill the six bytes; the last part contributes just its "e".
  EXPECT_STREQ(Str::join(joined, 5, {"ab", "cd", "ef"}), "abcde");
  // A null part ends the list, so "ef" is not appended although there is room for it.
  EXPECT_STREQ(Str::join(joined, 5, {"ab", nullptr, "ef"}), "ab");
  EXPECT_STREQ(Str::join(joined, 5, {}), "");
  EXPECT_THAT(messageOf<AssertException>([] { Str::join(nullptr, 5, {"a"}); }),
              HasSubstr("destination"));
}

TEST(Str, ComparisonsAndSearches) {
  // member() gets no length for an array, so a null pointer has to mark its end.
  static const char *const kMethods[] = {"post", "get", nullptr};
  static const char *const kEmpty[] = {"", nullptr};
  // Edge cases that are easy to get wrong: two nulls are not equal, an empty prefix does not match
  // but an empty suffix does, and lim() is true only when the text is longer than the limit, so a
  // length of 3 against 3 is false.
  struct Case {
    std::function<bool()> test;
    bool expected;
    const char *what;
  } cases[] = {
      {[] { return Str::isEqual("Content-Type", "content-type"); }, true, "isEqual case"},
      {[] { return Str::isEqual(nullptr, nullptr); }, false, "isEqual NULL"},
      {[] { return Str::isByteEqual("abc", "abc"); }, true, "isByteEqual"},
      {[] { return Str::isByteEqual("abc", "ABC"); }, false, "isByteEqual case"},
      {[] { return Str::startsWith("abc", "AB"); }, true, "startsWith"},
      {[] { return Str::startsWith("abc", ""); }, false, "startsWith empty prefix"},
      {[] { return Str::startsWith("", ""); }, false, "startsWith empty"},
      {[] { return Str::startsWith("ab", "abc"); }, false, "startsWith shorter"},
      {[] { return Str::endsWith("abc", ""); }, true, "endsWith empty suffix"},
      {[] { return Str::endsWith("file.HTML", ".html"); }, true, "endsWith case"},
      {[] { return Str::endsWith("c", "abc"); }, false, "endsWith longer suffix"},
      {[] { return Str::endsWith(nullptr, ""); }, false, "endsWith NULL"},
      {[] { return Str::has("a,b", ";,"); }, true, "has"},
      {[] { return Str::has("ab", ";,"); }, false, "has none"},
      {[] { return Str::has("ab", ""); }, false, "has empty set"},
      {[] { return Str::member("GET", kMethods); }, true, "member array"},
      {[] { return Str::member("", kEmpty); }, false, "member empty"},
      {[] {
         return Str::member("PUT", {"post", "get"});
       },
       false, "member list"},
      {[] {
         // The list form ignores case like the array form.
         return Str::member("get", {"post", "GET"});
       },
       true, "member list found"},
      {[] { return Str::isalnum("abc123"); }, true, "isalnum"},
      {[] { return Str::isalnum("abc 123"); }, false, "isalnum space"},
      {[] { return Str::isalnum(""); }, false, "isalnum empty"},
      {[] { return Str::lim("abc", 3); }, false, "lim equal"},
      {[] { return Str::lim("abcd", 3); }, true, "lim longer"},
      {[] { return Str::lim("", 0); }, false, "lim empty"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.test(), c.expected) << c.what;

  const char *text = "Hello World";
  // The match ignores case and is returned as a pointer into the text; "Hello " takes six
  // characters, hence offset 6.
  EXPECT_EQ(Str::sub(text, "WORLD"), text + 6);
  EXPECT_EQ(Str::sub(text, "planet"), nullptr);
  // An empty search text finds nothing, instead of matching at the start.
  EXPECT_EQ(Str::sub(text, ""), nullptr);
  EXPECT_EQ(Str::countChar("a.b.c", '.'), 2);
  EXPECT_EQ(Str::countChar(nullptr, '.'), 0);
  EXPECT_THAT(messageOf<AssertException>([] { Str::lim("a", -1); }), HasSubstr("limit -1"));
}

TEST(Str, IsIntAcceptsA64BitDecimalPrefix) {
  // Leading blanks and a sign are accepted, and what follows the digits is ignored. The limits are
  // those of a signed 64-bit integer: 9223372036854775807 passes and one more does not, while the
  // negative side reaches one further.
  struct Case {
    const char *input;
    bool expected;
  } cases[] = {
      {"42", true},
      {"  -7 apples", true},
      {"+9223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775808", true},
      {"-", false},
      {"abc", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(Str::isInt(c.input), c.expected) << c.input;
  EXPECT_FALSE(Str::isInt(nullptr));
}

TEST(Str, MatchUsesPosixExtendedExpressions) {
  EXPECT_TRUE(Str::match("^[0-9]+(ms|s)$", "250ms"));
  // Without anchors the expression may match anywhere in the text, so callers who mean the whole
  // text must write ^ and $.
  EXPECT_TRUE(Str::match("b+", "abbbc"));
  EXPECT_FALSE(Str::match("^b", "abc"));
  // An empty text never matches, not even an expression that accepts the empty string.
  EXPECT_FALSE(Str::match(".*", ""));
  EXPECT_FALSE(Str::match(".*", nullptr));
  EXPECT_THAT(messageOf<AssertException>([] { Str::match(nullptr, "x"); }), HasSubstr("pattern"));
  std::string message = messageOf<AssertException>([] { Str::match("a(", "a"); });
  // The explanation after the prefix can differ between systems, so the test pins the prefix and
  // then checks that something follows.
  EXPECT_EQ(message.rfind("regular expression error -- ", 0), 0u) << message;
  EXPECT_GT(message.size(), strlen("regular expression error -- "));
}

TEST(Str, ParseBool) {
  // Blanks around the first word are skipped and anything after it is ignored, so "True\tx" is
  // true. The word must match as a whole: "yess" and "10" are false, and "on" is not a recognised
  // word.
  struct Case {
    const char *input;
    bool expected;
  } cases[] = {
      {" YES", true}, {"true", true}, {"1 ", true}, {"True\tx", true}, {"yess", false},
      {"on", false},  {"10", false},  {"", false},  {"false", false},
  };
  for (const Case &c : cases) EXPECT_EQ(Str::parseBool(c.input), c.expected) << c.input;
  EXPECT_FALSE(Str::parseBool(nullptr));
}

TEST(Str, AuthcompareNeedsEqualNonEmptyTexts) {
  EXPECT_EQ(Str::authcompare("secret", "secret"), 0);
  // A mismatch gives -1 whichever text is greater, so the result says equal or not and cannot be
  // used for sorting.
  EXPECT_EQ(Str::authcompare("secret", "secreT"), -1);
  EXPECT_EQ(Str::authcompare("secret", "secrets"), -1);
  // Two empty texts are equal but still fail, so an unset secret does not match an empty input.
  EXPECT_EQ(Str::authcompare("", ""), -1);
  EXPECT_EQ(Str::authcompare(nullptr, "x"), -1);
}

TEST(Str, ParseNumbers) {
  EXPECT_EQ(Str::parseInt("12abc"), 12);
  // The smallest 32-bit value is still accepted; the table below shows that one less raises an
  // exception.
  EXPECT_EQ(Str::parseInt(" -2147483648"), INT32_MIN);
  EXPECT_EQ(Str::parseLLong("9223372036854775807"), INT64_MAX);
  EXPECT_FLOAT_EQ(Str::parseFloat("2.5s"), 2.5f);
  EXPECT_DOUBLE_EQ(Str::parseDouble("  -1e300"), -1e300);

  // The message quotes the input unchanged, so the leading blank of " x1" makes two blanks in a
  // row. Null and empty input both read as null. Overflow counts as failure: 1e39 is beyond a
  // float, whose maximum is about 3.4e38, and 1e999 is beyond a double.
  struct Case {
    std::function<void()> parse;
    const char *message;
  } cases[] = {
      {[] { Str::parseInt("abc"); }, "For input string abc"},
      {[] { Str::parseInt(""); }, "For input string null"},
      {[] { Str::parseInt(nullptr); }, "For input string null"},
      {[] { Str::parseInt("2147483648"); }, "For input string 2147483648"},
      {[] { Str::parseInt("-2147483649"); }, "For input string -2147483649"},
      {[] { Str::parseLLong("12345678901234567890"); }, "For input string 12345678901234567890"},
      {[] { Str::parseLLong(" x1"); }, "For input string  x1"},
      {[] { Str::parseFloat("1e39"); }, "For input string 1e39"},
      {[] { Str::parseFloat(""); }, "For input string null"},
      {[] { Str::parseDouble("1e999"); }, "For input string 1e999"},
      {[] { Str::parseDouble("."); }, "For input string ."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(messageOf<NumberFormatException>(c.parse), c.message) << c.message;
}

TEST(Str, HeapCopiesAndFormatting) {
  char *t = Str::dup("text");
  EXPECT_STREQ(t, "text");
  // The heap copy belongs to the caller, so it is released before t is used for the next one.
  FREE(t);
  t = Str::ndup("text", 2);
  EXPECT_STREQ(t, "te");
  FREE(t);
  EXPECT_EQ(Str::dup(nullptr), nullptr);
  EXPECT_EQ(Str::ndup(nullptr, 1), nullptr);
  EXPECT_THAT(messageOf<AssertException>([] { Str::ndup("x", -1); }), HasSubstr("length -1"));

  t = Str::cat("%s=%d", "n", 42);
  EXPECT_STREQ(t, "n=42");
  FREE(t);
  // Longer than the first formatting pass's local buffer.
  std::string longText(1000, 'x');
  t = Str::cat("<%s>", longText.c_str());
  EXPECT_EQ(std::string(t), "<" + longText + ">");
  FREE(t);
  // A null format gives a null pointer here, while format() below returns an empty string for it.
  EXPECT_EQ(Str::cat(nullptr), nullptr);

  // One decimal gives "3.1", and the width of 5 pads it with zeros to "003.1".
  EXPECT_EQ(Str::format("%05.1f|%s", 3.14159, "pi"), "003.1|pi");
  EXPECT_EQ(Str::format("%s", longText.c_str()), longText);
  EXPECT_EQ(Str::format(nullptr), "");

  // Appending keeps what is there, also past the local buffer.
  std::string out = "a";
  Str::appendf(out, "%d,", 7);
  Str::appendf(out, "%s", longText.c_str());
  EXPECT_EQ(out, "a7," + longText);
}

TEST(Str, ViewsCompareIgnoringAsciiCase) {
  struct Case {
    std::string_view s, t;
    bool equal, starts, ends, contains;
  };
  // Views that are not NUL-terminated where they end.
  std::string_view path = std::string_view("/Status/Hosts/LIST?x").substr(0, 18);
  // The view covers the 18 characters up to the end of "LIST". The "?" comes next in memory, so
  // "/list?" would be found if a function read past the view. An empty prefix matches here, unlike
  // with startsWith().
  const Case cases[] = {
      {path, "/status/hosts/list", true, true, true, true},
      {path, "/list", false, false, true, true},
      {path, "/STATUS", false, true, false, true},
      {path, "hosts", false, false, false, true},
      {path, "/list?", false, false, false, false},
      {"", "", true, true, true, true},
      {"abc", "", false, true, true, true},
      {"", "a", false, false, false, false},
      // Letters beyond ASCII are compared as bytes.
      {"\xc3\x84", "\xc3\xa4", false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.s) + " | " + std::string(c.t));
    EXPECT_EQ(Str::equalIgnoringCase(c.s, c.t), c.equal);
    EXPECT_EQ(Str::startsIgnoringCase(c.s, c.t), c.starts);
    EXPECT_EQ(Str::endsWithIgnoringCase(c.s, c.t), c.ends);
    EXPECT_EQ(Str::containsIgnoringCase(c.s, c.t), c.contains);
  }
}

TEST(Str, ReplaceOnTheHeap) {
  // Matches are taken from the left without overlap, so "aaa" with "aa" to "b" gives "ba".
  // Inserted text is not searched again, or "a" to "aa" would never end. Case matters here, and an
  // empty search text or a null replacement changes nothing.
  struct Case {
    const char *input, *a, *b, *expected;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},     {"banana", "a", "xy", "bxynxynxy"}, {"banana", "an", "", "ba"},
      {"abc", "x", "yy", "abc"},    {"aaaa", "a", "aa", "aaaaaaaa"},    {"abc", "", "x", "abc"},
      {"abc", "b", nullptr, "abc"}, {"ABC", "b", "x", "ABC"},           {"", "a", "b", ""},
  };
  for (const Case &c : cases) {
    char *s = Str::dup(c.input);
    // The address of the pointer is passed because the text may have to move to a larger block.
    // The caller's pointer is updated to match the result, so the old value must not be kept.
    char *result = Str::replace(&s, c.a, c.b);
    EXPECT_EQ(result, s);
    EXPECT_STREQ(s, c.expected) << c.input << " " << c.a;
    FREE(s);
  }
  // A null string is passed through, but a null address for the string is a caller's error.
  char *null = nullptr;
  EXPECT_EQ(Str::replace(&null, "a", "b"), nullptr);
  EXPECT_THAT(messageOf<AssertException>([] { Str::replace(nullptr, "a", "b"); }),
              HasSubstr("string"));
}

TEST(Str, CmpAndHash) {
  EXPECT_EQ(Str::cmp("a", "a"), 0);
  // Just the sign is checked, as the size of the difference carries no meaning.
  EXPECT_LT(Str::cmp("a", "b"), 0);
  // The previous value is multiplied by 16 and the next byte added: "ab" gives 0x61 * 16 + 0x62 =
  // 0x672. For "\xFF" the byte is -1, so the sum is 0xffffffff; its top nibble is folded in as
  // 0xf0 and cleared, which leaves 0xfffff0f.
  struct Case {
    const char *input;
    unsigned expected;
  } cases[] = {
      {"", 0u},
      {"a", 0x61u},
      {"ab", 0x672u},
      // Long enough for the high nibble to fold back in.
      {"abcdefgh", 0x89abaa8u},
      // Bytes of 128 and above count as negative.
      {"\xFF", 0xfffff0fu},
      {"\xE4\xE4\xE4\xE4\xE4\xE4\xE4\xE4", 0xdddd3f4u},
  };
  for (const Case &c : cases) EXPECT_EQ(Str::hash(c.input), c.expected) << c.input;
  EXPECT_THAT(messageOf<AssertException>([] { Str::hash(nullptr); }), HasSubstr("string to hash"));
}

TEST(Str, ArenaCopiesAndFormatting) {
  Arena arena;
  EXPECT_STREQ(Str::dup(&arena, "text"), "text");
  EXPECT_STREQ(Str::ndup(&arena, "text", 3), "tex");
  EXPECT_EQ(Str::dup(&arena, nullptr), nullptr);
  EXPECT_STREQ(Str::cat(&arena, "%d-%d", 1, 2), "1-2");
  // With the terminator these need 256 and 257 bytes, so the lengths on both sides of that
  // boundary are seen to come out whole.
  std::string exact(255, 'y'), over(256, 'z');
  EXPECT_EQ(std::string(Str::cat(&arena, "%s", exact.c_str())), exact);
  EXPECT_EQ(std::string(Str::cat(&arena, "%s", over.c_str())), over);
  EXPECT_EQ(Str::cat(&arena, nullptr), nullptr);

  EXPECT_THAT(messageOf<AssertException>([] { Str::dup(nullptr, "x"); }), HasSubstr("arena"));
  EXPECT_THAT(messageOf<AssertException>([&] { Str::ndup(&arena, "x", -1); }),
              HasSubstr("length -1"));
  // The cast selects the arena overload; a bare nullptr could also stand for the format of the
  // heap version.
  EXPECT_THAT(messageOf<AssertException>([] { Str::cat(static_cast<Arena *>(nullptr), "x"); }),
              HasSubstr("arena"));
}

TEST(Str, ReplaceInArenaLeavesTheSourceWhenGrowing) {
  Arena arena;
  char grow[] = "banana";
  // The result has nine characters and the array holds seven bytes, so it cannot be built in place
  // and comes from the arena.
  char *grown = Str::replace(&arena, grow, "a", "xy");
  EXPECT_STREQ(grown, "bxynxynxy");
  EXPECT_STREQ(grow, "banana");

  char shrink[] = "aaa";
  // A result that is no longer than the source is written over it, so the caller's text changes
  // and the same pointer comes back.
  EXPECT_EQ(Str::replace(&arena, shrink, "aa", "b"), shrink);
  EXPECT_STREQ(shrink, "ba");

  char none[] = "abc";
  // Without a match the argument itself is returned, so a caller cannot count on a fresh copy.
  EXPECT_EQ(Str::replace(&arena, none, "x", "yy"), none);
}

TEST(Str, ReplacedCopiesAndLeavesTheTemplate) {
  Arena arena;
  struct Case {
    const char *text, *a, *b, *expected;
  } cases[] = {
      {"$HOST: $HOST down", "$HOST", "db", "db: db down"},
      {"mail@$HOST", "$HOST", "mail.example.org", "mail@mail.example.org"},
      {"aaa", "aa", "b", "ba"},
      {"$HOST", "$HOST", "", ""},
  };
  for (const Case &c : cases) {
    std::string text(c.text);
    const char *result = Str::replaced(&arena, text.c_str(), c.a, c.b);
    EXPECT_STREQ(result, c.expected) << c.text;
    // Even a shorter result such as "aaa" to "ba" is a new text, where replace() would have edited
    // the source. That makes this the one to use on templates that are filled in repeatedly.
    EXPECT_NE(result, text.c_str());
    EXPECT_EQ(text, c.text) << "the template changed";
  }
  const char *none = "abc";
  // With nothing to replace no copy is made: the result is the argument, and it lives only as long
  // as that does.
  EXPECT_EQ(Str::replaced(&arena, none, "x", "y"), none);
  EXPECT_EQ(Str::replaced(&arena, none, "", "y"), none);
  EXPECT_EQ(Str::replaced(&arena, none, "a", nullptr), none);
  EXPECT_EQ(Str::replaced(&arena, nullptr, "a", "b"), nullptr);
  EXPECT_THAT(messageOf<AssertException>([] { Str::replaced(nullptr, "a", "a", "b"); }),
              HasSubstr("arena"));
}

TEST(Str, EscapeAndEntityify) {
  Arena arena;
  char quoted[] = "it's \"x\"";
  // A backslash goes before characters that occur in the given set; the others are copied as they
  // are.
  EXPECT_STREQ(Str::escape(&arena, "'\"", quoted), "it\\'s \\\"x\\\"");
  char plain[] = "plain";
  // When nothing needs escaping, or the set is empty, the argument comes back instead of a copy.
  EXPECT_EQ(Str::escape(&arena, "'", plain), plain);
  EXPECT_EQ(Str::escape(&arena, "", plain), plain);

  // An ampersand that already begins an entity is kept, so escaping a text twice does not change
  // it again. The closing semicolon decides: "&amp" lacks it, so its ampersand is escaped and
  // "&amp;amp" results.
  struct Case {
    const char *input, *expected;
  } cases[] = {
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;"},
      {"&#34;", "&#34;"},
      {"<a href='x'>\"</a>", "&lt;a href=&#39;x&#39;&gt;&#34;&lt;/a&gt;"},
      {"&", "&amp;"},
      {"&amp", "&amp;amp"},
      // Worst case for the size: every byte grows by four.
      {"\"&'", "&#34;&amp;&#39;"},
  };
  for (const Case &c : cases) {
    std::string s(c.input);
    EXPECT_STREQ(Str::entityify(&arena, s.data()), c.expected) << c.input;
  }
  // A clean text is copied: the result never points into the argument.
  EXPECT_NE(Str::entityify(&arena, plain), plain);
  EXPECT_STREQ(Str::entityify(&arena, plain), plain);
  EXPECT_EQ(Str::entityify(&arena, nullptr), nullptr);
}
