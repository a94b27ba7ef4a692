#pragma once
// The PostgreSQL driver, protocol "postgresql":
// "postgresql://user:password@host:port/database". The user and password may
// also come as the URL parameters "user" and "password", and the parameter
// "unix-socket" names the directory of the server's socket instead of a host.
//
// "?" parameters become $1, $2, ... outside quoted texts, identifiers and
// comments, and go to the server as untyped text, so that a number binds to a
// text column as well as to a number one. Inside a transaction every
// statement runs under a savepoint: a statement that fails is undone alone and
// the transaction goes on. A COMMIT the server turns into a rollback raises.

#include <memory>
#include <string>

#include "driver/Driver.hpp"

namespace dunnel::driver::PostgreSQL {

// sql with its "?" parameters numbered $1, $2, ...; their number goes to
// count. Raises SQLException "Empty SQL statement" for text without a
// statement (blanks and comments only).
std::string numberParameters(const char *sql, int &count);
// A session on the database url names. Raises SQLException "Cannot connect to
// database '%s' -- %s" with the host and database and the server's text.
std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds within = kConnectWithin);

}  // namespace dunnel::driver::PostgreSQL
