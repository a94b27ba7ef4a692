#pragma once
// The monitoring server: the application object that holds what its parts
// work with and hands it to them. Made by the program's main on the main
// thread once the container is bootstrapped, with the realm's database pool,
// which the container's Build owns and which outlives the object; it lives
// until the server has stopped.

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Container;
}

namespace ostrane {

// The version of the database schema this program works with.
inline constexpr int kSchemaVersion = 23;

class Ostrane {
 public:
  // The application over database, the pool of the control file's realm.
  explicit Ostrane(dunnel::ConnectionPool &database);
  Ostrane(const Ostrane &) = delete;
  Ostrane &operator=(const Ostrane &) = delete;

  dunnel::ConnectionPool &database() const noexcept { return database_; }

  // Checks what the server needs, then hands the main thread to container
  // until a terminating signal ends it. Raises AssertException "Could not
  // find /bin/sh on the system. ..." without /bin/sh, and those of
  // checkDatabaseSchema, and what the container's start raises.
  void run(yurn::Container &container);

  // The database must hold the schema version this program was written for;
  // a settings table without a row passes (reading the settings stops the
  // start then). Raises SQLException "Cannot verify database schema version
  // -- database connection not available", AssertException "Unsupported
  // database schema version: %d -- please run database upgrade script(s) to
  // update Ostrane to version %s (database schema version %d)" and "Cannot
  // verify database schema version, please investigate if you need to run
  // database upgrade script(s) to update Ostrane to %s (database schema
  // version %d) -- %s".
  void checkDatabaseSchema();

 private:
  dunnel::ConnectionPool &database_;
};

}  // namespace ostrane
