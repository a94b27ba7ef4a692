#pragma once
// The name and message of a caught exception, kept for an error line.

#include <string>

namespace ostrane {

struct Failure {
  std::string name;
  std::string message;

  // The exception being handled; called only inside a catch block.
  static Failure current();
};

}  // namespace ostrane
