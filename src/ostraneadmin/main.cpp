// The admin tool. `ostraneadmin [options] password <user>` sets the password
// of a user of the web interface while the server is stopped: it finds the
// server's home directory above its own bin/ as the server does, reads the
// server's conf/server.xml (in the foreground) only to reach the realm's
// database, refuses to go on while the server's pid file names a live
// process, asks for the new password twice without echo and stores its
// salted hash in the users table.
//
// Exit status 0 once the password is stored, 1 for every failure. A failed
// check of the home, the control file or the realm database ends the
// process through the container's abort handler ("<Exception>: <message>"
// on standard error and in the error log, status 1).

#include <cstdio>

#include "ConnectionPool.hpp"
#include "Container.hpp"
#include "authenticate/Realm.hpp"
#include "exceptions/Exception.hpp"
#include "ostraneadmin/AdminCommandLine.hpp"
#include "runtime/Runtime.hpp"
#include "server/Build.hpp"
#include "util/Home.hpp"
#include "util/Password.hpp"
#include "util/Program.hpp"

namespace ostrane {

namespace {

using yurn::AssertException;
using yurn::Container;
namespace Runtime = yurn::Runtime;

int run(Container &container, int argc, char **argv) {
  Home::compute(container, argv[0]);
  const char *user = AdminCommandLine::parse(container, argc, argv);
  Runtime::Debug = 0;
  container.setIsDaemon(false);
  yurn::Build *build = container.bootstrap();
  dunnel::ConnectionPool *pool = build->realm()->getDatabase();
  if (pool == nullptr) THROW(AssertException, "%s", "Realm database not specified in server.xml");
  return Password::update(container, *pool, user);
}

}  // namespace

}  // namespace ostrane

int main(int argc, char **argv) {
  // The container is left to the process's end: freeing it would announce
  // "ostrane <version> stopped", and no server ran.
  return ostrane::Program::main(argc, argv, OSTRANE_VERSION, ostrane::run, true);
}
