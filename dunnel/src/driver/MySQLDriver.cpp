#include "driver/MySQLDriver.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SQLException.hpp"
#include "net/URL.hpp"

namespace dunnel::driver::MySQL {

namespace {

[[noreturn]] void raise(MYSQL *mysql) { THROW(SQLException, "%s", mysql_error(mysql)); }

// Runs a call of the library's forms that return where they would wait
// (MYSQL_OPT_NONBLOCK), so that the wait is ours to bound: start begins it
// and cont goes on with what occurred, until it ends. wait(fd, events) is
// each wait, poll's events or 0 once it ran out: the socket is then shut,
// which ends the call with the connection's failure rather than half done.
// Whether it was cut so.
template <typename Wait, typename Start, typename Cont>
bool drive(MYSQL *mysql, Wait wait, Start start, Cont cont) {
  bool cut = false;
  for (int awaited = start(); awaited;) {
    // Once cut, or at the connection's end, every wait is over: the
    // library's next read or write finds the end.
    int occurred = awaited;
    const int fd = static_cast<int>(mysql_get_socket(mysql));
    if (!cut && fd >= 0) {
      const short ready = wait(fd, static_cast<short>((awaited & MYSQL_WAIT_READ ? POLLIN : 0) |
                                                      (awaited & MYSQL_WAIT_WRITE ? POLLOUT : 0) |
                                                      (awaited & MYSQL_WAIT_EXCEPT ? POLLPRI : 0)));
      if (!ready) {
        shutdown(fd, SHUT_RDWR);
        cut = true;
      } else if (!(ready & (POLLHUP | POLLERR))) {
        occurred = (ready & POLLIN ? MYSQL_WAIT_READ : 0) |
                   (ready & POLLOUT ? MYSQL_WAIT_WRITE : 0) |
                   (ready & POLLPRI ? MYSQL_WAIT_EXCEPT : 0);
      }
    }
    awaited = cont(occurred);
  }
  return cut;
}

class MySQLRows : public Rows {
 public:
  // Rows of result, which may be NULL for a statement without rows.
  explicit MySQLRows(MYSQL_RES *result) : result_(result) {}
  ~MySQLRows() override {
    if (result_) mysql_free_result(result_);
  }
  MySQLRows(const MySQLRows &) = delete;
  MySQLRows &operator=(const MySQLRows &) = delete;

  bool next() override {
    if (!result_) return false;
    row_ = mysql_fetch_row(result_);
    lengths_ = row_ ? mysql_fetch_lengths(result_) : nullptr;
    return row_ != nullptr;
  }
  int columnCount() override { return result_ ? static_cast<int>(mysql_num_fields(result_)) : 0; }
  std::string_view columnName(int column) override {
    return mysql_fetch_field_direct(result_, column - 1)->name;
  }
  bool isNull(int column) override { return !row_ || !row_[column - 1]; }
  std::optional<std::string_view> getText(int column) override {
    if (isNull(column)) return std::nullopt;
    return std::string_view(row_[column - 1], lengths_[column - 1]);
  }
  std::optional<std::span<const std::byte>> getBlob(int column) override {
    std::optional<std::string_view> text = getText(column);
    if (!text) return std::nullopt;
    return std::as_bytes(std::span(*text));
  }

 private:
  MYSQL_RES *result_;
  MYSQL_ROW row_ = nullptr;
  unsigned long *lengths_ = nullptr;
};

class MySQLSession;

class MySQLStatement : public Statement {
 public:
  MySQLStatement(MySQLSession &session, std::vector<std::string> pieces)
      : session_(session), pieces_(std::move(pieces)), values_(pieces_.size() - 1) {}

  int parameterCount() override { return static_cast<int>(values_.size()); }
  void bindNull(int parameter) override { set(parameter, "NULL"); }
  void bindText(int parameter, std::string_view text) override { set(parameter, quote(text)); }
  void bindBlob(int parameter, std::span<const std::byte> bytes) override {
    // Hex keeps every byte out of the statement's syntax; X'' is an empty value.
    static const char digits[] = "0123456789ABCDEF";
    std::string literal = "X'";
    for (std::byte b : bytes) {
      auto c = static_cast<unsigned char>(b);
      literal += digits[c >> 4];
      literal += digits[c & 15];
    }
    set(parameter, literal + "'");
  }
  void bindLLong(int parameter, long long value) override { set(parameter, std::to_string(value)); }
  void bindDouble(int parameter, double value) override {
    // The server has no literal for infinities or NaN.
    if (!std::isfinite(value))
      THROW(SQLException, "%s", "MySQL cannot store an infinite or NaN number");
    char text[40];
    // An exponent makes it a double literal, not an exact decimal.
    snprintf(text, sizeof text, "%.17e", value);
    set(parameter, text);
  }
  long long execute() override;
  std::unique_ptr<Rows> executeQuery() override;

