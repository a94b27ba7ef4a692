/*
 * Binds values to a driver statement's "?" parameters and runs it. The setters go through at(),
 * which checks the index and lets the previous rows go before handing out the driver statement.
 * Both ways of running it call requireTransaction and then settleLockWait on the connection, and
 * empty the one ResultSet this object owns before the driver runs.
 */
#include "PreparedStatement.hpp"

#include <climits>

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "driver/Driver.hpp"

namespace dunnel {

long long Parameter::checked(unsigned long long number) {
  // 9223372036854775807 still passes; 9223372036854775808 raises here, where the cast below would
  // turn it negative.
  if (number > LLONG_MAX)
    THROW(SQLException, "The number %llu is beyond the 64-bit integers a database stores", number);
  return static_cast<long long>(number);
}

PreparedStatement::PreparedStatement(Connection &connection,
                                     std::unique_ptr<driver::Statement> statement)
    : connection_(connection),
      statement_(std::move(statement)),
      resultSet_(std::make_unique<ResultSet>()) {}

PreparedStatement::~PreparedStatement() = default;

int PreparedStatement::getParameterCount() { return statement_->parameterCount(); }

driver::Statement &PreparedStatement::at(int parameter) {
  int parameters = statement_->parameterCount();
  // Checked before the rows are let go, so a wrong index leaves the current result readable. A
  // statement without parameters refuses every index, with the range shown as 1..0.
  if (parameter < 1 || parameter > parameters)
    THROW(SQLException, "Parameter index %d is out of range (1..%d)", parameter, parameters);
  // A statement cannot be bound while its rows are read.
  resultSet_->reset();
  return *statement_;
}

void PreparedStatement::setString(int parameter, std::string_view value) {
  at(parameter).bindText(parameter, value);
}

void PreparedStatement::setString(int parameter, const char *value) {
  // A string_view cannot be made from a null pointer, so NULL has to branch off first.
  if (value)
    setString(parameter, std::string_view(value));
  else
    setNull(parameter);
}

void PreparedStatement::setInt(int parameter, int value) {
  at(parameter).bindLLong(parameter, value);
}

void PreparedStatement::setLLong(int parameter, long long value) {
  at(parameter).bindLLong(parameter, value);
}

void PreparedStatement::setDouble(int parameter, double value) {
  at(parameter).bindDouble(parameter, value);
}

void PreparedStatement::setBlob(int parameter, Bytes value) {
  at(parameter).bindBlob(parameter, value);
}

void PreparedStatement::setNull(int parameter) { at(parameter).bindNull(parameter); }

void PreparedStatement::set(int parameter, const Parameter &value) {
  driver::Statement &statement = at(parameter);
  // One overload for each type the variant holds; std::visit picks the driver's bind by the stored
  // type. A Parameter made from nullptr leaves the variant at its first alternative and so binds
  // NULL.
  struct Bind {
    driver::Statement &statement;
    int parameter;
    void operator()(std::nullptr_t) { statement.bindNull(parameter); }
    void operator()(long long number) { statement.bindLLong(parameter, number); }
    void operator()(double number) { statement.bindDouble(parameter, number); }
    void operator()(std::string_view text) { statement.bindText(parameter, text); }
    void operator()(Bytes bytes) { statement.bindBlob(parameter, bytes); }
  };
  std::visit(Bind{statement, parameter}, value.value_);
}

void PreparedStatement::execute() {
  connection_.requireTransaction();
  connection_.settleLockWait();
  resultSet_->reset();
  // If the driver raises, neither count is assigned, and rowsChanged() still tells the previous
  // run's number.
  rowsChanged_ = statement_->execute();
  connection_.rowsChanged_ = rowsChanged_;
}

ResultSet &PreparedStatement::executeQuery() {
  connection_.requireTransaction();
  connection_.settleLockWait();
  // Before the run: letting the old rows go resets the statement.
  resultSet_->reset();
  resultSet_->reset(statement_->executeQuery());
  // The same object after every run: a reference kept from an earlier run now reads the new rows.
  return *resultSet_;
}

}  // namespace dunnel
