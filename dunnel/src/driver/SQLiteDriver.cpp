#include "driver/SQLiteDriver.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SQLException.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"

namespace dunnel::driver::SQLite {

namespace {

// Rows changed by the statement that just ran: sqlite3_changes64() keeps its
// value through statements that change nothing (a query, a table created), so
// it counts only when the total moved.
long long changedBy(sqlite3 *db, sqlite3_int64 totalBefore) {
  return sqlite3_total_changes64(db) != totalBefore ? sqlite3_changes64(db) : 0;
}

// Steps stmt to its end, dropping rows; on failure resets it (releasing its
// locks) and raises SQLite's text. Returns the rows it changed.
long long runToEnd(sqlite3 *db, sqlite3_stmt *stmt) {
  sqlite3_int64 totalBefore = sqlite3_total_changes64(db);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_reset(stmt);
    THROW(SQLException, "%s", error.c_str());
  }
  long long changed = changedBy(db, totalBefore);
  sqlite3_reset(stmt);
  return changed;
}

class SQLiteRows;

// The unfinished results of a session. SQLite holds a read transaction open
// for as long as a statement has rows left; a write beside it then fails
// at once, with no busy wait, if another session committed since the read
// began. Before a write outside a transaction the results still open are
// read to their end into memory, which ends their reads.
struct OpenRows {
  std::vector<SQLiteRows *> rows;
  void remove(SQLiteRows *done) { std::erase(rows, done); }
  void detachAll();
};

class SQLiteRows : public Rows {
 public:
  // Rows of stmt, which they finalize at the end when they own it and reset
  // otherwise.
  SQLiteRows(sqlite3 *db, sqlite3_stmt *stmt, bool owned, OpenRows &open)
      : db_(db), stmt_(stmt), owned_(owned), open_(open) {}
  ~SQLiteRows() override {
    open_.remove(this);
    releaseStatement();
  }
  SQLiteRows(const SQLiteRows &) = delete;
  SQLiteRows &operator=(const SQLiteRows &) = delete;

  // Takes the first step at once, so that a query that fails does so when it
  // is run rather than at its first row.
  void start() {
    pending_ = step();
    if (!done_) open_.rows.push_back(this);
  }

