/*
 * Collects rows as one flat list of values and writes them to the database in multi-row INSERT
 * statements. The constructor fixes the SQL pieces and the rows per statement, and add appends to
 * the list. Then execute cuts the list into batches, for which statement builds the SQL and run
 * binds the values. A failed batch of several rows is split into single rows, unless the failure
 * ended the caller's transaction.
 */
#include "BatchInsert.hpp"

#include <algorithm>

#include "Connection.hpp"
#include "SQLException.hpp"
#include "exceptions/Exception.hpp"

namespace dunnel {

BatchInsert::BatchInsert(std::string_view table, std::string_view columns, int count,
                         std::size_t maxRows)
    : count_(count) {
  ASSERT_MSG(!table.empty() && !columns.empty(), "A batch insert needs a table and its columns");
  ASSERT_MSG(count > 0 && maxRows > 0, "A batch insert needs columns (%d) and rows (%zu)", count,
             maxRows);
  // With 200 columns and maxRows 256, 32766 / 200 gives 163 rows. The outer max keeps the step of
  // execute's loop above zero when count exceeds kMaxValues.
  maxRows_ =
      std::max<std::size_t>(1, std::min(maxRows, kMaxValues / static_cast<std::size_t>(count)));
  head_ = "INSERT INTO ";
  head_ += table;
  head_ += " (";
  head_ += columns;
  head_ += ") VALUES ";
  tuple_ = "(?";
  for (int i = 1; i < count; i++) tuple_ += ", ?";
  tuple_ += ")";
}

void BatchInsert::add(std::span<const Parameter> values) {
  // Checked before anything is appended: size() and the offsets in run need values_ to hold whole
  // rows.
  if (values.size() != static_cast<std::size_t>(count_))
    THROW(SQLException, "Wrong number of values for a row (%zu for %d)", values.size(), count_);
  struct Copy {
    Value operator()(std::nullptr_t) { return nullptr; }
    Value operator()(long long number) { return number; }
    Value operator()(double number) { return number; }
    Value operator()(std::string_view text) { return std::string(text); }
    Value operator()(Bytes bytes) {
      return Blob{std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size())};
    }
  };
  for (const Parameter &value : values) values_.push_back(std::visit(Copy{}, value.value_));
}

PreparedStatement &BatchInsert::statement(Connection &con, std::size_t rows) {
  std::string sql = head_;
  sql.reserve(head_.size() + rows * (tuple_.size() + 2) + 1);
  for (std::size_t i = 0; i < rows; i++) {
    if (i) sql += ", ";
    sql += tuple_;
  }
  sql += ";";
  // Equal row counts give equal text, so a statement kept from an earlier use of the connection
  // can serve again.
  return con.prepareStatement(sql);
}

void BatchInsert::run(PreparedStatement &statement, std::size_t first, std::size_t rows) {
  // Texts and blobs are bound as views into values_, which stays unchanged while the statement
  // runs.
  struct View {
    Parameter operator()(std::nullptr_t) { return nullptr; }
    Parameter operator()(long long number) { return number; }
    Parameter operator()(double number) { return number; }
    Parameter operator()(const std::string &text) { return std::string_view(text); }
    Parameter operator()(const Blob &blob) { return Bytes(std::as_bytes(std::span(blob.bytes))); }
  };
  // With 3 columns, first 256 and rows 2, parameters 1 to 6 take values_[768] to values_[773].
  std::size_t at = first * static_cast<std::size_t>(count_);
  int parameters = static_cast<int>(rows) * count_;
  for (int parameter = 1; parameter <= parameters; parameter++)
    statement.set(parameter, std::visit(View{}, values_[at++]));
  statement.execute();
}

std::vector<bool> BatchInsert::execute(Connection &con,
                                       const std::function<void(std::size_t row)> &refused,
                                       const std::function<void()> &failed) {
  const std::size_t total = size();
  std::vector<bool> in(total, false);
  // Read before the first statement, since after a failure a transaction that ended looks like one
  // that never was.
  const bool transaction = con.inTransaction();
  // 600 rows at 256 a statement go as 256, 256 and 88.
  for (std::size_t first = 0; first < total; first += maxRows_) {
    std::size_t rows = std::min(maxRows_, total - first);
    try {
      run(statement(con, rows), first, rows);
      std::fill(in.begin() + static_cast<std::ptrdiff_t>(first),
                in.begin() + static_cast<std::ptrdiff_t>(first + rows), true);
      continue;
    } catch (...) {
      if (failed) failed();
      // The rows written before went with the transaction, and those to
      // come would commit alone.
      if (transaction && !con.inTransaction()) throw;
      // Which row it was the database does not say: each goes alone.
      if (rows == 1) {
        if (refused) refused(first);
        continue;
      }
    }
    for (std::size_t row = first; row < first + rows; row++) {
      try {
        run(statement(con, 1), row, 1);
        // Set only once run has returned, so a refused row stays false.
        in[row] = true;
      } catch (...) {
        if (failed) failed();
        if (transaction && !con.inTransaction()) throw;
        if (refused) refused(row);
      }
    }
  }
  return in;
}

}  // namespace dunnel