 private:
  void set(int parameter, std::string literal) {
    if (parameter < 1 || parameter > parameterCount())
      THROW(SQLException, "Parameter index %d is out of range (1..%d)", parameter,
            parameterCount());
    values_[parameter - 1] = std::move(literal);
  }
  // The statement with its parameters' literals; NULL for those not bound.
  std::string text() const {
    std::string sql = pieces_[0];
    for (size_t i = 0; i < values_.size(); i++) {
      sql += values_[i] ? *values_[i] : "NULL";
      sql += pieces_[i + 1];
    }
    return sql;
  }

  MySQLSession &session_;
  std::vector<std::string> pieces_;
  std::vector<std::optional<std::string>> values_;
};

class MySQLSession : public Session {
 public:
  explicit MySQLSession(MYSQL *mysql) : mysql_(mysql) {}
  ~MySQLSession() override { mysql_close(mysql_); }
  MySQLSession(const MySQLSession &) = delete;
  MySQLSession &operator=(const MySQLSession &) = delete;

  long long execute(const char *sql) override {
    long long changed = 0;
    run(sql, changed);
    return changed;
  }
  std::unique_ptr<Rows> executeQuery(const char *sql) override {
    splitAtParameters(sql);
    long long changed = 0;
    return run(sql, changed);
  }
  std::unique_ptr<Statement> prepare(const char *sql) override {
    std::vector<std::string> pieces = splitAtParameters(sql);
    // The server checks the statement (tables, columns, syntax) now, as the
    // other databases do when preparing.
    const auto begun = sending();
    MYSQL_STMT *stmt = mysql_stmt_init(mysql_);
    if (!stmt) raise(mysql_);
    int failed = 0;
    bool cut = bounded(
        begun, [&] { return mysql_stmt_prepare_start(&failed, stmt, sql, strlen(sql)); },
        [&](int occurred) { return mysql_stmt_prepare_cont(&failed, stmt, occurred); });
    const std::string error = failed ? mysql_stmt_error(stmt) : "";
    my_bool closeFailed = 0;
    cut = bounded(
              begun, [&] { return mysql_stmt_close_start(&closeFailed, stmt); },
              [&](int occurred) { return mysql_stmt_close_cont(&closeFailed, stmt, occurred); }) ||
          cut;
    if (cut) unanswered();
    if (failed) THROW(SQLException, "%s", error.c_str());
    return std::make_unique<MySQLStatement>(*this, std::move(pieces));
  }

