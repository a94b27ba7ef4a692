#include "kernel/SessionStore.hpp"

#include <cstring>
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
  if (length >= rest.size() - start || rest[start + length] != ';')
    THROW(AssertException, "%s", kIllegalBlob);
  std::string_view bytes = rest.substr(start, length);
  rest.remove_prefix(start + length + 1);
  return bytes;
}

void bindNullable(dunnel::PreparedStatement &statement, int parameter, const std::string &text) {
  statement.setString(parameter, text.empty() ? nullptr : text.c_str());
}

std::string textOf(const char *text) { return text ? text : ""; }

}  // namespace

std::string keyOf(const char *id) {
  ASSERT(id);
  char key[Crypto::kSha256Size];
  if (!Crypto::sha256(id, key)) THROW(AssertException, "%s", "Cannot digest a session id");
  return key;
}

std::string encode(const Attributes &attributes) {
  std::string blob;
  blob.reserve(512);
  for (const auto &[name, value] : attributes) {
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
    std::string_view name = field(rest);
    std::string_view value = field(rest);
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
    dunnel::PreparedStatement &test =
        connection->prepareStatement("select ctime from session where id=?;");
    test.setString(1, key.c_str());
    bool exists = test.executeQuery().next();
    dunnel::PreparedStatement &statement =
        exists ? connection->prepareStatement(
                     "update session set context=?, ctime=?, atime=?, itime=?, authtype=?, "
                     "principal=?, data=? where id=?;")
               : connection->prepareStatement(
                     "insert into session(context, ctime, atime, itime, authtype, principal, "
                     "data, id) values(?, ?, ?, ?, ?, ?, ?, ?);");
    statement.setString(1, row.context.c_str());
    statement.setLLong(2, row.creationTime);
    statement.setLLong(3, row.lastAccessedTime);
    statement.setLLong(4, row.maxInactiveInterval);
    bindNullable(statement, 5, row.authType);
    bindNullable(statement, 6, row.principal);
    std::string blob = encode(row.attributes);
    if (blob.empty())
      statement.setBlob(7, nullptr, 0);
    else
      statement.setBlob(7, blob.data(), static_cast<int>(blob.size()));
    statement.setString(8, key.c_str());
    statement.execute();
    return true;
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException storing Session %s -- %s\n", key.c_str(), e.message());
    return false;
  }
}

std::optional<Row> take(dunnel::ConnectionPool *pool, const std::string &key) {
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot load session %s -- Connection not available\n", key.c_str());
    return std::nullopt;
  }
  try {
    dunnel::PreparedStatement &query = connection->prepareStatement(
        "select ctime, atime, itime, authtype, principal, data from session where id = ?;");
    query.setString(1, key.c_str());
    dunnel::ResultSet &result = query.executeQuery();
    if (!result.next()) return std::nullopt;
    Row row;
    row.creationTime = result.getLLongByName("ctime");
    row.lastAccessedTime = result.getLLongByName("atime");
    row.maxInactiveInterval = result.getLLongByName("itime");
    row.authType = textOf(result.getStringByName("authtype"));
    row.principal = textOf(result.getStringByName("principal"));
    int size = 0;
    const void *data = result.getBlobByName("data", size);
    std::string blob(static_cast<const char *>(data), data ? static_cast<size_t>(size) : 0);
    // Taken before the blob is read, so that a row that cannot be read does
    // not come back at every start either.
    dunnel::PreparedStatement &remove =
        connection->prepareStatement("delete from session where id = ?;");
    remove.setString(1, key.c_str());
    remove.execute();
    row.attributes = decode(blob.data(), blob.size());
    return row;
  } catch (const Exception &e) {
    Error::error("%s loading Session %s -- %s\n", e.name(), key.c_str(), e.message());
    return std::nullopt;
  }
}

std::vector<std::string> list(dunnel::ConnectionPool *pool, const char *context, int64_t since) {
  ASSERT(context);
  std::vector<std::string> keys;
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot load persistent sessions -- Connection not available\n");
    return keys;
  }
  try {
    dunnel::PreparedStatement &query = connection->prepareStatement(
        "SELECT id FROM session WHERE context = ? AND (atime > ? OR itime < 0);");
    query.setString(1, context);
    query.setLLong(2, since);
    dunnel::ResultSet &result = query.executeQuery();
    while (result.next()) {
      const char *key = result.getString(1);
      // Rows that no key of this system names are left alone.
      if (key && strlen(key) == kKeyLength) keys.emplace_back(key);
    }
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException when loading persistent sessions -- %s\n", e.message());
    keys.clear();
  }
  return keys;
}

void removeExpired(dunnel::ConnectionPool *pool, const char *context, int64_t since) {
  ASSERT(context);
  dunnel::PooledConnection connection = connectionOf(pool);
  if (!connection) {
    Error::error("Cannot remove expired persistent sessions -- Connection not available\n");
    return;
  }
  try {
    dunnel::PreparedStatement &statement = connection->prepareStatement(
        "DELETE FROM session WHERE context = ? AND atime < ? AND itime >= 0;");
    statement.setString(1, context);
    statement.setLLong(2, since);
    statement.execute();
  } catch (const dunnel::SQLException &e) {
    Error::error("SQLException when removing expired stored sessions -- %s\n", e.message());
  }
}

}  // namespace yurn::SessionStore
