/*
 * Tests the escapers of String in two ways: against tables of input and expected text, and by
 * having database servers read an escaped SQL literal back. Most tables run through expectEscapes,
 * which takes the escaper as a function pointer and gives it a fresh arena to allocate from. The
 * round trip runs once per database dialect, on a fixture that sets up a scratch database and a
 * pool, and it is skipped where no server is configured.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "ResultSet.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

using namespace ostrane;

namespace {

using Escape = const char *(*)(yurn::Arena *, const char *);

// Both texts end at their first NUL, so a case cannot hold an embedded one.
struct Case {
  const char *input;
  const char *expected;
};

// Runs escape over every case: the expected text, always a copy of its own
// (never s itself, which may be a temporary's); for JSON, appendJSON alike.
void expectEscapes(Escape escape, std::initializer_list<Case> cases) {
  yurn::Arena arena;
  for (const Case &c : cases) {
    const char *escaped = escape(&arena, c.input);
    EXPECT_EQ(std::string(escaped), c.expected) << c.input;
    // Two char pointers compare by address here, so even "abc", which needs no escaping, must come
    // back as a new string.
    EXPECT_NE(escaped, c.input) << c.input;
    // The leading "[" shows that appendJSON keeps what the string already holds: a tab after "a"
    // must give "[a\t" with the tab spelled out as two characters.
    if (escape == String::escapeJSON) {
      std::string appended = "[";
      String::appendJSON(appended, c.input);
      EXPECT_EQ(appended, std::string("[") + c.expected) << c.input;
    }
  }
}

// An Escape returns const char *, while String::escapeURL returns char *. Function pointers that
// differ in return type do not convert, so this wrapper is needed.
const char *escapeURL(yurn::Arena *arena, const char *s) { return String::escapeURL(arena, s); }

}  // namespace

TEST(String, EscapeSQLDoublesQuotesAndPercentSigns) {
  expectEscapes(String::escapeSQL, {
                                       {"O'Brien", "O''Brien"},
                                       {"50%", "50%%"},
                                       {"''%", "''''%%"},
                                       {"abc", "abc"},
                                       {"", ""},
                                       // Plain characters inside a literal on
                                       // every database the server speaks to.
                                       {"say \"hi\"", "say \"hi\""},
                                       {"back\\slash'", "back\\slash''"},
                                       {"caf\xC3\xA9'", "caf\xC3\xA9''"},
                                   });
}

TEST(String, EscapeJSON) {
  expectEscapes(String::escapeJSON, {
                                        {"plain text", "plain text"},
                                        {"", ""},
                                        {"a\tb\nc", "a\\tb\\nc"},
                                        {"\b\f\r", "\\b\\f\\r"},
                                        {"\x01", "\\u0001"},
                                        {"\x1B[0m", "\\u001B[0m"},
                                        {"\x1F\x0B", "\\u001F\\u000B"},
                                        {"\x7F", "\x7F"},
                                        {"</script>", "<\\/script>"},
                                        {"say \"\\\"", "say \\\"\\\\\\\""},
                                        // UTF-8 and bytes that are not UTF-8 (a lone continuation
                                        // byte, an encoded surrogate) pass byte by byte.
                                        {"caf\xC3\xA9", "caf\xC3\xA9"},
                                        {"\x80\xFF", "\x80\xFF"},
                                        {"\xED\xA0\x80\t", "\xED\xA0\x80\\t"},
                                    });
}

// Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 become %C3%A9.
TEST(String, EscapeURLEncodesAllButTheUnreservedBytes) {
  expectEscapes(escapeURL, {
                               {"a b&c", "a%20b%26c"},
                               {"/=%?#", "%2F%3D%25%3F%23"},
                               {"\xC3\xA9\x7F\n", "%C3%A9%7F%0A"},
                               {"\"<>@:[]{}^`|\\", "%22%3C%3E%40%3A%5B%5D%7B%7D%5E%60%7C%5C"},
                           });
  // The unreserved bytes come back unchanged, and always in a new string.
  yurn::Arena arena;
  // Held in a variable so that the address passed in is the one compared below.
  const char *unreserved = "AZaz09!$'()*+,-.;_~";
  char *escaped = String::escapeURL(&arena, unreserved);
  EXPECT_STREQ(escaped, unreserved);
  EXPECT_NE(escaped, unreserved);
  const char *empty = "";
  escaped = String::escapeURL(&arena, empty);
  EXPECT_STREQ(escaped, "");
  EXPECT_NE(escaped, empty);
}

// An ampersand stays when a semicolon ends its name, even an empty one as in "&;". The space in
// "&x y;" breaks the name, so that ampersand becomes &amp;.
TEST(String, EntityifyKeepsExistingEntities) {
  expectEscapes(String::entityify, {
                                       {"<b>", "&lt;b&gt;"},
                                       {"a & b", "a &amp; b"},
                                       {"&amp;", "&amp;"},
                                       {"&eacute;", "&eacute;"},
                                       {"&#39;", "&#39;"},
                                       {"&;", "&;"},
                                       {"&x y;", "&amp;x y;"},
                                       {"&", "&amp;"},
                                       {"\"'", "&#34;&#39;"},
                                       {"clean", "clean"},
                                       {"", ""},
                                   });
}

TEST(String, ForLogEscapesControlsAndTheBackslash) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"1\nFAKE", "1\\x0aFAKE"},
      {"\r\n\t\x01\x1F", "\\x0d\\x0a\\x09\\x01\\x1f"},
      {"\x1B[31mred", "\\x1b[31mred"},
      {"\x7F", "\\x7f"},
      // A backslash the text held cannot pass for an escape.
      {"a\\x0ab", "a\\x5cx0ab"},
      {"'quoted' \"and\" <b>", "'quoted' \"and\" <b>"},
      // UTF-8 and other bytes above 0x7F pass unchanged.
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},
  };
  for (const Case &c : cases) EXPECT_EQ(String::forLog(c.input), c.expected) << c.input;
  // The explicit length carries the NUL into the view; built from the pointer alone, it would stop
  // after "a".
  EXPECT_EQ(String::forLog(std::string_view("a\0b", 3)), "a\\x00b");
}

TEST(String, NullPassesAndAnArenaIsNeeded) {
  yurn::Arena arena;
  for (Escape escape : {String::escapeSQL, String::escapeJSON, escapeURL, String::entityify}) {
    EXPECT_EQ(escape(&arena, nullptr), nullptr);
    // The text is non-null here, so the throw comes from the missing arena.
    EXPECT_THROW(escape(nullptr, "x"), yurn::AssertException);
  }
}

namespace {

// The escaped text as an SQL literal on each database.
class EscapeSQLTest : public testing::TestWithParam<dunnel::test::Dialect> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the body never meets a null pool_.
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    pool_ = dunnel::test::startedPool(database_.url(), 1, 1);
  }

  // Declared before pool_ and so destroyed after it: the pool goes while its database still
  // exists.
  dunnel::test::ScratchDatabase database_{GetParam()};
  std::unique_ptr<dunnel::ConnectionPool> pool_;
};

INSTANTIATE_TEST_SUITE_P(Databases, EscapeSQLTest, ::testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace

TEST_P(EscapeSQLTest, LiteralReadsBackAsTheText) {
  yurn::Arena arena;
  dunnel::PooledConnection connection = pool_->getConnectionOrException();
  // In "\\'" a backslash stands before the quote. It becomes \'' and reads back correctly only if
  // the server takes the backslash as a plain character.
  for (const char *text : {"O'Brien", "50% off", "say \"hi\"", "back\\slash", "\\'", "''%%",
                           "caf\xC3\xA9 \xE2\x82\xAC", ""}) {
    // The statement's text passes once through printf-style formatting.
    std::string format = std::string("SELECT '") + String::escapeSQL(&arena, text) + "'";
    // The literal is part of the format itself, so a single percent sign would start a conversion.
    // "50% off" is sent as '50%% off', and formatting turns it back into '50% off' before the
    // server parses it.
    dunnel::ResultSet &result = connection->executeQueryFormat(format.c_str());
    ASSERT_TRUE(result.next()) << text;
    // A null column turns into "(null)" and fails the comparison, so the empty text must come back
    // as an empty string, not as null.
    EXPECT_EQ(result.getString(1).value_or("(null)"), text);
  }
}