  // Runs sql, which may hold several statements; the rows of the first one
  // that has any, kept in full so that the session can run others while they
  // are read, and the rows the last statement changed.
  std::unique_ptr<MySQLRows> run(const std::string &sql, long long &changed) {
    const auto begun = sending();
    int failed = 0;
    if (bounded(
            begun, [&] { return mysql_real_query_start(&failed, mysql_, sql.data(), sql.size()); },
            [&](int occurred) { return mysql_real_query_cont(&failed, mysql_, occurred); }))
      unanswered();
    if (failed) raise(mysql_);
    std::unique_ptr<MySQLRows> rows;
    changed = 0;
    for (;;) {
      MYSQL_RES *result = nullptr;
      if (bounded(
              begun, [&] { return mysql_store_result_start(&result, mysql_); },
              [&](int occurred) { return mysql_store_result_cont(&result, mysql_, occurred); }))
        unanswered();
      if (result) {
        changed = 0;
        if (!rows)
          rows = std::make_unique<MySQLRows>(result);
        else
          mysql_free_result(result);
      } else if (mysql_field_count(mysql_)) {
        raise(mysql_);
      } else {
        changed = static_cast<long long>(mysql_affected_rows(mysql_));
      }
      int status = 0;
      if (bounded(
              begun, [&] { return mysql_next_result_start(&status, mysql_); },
              [&](int occurred) { return mysql_next_result_cont(&status, mysql_, occurred); }))
        unanswered();
      if (status > 0) raise(mysql_);
      if (status < 0) break;
    }
    if (!rows) rows = std::make_unique<MySQLRows>(nullptr);
    return rows;
  }
  void beginTransaction() override { execute("START TRANSACTION"); }
  // Outside a transaction the server does nothing; say so as SQLite does.
  void commit() override {
    if (!inTransaction()) THROW(SQLException, "%s", "cannot commit - no transaction is active");
    execute("COMMIT");
  }
  void rollback() override {
    if (!inTransaction()) THROW(SQLException, "%s", "cannot rollback - no transaction is active");
    execute("ROLLBACK");
  }
  bool inTransaction() override {
    // An error reply carries no status: after a failed statement the last
    // one known says nothing of whether the server rolled the transaction
    // back with it, as it does at a deadlock.
    if (mysql_errno(mysql_)) {
      long long changed = 0;
      std::unique_ptr<MySQLRows> rows = run("SELECT @@in_transaction", changed);
      std::optional<std::string_view> in = rows->next() ? rows->getText(1) : std::nullopt;
      return in && *in == "1";
    }
    unsigned int status = 0;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return false;
    return status & SERVER_STATUS_IN_TRANS;
  }
  // In whole seconds, the server's unit, the nearest to the bound asked: a
  // bound under half a second waits not at all (0 refuses a held row at
  // once), where a least second would cost every such wait a whole one. A
  // time-out undoes the waiting statement only, unless the server is set to
  // roll back the transaction.
  void setLockWait(long long milliseconds) override {
    if (milliseconds > 0)
      execute(
          ("SET SESSION innodb_lock_wait_timeout = " + std::to_string((milliseconds + 500) / 1000))
              .c_str());
    else
      execute("SET SESSION innodb_lock_wait_timeout = DEFAULT");
  }
  bool broken() override {
    if (gaveUp_) return true;
    switch (mysql_errno(mysql_)) {
      case CR_SERVER_GONE_ERROR:
      case CR_SERVER_LOST:
      case CR_SERVER_LOST_EXTENDED:
        return true;
      default:
        return false;
    }
  }
  // Read before the session runs anything else: every call sets the number.
  bool lockRefused() override { return mysql_errno(mysql_) == ER_LOCK_WAIT_TIMEOUT; }
  bool locksRows() const override { return true; }
  bool ping() override {
    const auto begun = sending();
    int failed = 1;
    if (bounded(
            begun, [&] { return mysql_ping_start(&failed, mysql_); },
            [&](int occurred) { return mysql_ping_cont(&failed, mysql_, occurred); }))
      unanswered();
    return failed == 0;
  }
  // A ping not answered in time is cut short.
  bool answers(std::chrono::milliseconds within) override {
    const auto until = std::chrono::steady_clock::now() + within;
    int failed = 1;
    const bool cut = drive(
        mysql_,
        [until, bound = bound_.get()](int fd, short events) {
          return readyBefore(fd, events, until, bound);
        },
        [&] { return mysql_ping_start(&failed, mysql_); },
        [&](int occurred) { return mysql_ping_cont(&failed, mysql_, occurred); });
    return !cut && failed == 0;
  }
  bool endSeen() noexcept override {
    return peerClosed(static_cast<int>(mysql_get_socket(mysql_)));
  }
  void boundAnswers(std::shared_ptr<AnswerBound> bound) override { bound_ = std::move(bound); }

 private:
  // The start of a statement, which is not sent once the database is taken
  // as not answering.
  std::chrono::steady_clock::time_point sending() {
    if (bound_ && bound_->isUnanswered()) raiseUnanswered(*bound_);
    return std::chrono::steady_clock::now();
  }
  // drive() with each wait bounded by bound_ for a statement begun at begun.
  template <typename Start, typename Cont>
  bool bounded(std::chrono::steady_clock::time_point begun, Start start, Cont cont) {
    const AnswerBound *bound = bound_.get();
    return drive(
        mysql_,
        [bound, begun](int fd, short events) { return readyWithin(fd, events, bound, begun); },
        start, cont);
  }
  // After a wait cut short: the connection is given up (broken()).
  [[noreturn]] void unanswered() {
    gaveUp_ = true;
    // Without a bound only a failed poll ends a wait.
    if (!bound_) THROW(SQLException, "%s", "Cannot wait for the database's answer");
    bound_->unanswered(bound_->bound());
    raiseUnanswered(*bound_);
  }

