#pragma once
// A pool of database connections to the database of one URL. It opens its
// initial connections at start, grows on demand up to its maximum, and, with
// a reaper, closes the idle connections beyond the initial ones every sweep
// and those that no longer answer. Any thread may call it; each connection
// it hands out is used by one thread at a time and comes back when its
// PooledConnection closes, clear and with a transaction left open rolled back.
//
// Texts and logs name the database by protocol, host, port and path only:
// never its password.
//
// mutex_ guards the connections, their availability, the settings and the
// started and stopping flags; drivers open, ping and close sessions without
// it. The reaper thread is started and joined by start and stop, which the
// pool's owner calls, never two threads at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Connection.hpp"

namespace yurn {
class URL;
}

namespace dunnel {

class ConnectionPool;

namespace driver {
struct Driver;
class AnswerBound;
}  // namespace driver

// A connection taken from a pool, or none; closes it when it goes. Move only.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection &&other) noexcept;
  PooledConnection &operator=(PooledConnection &&other) noexcept;
  ~PooledConnection() { close(); }

  // Gives the connection back to its pool; nothing when there is none.
  void close() noexcept;
  Connection *get() const noexcept { return connection_; }
  Connection *operator->() const noexcept { return connection_; }
  Connection &operator*() const noexcept { return *connection_; }
  explicit operator bool() const noexcept { return connection_ != nullptr; }

 private:
  friend class ConnectionPool;
  PooledConnection(ConnectionPool *pool, Connection *connection) noexcept
      : pool_(pool), connection_(connection) {}

  ConnectionPool *pool_ = nullptr;
  Connection *connection_ = nullptr;
};

class ConnectionPool {
 public:
  // Receives the text of a failure that no caller can be told of (those of
  // the reaper); it may throw, which is caught and logged.
  using AbortHandler = std::function<void(std::string_view error)>;

  // Pool events go to Error::info while set; the program sets it when
  // Runtime::Debug is not 0.
  static inline std::atomic<bool> Debug = false;

  static constexpr int kInitialConnections = 5;
  static constexpr int kMaxConnections = 20;

  // A pool, not started, for the database of url, which it keeps. Raises
  // AssertException for no URL and SQLException "Database protocol '%s' is
  // not supported".
  explicit ConnectionPool(std::unique_ptr<yurn::URL> url);
  // Stops the pool. Every connection taken from it must be closed before.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool &) = delete;
  ConnectionPool &operator=(const ConnectionPool &) = delete;

  // Settings, read at start; the maximum also counts while running. Raise
  // AssertException for a negative number of connections or interval and for
  // a maximum below 1.
  void setInitialConnections(int connections);
  void setMaxConnections(int maxConnections);
  // Seconds between the reaper's sweeps; 0 (the default) runs no reaper.
  void setReaper(int sweepInterval);
  void setAbortHandler(AbortHandler handler);

  // Opens the initial connections and starts the reaper; nothing when
  // started. Raises AssertException for more initial connections than the
  // maximum and the SQLException of a connection that cannot be opened,
  // leaving the pool stopped.
  void start();
  // Stops the reaper and closes the idle connections; those in use are
  // closed when they come back. Nothing when stopped.
  void stop();

  // A connection: an idle one that still answers, else a new one while the
  // pool is below its maximum. None when all are in use or a new one cannot
  // be opened. The first of the failures to open in a row is logged through
  // Error::error, on one line (Str::forLog), and the connection that ends
  // them: callers that try again every second during an outage do not fill
  // the log with it. Raises
  // AssertException "ConnectionPool is not started".
  PooledConnection getConnection();
  // The same, raising SQLException instead of giving none: the database's
  // text, or "No database connection available -- all %d are in use". Its
  // failures are the caller's to log; a connection ends those logged above.
  PooledConnection getConnectionOrException();

  // An idle connection that answered a round trip within the bound, for a
  // caller that must not wait for the database longer: none is opened, and
  // those whose end the server has been seen to close are passed over
  // without a word. One that does not answer is closed, and the next tried
  // while the bound lasts. None when none answered, when every connection is
  // in use and when the pool is stopped. A bound shorter than
  // setAnswerBound's that runs out tells only that the round trip took
  // longer: the database is not taken as not answering for it.
  PooledConnection answeringConnection(std::chrono::milliseconds within);
  // From now on, until called with 0: getConnection hands out an idle
  // connection only when it answers a round trip within the bound, as ping()
  // would wait for good where the network drops the packets or the server is
  // frozen; once one has not answered in time, the database is taken as not
  // answering, and no connection is handed out or opened any more
  // (SQLException "The database did not answer within %lld ms"), nor after
  // a connection ran out answeringConnection's bound when that was as long
  // as this one. Each statement on a connection of the pool, one taken
  // before included, then waits for its answer no longer than the bound
  // (and AnswerBound::kSlack) from its start or from this call: past it the
  // connection is given up and dropped, the statement raises that
  // SQLException, and the database is taken as not answering, so that the
  // statements waiting on the others end too, and those asked for later are
  // not sent. For the server's stop, which waits for a database that does
  // not answer no longer than its bound, once.
  void setAnswerBound(std::chrono::milliseconds within);

  // One sweep of the reaper: closes the idle connections beyond the initial
  // ones, those idle longest first, and the idle ones that no longer answer.
  // Returns how many it closed.
  int reapConnections();

  // Connections open, and how many of them are in use.
  int size() const;
  int active() const;
  int getInitialConnections() const;
  int getMaxConnections() const;
  int getReaper() const;
  bool isStarted() const;
  yurn::URL &getURL() const noexcept { return *url_; }

 private:
  friend class PooledConnection;

  // A connection, none when the pool is full; raises what opening raises.
  PooledConnection acquire();
  // Logs the end of the failures getConnection counted, if any.
  void reached() noexcept;
  std::unique_ptr<Connection> open();
  void release(Connection *connection) noexcept;
  // Takes connection out of connections_; the caller closes it without the lock.
  std::unique_ptr<Connection> remove(Connection *connection);
  // The reaper's body: a sweep every sweepInterval seconds until stop.
  void sweep(int sweepInterval) noexcept;
  void abort(const char *error) noexcept;
  // The database as logs name it.
  std::string describe() const;

  const std::unique_ptr<yurn::URL> url_;
  const driver::Driver *const driver_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  // Connections being opened without the lock; they count against the maximum.
  int opening_ = 0;
  int initialConnections_ = kInitialConnections;
  int maxConnections_ = kMaxConnections;
  int sweepInterval_ = 0;
  AbortHandler abortHandler_;
  bool started_ = false;
  bool stopping_ = false;
  // setAnswerBound's, shared with every session, and whether a connection
  // ran it out.
  const std::shared_ptr<driver::AnswerBound> answers_;
  // Connections under setAnswerBound's check, and the end of each.
  int checking_ = 0;
  std::condition_variable checked_;
  // Failures of getConnection to open a connection since the last connection.
  long long failures_ = 0;
  // Wakes the reaper to stop.
  std::condition_variable stopped_;
  std::thread reaper_;
};

}  // namespace dunnel
