#include "driver/PostgreSQLDriver.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SQLException.hpp"
#include "net/URL.hpp"

namespace dunnel::driver::PostgreSQL {

namespace {

// The type of bytea, whose text form is hex that getBlob decodes.
constexpr Oid kByteaOid = 17;
constexpr const char *kSavepoint = "dunnel_statement";
// The state of a statement whose lock wait ran out (lock_timeout, NOWAIT).
constexpr const char *kLockNotAvailable = "55P03";

bool isIdentifierChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The length of the dollar-quote tag ("$tag$" or "$$") at s, 0 for none.
size_t dollarTag(const char *s) {
  size_t n = 1;
  if (isalpha(static_cast<unsigned char>(s[n])) || s[n] == '_' ||
      static_cast<unsigned char>(s[n]) >= 0x80) {
    while (isIdentifierChar(s[n]) && s[n] != '$') n++;
  }
  return s[n] == '$' ? n + 1 : 0;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result wrap(PGresult *result) { return Result(result, PQclear); }

std::string trimmed(const char *text) {
  std::string s = text ? text : "";
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The server's own text for a failed result: its primary message, or the
// connection's message when there is no result to ask.
[[noreturn]] void raise(PGconn *conn, const PGresult *result) {
  const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : trimmed(PQerrorMessage(conn));
  if (text.empty()) text = "Unknown PostgreSQL error";
  THROW(SQLException, "%s", text.c_str());
}

bool succeeded(const PGresult *result) {
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

// Rows a command changed; a query changes none, though the server counts
// its rows the same way.
long long changedBy(PGresult *result) {
  if (!strncmp(PQcmdStatus(result), "SELECT", 6)) return 0;
  const char *tuples = PQcmdTuples(result);
  return *tuples ? strtoll(tuples, nullptr, 10) : 0;
}

class PostgreSQLRows : public Rows {
 public:
  explicit PostgreSQLRows(Result result)
      : result_(std::move(result)), rows_(PQntuples(result_.get())) {}

  bool next() override {
    if (row_ + 1 < rows_) {
      row_++;
      return true;
    }
    // The rows are let go at their end, their columns kept: a result held
    // until its statement runs again leaves a hole among the objects its
    // rows were read into.
    if (rows_ > 0)
      if (PGresult *columns = PQcopyResult(result_.get(), PG_COPYRES_ATTRS)) {
        result_ = wrap(columns);
        rows_ = 0;
      }
    row_ = rows_;
    return false;
  }
  int columnCount() override { return PQnfields(result_.get()); }
  std::string_view columnName(int column) override { return PQfname(result_.get(), column - 1); }
  bool isNull(int column) override { return PQgetisnull(result_.get(), row_, column - 1); }
  std::optional<std::string_view> getText(int column) override {
    if (isNull(column)) return std::nullopt;
    return std::string_view(PQgetvalue(result_.get(), row_, column - 1),
                            PQgetlength(result_.get(), row_, column - 1));
  }
  long long getLLong(int column) override {
    // The plain decimal integer a number column holds, read in place; any
    // other text goes the general way, with its error.
    if (isNull(column)) return 0;
    const char *text = PQgetvalue(result_.get(), row_, column - 1);
    const char *end = text + PQgetlength(result_.get(), row_, column - 1);
    long long value = 0;
    auto [at, error] = std::from_chars(text, end, value);
    if (error == std::errc() && at == end && at != text) return value;
    return Rows::getLLong(column);
  }
  std::optional<std::span<const std::byte>> getBlob(int column) override {
    std::optional<std::string_view> text = getText(column);
    if (!text) return std::nullopt;
    if (PQftype(result_.get(), column - 1) != kByteaOid) return std::as_bytes(std::span(*text));
    size_t length = 0;
    unsigned char *bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char *>(text->data()), &length);
    if (!bytes) THROW(SQLException, "%s", "Cannot decode a bytea value");
    blob_.assign(reinterpret_cast<const char *>(bytes), length);
    PQfreemem(bytes);
    return std::as_bytes(std::span(blob_));
  }

 private:
  Result result_;
  int rows_;
  int row_ = -1;
  std::string blob_;
};

class PostgreSQLSession;

class PostgreSQLStatement : public Statement {
 public:
  // A statement prepared on the session under name.
  PostgreSQLStatement(PostgreSQLSession &session, std::string name, int count)
      : session_(session), name_(std::move(name)), values_(count), binary_(count, 0) {}
  // A statement sent with its values at each run, as the numbered sql.
  PostgreSQLStatement(PostgreSQLSession &session, int count, std::string sql)
      : session_(session), sql_(std::move(sql)), values_(count), binary_(count, 0) {}
  ~PostgreSQLStatement() override;
  PostgreSQLStatement(const PostgreSQLStatement &) = delete;
  PostgreSQLStatement &operator=(const PostgreSQLStatement &) = delete;

  int parameterCount() override { return static_cast<int>(values_.size()); }
  void bindNull(int parameter) override { set(parameter, std::nullopt, false); }
  void bindText(int parameter, std::string_view text) override {
    set(parameter, std::string(text), false);
  }
  void bindBlob(int parameter, std::span<const std::byte> bytes) override {
    // Bytes go in binary form, which needs no escaping and keeps zero bytes.
    set(parameter, std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()), true);
  }
  void bindLLong(int parameter, long long value) override {
    set(parameter, std::to_string(value), false);
  }
  void bindDouble(int parameter, double value) override {
    char text[32];
    if (std::isnan(value))
      snprintf(text, sizeof text, "NaN");
    else if (std::isinf(value))
      snprintf(text, sizeof text, value > 0 ? "Infinity" : "-Infinity");
    else
      snprintf(text, sizeof text, "%.17g", value);
    set(parameter, text, false);
  }
  long long execute() override { return changedBy(run().get()); }
  std::unique_ptr<Rows> executeQuery() override { return std::make_unique<PostgreSQLRows>(run()); }

 private:
  void set(int parameter, std::optional<std::string> value, bool binary) {
    if (parameter < 1 || parameter > parameterCount())
      THROW(SQLException, "Parameter index %d is out of range (1..%d)", parameter,
            parameterCount());
    values_[parameter - 1] = std::move(value);
    binary_[parameter - 1] = binary;
  }
  Result run();

  PostgreSQLSession &session_;
  // One of them: the name on the session, or the text sent at each run.
  std::string name_;
  std::string sql_;
  std::vector<std::optional<std::string>> values_;
  std::vector<int> binary_;
};

class PostgreSQLSession : public Session {
 public:
  explicit PostgreSQLSession(PGconn *conn) : conn_(conn) {
    // Notices (such as "table does not exist, skipping") are not failures.
    PQsetNoticeProcessor(
        conn_, [](void *, const char *) {}, nullptr);
  }
  // Sends without waiting, so that exec() bounds the sending too.
  void nonblocking() { PQsetnonblocking(conn_, 1); }
  ~PostgreSQLSession() override { PQfinish(conn_); }
  PostgreSQLSession(const PostgreSQLSession &) = delete;
  PostgreSQLSession &operator=(const PostgreSQLSession &) = delete;

  long long execute(const char *sql) override {
    return changedBy(guarded([&] { return PQsendQuery(conn_, sql); }).get());
  }
  std::unique_ptr<Rows> executeQuery(const char *sql) override {
    int count = 0;
    numberParameters(sql, count);
    return std::make_unique<PostgreSQLRows>(guarded([&] { return PQsendQuery(conn_, sql); }));
  }
  std::unique_ptr<Statement> prepare(const char *sql) override {
    int count = 0;
    std::string numbered = numberParameters(sql, count);
    std::string name = "dunnel_" + std::to_string(++statements_);
    guarded([&] { return PQsendPrepare(conn_, name.c_str(), numbered.c_str(), 0, nullptr); });
    return std::make_unique<PostgreSQLStatement>(*this, name, count);
  }
  // The server plans an unnamed statement with the values it is bound to,
  // whereas a named one may get one plan for all values from its sixth run.
  std::unique_ptr<Statement> prepareEachRun(const char *sql) override {
    int count = 0;
    std::string numbered = numberParameters(sql, count);
    return std::make_unique<PostgreSQLStatement>(*this, count, std::move(numbered));
  }
  void beginTransaction() override {
    whole_ = false;
    command("BEGIN");
  }
  void beginWholeTransaction() override {
    command("BEGIN");
    whole_ = true;
  }
  // Ends with the transaction.
  void deferCommit() override { command("SET LOCAL synchronous_commit TO OFF"); }
  void commit() override {
    // Outside a transaction the server only warns; say so as SQLite does.
    if (!inTransaction()) THROW(SQLException, "%s", "cannot commit - no transaction is active");
    Result result = command("COMMIT");
    // A transaction that had failed ends with ROLLBACK, not with an error.
    if (!strcmp(PQcmdStatus(result.get()), "ROLLBACK"))
      THROW(SQLException, "%s", "The transaction was rolled back, not committed");
  }
  void rollback() override {
    if (!inTransaction()) THROW(SQLException, "%s", "cannot rollback - no transaction is active");
    command("ROLLBACK");
  }
  bool inTransaction() override {
    PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  }
  // Outside a transaction, which would take the setting back at a rollback.
  void setLockWait(long long milliseconds) override {
    if (milliseconds > 0)
      command("SET lock_timeout = " + std::to_string(milliseconds));
    else
      command("SET lock_timeout TO DEFAULT");
  }
  bool broken() override { return gaveUp_ || PQstatus(conn_) == CONNECTION_BAD; }
  bool lockRefused() override { return lockRefused_; }
  bool locksRows() const override { return true; }
  std::optional<long long> transactionId() override {
    // Without a savepoint: it cannot fail but with the connection.
    Result result = command("SELECT txid_current()");
    if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0)) return std::nullopt;
    return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
  }
  std::optional<TransactionState> transactionState(long long id) override {
    const std::string value = std::to_string(id);
    const char *values[] = {value.c_str()};
    Result result = guarded([&] {
      return PQsendQueryParams(conn_, "SELECT txid_status($1::bigint)", 1, nullptr, values, nullptr,
                               nullptr, 0);
    });
    // NULL: an id too old for the server to remember.
    if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0)) return std::nullopt;
    const std::string_view state = PQgetvalue(result.get(), 0, 0);
    if (state == "committed") return TransactionState::Committed;
    if (state == "aborted") return TransactionState::RolledBack;
    if (state == "in progress") return TransactionState::Running;
    return std::nullopt;
  }
  bool ping() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    Result result = exec([&] { return PQsendQuery(conn_, ""); });
    return succeeded(result.get());
  }
  bool answers(std::chrono::milliseconds within) override {
    const auto until = std::chrono::steady_clock::now() + within;
    if (PQstatus(conn_) != CONNECTION_OK || !PQsendQuery(conn_, "")) return false;
    for (int flushed; (flushed = PQflush(conn_)) != 0;)
      if (flushed < 0 || !readyBefore(PQsocket(conn_), POLLOUT, until, bound_.get())) return false;
    // PQgetResult would wait for the rest of an answer as long as it takes.
    bool answered = true;
    for (;;) {
      while (PQisBusy(conn_))
        if (!readyBefore(PQsocket(conn_), POLLIN, until, bound_.get()) || !PQconsumeInput(conn_))
          return false;
      Result result = wrap(PQgetResult(conn_));
      if (!result) return answered;
      answered = answered && succeeded(result.get());
    }
  }
  bool endSeen() noexcept override {
    return PQstatus(conn_) != CONNECTION_OK || peerClosed(PQsocket(conn_));
  }

  void boundAnswers(std::shared_ptr<AnswerBound> bound) override { bound_ = std::move(bound); }

  // Sends by send (a PQsend function) and waits for the results as PQexec
  // does, but only as long as bound_ lets it: the last result, or none when
  // sending failed. Past the bound the connection is given up: a cancel
  // request would go the same silent way, so the socket's end is all that
  // is left, and libpq finds it closed.
  template <typename Send>
  Result exec(Send send) {
    if (bound_ && bound_->isUnanswered()) raiseUnanswered(*bound_);
    const auto begun = std::chrono::steady_clock::now();
    if (!send()) return wrap(nullptr);
    int flushed;
    while ((flushed = PQflush(conn_)) > 0) {
      const short ready = readyWithin(PQsocket(conn_), POLLIN | POLLOUT, bound_.get(), begun);
      if (!ready) giveUp();
      // The server may answer before it read it all, as with an error.
      if ((ready & POLLIN) && !PQconsumeInput(conn_)) break;
    }
    Result last = wrap(nullptr);
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!readyWithin(PQsocket(conn_), POLLIN, bound_.get(), begun)) giveUp();
        // PQgetResult then tells the failure without waiting.
        if (!PQconsumeInput(conn_)) break;
      }
      Result result = wrap(PQgetResult(conn_));
      if (!result) return last;
      last = std::move(result);
      if (PQstatus(conn_) == CONNECTION_BAD) return last;
    }
  }

  // Runs call, a PQsend function, whose result must succeed; inside a
  // transaction under a savepoint that is rolled back when it fails, unless
  // the transaction's user rolls it back whole.
  template <typename Call>
  Result guarded(Call call) {
    PGTransactionStatusType status = PQtransactionStatus(conn_);
    // However the transaction of whole_ ended.
    if (status == PQTRANS_IDLE) whole_ = false;
    bool savepoint = status == PQTRANS_INTRANS && !whole_;
    if (savepoint) command(std::string("SAVEPOINT ") + kSavepoint);
    lockRefused_ = false;
    Result result = exec(call);
    if (result && succeeded(result.get())) {
      // The statement itself may have ended the transaction.
      if (savepoint && PQtransactionStatus(conn_) == PQTRANS_INTRANS)
        command(std::string("RELEASE SAVEPOINT ") + kSavepoint);
      return result;
    }
    const char *state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    lockRefused_ = state && !strcmp(state, kLockNotAvailable);
    std::string error;
    try {
      raise(conn_, result.get());
    } catch (const SQLException &e) {
      error = e.message();
    }
    if (savepoint && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      const std::string rollback = std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint;
      const std::string release = std::string("RELEASE SAVEPOINT ") + kSavepoint;
      exec([&] { return PQsendQuery(conn_, rollback.c_str()); });
      exec([&] { return PQsendQuery(conn_, release.c_str()); });
    }
    THROW(SQLException, "%s", error.c_str());
  }

  // Runs sql for what it does alone, dropping every failure.
  void quietly(const std::string &sql) noexcept {
    try {
      exec([&] { return PQsendQuery(conn_, sql.c_str()); });
    } catch (...) {
    }
  }

  PGconn *connection() { return conn_; }
  void ending() noexcept override { ending_ = true; }
  bool isEnding() const { return ending_; }

 private:
  Result command(const std::string &sql) {
    Result result = exec([&] { return PQsendQuery(conn_, sql.c_str()); });
    if (!result || !succeeded(result.get())) raise(conn_, result.get());
    return result;
  }
  [[noreturn]] void giveUp() {
    gaveUp_ = true;
    shutdown(PQsocket(conn_), SHUT_RDWR);
    PQconsumeInput(conn_);
    // Without a bound only a failed poll ends a wait.
    if (!bound_) THROW(SQLException, "%s", "Cannot wait for the database's answer");
    bound_->unanswered(bound_->bound());
    raiseUnanswered(*bound_);
  }

  PGconn *conn_;
  // The pool's bound on the waits for an answer; none outside a pool.
  std::shared_ptr<AnswerBound> bound_;
  // A wait ran out of the bound: the connection is given up.
  bool gaveUp_ = false;
  bool ending_ = false;
  long statements_ = 0;
  // The open transaction is rolled back whole at a failure.
  bool whole_ = false;
  // The last guarded call failed for a lock (lockRefused()).
  bool lockRefused_ = false;
};

