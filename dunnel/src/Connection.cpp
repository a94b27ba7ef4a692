#include "Connection.hpp"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <thread>
#include <utility>

#include "ConnectionPool.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "driver/Driver.hpp"
#include "log/Error.hpp"
#include "util/Str.hpp"

namespace dunnel {

namespace {

void requireFormat(const char *format) {
  if (!format) THROW(yurn::AssertException, "%s", "No SQL format given");
}

// Binds values to the parameters of statement, which must match them in
// number: a value left over or a parameter left unbound is the caller's
// mistake, not a NULL.
void bind(PreparedStatement &statement, std::initializer_list<Parameter> values) {
  int parameters = statement.getParameterCount();
  if (parameters != static_cast<int>(values.size()))
    THROW(SQLException, "Wrong number of values for the statement's parameters (%zu for %d)",
          values.size(), parameters);
  int parameter = 1;
  for (const Parameter &value : values) statement.set(parameter++, value);
}

}  // namespace

Connection::Connection(std::unique_ptr<driver::Session> session)
    : session_(std::move(session)), resultSet_(std::make_unique<ResultSet>()) {}

Connection::~Connection() {
  if (session_) session_->ending();
}

bool Connection::isSupported(std::string_view protocol) {
  return driver::find(protocol) != nullptr;
}

void Connection::requireTransaction() {
  if (transaction_ && !session_->inTransaction())
    THROW(SQLException, "%s", "The transaction was rolled back by the database");
}

void Connection::run(std::string_view sql, std::initializer_list<Parameter> values) {
  requireTransaction();
  settleLockWait();
  if (values.size() == 0) {
    rowsChanged_ = session_->execute(std::string(sql).c_str());
    return;
  }
  PreparedStatement statement(*this, session_->prepare(std::string(sql).c_str()));
  bind(statement, values);
  statement.execute();
}

ResultSet &Connection::query(std::string_view sql, std::initializer_list<Parameter> values) {
  requireTransaction();
  settleLockWait();
  resultSet_->reset();
  query_.reset();
  if (values.size() == 0) {
    resultSet_->reset(session_->executeQuery(std::string(sql).c_str()));
    return *resultSet_;
  }
  query_ = std::make_unique<PreparedStatement>(*this, session_->prepare(std::string(sql).c_str()));
  bind(*query_, values);
  resultSet_->reset(query_->statement_->executeQuery());
  return *resultSet_;
}

PreparedStatement &Connection::prepareStatement(std::string_view sql, Plan plan) {
  for (auto kept = statements_.rbegin(); kept != statements_.rend(); ++kept)
    if (!kept->inUse && kept->sql == sql && kept->plan == plan) {
      kept->inUse = true;
      // Last, as the most recently used.
      std::rotate(kept.base() - 1, kept.base(), statements_.end());
      return *statements_.back().statement;
    }
  std::string text(sql);
  auto statement = std::make_unique<PreparedStatement>(
      *this, plan == Plan::EachRun ? session_->prepareEachRun(text.c_str())
                                   : session_->prepare(text.c_str()));
  statements_.push_back({std::move(text), plan, std::move(statement), true});
  return *statements_.back().statement;
}

void Connection::executeFormat(const char *format, ...) {
  requireFormat(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  run(sql, {});
}

ResultSet &Connection::executeQueryFormat(const char *format, ...) {
  requireFormat(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  return query(sql, {});
}

PreparedStatement &Connection::prepareStatementFormat(const char *format, ...) {
  requireFormat(format);
  va_list ap;
  va_start(ap, format);
  std::string sql = yurn::Str::vformat(format, ap);
  va_end(ap);
  return prepareStatement(sql);
}

void Connection::beginTransaction(OnFailure onFailure, Commit commit) {
  settleLockWait();
  if (onFailure == OnFailure::UndoAll)
    session_->beginWholeTransaction();
  else
    session_->beginTransaction();
  if (commit == Commit::Deferred) {
    try {
      session_->deferCommit();
    } catch (...) {
      try {
        session_->rollback();
      } catch (...) {
        // The session is broken; its pool drops it.
      }
      throw;
    }
  }
  transaction_ = true;
}

void Connection::commit() {
  commitLost_ = false;
  // Ended whatever the outcome: a failed commit leaves nothing open.
  bool begun = std::exchange(transaction_, false);
  endLockWaitOfTransaction();
  // Not the driver's "no transaction" text: the transaction was there.
  if (begun && !session_->inTransaction())
    THROW(SQLException, "%s", "The transaction was rolled back by the database");
  try {
    session_->commit();
  } catch (...) {
    // A refusal came back from the database, which then rolled back; a
    // broken connection brought nothing back.
    commitLost_ = session_->broken();
    throw;
  }
}

std::optional<long long> Connection::transactionId() {
  requireTransaction();
  return session_->transactionId();
}

Connection::Outcome Connection::outcomeOf(long long id, std::chrono::milliseconds wait) {
  using State = driver::Session::TransactionState;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::optional<State> state = session_->transactionState(id);
    if (!state) return Outcome::Unknown;
    if (*state == State::Committed) return Outcome::Committed;
    if (*state == State::RolledBack) return Outcome::RolledBack;
    // Still being ended by the session whose connection broke; the database
    // offers nothing to wait on but asking again.
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::Unknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Connection::rollback() {
  transaction_ = false;
  endLockWaitOfTransaction();
  session_->rollback();
}

void Connection::rollbackAfterFailure() noexcept {
  try {
    rollback();
  } catch (...) {
  }
}

bool Connection::inTransaction() noexcept {
  try {
    return session_->inTransaction();
  } catch (...) {
    return false;
  }
}

bool Connection::lockRefused() noexcept {
  try {
    return session_->lockRefused();
  } catch (...) {
    return false;
  }
}

bool Connection::locksRows() const noexcept { return session_->locksRows(); }

void Connection::setLockWait(std::chrono::milliseconds wait) {
  lockWait_ = std::max<long long>(1, wait.count());
  // Sent now, so that a session that cannot take it fails here.
  settleLockWait();
}

void Connection::applyLockWait() {
  sessionLockWait_.reset();
  session_->setLockWait(lockWait_);
  sessionLockWait_ = lockWait_;
  lockWaitInTransaction_ = transaction_ || session_->inTransaction();
}

void Connection::endLockWaitOfTransaction() noexcept {
  // A rollback on PostgreSQL takes the bound back with the transaction.
  if (std::exchange(lockWaitInTransaction_, false)) sessionLockWait_.reset();
}

void Connection::clear() noexcept {
  resultSet_->reset();
  query_.reset();
  for (Prepared &prepared : statements_) {
    // Unread rows would hold the statement, and on SQLite a lock.
    prepared.statement->resultSet_->reset();
    prepared.inUse = false;
  }
  if (statements_.size() > kKeptStatements)
    statements_.erase(statements_.begin(),
                      statements_.begin() + (statements_.size() - kKeptStatements));
}

bool Connection::reset() noexcept {
  clear();
  rowsChanged_ = 0;
  transaction_ = false;
  commitLost_ = false;
  try {
    // Given up, or gone: the server rolls back what it left open.
    if (session_->broken()) return false;
    if (session_->inTransaction()) {
      if (ConnectionPool::Debug) yurn::Error::info("Rolling back a transaction left open\n");
      session_->rollback();
    }
    endLockWaitOfTransaction();
    // The next user of the session waits as the database has it, once it
    // runs a statement: one that sets the same bound again sends nothing.
    lockWait_ = 0;
    return true;
  } catch (const yurn::Exception &e) {
    yurn::Error::error("Closing a database connection -- %s\n",
                       yurn::Str::forLog(e.message()).c_str());
  } catch (const std::exception &e) {
    yurn::Error::error("Closing a database connection -- %s\n",
                       yurn::Str::forLog(e.what()).c_str());
  }
  return false;
}

bool Connection::ping() noexcept {
  try {
    return session_->ping();
  } catch (...) {
    return false;
  }
}

bool Connection::answers(std::chrono::milliseconds within) noexcept {
  try {
    return session_->answers(within);
  } catch (...) {
    return false;
  }
}

}  // namespace dunnel
