// The monitoring server's program. `ostrane [options] start` finds the home
// directory above the program's own directory, refuses to start twice,
// bootstraps the container from conf/server.xml (detaching into the
// background unless -i), checks what the server needs (the realm's database
// with the schema version of this program, and /bin/sh for alert programs)
// and hands the main thread to the container until a terminating signal ends
// it. `ostrane stop` signals the running server.
//
// A failed check ends the process through the container's abort handler
// ("<Exception>: <message>" on standard error and in the error log, status
// 1). In daemon mode the starting process waits for the detached server and
// exits 0 only once it serves; otherwise it prints the server's failure.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Container.hpp"
#include "authenticate/Realm.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Engine.hpp"
#include "log/Error.hpp"
#include "ostrane/CommandLine.hpp"
#include "ostrane/Ostrane.hpp"
#include "runtime/Runtime.hpp"
#include "server/Build.hpp"
#include "util/Home.hpp"
#include "util/Program.hpp"

namespace ostrane {

namespace {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

// The pool of the control file's realm: the server has no data without it.
dunnel::ConnectionPool &realmDatabase(yurn::Build &build) {
  dunnel::ConnectionPool *database = build.realm()->getDatabase();
  if (database == nullptr)
    THROW(AssertException, "%s", "Realm database not specified in server.xml");
  return *database;
}

// Eight served 10,000 agents on eight processors with the resident size flat.
constexpr int kMallocArenas = 8;

// True when the operator bounded the arenas himself, in either of the ways the
// C library reads.
bool arenasSetByEnvironment() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv("MALLOC_ARENA_MAX") != nullptr ||
         (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr);
}

int run(Container &container, int argc, char **argv) {
  Home::compute(container, argv[0]);
  Command command = CommandLine::parse(container, argc, argv);

  if (command.syntaxCheck) {
    container.setIsDaemon(false);
    yurn::Build *build = container.bootstrap();
    // What the start would refuse in the control file is refused here too:
    // the realm's database, the default host's parameters (the server's own
    // settings) and the collector's context; and in the contexts'
    // deployment descriptors, which the start reads as it starts them; and
    // the hosts' certificates and keys, which it loads then.
    realmDatabase(*build);
    Ostrane::settingsOf(*build->defaultHost());
    Ostrane::collectorContext(*build->defaultHost());
    build->getEngine()->readDescriptors();
    build->getEngine()->checkCertificates();
    printf("Syntax OK\n");
    exit(0);
  }
  if (command.action == Command::Action::Stop) {
    container.stop();
    return 0;
  }
  if (pid_t pid = container.isRunning()) {
    yurn::Error::warn("%s is already running with pid %d\n", Runtime::Name, static_cast<int>(pid));
    return 0;
  }

  // From here on a daemon runs detached; the starting process waits for its
  // report.
  yurn::Build *build = container.bootstrap();
  Ostrane application(realmDatabase(*build), *build->realm(), container.getHome());
  application.run(container);
  return 0;
}

}  // namespace

}  // namespace ostrane

int main(int argc, char **argv) {
  // An answer allocates and frees megabytes (a week of a series read from the
  // database, compression state). By default the allocator gives such memory
  // back to the system after each answer and faults it in page by page for
  // the next: about a third of an answer's processor time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Each arena keeps what its threads freed for its own reuse, and by default
  // there are up to eight a processor: with thousands of agents reporting,
  // freed memory spread over that many grew the resident size through an
  // hour without end. A few arenas shared by the threads reuse it instead. An
  // operator's own setting in the environment stands.
  if (!ostrane::arenasSetByEnvironment()) mallopt(M_ARENA_MAX, ostrane::kMallocArenas);
  return ostrane::Program::main(argc, argv, OSTRANE_VERSION, ostrane::run);
}
