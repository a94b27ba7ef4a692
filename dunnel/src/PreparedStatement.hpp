#pragma once
// A statement with "?" parameters, counted from 1, prepared once on its
// connection and run any number of times; parameters keep their values from
// one run to the next. It belongs to its connection and goes with the
// connection's clear or its return to the pool.
//
// Values from outside the program go into SQL only as parameters: the
// database receives them apart from the statement's text, so that no quote
// or semicolon in them can change what the statement does.
//
// Every failure raises SQLException: the database's text, or "Parameter index
// %d is out of range (1..%d)".

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ResultSet.hpp"

namespace dunnel {

class Connection;

namespace driver {
class Statement;
}

// One value for a "?" parameter, by its C++ type: a text (string_view,
// std::string, const char *), a whole number (any integer type but char, as
// 64 bits), a real number, bytes (Bytes) or SQL NULL (nullptr, std::nullopt,
// a NULL const char * or an empty std::optional). It views the text or bytes
// it was made from, so it lives no longer than the call it is made for. An
// unsigned number beyond 64 bits signed raises SQLException "The number %llu
// is beyond the 64-bit integers a database stores".
class Parameter {
 public:
  Parameter(std::nullptr_t) noexcept {}
  Parameter(std::nullopt_t) noexcept {}
  Parameter(std::string_view text) noexcept : value_(text) {}
  Parameter(const std::string &text) noexcept : value_(std::string_view(text)) {}
  Parameter(const char *text) noexcept {
    if (text) value_ = std::string_view(text);
  }
  // A char is more likely a text of one letter than a number.
  Parameter(char) = delete;
  template <std::integral T>
  Parameter(T number) : value_(whole(number)) {}
  template <std::floating_point T>
  Parameter(T number) noexcept : value_(static_cast<double>(number)) {}
  Parameter(Bytes bytes) noexcept : value_(bytes) {}
  template <typename T>
  Parameter(const std::optional<T> &value) {
    if (value) *this = Parameter(*value);
  }

 private:
  friend class PreparedStatement;
  friend class BatchInsert;

  // Raises SQLException for an unsigned number beyond 64 bits signed.
  template <std::integral T>
  static long long whole(T number) {
    if constexpr (std::unsigned_integral<T> && sizeof(T) >= sizeof(long long))
      return checked(static_cast<unsigned long long>(number));
    else
      return static_cast<long long>(number);
  }
  static long long checked(unsigned long long number);

  std::variant<std::nullptr_t, long long, double, std::string_view, Bytes> value_;
};

class PreparedStatement {
 public:
  // Made by Connection::prepareStatement.
  PreparedStatement(Connection &connection, std::unique_ptr<driver::Statement> statement);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement &) = delete;
  PreparedStatement &operator=(const PreparedStatement &) = delete;

  int getParameterCount();
  // Each binds a copy of its value.
  void setString(int parameter, std::string_view value);
  // A NULL text binds SQL NULL.
  void setString(int parameter, const char *value);
  void setInt(int parameter, int value);
  void setLLong(int parameter, long long value);
  void setDouble(int parameter, double value);
  // Binds the bytes, none of them an empty blob rather than NULL.
  void setBlob(int parameter, Bytes value);
  void setNull(int parameter);
  // Binds value by its type, as the set functions above do.
  void set(int parameter, const Parameter &value);

  // Runs the statement; rowsChanged(), and the connection's, then tell the
  // rows it changed.
  void execute();
  // Runs the statement for its rows. The result is the statement's own: it
  // holds these rows until the statement is bound or run again.
  ResultSet &executeQuery();
  // The rows changed by the last execute of this statement.
  long long rowsChanged() const noexcept { return rowsChanged_; }

 private:
  friend class Connection;

  // The statement, with parameter checked and the rows of the last run let go,
  // ready for a bind.
  driver::Statement &at(int parameter);

  Connection &connection_;
  std::unique_ptr<driver::Statement> statement_;
  // After statement_, so that it goes first: its rows may use the statement.
  std::unique_ptr<ResultSet> resultSet_;
  long long rowsChanged_ = 0;
};

}  // namespace dunnel
