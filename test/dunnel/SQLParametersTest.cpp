/*
 * Checks how the drivers tell a parameter mark from a question mark in quotes or comments, and how
 * MySQL text becomes a literal. PostgreSQL rewrites the marks to $1, $2, while MySQL cuts the
 * statement into the pieces between them. The tests call static functions with tables of inputs,
 * so no database is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "driver/MySQLDriver.hpp"
#include "driver/PostgreSQLDriver.hpp"

using namespace dunnel::driver;
using dunnel::SQLException;
using yurn::test::messageOf;

namespace {

TEST(SQLParameters, PostgreSQLNumbersOnlyTheMarksOutsideQuotesAndComments) {
  struct Case {
    const char *sql;
    const char *numbered;
    int count;
  } cases[] = {
      {"SELECT ?, ?", "SELECT $1, $2", 2},
      {"SELECT '?', 'it''s ?', ?", "SELECT '?', 'it''s ?', $1", 1},
      {"SELECT \"a?\" FROM t WHERE x = ?", "SELECT \"a?\" FROM t WHERE x = $1", 1},
      {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
      // Outside E'' a backslash is a plain character.
      {"SELECT '\\', ?", "SELECT '\\', $1", 1},
      {"SELECT 1 -- ?\n, ?", "SELECT 1 -- ?\n, $1", 1},
      {"SELECT /* ? /* ? */ ? */ ?", "SELECT /* ? /* ? */ ? */ $1", 1},
      {"SELECT $$?$$, $tag$ ? $$ ? $tag$, ?", "SELECT $$?$$, $tag$ ? $$ ? $tag$, $1", 1},
      {"SELECT a$b, ?", "SELECT a$b, $1", 1},
  };
  for (auto &c : cases) {
    // Starts at a value no case expects, so a call that leaves count unset fails.
    int count = -1;
    EXPECT_EQ(PostgreSQL::numberParameters(c.sql, count), c.numbered) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
  for (const char *empty : {"", "  ; ", "-- only ?", "/* ? */"}) {
    int count = 0;
    EXPECT_EQ(messageOf<SQLException>([&] { PostgreSQL::numberParameters(empty, count); }),
              "Empty SQL statement")
        << empty;
  }
}

TEST(SQLParameters, MySQLSplitsOnlyAtTheMarksOutsideQuotesAndComments) {
  struct Case {
    const char *sql;
    std::vector<std::string> pieces;
  } cases[] = {
      {"SELECT ?, ?", {"SELECT ", ", ", ""}},
      {"SELECT '?', 'it''s ?', \"?\", `?`, ?", {"SELECT '?', 'it''s ?', \"?\", `?`, ", ""}},
      // NO_BACKSLASH_ESCAPES: a backslash does not hide the closing quote.
      {"SELECT '\\', ?", {"SELECT '\\', ", ""}},
      {"SELECT 1 -- ?\n, ? # ?", {"SELECT 1 -- ?\n, ", " # ?"}},
      // "--" without a blank after it is two minus signs.
      {"SELECT 1 --?", {"SELECT 1 --", ""}},
      {"SELECT /* ? */ ?", {"SELECT /* ? */ ", ""}},
  };
  // n marks give n + 1 pieces: a mark at the end leaves an empty last piece.
  for (auto &c : cases) EXPECT_EQ(MySQL::splitAtParameters(c.sql), c.pieces) << c.sql;
  for (const char *empty : {"", " ; ", "# ?", "/* ? */"})
    EXPECT_EQ(messageOf<SQLException>([&] { MySQL::splitAtParameters(empty); }),
              "Empty SQL statement")
        << empty;
}

TEST(SQLParameters, MySQLQuotesTextByDoublingItsQuotes) {
  struct Case {
    const char *text;
    const char *literal;
  } cases[] = {
      {"", "''"},
      {"O'Brien", "'O''Brien'"},
      {"\\' OR 1=1 --", "'\\'' OR 1=1 --'"},
  };
  // In the last row the backslash stays single and only the quote is doubled, which fits a session
  // where backslash is a plain character.
  for (auto &c : cases) EXPECT_EQ(MySQL::quote(c.text), c.literal) << c.text;
}

}  // namespace