  bool next() override {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (detached_) {
      if (current_ < kept_.size()) current_++;
      if (current_ < kept_.size()) return true;
      // A row that failed as it was kept fails here, where a live result
      // would have failed, and once.
      if (failure_) {
        std::string failure = std::move(*failure_);
        failure_.reset();
        THROW(SQLException, "%s", failure.c_str());
      }
      return false;
    }
    return !done_ && step();
  }
  int columnCount() override {
    return detached_ ? static_cast<int>(names_.size()) : sqlite3_column_count(stmt_);
  }
  std::string_view columnName(int column) override {
    if (detached_) return names_.at(column - 1);
    const char *name = sqlite3_column_name(stmt_, column - 1);
    if (!name) THROW(SQLException, "%s", sqlite3_errmsg(db_));
    return name;
  }
  bool isNull(int column) override { return type(column) == SQLITE_NULL; }
  std::optional<std::string_view> getText(int column) override {
    // The type must be read before the conversion to text, and the size after.
    if (isNull(column)) return std::nullopt;
    if (detached_) return value(column).bytes;
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column - 1));
    if (!text) {
      if (sqlite3_errcode(db_) == SQLITE_NOMEM) THROW(SQLException, "%s", sqlite3_errmsg(db_));
      return std::string_view();
    }
    return std::string_view(text, sqlite3_column_bytes(stmt_, column - 1));
  }
  std::optional<std::span<const std::byte>> getBlob(int column) override {
    if (isNull(column)) return std::nullopt;
    if (detached_) {
      const std::string &bytes = value(column).bytes;
      return std::span<const std::byte>(reinterpret_cast<const std::byte *>(bytes.data()),
                                        bytes.size());
    }
    auto bytes = static_cast<const std::byte *>(sqlite3_column_blob(stmt_, column - 1));
    // SQLite gives NULL for a value without bytes as for SQL NULL.
    if (!bytes) {
      if (sqlite3_errcode(db_) == SQLITE_NOMEM) THROW(SQLException, "%s", sqlite3_errmsg(db_));
      return std::span<const std::byte>();
    }
    return std::span<const std::byte>(bytes, sqlite3_column_bytes(stmt_, column - 1));
  }
  long long getLLong(int column) override {
    if (detached_) {
      const Value &kept = value(column);
      return kept.type == SQLITE_INTEGER ? kept.number : Rows::getLLong(column);
    }
    // The column's value read in place: one call into SQLite rather than
    // two, each of which looks the column up again. The connection has no
    // mutex, so the value needs no protection.
    sqlite3_value *value = sqlite3_column_value(stmt_, column - 1);
    if (sqlite3_value_type(value) == SQLITE_INTEGER) return sqlite3_value_int64(value);
    return Rows::getLLong(column);
  }
  double getDouble(int column) override {
    int kind = type(column);
    // Native, since the text of a REAL holds only 15 significant digits.
    if (kind == SQLITE_FLOAT || kind == SQLITE_INTEGER) {
      if (!detached_) return sqlite3_column_double(stmt_, column - 1);
      const Value &kept = value(column);
      return kind == SQLITE_FLOAT ? kept.real : static_cast<double>(kept.number);
    }
    return Rows::getDouble(column);
  }

  // Keeps the current row and those left in memory and lets the statement
  // go. The session has taken this off its open rows.
  void detach() {
    for (int column = 0, count = sqlite3_column_count(stmt_); column < count; column++) {
      const char *name = sqlite3_column_name(stmt_, column);
      names_.emplace_back(name ? name : "");
    }
    try {
      do {
        keep();
      } while (step());
    } catch (const SQLException &e) {
      // The rows before it are still the result's, and the write that ends
      // the read is not the one that failed.
      failure_ = e.message();
    }
    // step() ended the statement's read at the last row, or at the failure.
    detached_ = true;
    done_ = true;
    current_ = 0;
    releaseStatement();
  }

 private:
  struct Value {
    int type = SQLITE_NULL;
    long long number = 0;
    double real = 0;
    std::string bytes;
  };

  // Adds the current row to kept_, whole or not at all.
  void keep() {
    std::vector<Value> row;
    for (int column = 0, count = sqlite3_column_count(stmt_); column < count; column++) {
      Value &kept = row.emplace_back();
      kept.type = sqlite3_column_type(stmt_, column);
      if (kept.type == SQLITE_INTEGER) kept.number = sqlite3_column_int64(stmt_, column);
      if (kept.type == SQLITE_FLOAT) kept.real = sqlite3_column_double(stmt_, column);
      if (kept.type == SQLITE_NULL) continue;
      const void *data = kept.type == SQLITE_BLOB ? sqlite3_column_blob(stmt_, column)
                                                  : sqlite3_column_text(stmt_, column);
      if (data)
        kept.bytes.assign(static_cast<const char *>(data), sqlite3_column_bytes(stmt_, column));
      else if (sqlite3_errcode(db_) == SQLITE_NOMEM)
        THROW(SQLException, "%s", sqlite3_errmsg(db_));
    }
    kept_.push_back(std::move(row));
  }

  // The result set has checked the row and the column.
  const Value &value(int column) { return kept_.at(current_).at(column - 1); }

  int type(int column) {
    return detached_ ? value(column).type : sqlite3_column_type(stmt_, column - 1);
  }

  void releaseStatement() {
    if (!stmt_) return;
    if (owned_)
      sqlite3_finalize(stmt_);
    else
      sqlite3_reset(stmt_);
    stmt_ = nullptr;
  }

  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    open_.remove(this);
    if (rc == SQLITE_DONE) {
      // Ends the statement's read, so that an unread result holds no lock.
      sqlite3_reset(stmt_);
      return false;
    }
    std::string error = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    THROW(SQLException, "%s", error.c_str());
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_;
  bool owned_;
  OpenRows &open_;
  bool pending_ = false;
  bool done_ = false;
  bool detached_ = false;
  std::vector<std::string> names_;
  std::vector<std::vector<Value>> kept_;
  std::size_t current_ = 0;
  // The text of a row that failed while the rows were kept.
  std::optional<std::string> failure_;
};

void OpenRows::detachAll() {
  while (!rows.empty()) {
    SQLiteRows *one = rows.back();
    rows.pop_back();
    one->detach();
  }
}

std::unique_ptr<Rows> startRows(sqlite3 *db, sqlite3_stmt *stmt, bool owned, OpenRows &open) {
  auto rows = std::make_unique<SQLiteRows>(db, stmt, owned, open);
  rows->start();
  return rows;
}

// Statements run outside a transaction (or beginning one) would fail beside
// a stale read.
void endReads(sqlite3 *db, OpenRows &open) {
  if (!open.rows.empty() && sqlite3_get_autocommit(db)) open.detachAll();
}

// Prepares the first statement of sql; its end goes to tail. A NULL statement
// for text without one (blanks, comments).
sqlite3_stmt *prepareFirst(sqlite3 *db, const char *sql, const char **tail) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, tail) != SQLITE_OK)
    THROW(SQLException, "%s", sqlite3_errmsg(db));
  return stmt;
}

sqlite3_stmt *prepareOne(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = prepareFirst(db, sql, nullptr);
  if (!stmt) THROW(SQLException, "%s", "Empty SQL statement");
  return stmt;
}

class SQLiteStatement : public Statement {
 public:
  SQLiteStatement(sqlite3 *db, sqlite3_stmt *stmt, OpenRows &open)
      : db_(db), stmt_(stmt), open_(open) {}
  ~SQLiteStatement() override { sqlite3_finalize(stmt_); }
  SQLiteStatement(const SQLiteStatement &) = delete;
  SQLiteStatement &operator=(const SQLiteStatement &) = delete;

