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

#include <cstdio>
#include <cstdlib>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "SQLException.hpp"
#include "authenticate/Realm.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Build.hpp"
#include "log/Error.hpp"
#include "ostrane/CommandLine.hpp"
#include "ostrane/Ostrane.hpp"
#include "runtime/Runtime.hpp"
#include "util/Home.hpp"
#include "util/Program.hpp"

namespace ostrane {

namespace {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

// The database must hold the schema version this program was written for.
// A settings table without a row passes: reading the settings stops the
// start then.
void checkDatabaseSchema() {
  dunnel::PooledConnection connection = Connection_Pool->getConnection();
  if (!connection)
    THROW(dunnel::SQLException, "%s",
          "Cannot verify database schema version -- database connection not available");
  try {
    dunnel::ResultSet &result = connection->executeQuery("SELECT schemaversion FROM ostrane;");
    if (result.next()) {
      int version = result.getInt(1);
      if (version != kSchemaVersion)
        THROW(AssertException,
              "Unsupported database schema version: %d -- please run database upgrade script(s) "
              "to update Ostrane to version %s (database schema version %d)",
              version, Runtime::Version, kSchemaVersion);
    }
  } catch (const dunnel::SQLException &e) {
    THROW(AssertException,
          "Cannot verify database schema version, please investigate if you need to run database "
          "upgrade script(s) to update Ostrane to %s (database schema version %d) -- %s",
          Runtime::Version, kSchemaVersion, e.message());
  }
}

int run(Container &container, int argc, char **argv) {
  Home::compute(container, argv[0]);
  Command command = CommandLine::parse(container, argc, argv);

  if (command.syntaxCheck) {
    container.setIsDaemon(false);
    container.bootstrap();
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
  Connection_Pool = build->realm()->getDatabase();
  if (Connection_Pool == nullptr)
    THROW(AssertException, "%s", "Realm database not specified in server.xml");
  if (!yurn::File::existFile("/bin/sh"))
    THROW(AssertException, "%s",
          "Could not find /bin/sh on the system. /bin/sh is required by Ostrane to\nexecute alert "
          "programs. Please install sh or link your prefered shell to\n/bin/sh and then restart "
          "Ostrane.\n");
  checkDatabaseSchema();

  // Still to come, in this order, between the schema check and the start:
  // the first-run flag read from the settings, the sequence generator, the
  // process-wide services, the periodic tasks, the first-run filter on the
  // default context, and the routes of the web interface, the JSON API and
  // the "/collector" context.

  container.start();

  // Still to come, once the server has stopped: the periodic tasks, then the
  // process-wide services (the operation queue first, running what waits)
  // are taken down here, before the container and its database pool go.
  Connection_Pool = nullptr;
  return 0;
}

}  // namespace

}  // namespace ostrane

int main(int argc, char **argv) {
  return ostrane::Program::main(argc, argv, OSTRANE_VERSION, ostrane::run);
}
