#include "util/Program.hpp"

#include <clocale>
#include <cstdlib>
#include <optional>

#include "Container.hpp"
#include "exceptions/Exception.hpp"
#include "runtime/Runtime.hpp"

namespace ostrane::Program {

int main(int argc, char **argv, const char *version,
         int (*run)(yurn::Container &container, int argc, char **argv), bool keepContainer) {
  setlocale(LC_ALL, "C");
  yurn::Runtime::Debug = 0;
  yurn::Runtime::Name = "ostrane";
  yurn::Runtime::Standalone = true;
  yurn::Runtime::Version = version;
  // Outside the try block, so that a failure reaches the abort handler while
  // the container and its error log still exist.
  std::optional<yurn::Container> container;
  try {
    container.emplace();
    int status = run(*container, argc, argv);
    if (keepContainer) exit(status);
    return status;
  } catch (...) {
    yurn::Exception::uncaughtCurrent();
  }
  return 1;
}

}  // namespace ostrane::Program
