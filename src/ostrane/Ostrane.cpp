#include "ostrane/Ostrane.hpp"

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "SQLException.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "runtime/Runtime.hpp"

namespace ostrane {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

Ostrane::Ostrane(dunnel::ConnectionPool &database) : database_(database) {}

void Ostrane::checkDatabaseSchema() {
  dunnel::PooledConnection connection = database_.getConnection();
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

void Ostrane::run(Container &container) {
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
  // the "/collector" context, each made with what it uses from here.

  container.start();

  // Still to come, once the server has stopped: the periodic tasks, then the
  // process-wide services (the operation queue first, running what waits)
  // are taken down here, before the container and its database pool go.
}

}  // namespace ostrane
