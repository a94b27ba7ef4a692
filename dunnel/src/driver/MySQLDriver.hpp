#pragma once
// The MySQL and MariaDB driver, protocol "mysql":
// "mysql://user:password@host:port/database". The user and password may also
// come as the URL parameters "user" and "password", and the parameter
// "unix-socket" names the server's socket instead of a host.
//
// Sessions speak utf8mb4 and run with NO_BACKSLASH_ESCAPES added to their
// sql_mode, so that a quote doubled is the whole escape of a text: a
// statement's "?" parameters are put into its text as literals that way
// (bytes as hex), once the server has checked the statement. Changed rows
// count the rows a statement matched, as the other drivers do.

#include <memory>
#include <string>
#include <vector>

#include "driver/Driver.hpp"

namespace dunnel::driver::MySQL {

// The pieces of sql around its "?" parameters, outside quoted texts,
// identifiers and comments: one more piece than parameters. Raises
// SQLException "Empty SQL statement" for text without a statement.
std::vector<std::string> splitAtParameters(const char *sql);
// text as an SQL literal, its quotes doubled.
std::string quote(std::string_view text);
// A session on the database url names. Raises SQLException "Cannot connect to
// database '%s' -- %s" with the host and database and the server's text.
std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds within = kConnectWithin);

}  // namespace dunnel::driver::MySQL
