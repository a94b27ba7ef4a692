#pragma once
// The rows of a query, read one at a time. Columns are counted from 1 or
// found by name (case-insensitive, the first of that name). Texts and blobs
// stay valid until the next row, the next run of the query's statement or the
// connection's close; callers copy what they keep.
//
// Every failure raises SQLException: the database's text for one of the
// database, and "Column index %d is out of range (1..%d)", "Column '%s' not
// found" and "No current row" for a column the result does not have.

#include <memory>

namespace dunnel {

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
  const char *getColumnName(int column);

  // True for SQL NULL.
  bool isnull(int column);
  // The column as text; NULL for SQL NULL.
  const char *getString(int column);
  // The column as a number, 0 for SQL NULL (isnull tells them apart). Raises
  // SQLException "For input string %s" for a text that does not start with a
  // number and for a number outside the result's range.
  int getInt(int column);
  long long getLLong(int column);
  double getDouble(int column);
  // The column's bytes, their number in size; NULL with size 0 for SQL NULL.
  const void *getBlob(int column, int &size);

  // The same for the column called columnName. Raise AssertException
  // "columnName" for NULL.
  const char *getStringByName(const char *columnName);
  int getIntByName(const char *columnName);
  long long getLLongByName(const char *columnName);
  double getDoubleByName(const char *columnName);
  const void *getBlobByName(const char *columnName, int &size);

 private:
  friend class Connection;
  friend class PreparedStatement;

  // The rows the result reads from now on; none to empty it. Rows that share
  // a statement with the current ones are made only after emptying it, since
  // letting the old rows go resets the statement.
  void reset(std::unique_ptr<driver::Rows> rows = nullptr) noexcept;
  // The driver's rows with column on the current row, else raises.
  driver::Rows &at(int column);
  int columnOf(const char *columnName);

  std::unique_ptr<driver::Rows> rows_;
  bool onRow_ = false;
};

}  // namespace dunnel
