#pragma once
// The rows of a query, read one at a time. Columns are counted from 1 or
// found by name (case-insensitive, the first of that name).
//
// A text or blob is a view into the current row: it stays valid until the
// next call of next() or the result's end (its statement bound or run again,
// the connection's next query, its clear or its return to the pool) and, on
// SQLite, until a statement runs on the connection outside a transaction,
// which reads the rows left into memory; callers copy what they keep. SQL
// NULL reads as std::nullopt, and as 0 from the number getters, where isNull
// tells the two apart.
//
// Every failure raises SQLException: the database's text for one of the
// database, and "Column index %d is out of range (1..%d)", "Column '%s' not
// found" and "No current row" for a column the result does not have.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dunnel {

// The bytes of a blob, read or bound.
using Bytes = std::span<const std::byte>;

namespace driver {
class Rows;
}

class ResultSet {
 public:
  // An empty result; its statement or connection gives it rows.
  ResultSet();
  ~ResultSet();
  ResultSet(const ResultSet &) = delete;
  ResultSet &operator=(const ResultSet &) = delete;

  // Moves to the next row; false after the last one, and for a result whose
  // statement has run again or whose connection was cleared.
  bool next();
  int getColumnCount();
  // The name the database gives the column.
  std::string_view getColumnName(int column);
  // The index of the column called columnName, for reading many rows by it.
  int findColumn(std::string_view columnName);

  bool isNull(int column);
  // The column as text; nullopt for SQL NULL.
  std::optional<std::string_view> getString(int column);
  // The same copied out, for values that outlive the row.
  std::optional<std::string> getText(int column);
  // The column as a number, 0 for SQL NULL. Raises SQLException "For input
  // string %s" for a text that does not start with a number and for a number
  // outside the result's range.
  int getInt(int column);
  long long getLLong(int column);
  double getDouble(int column);
  // The column's bytes; nullopt for SQL NULL.
  std::optional<Bytes> getBlob(int column);

  // The same for the column called columnName.
  bool isNull(std::string_view columnName) { return isNull(findColumn(columnName)); }
  std::optional<std::string_view> getString(std::string_view columnName) {
    return getString(findColumn(columnName));
  }
  int getInt(std::string_view columnName) { return getInt(findColumn(columnName)); }
  long long getLLong(std::string_view columnName) { return getLLong(findColumn(columnName)); }
  double getDouble(std::string_view columnName) { return getDouble(findColumn(columnName)); }
  std::optional<Bytes> getBlob(std::string_view columnName) {
    return getBlob(findColumn(columnName));
  }

 private:
  friend class Connection;
  friend class PreparedStatement;

  // The rows the result reads from now on; none to empty it. Rows that share
  // a statement with the current ones are made only after emptying it, since
  // letting the old rows go resets the statement.
  void reset(std::unique_ptr<driver::Rows> rows = nullptr) noexcept;
  // The driver's rows with column on the current row, else raises.
  driver::Rows &at(int column);

  std::unique_ptr<driver::Rows> rows_;
  bool onRow_ = false;
  // The rows' column count once asked, -1 before.
  int columns_ = -1;
};

}  // namespace dunnel
