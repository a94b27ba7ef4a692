#pragma once
// Helpers the database tests share: a temporary directory for database files,
// a started pool, and scratch databases on every configured server, empty or
// loaded with the repository's schema (found through OSTRANE_SOURCE_DIR, which
// the including program defines). SQLite is
// always there; PostgreSQL and MariaDB when OSTRANE_TEST_POSTGRESQL_URL and
// OSTRANE_TEST_MYSQL_URL name a database whose user may make databases
// (scripts/test-databases.sh starts such servers).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "TestSupport.hpp"
#include "net/URL.hpp"

namespace dunnel::test {

// A scratch directory for database files, removed with all it holds when
// the object goes.
class TemporaryDirectory : public yurn::test::ScratchDir {
 public:
  TemporaryDirectory() {
    if (!made()) throw std::runtime_error("mkdtemp failed");
  }

  // The URL of the SQLite file name in the directory.
  std::string sqliteURL(const char *name) const { return "sqlite://" + path(name); }
};

// text's bytes, to bind as a blob.
inline Bytes bytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

// A blob read back as text, for comparing; nullopt for SQL NULL.
inline std::optional<std::string> textOf(std::optional<Bytes> blob) {
  if (!blob) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(blob->data()), blob->size());
}

// A pool for url with the given sizes, started.
inline std::unique_ptr<ConnectionPool> startedPool(const std::string &url, int initial, int max) {
  auto pool = std::make_unique<ConnectionPool>(yurn::URL::parse(url.c_str()));
  pool->setInitialConnections(initial);
  pool->setMaxConnections(max);
  pool->start();
  return pool;
}

// Every connection pool can give, out of use until the vector goes. A
// connection that another thread (a background job, the sweep's check) has
// out when the pool first says none is left would reach the code under test
// once given back, so the taking goes on until all are held.
inline std::vector<PooledConnection> everyConnection(ConnectionPool &pool) {
  std::vector<PooledConnection> held;
  bool all = yurn::test::eventually([&] {
    while (PooledConnection connection = pool.getConnection())
      held.push_back(std::move(connection));
    return static_cast<int>(held.size()) == pool.getMaxConnections();
  });
  if (!all)
    ADD_FAILURE() << "others keep " << pool.getMaxConnections() - static_cast<int>(held.size())
                  << " of the pool's connections";
  return held;
}

enum class Dialect { SQLite, PostgreSQL, MySQL };

inline const char *nameOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::SQLite:
      return "SQLite";
    case Dialect::PostgreSQL:
      return "PostgreSQL";
    case Dialect::MySQL:
      return "MySQL";
  }
  return "?";
}

// Test names and failures show the dialect's name.
inline void PrintTo(Dialect dialect, std::ostream *os) { *os << nameOf(dialect); }

// The URL of the server database for dialect, NULL when none is configured.
inline const char *serverURL(Dialect dialect) {
  const char *url = nullptr;
  if (dialect == Dialect::PostgreSQL) url = getenv("OSTRANE_TEST_POSTGRESQL_URL");
  if (dialect == Dialect::MySQL) url = getenv("OSTRANE_TEST_MYSQL_URL");
  return url && *url ? url : nullptr;
}

// Every dialect, so that the tests found are the same whatever is configured;
// a suite skips those not configured.
inline std::vector<Dialect> allDialects() {
  return {Dialect::SQLite, Dialect::PostgreSQL, Dialect::MySQL};
}

inline bool isConfigured(Dialect dialect) {
  return dialect == Dialect::SQLite || serverURL(dialect);
}

// The test name suffix of a parameterised suite over dialects.
struct DialectName {
  std::string operator()(const testing::TestParamInfo<Dialect> &info) const {
    return nameOf(info.param);
  }
};

// The one of three values that holds for dialect.
template <typename T>
T pick(Dialect dialect, T sqlite, T postgresql, T mysql) {
  return dialect == Dialect::SQLite ? sqlite : dialect == Dialect::PostgreSQL ? postgresql : mysql;
}