PostgreSQLStatement::~PostgreSQLStatement() {
  if (name_.empty() || session_.isEnding()) return;
  // A transaction that failed refuses even this, and a request still
  // pending (one not answered in time, see answers()) would be waited for
  // first, as long as the network stays silent; the session's end frees it.
  const PGTransactionStatusType status = PQtransactionStatus(session_.connection());
  if (status == PQTRANS_INERROR || status == PQTRANS_ACTIVE) return;
  session_.quietly("DEALLOCATE " + name_);
}

Result PostgreSQLStatement::run() {
  std::vector<const char *> values(values_.size());
  std::vector<int> lengths(values_.size());
  for (size_t i = 0; i < values_.size(); i++) {
    values[i] = values_[i] ? values_[i]->data() : nullptr;
    lengths[i] = values_[i] ? static_cast<int>(values_[i]->size()) : 0;
  }
  return session_.guarded([&] {
    if (name_.empty())
      return PQsendQueryParams(session_.connection(), sql_.c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), lengths.data(), binary_.data(), 0);
    return PQsendQueryPrepared(session_.connection(), name_.c_str(),
                               static_cast<int>(values.size()), values.data(), lengths.data(),
                               binary_.data(), 0);
  });
}

}  // namespace

std::string numberParameters(const char *sql, int &count) {
  enum class State { Normal, Quote, EscapeQuote, Identifier, LineComment, BlockComment, Dollar };
  State state = State::Normal;
  std::string out, tag;
  int depth = 0;
  bool statement = false;
  count = 0;
  for (const char *p = sql; *p; p++) {
    char c = *p;
    switch (state) {
      case State::Normal:
        if (c == '?') {
          out += "$" + std::to_string(++count);
          statement = true;
          continue;
        }
        if (c == '-' && p[1] == '-') {
          state = State::LineComment;
        } else if (c == '/' && p[1] == '*') {
          state = State::BlockComment;
          depth = 1;
          out += "/*";
          p++;
          continue;
        } else if (c == '\'') {
          bool escaped = p > sql && (p[-1] == 'E' || p[-1] == 'e') &&
                         (p - 1 == sql || !isIdentifierChar(p[-2]));
          state = escaped ? State::EscapeQuote : State::Quote;
        } else if (c == '"') {
          state = State::Identifier;
        } else if (c == '$' && (p == sql || !isIdentifierChar(p[-1]))) {
          if (size_t n = dollarTag(p)) {
            tag.assign(p, n);
            out += tag;
            p += n - 1;
            state = State::Dollar;
            statement = true;
            continue;
          }
        }
        if (state == State::Normal || state == State::Quote || state == State::EscapeQuote ||
            state == State::Identifier)
          if (!isspace(static_cast<unsigned char>(c)) && c != ';') statement = true;
        break;
      case State::Quote:
        if (c == '\'') state = State::Normal;  // a doubled quote reopens at once
        break;
      case State::EscapeQuote:
        if (c == '\\' && p[1]) {
          out += c;
          c = *++p;
        } else if (c == '\'') {
          state = State::Normal;
        }
        break;
      case State::Identifier:
        if (c == '"') state = State::Normal;
        break;
      case State::LineComment:
        if (c == '\n') state = State::Normal;
        break;
      case State::BlockComment:
        // Block comments nest.
        if (c == '/' && p[1] == '*') {
          depth++;
          out += "/*";
          p++;
          continue;
        }
        if (c == '*' && p[1] == '/') {
          out += "*/";
          p++;
          if (--depth == 0) state = State::Normal;
          continue;
        }
        break;
      case State::Dollar:
        if (c == '$' && !strncmp(p, tag.c_str(), tag.size())) {
          out += tag;
          p += tag.size() - 1;
          state = State::Normal;
          continue;
        }
        break;
    }
    out += c;
  }
  if (!statement) THROW(SQLException, "%s", "Empty SQL statement");
  return out;
}

