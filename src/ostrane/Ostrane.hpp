#pragma once
// The monitoring server's process-wide objects. The program's main sets them
// on the main thread during start-up, before any worker exists, and clears
// them at shut-down after the server has stopped; in between they are only
// read.

namespace dunnel {
class ConnectionPool;
}

namespace ostrane {

// The version of the database schema this program works with.
inline constexpr int kSchemaVersion = 23;

// The application's database: the pool of the control file's realm, owned by
// the container's Build. NULL before bootstrap and after shut-down.
extern dunnel::ConnectionPool *Connection_Pool;

}  // namespace ostrane
