#pragma once
// What a database driver provides to the pool: sessions opened from the
// pool's URL, statements with "?" parameters counted from 1, and rows read
// column by column, counted from 1. A driver serves the URL protocols listed
// in Driver.cpp.
//
// Every failure raises SQLException whose message is the database's own error
// text (a driver may put the object it concerns before it, such as the file
// it could not open). No message or log line ever holds the URL's password.
// A session and everything made from it are used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace yurn {
class URL;
}

namespace dunnel::driver {

// How long the sessions of one pool wait for the database's answer to a
// statement: for good, as a long report may take, until the pool bounds it
// (ConnectionPool::setAnswerBound, at the server's stop). Shared by the pool
// and the sessions it opens; any thread.
class AnswerBound {
 public:
  using Clock = std::chrono::steady_clock;
  // A second past the bound: a lock wait bounded by what is left of it,
  // which MySQL rounds to whole seconds, ends with its refusal first.
  static constexpr std::chrono::milliseconds kSlack{1000};

  // From now on each wait ends within the bound and kSlack, counted from
  // its start or from now, whichever is later; 0 takes the bound away.
  // Forgets that the database did not answer.
  void set(std::chrono::milliseconds within);
  std::chrono::milliseconds bound() const;
  // The end of a wait begun at begun, as it stands now: Clock's max without
  // a bound, begun once the database is taken as not answering.
  Clock::time_point until(Clock::time_point begun) const;
  // The database did not answer within bound: from then on, while that
  // bound lasts, every wait ends at once and no statement is sent. Nothing
  // when the bound is another by now.
  void unanswered(std::chrono::milliseconds bound);
  bool isUnanswered() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds bound_{0};
  Clock::time_point since_;
  bool unanswered_ = false;
};

// The rows of one query. Texts and blobs stay valid until the next row or the
// end of the rows.
class Rows {
 public:
  virtual ~Rows() = default;

  // Moves to the next row; false after the last one.
  virtual bool next() = 0;
  virtual int columnCount() = 0;
  // The name of column 1..columnCount(), as the database gives it.
  virtual std::string_view columnName(int column) = 0;
  // True for SQL NULL.
  virtual bool isNull(int column) = 0;
  // The column as text, nullopt for SQL NULL.
  virtual std::optional<std::string_view> getText(int column) = 0;
  // The column's bytes, nullopt for SQL NULL.
  virtual std::optional<std::span<const std::byte>> getBlob(int column) = 0;
  // The column as a number; 0 for SQL NULL. The defaults read the text as
  // Str::parseLLong and Str::parseDouble do (the number at its start) and
  // raise SQLException with their text for one that holds none; drivers
  // with native numbers override them.
  virtual long long getLLong(int column);
  virtual double getDouble(int column);
};

// A statement prepared once and run any number of times. Parameters keep
// their values from one run to the next until bound again.
class Statement {
 public:
  virtual ~Statement() = default;

  // The number of "?" parameters.
  virtual int parameterCount() = 0;
  virtual void bindNull(int parameter) = 0;
  // The driver copies text and bytes.
  virtual void bindText(int parameter, std::string_view text) = 0;
  virtual void bindBlob(int parameter, std::span<const std::byte> bytes) = 0;
  virtual void bindLLong(int parameter, long long value) = 0;
  virtual void bindDouble(int parameter, double value) = 0;
  // Runs the statement, dropping any rows; the number of rows it changed.
  virtual long long execute() = 0;
  // Runs the statement for its rows, which stay valid until the statement
  // runs again or goes.
  virtual std::unique_ptr<Rows> executeQuery() = 0;
};

// One open database session.
class Session {
 public:
  virtual ~Session() = default;