std::unique_ptr<Session> open(const yurn::URL &url, std::chrono::seconds within) {
  // libpq takes less than 2 seconds as 2.
  const std::string timeout = std::to_string(std::max<long long>(2, within.count()));
  std::string port = url.getPort() > 0 ? std::to_string(url.getPort()) : "";
  const char *path = url.getPath();
  std::string database = path && *path == '/' ? path + 1 : (path ? path : "");
  const char *socket = url.getParameter("unix-socket");
  const char *host = socket ? socket : url.getHost();
  const char *user = url.getUser() ? url.getUser() : url.getParameter("user");
  const char *password = url.getPassword() ? url.getPassword() : url.getParameter("password");
  const char *keys[] = {
      "host", "port", "dbname", "user", "password", "client_encoding", "connect_timeout", nullptr};
  const char *values[] = {host,
                          port.empty() ? nullptr : port.c_str(),
                          database.empty() ? nullptr : database.c_str(),
                          user,
                          password,
                          "UTF8",
                          timeout.c_str(),
                          nullptr};
  PGconn *conn = PQconnectdbParams(keys, values, 0);
  if (!conn) THROW(SQLException, "%s", "Out of memory for a PostgreSQL connection");
  // The session owns the handle, which libpq gives even when connecting fails.
  auto session = std::make_unique<PostgreSQLSession>(conn);
  if (PQstatus(conn) != CONNECTION_OK)
    THROW(SQLException, "Cannot connect to database '%s/%s' -- %s", host ? host : "localhost",
          database.c_str(), trimmed(PQerrorMessage(conn)).c_str());
  session->nonblocking();
  return session;
}

}  // namespace dunnel::driver::PostgreSQL
