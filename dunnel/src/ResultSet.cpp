#include "ResultSet.hpp"

#include <climits>

#include "SQLException.hpp"
#include "driver/Driver.hpp"
#include "util/Str.hpp"

namespace dunnel {

ResultSet::ResultSet() = default;
ResultSet::~ResultSet() = default;

void ResultSet::reset(std::unique_ptr<driver::Rows> rows) noexcept {
  rows_ = std::move(rows);
  onRow_ = false;
}

bool ResultSet::next() {
  onRow_ = false;
  if (!rows_) return false;
  onRow_ = rows_->next();
  return onRow_;
}

int ResultSet::getColumnCount() { return rows_ ? rows_->columnCount() : 0; }

const char *ResultSet::getColumnName(int column) {
  if (!rows_ || column < 1 || column > rows_->columnCount())
    THROW(SQLException, "Column index %d is out of range (1..%d)", column, getColumnCount());
  return rows_->columnName(column);
}

driver::Rows &ResultSet::at(int column) {
  if (!onRow_) THROW(SQLException, "%s", "No current row");
  int columns = rows_->columnCount();
  if (column < 1 || column > columns)
    THROW(SQLException, "Column index %d is out of range (1..%d)", column, columns);
  return *rows_;
}

int ResultSet::columnOf(const char *columnName) {
  ASSERT(columnName);
  int columns = getColumnCount();
  for (int column = 1; column <= columns; column++)
    if (yurn::Str::isEqual(rows_->columnName(column), columnName)) return column;
  THROW(SQLException, "Column '%s' not found", columnName);
}

bool ResultSet::isnull(int column) { return at(column).isNull(column); }

const char *ResultSet::getString(int column) { return at(column).getText(column); }

int ResultSet::getInt(int column) {
  long long value = getLLong(column);
  if (value < INT_MIN || value > INT_MAX) THROW(SQLException, "For input string %lld", value);
  return static_cast<int>(value);
}

long long ResultSet::getLLong(int column) { return at(column).getLLong(column); }

double ResultSet::getDouble(int column) { return at(column).getDouble(column); }

const void *ResultSet::getBlob(int column, int &size) { return at(column).getBlob(column, size); }

const char *ResultSet::getStringByName(const char *columnName) {
  return getString(columnOf(columnName));
}

int ResultSet::getIntByName(const char *columnName) { return getInt(columnOf(columnName)); }

long long ResultSet::getLLongByName(const char *columnName) {
  return getLLong(columnOf(columnName));
}

double ResultSet::getDoubleByName(const char *columnName) {
  return getDouble(columnOf(columnName));
}

const void *ResultSet::getBlobByName(const char *columnName, int &size) {
  return getBlob(columnOf(columnName), size);
}

}  // namespace dunnel