  // Runs sql, which may hold several statements, dropping any rows; the
  // number of rows the last one changed.
  virtual long long execute(const char *sql) = 0;
  // Runs one query; its rows own what they need and may outlive nothing but
  // the session.
  virtual std::unique_ptr<Rows> executeQuery(const char *sql) = 0;
  virtual std::unique_ptr<Statement> prepare(const char *sql) = 0;
  // A statement the database plans with the values of each run, keeping no
  // plan made without them; its errors may come at its first run. The
  // default is prepare(): MySQL plans a prepared statement at each run, and
  // SQLite, which the program gives no table statistics, plans alike for
  // every value.
  virtual std::unique_ptr<Statement> prepareEachRun(const char *sql) { return prepare(sql); }
  // The session is about to end with its statements: what its end frees
  // need not be freed one by one, which would wait for answers a network
  // gone silent never gives.
  virtual void ending() noexcept {}
  virtual void beginTransaction() = 0;
  // A transaction whose user rolls it back at its first failed statement:
  // no statement need survive a failure on its own.
  virtual void beginWholeTransaction() { beginTransaction(); }
  // In the transaction just begun: its commit need not wait for the disk
  // (Connection::Commit::Deferred). Nothing where the database has no such
  // choice per transaction.
  virtual void deferCommit() {}
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // True while a transaction is open, however it was begun.
  virtual bool inTransaction() = 0;
  // Bounds the session's waits for a lock another session holds, until
  // called again; 0 restores the database's own bound. Called outside a
  // transaction. Nothing where every wait is bounded already.
  virtual void setLockWait(long long milliseconds) { (void)milliseconds; }
  // True when the connection to the database broke during the last call:
  // what that call's statement did there, a commit's too, is not known.
  virtual bool broken() { return false; }
  // True when the last statement failed because a lock another session
  // holds was not granted within the bound (setLockWait). False where the
  // database locks no single rows.
  virtual bool lockRefused() { return false; }
  // True where a session can hold single rows, so that a short bound refuses
  // only the writes of rows held elsewhere (lockRefused).
  virtual bool locksRows() const { return false; }
  // The database's id of the open transaction, by which another session
  // learns whether it committed (transactionState); it may give the
  // transaction an id first. nullopt where the database has no such id.
  virtual std::optional<long long> transactionId() { return std::nullopt; }
  // What became of the transaction with id, as far as the database knows
  // now: nullopt where it cannot tell (no such ids, or one too old).
  enum class TransactionState { Committed, RolledBack, Running };
  virtual std::optional<TransactionState> transactionState(long long id) {
    (void)id;
    return std::nullopt;
  }
  // True if the session still works. Called for every connection the pool
  // hands out, so it must be cheap: a status check, one round trip at most.
  virtual bool ping() = 0;
  // True when the server answers one round trip within the bound: where the
  // network drops the packets the connection still looks alive, and only an
  // answer tells. A session that did not answer in time is left with its
  // request pending: closing it is all that is left. Where the database is
  // reached without a network, ping().
  virtual bool answers(std::chrono::milliseconds within) {
    (void)within;
    return ping();
  }
  // True when the server is seen to have ended the session, its end of the
  // connection closed; told without waiting, as nothing is sent or read.
  // False where no end can be seen so.
  virtual bool endSeen() noexcept { return false; }
  // Bounds each wait of the session for an answer by bound, for the
  // session's life. A wait that runs out gives the connection up (broken()
  // from then on: what the statement did is not known) and raises
  // SQLException "The database did not answer within %lld ms"; a
  // statement asked for once the database is taken as not answering is not
  // sent and raises the same. Nothing where the database is reached
  // without a network.
  virtual void boundAnswers(std::shared_ptr<AnswerBound> bound) { (void)bound; }
};

// A connection attempt that has no answer in kConnectWithin gives up.
inline constexpr std::chrono::seconds kConnectWithin{10};

// A driver: the protocol it serves and how it opens a session for a URL,
// giving up on a server that does not answer within the time given.
struct Driver {
  const char *protocol;
  std::unique_ptr<Session> (*open)(const yurn::URL &url, std::chrono::seconds within);
};

// The driver for protocol, compared case-insensitively; NULL when none.
const Driver *find(std::string_view protocol);

// Whether the peer of socket fd has closed its end or the socket failed,
// looked at without waiting; true for no socket (-1).
bool peerClosed(int fd) noexcept;

// The events of socket fd among events (poll's) that came before until, with
// POLLHUP and POLLERR; 0 when until came first or the wait failed, and
// within a fraction of a second once bound, when given, takes the database
// as not answering.
short readyBefore(int fd, short events, std::chrono::steady_clock::time_point until,
                  const AnswerBound *bound = nullptr) noexcept;

// The same for a wait for the database begun at begun, until bound's end
// for it; a bound set or the database taken as not answering while it waits
// counts within a fraction of a second. Without a bound it waits for good.
short readyWithin(int fd, short events, const AnswerBound *bound,
                  std::chrono::steady_clock::time_point begun) noexcept;

// Raises SQLException "The database did not answer within %lld ms" with
// bound's bound (or that it was taken as not answering).
[[noreturn]] void raiseUnanswered(const AnswerBound &bound);

}  // namespace dunnel::driver
