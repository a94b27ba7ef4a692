/*
 * Turns argv into a Command plus immediate side effects. getopt_long yields one option at a time;
 * Home::setOption is offered each first, and what it leaves goes to a switch that calls the
 * container's setters, changes Runtime's values or ends the process. The helpers check a path or
 * number before the setting is touched, so a refused value leaves it as it was. After the loop the
 * first word that is no option chooses between start and stop.
 */
#include "ostrane/CommandLine.hpp"

#include <getopt.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Container.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "system/OS.hpp"
#include "util/Home.hpp"
#include "util/Str.hpp"

namespace ostrane::CommandLine {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;
using yurn::File;
namespace Str = yurn::Str;

namespace {

// Both bounds are inclusive. The help text and the error messages spell the range out as literals,
// so a change here has to be made there too.
constexpr int kMinConcurrency = 256;
constexpr int kMaxConcurrency = 65536;

// Each long name maps to its short letter, so parse handles both forms in one case. getopt_long
// finds the end of the table by the all-null entry.
const struct option kOptions[] = {
    {"conf", required_argument, nullptr, 'c'},
    {"home", required_argument, nullptr, 'r'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"tmp", required_argument, nullptr, 'w'},
    {"concurrency", required_argument, nullptr, 'n'},
    {"interactive", no_argument, nullptr, 'i'},
    {"test", no_argument, nullptr, 't'},
    {"debug", no_argument, nullptr, 'd'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A leading ':' makes a missing argument distinguishable from an unknown
// option.
constexpr const char *kShortOptions = ":c:r:p:w:n:itdvh";

// The path as the options' messages quote it.
std::string quote(const char *path) {
  std::string text = path;
  // Str::trunc works on the raw buffer and cannot change the string's own size, so the size is set
  // to the first NUL afterwards.
  Str::trunc(text.data(), Home::kQuoteLength);
  text.resize(strlen(text.c_str()));
  return text;
}

// The real path of path, or "" when it cannot be made.
std::string realPath(const char *path) {
  char real[PATH_MAX];
  return File::getRealPath(path, real) ? real : "";
}

void help() {
  printf("Usage: %s [options] {arguments}\n", Runtime::Name);
  printf("Options are as follows:\n");
  printf("  -c file   Specify an alternate server.xml control file\n");
  printf("  -r dir    Specify an alternate ostrane home directory\n");
  printf("  -p dir    Specify a directory for the ostrane.pid lock file\n");
  printf("  -w dir    Specify an alternate temporary working directory. Default is /tmp\n");
  printf("  -n number Request maximum concurrent connections, number in [256...65536]\n");
  printf("  -d        Diagnostic mode, work noisy (dump core on error)\n");
  printf("  -dd       Verbose diagnostic mode, also include internal debug info\n");
  printf("  -i        Do not start ostrane in daemon mode. (Run in foreground)\n");
  printf("  -t        Run syntax check for configuration files\n");
  printf("  -v        Print version number\n");
  printf("  -h        Print this text\n");
  printf("Arguments are as follows:\n");
  printf("  start     Start ostrane (default)\n");
  printf("  stop      Stop ostrane\n");
}

void setWorkDir(Container &container, const char *dir) {
  // A path that is no directory and one that cannot be resolved both end up as the empty string,
  // and so share one message.
  std::string real = File::isDirectory(dir) ? realPath(dir) : "";
  if (real.empty())
    THROW(AssertException, "Temporary working directory '%s' is not a directory",
          quote(dir).c_str());
  container.setWorkDir(real.c_str());
}

void setConcurrency(const char *number) {
  long long concurrency = 0;
  bool isNumber = Str::isInt(number);
  // A NumberFormatException after isInt has accepted the text is turned into the same "is not a
  // number" failure, so the caller sees one exception type for bad input.
  if (isNumber) {
    try {
      concurrency = Str::parseLLong(number);
    } catch (const yurn::NumberFormatException &) {
      isNumber = false;
    }
  }
  if (!isNumber)
    THROW(AssertException,
          "Invalid concurrency '%s' is not a number. Concurrency must be in the range "
          "[256...65536]",
          number);
  // Tested on the long long, before the cast to int: 4294967552 is 2^32 + 256 and would otherwise
  // narrow to an acceptable 256.
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency)
    THROW(AssertException,
          "Invalid concurrency '%lld'. Concurrency must be in the range [256...65536]",
          concurrency);
  Runtime::Concurrency = yurn::OS::concurrency(static_cast<int>(concurrency));
}

}  // namespace

Command parse(Container &container, int argc, char **argv) {
  Command command;
  // Silences getopt's own messages, since the cases below print theirs, and restarts the scan at
  // the first word after the program name.
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
    // True means the option has been consumed. The letters c, r and p have no case in the switch,
    // so they rely on this call.
    if (Home::setOption(container, option, optarg)) continue;
    switch (option) {
      case 'w':
        setWorkDir(container, optarg);
        break;
      case 'n':
        setConcurrency(optarg);
        break;
      case 'i':
        container.setIsDaemon(false);
        break;
      case 't':
        command.syntaxCheck = true;
        break;
      case 'd':
        // Each d raises the level by one up to 2, so -d gives 1, while -dd and -ddd both give 2.
        Runtime::Debug = std::min(Runtime::Debug + 1, 2);
        break;
      case 'v':
        printf("Ostrane %s\n", Runtime::Version);
        exit(0);
      case 'h':
        help();
        exit(0);
      case ':':
        yurn::Error::error("%s: option %c -- requires an argument\n", Runtime::Name, optopt);
        exit(1);
      default:
        Home::invalidOption(Runtime::Name, optopt, argv[optind - 1]);
    }
  }
  // getopt_long by default moves the words that are no options to the end, so "stop -i" still
  // reads -i and finds "stop" here. Without such a word the action stays Start.
  if (optind < argc) {
    const char *argument = argv[optind];
    if (Str::isEqual(argument, "stop")) {
      command.action = Command::Action::Stop;
    } else if (!Str::isEqual(argument, "start")) {
      yurn::Error::error("%s: invalid argument -- %s (-h will show valid arguments)\n",
                         Runtime::Name, argument);
      exit(1);
    }
  }
  return command;
}

}  // namespace ostrane::CommandLine
