/*
 * Turns sessions into rows of the table `session` and back. keyOf digests a session id into the
 * key that store, load and remove take, and list yields such keys for load. The attributes travel
 * as one length-prefixed blob, built by encode for store and taken apart by decode for load, with
 * two calls of field per attribute. Nothing is kept between calls: each database operation borrows
 * its connection through connectionOf.
 */
#include "kernel/SessionStore.hpp"

#include <span>
#include <string_view>

#include "ConnectionPool.hpp"
#include "SQLException.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Crypto.hpp"

namespace yurn::SessionStore {

namespace {

constexpr const char *kIllegalBlob = "Illegal format of Session data blob";

// A connection of pool, none without a pool or a started one.
dunnel::PooledConnection connectionOf(dunnel::ConnectionPool *pool) {
  if (!pool || !pool->isStarted()) return {};
  return pool->getConnection();
}

// Takes one "<length>:<bytes>;" field off the front of rest.
std::string_view field(std::string_view &rest) {
  // For "1:a;3:xyz;" the loop ends with length 1 and digits 1, so start is 2, bytes is "a" and
  // rest becomes "3:xyz;".
  size_t length = 0;
  size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; digits++) {
    length = length * 10 + static_cast<size_t>(rest[digits] - '0');
    // Checked at each digit, so that the number cannot wrap around.
    if (length > rest.size()) THROW(AssertException, "%s", kIllegalBlob);
  }
  if (digits == 0 || digits == rest.size() || rest[digits] != ':')
    THROW(AssertException, "%s", kIllegalBlob);
  size_t start = digits + 1;
  // digits is below rest.size() here, so the subtraction cannot wrap. Equality is refused too,
  // because the closing ";" needs one more byte.
  if (length >= rest.size() - start || rest[start + length] != ';')
    THROW(AssertException, "%s", kIllegalBlob);
  std::string_view bytes = rest.substr(start, length);
  rest.remove_prefix(start + length + 1);
  return bytes;
}

// An empty text is stored as NULL.
std::optional<std::string_view> nullable(const std::string &text) {
  // The view points into text, so the caller's string has to outlive the statement it is bound to.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string textOf(std::optional<std::string_view> text) { return std::string(text.value_or("")); }

}  // namespace

std::string keyOf(const char *id) {
  if (id == nullptr) THROW(AssertException, "%s", "Session id is missing");
  char key[Crypto::kSha256Size];
  if (!Crypto::sha256(id, key)) THROW(AssertException, "%s", "Cannot digest a session id");
  // The array is read up to its terminating NUL. list skips ids that are not kKeyLength long, so a
  // digest of another text length needs that constant changed too.
  return key;
}

std::string encode(const Attributes &attributes) {
  std::string blob;
  blob.reserve(512);
  for (const auto &[name, value] : attributes) {
    // Sizes count bytes, so nothing needs escaping: the value "x;y" is written as "3:x;y;".
    for (const std::string *text : {&name, &value}) {
      blob += std::to_string(text->size());
      blob += ':';
      blob += *text;
      blob += ';';
    }
  }
  return blob;
}

Attributes decode(const void *blob, size_t size) {
  Attributes attributes;
  std::string_view rest(static_cast<const char *>(blob), blob ? size : 0);
  while (!rest.empty()) {
    // Two statements fix the order, since each call moves rest forward. If the blob ends after a
    // name, the second call raises on an empty rest.
    std::string_view name = field(rest);
    std::string_view value = field(rest);
    // A name that occurs twice keeps its last value.
    attributes.insert_or_assign(std::string(name), std::string(value));
  }
  return attributes;
}

bool store(dunnel::ConnectionPool *pool, const std::string &key, const Row &row) {
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot save session %s to database -- Connection not available\n", key.c_str());
    return false;
  }
  try {
    bool exists = connection->executeQuery("select ctime from session where id=?;", key).next();
    std::string blob = encode(row.attributes);
    // std::as_bytes only views blob, so blob has to stay alive and unchanged until execute
    // returns.
    std::optional<dunnel::Bytes> data;
    if (!blob.empty()) data = std::as_bytes(std::span(blob));
    // Both statements take their eight values in the same order, the key last, so one argument
    // list serves either.
    connection->execute(exists ? "update session set context=?, ctime=?, atime=?, itime=?, "
                                 "authtype=?, principal=?, data=? where id=?;"
                               : "insert into session(context, ctime, atime, itime, authtype, "
                                 "principal, data, id) values(?, ?, ?, ?, ?, ?, ?, ?);",
                        row.context, row.creationTime, row.lastAccessedTime,
                        row.maxInactiveInterval, nullable(row.authType), nullable(row.principal),
                        data, key);
    return true;
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException storing Session %s -- %s\n", key.c_str(), e.message());
    return false;
  }
}

