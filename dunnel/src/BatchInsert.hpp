#pragma once
// Rows for one table, written with multi-row statements "INSERT INTO table
// (columns) VALUES (?, ...), (?, ...);" of up to maxRows rows each, a round
// trip for many rows instead of one a row. A statement runs as any other:
// outside a transaction it commits on its own. A statement the database
// refuses goes again a row at a time, each row on its own, so that only the
// rows the database refuses stay out: a bad value costs its own row, never
// its neighbours'.
//
// The values are copied when a row is added, so the rows may outlive what
// they were made from. Used by one thread at a time.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PreparedStatement.hpp"

namespace dunnel {

class Connection;

class BatchInsert {
 public:
  // Rows of a statement at most: far below the values a statement takes
  // (32766 on SQLite, 65535 on the servers) for a few dozen columns.
  static constexpr std::size_t kMaxRows = 256;
  static constexpr std::size_t kMaxValues = 32766;

  // Rows of count values for the columns, a comma-separated list, of table.
  // A statement holds at most maxRows rows and kMaxValues values. Raises
  // AssertException for an empty table or column list, a count below 1 or
  // maxRows 0.
  BatchInsert(std::string_view table, std::string_view columns, int count,
              std::size_t maxRows = kMaxRows);

  // Appends a row of values, in the order of the columns. Raises
  // SQLException "Wrong number of values for a row (%zu for %d)" when their
  // number is not the column count, and those of Parameter.
  void add(std::initializer_list<Parameter> values) {
    add(std::span<const Parameter>(values.begin(), values.size()));
  }
  void add(std::span<const Parameter> values);
  std::size_t size() const { return values_.size() / static_cast<std::size_t>(count_); }
  bool empty() const { return values_.empty(); }
  void clear() { values_.clear(); }

  // Writes the rows on con, in the order they were added; outside a
  // transaction or in one begun with Connection::OnFailure::UndoStatement,
  // which keeps the rows written when a statement fails. A statement whose
  // failure ends the transaction (see Connection::inTransaction) raises its
  // exception: no row is in then. Element i of the result tells whether row
  // i is in the table. refused(i) is called for
  // each row the database refused, inside the handler of its exception (so
  // that std::current_exception() gives it). failed() is called at every
  // statement that fails, one of many rows too, inside its handler and
  // before anything else runs on con, so that the caller may read there
  // what failed it (Connection::lockRefused) and bound the next statements'
  // waits. The rows stay for clear().
  std::vector<bool> execute(Connection &con,
                            const std::function<void(std::size_t row)> &refused = nullptr,
                            const std::function<void()> &failed = nullptr);

 private:
  // A copy of a Parameter's value; a blob is kept apart from a text.
  struct Blob {
    std::string bytes;
  };
  using Value = std::variant<std::nullptr_t, long long, double, std::string, Blob>;

  // The statement for rows rows, prepared on con.
  PreparedStatement &statement(Connection &con, std::size_t rows);
  // Binds rows rows from row first on and runs the statement.
  void run(PreparedStatement &statement, std::size_t first, std::size_t rows);

  std::string head_;   // up to and with "VALUES "
  std::string tuple_;  // "(?, ..., ?)"
  int count_;
  std::size_t maxRows_;
  std::vector<Value> values_;
};

}  // namespace dunnel
