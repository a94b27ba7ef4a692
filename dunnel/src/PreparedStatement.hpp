#pragma once
// A statement with "?" parameters, counted from 1, prepared once on its
// connection and run any number of times; parameters keep their values from
// one run to the next. It belongs to its connection and goes with the
// connection's clear or close.
//
// Every failure raises SQLException: the database's text, or "Parameter index
// %d is out of range (1..%d)".

#include <memory>

namespace dunnel {

class Connection;
class ResultSet;

namespace driver {
class Statement;
}

class PreparedStatement {
 public:
  // Made by Connection::prepareStatement.
  PreparedStatement(Connection &connection, std::unique_ptr<driver::Statement> statement);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement &) = delete;
  PreparedStatement &operator=(const PreparedStatement &) = delete;

  int getParameterCount();
  // Binds the text, copied; NULL binds SQL NULL.
  void setString(int parameter, const char *value);
  void setInt(int parameter, int value);
  void setLLong(int parameter, long long value);
  void setDouble(int parameter, double value);
  // Binds size bytes, copied; NULL binds SQL NULL. Raises AssertException
  // "size >= 0".
  void setBlob(int parameter, const void *bytes, int size);

  // Runs the statement; Connection::rowsChanged() then tells the rows it
  // changed.
  void execute();
  // Runs the statement for its rows. The result is the statement's own: it
  // holds these rows until the statement is bound or run again.
  ResultSet &executeQuery();

 private:
  // The statement, with parameter checked and the rows of the last run let go,
  // ready for a bind.
  driver::Statement &at(int parameter);

  Connection &connection_;
  std::unique_ptr<driver::Statement> statement_;
  // After statement_, so that it goes first: its rows may use the statement.
  std::unique_ptr<ResultSet> resultSet_;
};

}  // namespace dunnel