  int parameterCount() override { return sqlite3_bind_parameter_count(stmt_); }
  void bindNull(int parameter) override { check(sqlite3_bind_null(stmt_, parameter)); }
  void bindText(int parameter, std::string_view text) override {
    // A NULL pointer would bind SQL NULL, not an empty text.
    check(sqlite3_bind_text64(stmt_, parameter, text.data() ? text.data() : "", text.size(),
                              SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bindBlob(int parameter, std::span<const std::byte> bytes) override {
    // A NULL pointer would bind SQL NULL, not a value without bytes.
    const void *data = bytes.data();
    check(sqlite3_bind_blob64(stmt_, parameter, data ? data : "", bytes.size(), SQLITE_TRANSIENT));
  }
  void bindLLong(int parameter, long long value) override {
    check(sqlite3_bind_int64(stmt_, parameter, value));
  }
  void bindDouble(int parameter, double value) override {
    check(sqlite3_bind_double(stmt_, parameter, value));
  }
  long long execute() override {
    endReads(db_, open_);
    return runToEnd(db_, stmt_);
  }
  std::unique_ptr<Rows> executeQuery() override { return startRows(db_, stmt_, false, open_); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) THROW(SQLException, "%s", sqlite3_errmsg(db_));
  }

  sqlite3 *db_;
  sqlite3_stmt *stmt_;
  OpenRows &open_;
};

class SQLiteSession : public Session {
 public:
  explicit SQLiteSession(sqlite3 *db) : db_(db) {}
  // close_v2 also copes with a statement not yet finalized.
  ~SQLiteSession() override { sqlite3_close_v2(db_); }
  SQLiteSession(const SQLiteSession &) = delete;
  SQLiteSession &operator=(const SQLiteSession &) = delete;

  long long execute(const char *sql) override {
    endReads(db_, open_);
    long long changed = 0;
    while (sql && *sql) {
      const char *tail = nullptr;
      sqlite3_stmt *stmt = prepareFirst(db_, sql, &tail);
      if (stmt) {
        try {
          changed = runToEnd(db_, stmt);
        } catch (...) {
          sqlite3_finalize(stmt);
          throw;
        }
        sqlite3_finalize(stmt);
      }
      sql = tail;
    }
    return changed;
  }
  std::unique_ptr<Rows> executeQuery(const char *sql) override {
    return startRows(db_, prepareOne(db_, sql), true, open_);
  }
  std::unique_ptr<Statement> prepare(const char *sql) override {
    sqlite3_stmt *stmt = prepareOne(db_, sql);
    return std::make_unique<SQLiteStatement>(db_, stmt, open_);
  }
  void beginTransaction() override { execute("BEGIN IMMEDIATE TRANSACTION"); }
  void commit() override { execute("COMMIT TRANSACTION"); }
  void rollback() override { execute("ROLLBACK TRANSACTION"); }
  bool inTransaction() override { return !sqlite3_get_autocommit(db_); }
  // Every wait is bounded already: a shorter bound, such as what is left of
  // a stop's, shortens it, a longer one leaves it.
  void setLockWait(long long milliseconds) override {
    sqlite3_busy_timeout(
        db_, milliseconds > 0 ? static_cast<int>(std::min<long long>(milliseconds, kBusyTimeout))
                              : kBusyTimeout);
  }
  // An open SQLite database stays usable: there is no peer to lose.
  bool ping() override { return true; }

 private:
  sqlite3 *db_;
  // Statements and rows keep its address: a session is never moved.
  OpenRows open_;
};

}  // namespace

std::string path(const yurn::URL &url) {
  const char *host = url.getHost();
  const char *file = url.getPath();
  if (!host) {
    if (!file || !*file || !strcmp(file, "/"))
      THROW(SQLException, "%s", "No database file in the URL");
    return file;
  }
  std::string relative = host;
  if (file) relative += file;
  const char *home = yurn::Runtime::Home;
  if (!home || !*home) return relative;
  std::string below = home;
  if (below.back() != '/') below += '/';
  return below + relative;
}

std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds) {
  std::string file = path(url);
  sqlite3 *db = nullptr;
  // A pooled connection is used by one thread at a time, so SQLite's own
  // mutex around every call of the connection would only cost time.
  int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The session owns the handle, which SQLite gives even when opening fails.
  auto session = std::make_unique<SQLiteSession>(db);
  if (rc != SQLITE_OK)
    THROW(SQLException, "Cannot open database '%s' -- %s", file.c_str(),
          db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db, kBusyTimeout);
  try {
    // The first statement reads the file: one that is no database fails here.
    // journal_mode answers with a row, which execute drops. With WAL, NORMAL
    // syncs at checkpoints only: no crash corrupts the file and a process
    // crash loses no commit; a power loss may lose the last commits.
    session->execute(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
  } catch (const SQLException &e) {
    THROW(SQLException, "Cannot open database '%s' -- %s", file.c_str(), e.message());
  }
  return session;
}

}  // namespace dunnel::driver::SQLite
