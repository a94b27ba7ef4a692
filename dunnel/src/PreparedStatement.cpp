#include "PreparedStatement.hpp"

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "driver/Driver.hpp"

namespace dunnel {

PreparedStatement::PreparedStatement(Connection &connection,
                                     std::unique_ptr<driver::Statement> statement)
    : connection_(connection),
      statement_(std::move(statement)),
      resultSet_(std::make_unique<ResultSet>()) {}

PreparedStatement::~PreparedStatement() = default;

int PreparedStatement::getParameterCount() { return statement_->parameterCount(); }

driver::Statement &PreparedStatement::at(int parameter) {
  int parameters = statement_->parameterCount();
  if (parameter < 1 || parameter > parameters)
    THROW(SQLException, "Parameter index %d is out of range (1..%d)", parameter, parameters);
  // A statement cannot be bound while its rows are read.
  resultSet_->reset();
  return *statement_;
}

void PreparedStatement::setString(int parameter, const char *value) {
  if (value)
    at(parameter).bindText(parameter, value);
  else
    at(parameter).bindNull(parameter);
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

void PreparedStatement::setBlob(int parameter, const void *bytes, int size) {
  ASSERT(size >= 0);
  if (bytes)
    at(parameter).bindBlob(parameter, bytes, size);
  else
    at(parameter).bindNull(parameter);
}

void PreparedStatement::execute() {
  resultSet_->reset();
  connection_.rowsChanged_ = statement_->execute();
}

ResultSet &PreparedStatement::executeQuery() {
  // Before the run: letting the old rows go resets the statement.
  resultSet_->reset();
  resultSet_->reset(statement_->executeQuery());
  return *resultSet_;
}

}  // namespace dunnel