// The statement that makes dialect's database refuse, with the error
// message (no single quote or percent sign in it), every row that event
// ("INSERT", "UPDATE" or "DELETE") would change in table, by a trigger named
// name; and the one that takes it away.
inline std::string refusing(Dialect dialect, const std::string &name, const std::string &event,
                            const std::string &table, const std::string &message = "refused") {
  const std::string on = " BEFORE " + event + " ON " + table + " FOR EACH ROW ";
  switch (dialect) {
    case Dialect::SQLite:
      return "CREATE TRIGGER " + name + on + "BEGIN SELECT RAISE(ABORT, '" + message + "'); END;";
    case Dialect::PostgreSQL:
      return "CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION '" +
             message +
             "'; END $$ LANGUAGE plpgsql;"
             "CREATE TRIGGER " +
             name + on + "EXECUTE FUNCTION " + name + "();";
    case Dialect::MySQL:
      return "CREATE TRIGGER " + name + on + "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='" +
             message + "';";
  }
  return "";
}
inline std::string notRefusing(Dialect dialect, const std::string &name, const std::string &table) {
  if (dialect == Dialect::PostgreSQL)
    return "DROP TRIGGER " + name + " ON " + table + "; DROP FUNCTION " + name + "();";
  return "DROP TRIGGER " + name + ";";
}

// An empty database of its own for one test, gone with the object: an SQLite
// file in a temporary directory, or a database made on the configured server,
// so that tests running side by side never meet. No URL for a server that is
// not configured.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(Dialect dialect) : dialect_(dialect) {
    if (dialect == Dialect::SQLite) {
      url_ = directory_.sqliteURL("test.db");
      return;
    }
    if (!isConfigured(dialect)) return;
    static std::atomic<int> made = 0;
    name_ = "ostrane_t" + std::to_string(getpid()) + "_" + std::to_string(++made);
    std::string server = serverURL(dialect);
    base_ = startedPool(server, 1, 1);
    PooledConnection c = base_->getConnectionOrException();
    // One of this name is left by a process of this pid that ended before
    // it could drop it (a test killed at its time-out): this one owns it now.
    c->executeFormat(dialect == Dialect::PostgreSQL ? "DROP DATABASE IF EXISTS %s WITH (FORCE)"
                                                    : "DROP DATABASE IF EXISTS %s",
                     name_.c_str());
    c->executeFormat("CREATE DATABASE %s", name_.c_str());
    url_ = server.substr(0, server.rfind('/') + 1) + name_;
  }
  ~ScratchDatabase() {
    if (!base_) return;
    try {
      PooledConnection c = base_->getConnectionOrException();
      c->executeFormat(
          dialect_ == Dialect::PostgreSQL ? "DROP DATABASE %s WITH (FORCE)" : "DROP DATABASE %s",
          name_.c_str());
    } catch (...) {
      // Left behind for the server's stop to remove.
    }
  }
  ScratchDatabase(const ScratchDatabase &) = delete;
  ScratchDatabase &operator=(const ScratchDatabase &) = delete;

  const std::string &url() const { return url_; }
  // The server's name of the database, empty for SQLite.
  const std::string &name() const { return name_; }

 private:
  Dialect dialect_;
  TemporaryDirectory directory_;
  std::unique_ptr<ConnectionPool> base_;
  std::string name_;
  std::string url_;
};

// The repository's schema for dialect (db/sqlite.sql, db/postgresql.sql or
// db/mysql.sql); "" when it cannot be read.
inline std::string schemaOf(Dialect dialect) {
  return yurn::test::fileContents(std::string(OSTRANE_SOURCE_DIR) + "/db/" +
                                  pick(dialect, "sqlite.sql", "postgresql.sql", "mysql.sql"));
}

// A scratch database loaded with the repository's schema; no URL for a server
// that is not configured.
class SchemaDatabase : public ScratchDatabase {
 public:
  explicit SchemaDatabase(Dialect dialect) : ScratchDatabase(dialect) {
    if (url().empty()) return;
    std::string schema = schemaOf(dialect);
    EXPECT_FALSE(schema.empty()) << "no schema file for " << nameOf(dialect);
    std::unique_ptr<ConnectionPool> pool = startedPool(url(), 1, 1);
    pool->getConnectionOrException()->execute(schema);
  }
};

}  // namespace dunnel::test
