#pragma once
// One database session taken from a ConnectionPool. A connection is used by
// one thread at a time; it goes back to its pool through the
// PooledConnection that holds it, and that return lets go of its statements
// and results.
//
// Values from outside go into SQL only as "?" parameters: those of
// execute and executeQuery after the SQL, or those of a PreparedStatement.
// The printf-style Format variants are for SQL built from the program's own
// texts only, such as table names ("%%" gives "%"). Every failure raises
// SQLException with the database's text.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  static bool isSupported(std::string_view protocol);

  // Runs the SQL, dropping any rows, with each value bound to its "?"
  // parameter in turn (see Parameter). Raises SQLException "Wrong number of
  // values for the statement's parameters (%zu for %d)" when their numbers
  // differ. Without values the SQL runs as it is and may hold several
  // statements.
  template <typename... Values>
  void execute(std::string_view sql, const Values &...values) {
    run(sql, {Parameter(values)...});
  }
  // Runs the query with its values bound as execute does. The result is the
  // connection's own: it holds these rows until the next query on the
  // connection, its clear or its return to the pool.
  template <typename... Values>
  ResultSet &executeQuery(std::string_view sql, const Values &...values) {
    return query(sql, {Parameter(values)...});
  }
  // How the database plans a statement. Kept: on PostgreSQL, after five
  // runs most often one plan for every value, made without them. EachRun:
  // with the values of each run, for a statement whose best plan depends on
  // them, such as a window of time over a table still filling; on PostgreSQL
  // it is parsed and planned at every run, and a fault in its SQL raises
  // at its first run. Elsewhere the two are alike.
  enum class Plan { Kept, EachRun };
  // A statement with "?" parameters, valid until the connection's clear or
  // its return to the pool. The connection keeps the statements let go
  // there (the last kKeptStatements) and hands one out again for the same
  // SQL and plan, with its parameters to be bound anew; within one use each
  // call gives a statement of its own.
  PreparedStatement &prepareStatement(std::string_view sql, Plan plan = Plan::Kept);
  static constexpr std::size_t kKeptStatements = 32;

  // The same for the SQL the format makes; a NULL format raises
  // AssertException.
  void executeFormat(const char *format, ...) __attribute__((format(printf, 2, 3)));
  ResultSet &executeQueryFormat(const char *format, ...) __attribute__((format(printf, 2, 3)));
  PreparedStatement &prepareStatementFormat(const char *format, ...)
      __attribute__((format(printf, 2, 3)));

  // What a failed statement in a transaction undoes. UndoStatement: that
  // statement alone, and the transaction goes on (on PostgreSQL every
  // statement runs under a savepoint for this, three round trips).
  // UndoAll: the caller rolls the whole transaction back after a failure,
  // so no statement needs a guard of its own; a statement run in between
  // may fail too (PostgreSQL refuses every one).
  enum class OnFailure { UndoStatement, UndoAll };
  // What commit() waits for. Durable: the transaction is on disk. Deferred:
  // the database has it; on PostgreSQL the disk write follows within a
  // fraction of a second, and a crash of the database or its machine in
  // between loses the last such transactions (each whole, never a part of
  // one). The other databases commit as they are set up to in both cases.
  enum class Commit { Durable, Deferred };
  void beginTransaction(OnFailure onFailure = OnFailure::UndoStatement,
                        Commit commit = Commit::Durable);
  void commit();
  void rollback();
  // rollback() as the cleanup after a failure: a refusal (the database ended
  // the transaction itself, the connection broke) is dropped, so that the
  // failure being handled stays the one raised; the pool rolls back or drops
  // what is left at the connection's return.
  void rollbackAfterFailure() noexcept;
  // True when the last commit() raised because the connection broke before
  // the database answered: the transaction may have committed or not. Ask
  // another connection (outcomeOf) before the work is done again.
  bool commitLost() const noexcept { return commitLost_; }
  // True when the last statement failed only because a lock another session
  // holds was not granted within the bound (setLockWait): run again once the
  // lock is let go, it may pass. Read at once after the failure. Never on
  // SQLite, whose one write lock is the whole database's.
  bool lockRefused() noexcept;
  // True where sessions hold single rows (PostgreSQL, MySQL): there a short
  // bound refuses only what another session holds. On SQLite it would
  // refuse every write while any other is under way.
  bool locksRows() const noexcept;
  // The database's id of the open transaction, to be read before commit()
  // for outcomeOf(); nullopt where the database has none (MySQL, SQLite:
  // there the caller looks for what the transaction wrote, with a locking
  // read on MySQL, which waits for a transaction still being ended).
  std::optional<long long> transactionId();
  enum class Outcome { Committed, RolledBack, Unknown };
  // Whether the transaction with id, whose commit was lost on another
  // connection, committed; waits up to about wait while the database is
  // still ending it. Unknown when the database cannot tell (no such ids, an
  // id too old) or the wait ran out. Raises the SQLException of the query.
  Outcome outcomeOf(long long id, std::chrono::milliseconds wait);
  // True while a transaction is open. A database may end one by itself at a
  // failed statement (a deadlock on MySQL, RAISE(ROLLBACK) on SQLite): from
  // then on every statement, commit included, raises SQLException
  // "The transaction was rolled back by the database" until rollback() or
  // the return to the pool, so that what follows never commits on its own
  // outside the transaction it was meant for.
  bool inTransaction() noexcept;
  // Bounds each wait of the connection's statements for a lock another
  // session holds to about wait (on MySQL the nearest whole second, so that
  // under half a second waits none), until the connection goes back to its
  // pool; a statement that waits longer fails with the database's text, and
  // on PostgreSQL and MySQL only that statement is undone. Called outside a
  // transaction, or in one to bound the statements after it. On SQLite
  // every wait is bounded already (SQLite::kBusyTimeout), which only a
  // shorter bound shortens, and a transaction takes its lock when it
  // begins. The session keeps its bound across uses, so a bound it has
  // already costs no round trip; a user that sets none gets the database's
  // own back before its first statement.
  void setLockWait(std::chrono::milliseconds wait);
  // The rows changed by the last execute on the connection or its statements.
  long long rowsChanged() const noexcept { return rowsChanged_; }
  // Lets go of the connection's result and statements.
  void clear() noexcept;

 private:
  friend class ConnectionPool;
  friend class PreparedStatement;

  void run(std::string_view sql, std::initializer_list<Parameter> values);
  // Gives the session the bound its user wants before a statement runs.
  void settleLockWait() {
    if (sessionLockWait_ != lockWait_) applyLockWait();
  }
  void applyLockWait();
  // At the end of a transaction in which the bound was set.
  void endLockWaitOfTransaction() noexcept;
  // Raises the SQLException of inTransaction() for a transaction the
  // database ended.
  void requireTransaction();
  ResultSet &query(std::string_view sql, std::initializer_list<Parameter> values);

  // For the pool taking the connection back: clears it and rolls back a
  // transaction left open. False when that fails, so that the pool closes it.
  bool reset() noexcept;
  bool ping() noexcept;
  bool answers(std::chrono::milliseconds within) noexcept;

  std::unique_ptr<driver::Session> session_;
  struct Prepared {
    std::string sql;
    Plan plan;
    std::unique_ptr<PreparedStatement> statement;
    bool inUse;
  };
  // After session_, so that they go first. Those in use and those kept for
  // a later prepare of the same SQL, the most recently used last.
  std::vector<Prepared> statements_;
  // The statement of the last executeQuery with values, before resultSet_,
  // whose rows may use it.
  std::unique_ptr<PreparedStatement> query_;
  std::unique_ptr<ResultSet> resultSet_;
  long long rowsChanged_ = 0;
  // A transaction was begun and not yet ended here.
  bool transaction_ = false;
  // The last commit() failed with the connection.
  bool commitLost_ = false;
  // The lock bound the connection's user wants, in milliseconds: 0 for the
  // database's own, which every user that sets none waits as.
  long long lockWait_ = 0;
  // The bound the session has now; nullopt when not known, as after a
  // transaction in which it was set (lockWaitInTransaction_).
  std::optional<long long> sessionLockWait_ = 0;
  bool lockWaitInTransaction_ = false;

  // The pool's, guarded by its mutex.
  bool available_ = false;
  std::chrono::steady_clock::time_point lastUsed_;
};

}  // namespace dunnel
