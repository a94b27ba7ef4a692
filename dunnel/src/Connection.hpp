#pragma once
// One database session taken from a ConnectionPool. A connection is used by
// one thread at a time; it goes back to its pool through the
// PooledConnection that holds it.
//
// The printf-style formats of execute, executeQuery and prepareStatement are
// the callers' own SQL ("%%" gives "%"); values from outside go through the
// parameters of a PreparedStatement. Every failure raises SQLException with
// the database's text; a NULL format raises AssertException "format".

#include <chrono>
#include <memory>
#include <vector>

#include "PreparedStatement.hpp"
#include "ResultSet.hpp"

namespace dunnel {

class ConnectionPool;

namespace driver {
class Session;
}

class Connection {
 public:
  // Made by the pool for one of its sessions.
  explicit Connection(std::unique_ptr<driver::Session> session);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // True if a driver serves the URL protocol (case-insensitive): "sqlite",
  // "postgresql" or "mysql".
  static bool isSupported(const char *protocol);

  // Runs the SQL (SQLite: one or more statements), dropping any rows.
  void execute(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Runs the query. The result is the connection's own: it holds these rows
  // until the next executeQuery on the connection, its clear or its close.
  ResultSet &executeQuery(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // A statement with "?" parameters, valid until the connection's clear or
  // close.
  PreparedStatement &prepareStatement(const char *format, ...)
      __attribute__((format(printf, 2, 3)));

  void beginTransaction();
  void commit();
  void rollback();
  // The rows changed by the last execute on the connection or its statements.
  long long rowsChanged() const noexcept { return rowsChanged_; }
  // Lets go of the connection's result and statements.
  void clear() noexcept;

 private:
  friend class ConnectionPool;
  friend class PreparedStatement;

  // For the pool taking the connection back: clears it and rolls back a
  // transaction left open. False when that fails, so that the pool closes it.
  bool reset() noexcept;
  bool ping() noexcept;

  std::unique_ptr<driver::Session> session_;
  // After session_, so that they go first.
  std::vector<std::unique_ptr<PreparedStatement>> statements_;
  std::unique_ptr<ResultSet> resultSet_;
  long long rowsChanged_ = 0;

  // The pool's, guarded by its mutex.
  bool available_ = false;
  std::chrono::steady_clock::time_point lastUsed_;
};

}  // namespace dunnel