std::optional<Row> load(dunnel::ConnectionPool *pool, const std::string &key) {
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot load session %s -- Connection not available\n", key.c_str());
    return std::nullopt;
  }
  try {
    dunnel::ResultSet &result = connection->executeQuery(
        "select ctime, atime, itime, authtype, principal, data from session where id = ?;", key);
    if (!result.next()) return std::nullopt;
    // The query does not select context, so it stays empty here; a caller that passes this row to
    // store has to fill it in first.
    Row row;
    row.creationTime = result.getLLong("ctime");
    row.lastAccessedTime = result.getLLong("atime");
    row.maxInactiveInterval = result.getLLong("itime");
    row.authType = textOf(result.getString("authtype"));
    row.principal = textOf(result.getString("principal"));
    std::optional<dunnel::Bytes> data = result.getBlob("data");
    std::string blob;
    if (data) blob.assign(reinterpret_cast<const char *>(data->data()), data->size());
    // Only a blob that decode refuses costs the row; an Exception raised while reading the columns
    // reaches the outer handler, which deletes nothing.
    try {
      row.attributes = decode(blob.data(), blob.size());
    } catch (const AssertException &e) {
      Error::error("%s loading Session %s -- %s\n", e.name(), key.c_str(), e.message());
      // Else it would come back at every start.
      connection->execute("delete from session where id = ?;", key);
      return std::nullopt;
    }
    return row;
  } catch (const Exception &e) {
    Error::error("%s loading Session %s -- %s\n", e.name(), key.c_str(), e.message());
    return std::nullopt;
  }
}

void remove(dunnel::ConnectionPool *pool, const std::string &key) {
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot remove session %s -- Connection not available\n", key.c_str());
    return;
  }
  try {
    connection->execute("delete from session where id = ?;", key);
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException removing Session %s -- %s\n", key.c_str(), e.message());
  }
}

std::vector<Listed> list(dunnel::ConnectionPool *pool, const char *context, int64_t since) {
  if (context == nullptr) THROW(AssertException, "%s", "Context path is missing");
  std::vector<Listed> keys;
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot load persistent sessions -- Connection not available\n");
    return keys;
  }
  try {
    // With since 1000, atime 1500 is listed, atime 900 with itime 1800 is not, and atime 900 with
    // itime -1 is.
    dunnel::ResultSet &result = connection->executeQuery(
        "SELECT id, atime, itime FROM session WHERE context = ? AND (atime > ? OR itime < 0) "
        "ORDER BY atime, id;",
        context, since);
    while (result.next()) {
      std::optional<std::string_view> key = result.getString(1);
      // Rows that no key of this system names are left alone.
      if (key && key->size() == kKeyLength)
        keys.push_back({std::string(*key), result.getLLong(2), result.getLLong(3)});
    }
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException when loading persistent sessions -- %s\n", e.message());
    // Rows gathered before the failure are dropped, so the caller gets a whole listing or an empty
    // one.
    keys.clear();
  }
  return keys;
}

void removeExpired(dunnel::ConnectionPool *pool, const char *context, int64_t since) {
  if (context == nullptr) THROW(AssertException, "%s", "Context path is missing");
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot remove expired persistent sessions -- Connection not available\n");
    return;
  }
  try {
    // The sign test spares rows that never expire, however old. The comparison is strict here and
    // in list, so an expirable row with atime equal to since is neither deleted nor listed.
    connection->execute("DELETE FROM session WHERE context = ? AND atime < ? AND itime >= 0;",
                        context, since);
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException when removing expired stored sessions -- %s\n", e.message());
  }
}

}  // namespace yurn::SessionStore
