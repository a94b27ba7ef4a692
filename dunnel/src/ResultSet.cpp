/*
 * Reads a driver's rows through a cursor that starts before the first row. reset() installs or
 * drops the rows, next() moves the cursor, and the value getters reach the driver through at(),
 * which demands a current row and a column in range.
 */
#include "ResultSet.hpp"

#include <strings.h>

#include <climits>

#include "SQLException.hpp"
#include "driver/Driver.hpp"

namespace dunnel {

ResultSet::ResultSet() = default;
ResultSet::~ResultSet() = default;

void ResultSet::reset(std::unique_ptr<driver::Rows> rows) noexcept {
  rows_ = std::move(rows);
  onRow_ = false;
  // The new rows may have another number of columns, so at() must ask again.
  columns_ = -1;
}

bool ResultSet::next() {
  // Cleared before the driver moves: if it raises, the getters report no current row instead of
  // reading a stale one.
  onRow_ = false;
  if (!rows_) return false;
  onRow_ = rows_->next();
  return onRow_;
}

int ResultSet::getColumnCount() { return rows_ ? rows_->columnCount() : 0; }

std::string_view ResultSet::getColumnName(int column) {
  // Needs rows but no current row, so names can be read before the first next(). An empty result
  // refuses every index.
  if (!rows_ || column < 1 || column > rows_->columnCount())
    THROW(SQLException, "Column index %d is out of range (1..%d)", column, getColumnCount());
  return rows_->columnName(column);
}

int ResultSet::findColumn(std::string_view columnName) {
  int columns = getColumnCount();
  for (int column = 1; column <= columns; column++) {
    std::string_view name = rows_->columnName(column);
    // Equal sizes first, so that "id" does not match "idx" and the comparison stays inside both
    // views.
    if (name.size() == columnName.size() &&
        !strncasecmp(name.data(), columnName.data(), name.size()))
      return column;
  }
  THROW(SQLException, "Column '%.*s' not found", static_cast<int>(columnName.size()),
        columnName.data());
}

driver::Rows &ResultSet::at(int column) {
  // onRow_ is true only while rows_ is set, so this check also guards the dereferences below.
  if (!onRow_) THROW(SQLException, "%s", "No current row");
  // Asked once per result: every getter of every row checks it.
  if (columns_ < 0) columns_ = rows_->columnCount();
  int columns = columns_;
  if (column < 1 || column > columns)
    THROW(SQLException, "Column index %d is out of range (1..%d)", column, columns);
  return *rows_;
}

bool ResultSet::isNull(int column) { return at(column).isNull(column); }

std::optional<std::string_view> ResultSet::getString(int column) {
  return at(column).getText(column);
}

std::optional<std::string> ResultSet::getText(int column) {
  std::optional<std::string_view> text = getString(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

int ResultSet::getInt(int column) {
  long long value = getLLong(column);
  // 2147483648 raises here rather than wrapping in the cast; SQL NULL arrives as 0 and passes.
  if (value < INT_MIN || value > INT_MAX) THROW(SQLException, "For input string %lld", value);
  return static_cast<int>(value);
}

long long ResultSet::getLLong(int column) { return at(column).getLLong(column); }

double ResultSet::getDouble(int column) { return at(column).getDouble(column); }

std::optional<Bytes> ResultSet::getBlob(int column) { return at(column).getBlob(column); }

}  // namespace dunnel
