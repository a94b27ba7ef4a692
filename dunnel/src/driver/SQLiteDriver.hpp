#pragma once
// The SQLite driver, protocol "sqlite". The URL names the database file:
// "sqlite:///var/lib/ostrane/ostrane.db" an absolute path, and
// "sqlite://ostrane.db" or "sqlite://data/ostrane.db" (the host and the path
// after it) a path below Runtime::Home, or below the working directory when
// no home is set. The file is made when missing.
//
// Every session runs in WAL mode with foreign keys enforced and waits up to
// kBusyTimeout milliseconds for a lock another session holds, or less as a
// lock bound asks (Connection::setLockWait). Transactions
// take the write lock when they begin, so that two writers never deadlock
// halfway through. Rows left unread when a statement runs outside a
// transaction are read into memory first: their open read would make the
// write fail at once once another session has written.

#include <memory>
#include <string>

#include "driver/Driver.hpp"

namespace dunnel::driver::SQLite {

inline constexpr int kBusyTimeout = 5000;

// The database file url names. Raises SQLException "No database file in the
// URL" when it names none.
std::string path(const yurn::URL &url);
// A session on the database file of url. Raises SQLException "Cannot open
// database '%s' -- %s" with the file and SQLite's text.
std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds within = kConnectWithin);

}  // namespace dunnel::driver::SQLite
