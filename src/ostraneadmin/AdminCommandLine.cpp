#include "ostraneadmin/AdminCommandLine.hpp"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Container.hpp"
#include "io/File.hpp"
#include "log/Error.hpp"
#include "runtime/Runtime.hpp"
#include "util/Home.hpp"
#include "util/Str.hpp"

namespace ostrane::AdminCommandLine {

using yurn::Container;
namespace Runtime = yurn::Runtime;

namespace {

const struct option kOptions[] = {
    {"conf", required_argument, nullptr, 'c'},    {"home", required_argument, nullptr, 'r'},
    {"pidfile", required_argument, nullptr, 'p'}, {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
};

// A leading ':' makes a missing argument distinguishable from an unknown
// option.
constexpr const char *kShortOptions = ":c:r:p:vh";

void help() {
  printf("Usage: %s [options] {arguments}\n", kProgram);
  printf("Options are as follows:\n");
  printf("  -c file   Specify an alternate server.xml control file\n");
  printf("  -r dir    Specify an alternate ostrane home directory\n");
  printf("  -p dir    Specify a directory for the ostrane.pid lock file\n");
  printf("  -v        Print version number\n");
  printf("  -h        Print this text\n");
  printf("Arguments are as follows:\n");
  printf("  password <user> Set password for user (Ostrane must be stopped)\n");
}

// Whether the caller is root or owns the program's file. The file is the
// one the kernel ran, not the one argv[0] names, which the caller chooses;
// when it cannot be told, only root may go on.
bool mayRun() {
  uid_t user = geteuid();
  if (user == 0) return true;
  std::string program = Home::programFile();
  return !program.empty() && yurn::File::getUid(program.c_str()) == static_cast<int64_t>(user);
}

}  // namespace

const char *parse(Container &container, int argc, char **argv) {
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
    if (Home::setOption(container, option, optarg)) continue;
    switch (option) {
      case 'v':
        printf("Ostrane %s\n", Runtime::Version);
        exit(0);
      case 'h':
        help();
        exit(0);
      case ':':
        yurn::Error::error("%s: option %c -- requires an argument\n", kProgram, optopt);
        exit(1);
      default:
        Home::invalidOption(kProgram, optopt, argv[optind - 1]);
    }
  }
  if (optind >= argc || !yurn::Str::isEqual(argv[optind], "password")) {
    help();
    exit(1);
  }
  if (optind + 1 >= argc) {
    yurn::Error::error("Error: Missing <user> argument\n");
    exit(1);
  }
  if (!mayRun()) {
    yurn::Error::error("Error: Only the owner of the '%s' program is allowed to run this command\n",
                       kProgram);
    exit(1);
  }
  return argv[optind + 1];
}

}  // namespace ostrane::AdminCommandLine
