#include "util/Home.hpp"

#include <limits.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Container.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "util/Str.hpp"

namespace ostrane::Home {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;
using yurn::File;
namespace Str = yurn::Str;

namespace {

// The pid file directory is joined with "/" and the file name into a path of
// at most Container::kMaxPath characters.
constexpr int kMaxPidDirectory = Container::kMaxPath - 1;

// The path as the options' messages quote it.
std::string quote(const char *path) {
  std::string text = path;
  Str::trunc(text.data(), kQuoteLength);
  text.resize(strlen(text.c_str()));
  return text;
}

// The real path of path, or "" when it cannot be made.
std::string realPath(const char *path) {
  char real[PATH_MAX];
  return File::getRealPath(path, real) ? real : "";
}

}  // namespace

std::string programFile() { return realPath("/proc/self/exe"); }

void compute(Container &container, const char *argv0) {
  // argv[0] does not lead to the program when it was found on the search
  // path from another directory; the kernel's record always does.
  std::string program = programFile();
  if (program.empty() && argv0 && strlen(argv0) <= static_cast<size_t>(Container::kMaxPath))
    program = realPath(argv0);
  std::string home;
  if (!program.empty()) {
    File::dirname(program.data());
    program.resize(strlen(program.c_str()));
    program += "..";
    home = realPath(program.c_str());
  }
  if (home.empty() || !File::isDirectory(home.c_str()))
    THROW(AssertException, "%s", "Cannot compute the ostrane home directory");
  container.setHome(home.c_str());
}

void setControlFile(Container &container, const char *file) {
  std::string real = File::isFile(file) ? realPath(file) : "";
  if (real.empty())
    THROW(AssertException, "The control file '%s' is not a file", quote(file).c_str());
  container.setControlFile(real.c_str());
}

void setHome(Container &container, const char *dir) {
  std::string real = File::isDirectory(dir) ? realPath(dir) : "";
  if (real.empty())
    THROW(AssertException, "The new Ostrane home '%s' is not a directory", quote(dir).c_str());
  container.setHome(real.c_str());
}

void setPidDirectory(Container &container, const char *dir) {
  if (strlen(dir) > static_cast<size_t>(kMaxPidDirectory))
    THROW(AssertException, "The specified pid file directory '%s' is longer than %d characters",
          quote(dir).c_str(), kMaxPidDirectory);
  if (!File::isDirectory(dir))
    THROW(AssertException, "The specified pid file directory '%s' is not a directory",
          quote(dir).c_str());
  std::string directory = dir;
  // A lone "/" loses its separator too: the file is then "/<name>.pid".
  while (!directory.empty() && directory.back() == File::SEPARATOR_CHAR) directory.pop_back();
  std::string pidFile =
      Str::format("%s%c%s.pid", directory.c_str(), File::SEPARATOR_CHAR, Runtime::Name);
  container.setPidFile(pidFile.c_str());
}

bool setOption(Container &container, int option, const char *argument) {
  switch (option) {
    case 'c':
      setControlFile(container, argument);
      return true;
    case 'r':
      setHome(container, argument);
      return true;
    case 'p':
      setPidDirectory(container, argument);
      return true;
    default:
      return false;
  }
}

void invalidOption(const char *program, int letter, const char *word) {
  if (letter)
    yurn::Error::error("%s: invalid option -- %c (-h will show valid options)\n", program, letter);
  else
    yurn::Error::error("%s: invalid option -- %s (-h will show valid options)\n", program, word);
  exit(1);
}

}  // namespace ostrane::Home