  MYSQL *mysql_;
  // The pool's bound on the waits for an answer; none outside a pool.
  std::shared_ptr<AnswerBound> bound_;
  // A wait ran out of the bound: the connection is given up.
  bool gaveUp_ = false;
};

long long MySQLStatement::execute() {
  long long changed = 0;
  session_.run(text(), changed);
  return changed;
}

std::unique_ptr<Rows> MySQLStatement::executeQuery() {
  long long changed = 0;
  return session_.run(text(), changed);
}

}  // namespace

std::vector<std::string> splitAtParameters(const char *sql) {
  enum class State { Normal, Quote, LineComment, BlockComment };
  State state = State::Normal;
  char closing = 0;
  bool statement = false;
  std::vector<std::string> pieces(1);
  for (const char *p = sql; *p; p++) {
    char c = *p;
    switch (state) {
      case State::Normal:
        if (c == '?') {
          pieces.emplace_back();
          statement = true;
          continue;
        }
        // "--" starts a comment only before a blank.
        if ((c == '-' && p[1] == '-' && (!p[2] || isspace(static_cast<unsigned char>(p[2])))) ||
            c == '#') {
          state = State::LineComment;
        } else if (c == '/' && p[1] == '*') {
          state = State::BlockComment;
          pieces.back() += "/*";
          p++;
          continue;
        } else {
          if (c == '\'' || c == '"' || c == '`') {
            state = State::Quote;
            closing = c;
          }
          if (!isspace(static_cast<unsigned char>(c)) && c != ';') statement = true;
        }
        break;
      case State::Quote:
        // Backslashes are plain characters under NO_BACKSLASH_ESCAPES; a
        // doubled quote closes and reopens at once.
        if (c == closing) state = State::Normal;
        break;
      case State::LineComment:
        if (c == '\n') state = State::Normal;
        break;
      case State::BlockComment:
        if (c == '*' && p[1] == '/') {
          pieces.back() += "*/";
          p++;
          state = State::Normal;
          continue;
        }
        break;
    }
    pieces.back() += c;
  }
  if (!statement) THROW(SQLException, "%s", "Empty SQL statement");
  return pieces;
}

std::string quote(std::string_view text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  return literal + "'";
}

std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds within) {
  const char *path = url.getPath();
  std::string database = path && *path == '/' ? path + 1 : (path ? path : "");
  const char *socket = url.getParameter("unix-socket");
  const char *host = url.getHost();
  const char *user = url.getUser() ? url.getUser() : url.getParameter("user");
  const char *password = url.getPassword() ? url.getPassword() : url.getParameter("password");
  MYSQL *mysql = mysql_init(nullptr);
  if (!mysql) THROW(SQLException, "%s", "Out of memory for a MySQL connection");
  auto session = std::make_unique<MySQLSession>(mysql);
  unsigned int timeout = static_cast<unsigned int>(std::max<long long>(1, within.count()));
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A session reopened behind our back would lose NO_BACKSLASH_ESCAPES, which
  // the quoting of bound texts relies on, and any open transaction.
  my_bool reconnect = 0;
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  // Every call returns where it would wait, so that the session bounds the
  // wait (AnswerBound) or waits on.
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr))
    THROW(SQLException, "%s", "Out of memory for a MySQL connection");
  if (!mysql_real_connect(mysql, socket ? nullptr : host, user, password,
                          database.empty() ? nullptr : database.c_str(),
                          url.getPort() > 0 ? url.getPort() : 0, socket,
                          CLIENT_MULTI_STATEMENTS | CLIENT_FOUND_ROWS))
    THROW(SQLException, "Cannot connect to database '%s/%s' -- %s",
          socket ? socket : (host ? host : "localhost"), database.c_str(), mysql_error(mysql));
  session->execute(
      "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
      "'NO_BACKSLASH_ESCAPES')");
  return session;
}

}  // namespace dunnel::driver::MySQL
