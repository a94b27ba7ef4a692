#pragma once
// The exception of every database failure. Its message is the database's own
// text where the database gave one; it never holds a password.

#include "exceptions/Exception.hpp"
#include "exceptions/ExceptionExports.hpp"

namespace dunnel {

class SQLException : public yurn::Exception {
 public:
  static constexpr const char *Name = "SQLException";
  SQLException(const char *function, const char *file, int line, const char *format, ...) noexcept
      __attribute__((format(printf, 5, 6)));
};

namespace exported {
extern "C" {
// The record by which C code raises SQLException through Exception_throw.
extern const yurn::exported::ExceptionType SQLException;
}
}  // namespace exported

}  // namespace dunnel
