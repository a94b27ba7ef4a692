#pragma once
// The table `session` of the realm's database, where contexts that save their
// sessions keep them across restarts: the manager lists a context's fresh rows
// at start, reads one row when its client comes back, and writes its live
// sessions and removes its expired rows at stop. A row read stays until it is
// written again, so that a crash after a restart keeps every session; the
// manager removes the row of a session that ends or changes its id.
//
// A row is keyed by keyOf(id), the hex SHA-256 of the session id, never by the
// id itself: the id is the client's credential, and neither a reader of the
// table nor of the log may be able to present it. Log texts name sessions by
// that key for the same reason. Every value is bound as a statement parameter.
//
// Database failures are logged and stay here: a store is lost, a load yields
// no row, a listing lists nothing, a removal or a cleaning leaves the rows. Each operation
// uses one pooled connection of its own and gives it back at once. A NULL pool
// (no realm database) counts as a pool without a connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dunnel {
class ConnectionPool;
}

namespace yurn::SessionStore {

// Attribute name to value, written in this order.
using Attributes = std::map<std::string, std::string, std::less<>>;

// One stored session.
struct Row {
  std::string context;  // the context path
  int64_t creationTime = 0;
  int64_t lastAccessedTime = 0;
  int64_t maxInactiveInterval = -1;  // seconds; negative never expires
  std::string authType;              // empty: none
  std::string principal;             // the user's name; empty: none
  Attributes attributes;
};

// The characters of a key: 64 lower-case hex digits.
inline constexpr size_t kKeyLength = 64;

// The key of a session id in the table. Raises AssertException "Session id
// is missing".
std::string keyOf(const char *id);

// The attributes as one blob: for each, the name's byte length, ":", the
// name, ";", the value's byte length, ":", the value, ";" (a=xyz gives
// "1:a;3:xyz;"); empty for none.
std::string encode(const Attributes &attributes);
// The attributes of a blob made by encode; none for an empty one. Raises
// AssertException "Illegal format of Session data blob" for a length that is
// not a decimal number or runs past the blob, and a record not closed by ";".
Attributes decode(const void *blob, size_t size);

// Writes row under key, updating the row of that key or inserting one; true
// when written. Logs "Cannot save session %s to database -- Connection not
// available\n" and "SQLException storing Session %s -- %s\n" (key, text).
bool store(dunnel::ConnectionPool *pool, const std::string &key, const Row &row);
// Reads the row of key, which stays. None when there is no such row or on a
// failure, logged "Cannot load session %s -- Connection not available\n" or
// "%s loading Session %s -- %s\n" (exception name, key, text); a row whose
// attributes cannot be read is deleted, so that it is not listed again.
std::optional<Row> load(dunnel::ConnectionPool *pool, const std::string &key);
// Deletes the row of key. Logs "Cannot remove session %s -- Connection not
// available\n" and "SQLException removing Session %s -- %s\n" (key, text).
void remove(dunnel::ConnectionPool *pool, const std::string &key);
// A row as listed: its key and what tells when its session expires.
struct Listed {
  std::string key;
  int64_t lastAccessedTime = 0;
  int64_t maxInactiveInterval = -1;
};
// The rows of context last accessed after since, or never expiring, least
// recently accessed first. Logs "Cannot load persistent sessions -- Connection
// not available\n" and "SQLException when loading persistent sessions --
// %s\n".
std::vector<Listed> list(dunnel::ConnectionPool *pool, const char *context, int64_t since);
// Deletes the rows of context last accessed before since that can expire.
// Logs "Cannot remove expired persistent sessions -- Connection not
// available\n" and "SQLException when removing expired stored sessions --
// %s\n".
void removeExpired(dunnel::ConnectionPool *pool, const char *context, int64_t since);

}  // namespace yurn::SessionStore
