/*
 * Lends open database connections to callers as PooledConnection handles. acquire finds or opens a
 * connection, the handle carries it out, and close brings it back to release, which marks it
 * available again or drops it. The available_ flag, changed under mutex_, settles who holds a
 * connection: whoever clears it may talk to the database without the lock, while the others leave
 * that connection alone. Connections can be had between start and stop, and meanwhile the reaper
 * thread trims and checks the idle ones. answers_ shares one time bound, and whether it ran out,
 * with the sessions.
 */
#include "ConnectionPool.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "Connection.hpp"
#include "SQLException.hpp"
#include "driver/Driver.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "thread/Thread.hpp"
#include "util/Str.hpp"

namespace dunnel {

namespace {

using Clock = std::chrono::steady_clock;

// Called from the constructor's initializer list, so a missing URL or an unknown protocol throws
// before a pool exists.
const driver::Driver *driverFor(const yurn::URL *url) {
  if (!url) THROW(yurn::AssertException, "%s", "A connection pool needs the URL of its database");
  const driver::Driver *driver = driver::find(url->getProtocol());
  if (!driver) THROW(SQLException, "Database protocol '%s' is not supported", url->getProtocol());
  return driver;
}

}  // namespace

// Emptying the source makes its destructor's close do nothing, so the connection is released once,
// by the new handle.
PooledConnection::PooledConnection(PooledConnection &&other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)) {}

PooledConnection &PooledConnection::operator=(PooledConnection &&other) noexcept {
  // Moving a handle onto itself would otherwise close it and leave it empty.
  if (this != &other) {
    close();
    pool_ = std::exchange(other.pool_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

void PooledConnection::close() noexcept {
  if (!connection_) return;
  // Both members are cleared before release runs, so closing a second time finds nothing to give
  // back.
  std::exchange(pool_, nullptr)->release(std::exchange(connection_, nullptr));
}

// url_ is declared before driver_ in the class and so is initialized first; driverFor reads it,
// and swapping the two declarations would hand it an unset pointer.
ConnectionPool::ConnectionPool(std::unique_ptr<yurn::URL> url)
    : url_(std::move(url)),
      driver_(driverFor(url_.get())),
      answers_(std::make_shared<driver::AnswerBound>()) {}

ConnectionPool::~ConnectionPool() {
  stop();
  std::lock_guard guard(mutex_);
  // What is still here after stop is in use, and the handles that hold it point to a pool about to
  // vanish.
  if (!connections_.empty())
    yurn::Error::error("Database connection pool for %s destroyed with %zu connections in use\n",
                       describe().c_str(), connections_.size());
}

void ConnectionPool::setInitialConnections(int connections) {
  if (connections < 0)
    THROW(yurn::AssertException, "The number of initial connections cannot be negative (%d)",
          connections);
  std::lock_guard guard(mutex_);
  initialConnections_ = connections;
}

void ConnectionPool::setMaxConnections(int maxConnections) {
  if (maxConnections < 1)
    THROW(yurn::AssertException, "The maximum number of connections must be at least 1 (%d)",
          maxConnections);
  std::lock_guard guard(mutex_);
  // Lowering this below the present size closes nothing; acquire just stops opening connections
  // until the count has fallen below it.
  maxConnections_ = maxConnections;
}

void ConnectionPool::setReaper(int sweepInterval) {
  if (sweepInterval < 0)
    THROW(yurn::AssertException, "The reaper's sweep interval cannot be negative (%d seconds)",
          sweepInterval);
  std::lock_guard guard(mutex_);
  sweepInterval_ = sweepInterval;
}

void ConnectionPool::setAbortHandler(AbortHandler handler) {
  std::lock_guard guard(mutex_);
  abortHandler_ = std::move(handler);
}

void ConnectionPool::start() {
  int missing, sweepInterval;
  {
    std::lock_guard guard(mutex_);
    if (started_) return;
    int initialConnections = initialConnections_, maxConnections = maxConnections_;
    // Checked here and not in the setters, which see one value each and may be called in either
    // order.
    if (initialConnections > maxConnections)
      THROW(yurn::AssertException,
            "More initial connections than the maximum number of connections (%d > %d)",
            initialConnections, maxConnections);
    // After a stop, connections still in use count.
    missing = std::max(0, initialConnections - static_cast<int>(connections_.size()));
    sweepInterval = sweepInterval_;
  }
  // Opened without the lock; a failure closes those opened before it.
  std::vector<std::unique_ptr<Connection>> opened;
  // With 5 initial connections and 2 still in use since a stop, this opens 3.
  for (int i = 0; i < missing; i++) opened.push_back(open());
  int size;
  {
    // The connections and started_ are published under one lock, so no caller meets a started pool
    // that is only partly filled.
    std::lock_guard guard(mutex_);
    for (auto &connection : opened) {
      connection->available_ = true;
      connection->lastUsed_ = Clock::now();
      connections_.push_back(std::move(connection));
    }
    started_ = true;
    size = static_cast<int>(connections_.size());
  }
  // The interval is copied into the thread, so a later setReaper counts from the next start. The
  // thread also holds this, which is why stop has to join it before the pool goes.
  if (sweepInterval > 0)
    reaper_ = std::thread([this, sweepInterval] {
      yurn::Thread::runGuarded([this, sweepInterval] { sweep(sweepInterval); });
    });
  if (Debug)
    yurn::Error::info("Database connection pool started with %d connections to %s\n", size,
                      describe().c_str());
}

void ConnectionPool::stop() {
  {
    std::lock_guard guard(mutex_);
    if (!started_) return;
    // Cleared before anything is closed: from here acquire refuses callers, and release drops what
    // comes back instead of keeping it.
    started_ = false;
    stopping_ = true;
  }
  stopped_.notify_all();
  // Joined without mutex_, which a sweep under way needs in order to finish; holding it here would
  // deadlock.
  if (reaper_.joinable()) reaper_.join();
  std::vector<std::unique_ptr<Connection>> closed;
  int inUse;
  {
    std::lock_guard guard(mutex_);
    // Reset only after the join; left set, it would make the reaper of the next start leave at
    // once.
    stopping_ = false;
    for (auto &connection : connections_)
      if (connection->available_) closed.push_back(std::move(connection));
    // The loop above moved the idle connections out and left null pointers; erasing them there
    // would have disturbed the iteration.
    std::erase(connections_, nullptr);
    inUse = static_cast<int>(connections_.size());
  }
  if (Debug)
    yurn::Error::info("Database connection pool stopped, %d connections closed, %d in use\n",
                      static_cast<int>(closed.size()), inUse);
}

PooledConnection ConnectionPool::getConnection() {
  PooledConnection connection;
  try {
    connection = acquire();
  } catch (const SQLException &e) {
    bool first;
    {
      std::lock_guard guard(mutex_);
      // True only for the first failure in a row. After three failures the log has one error, and
      // reached then reports 3 attempts.
      first = failures_++ == 0;
    }
    // The drivers' texts run over lines (libpq's hints) and quote names from the URL.
    if (first)
      yurn::Error::error("Cannot get a database connection -- %s\n",
                         yurn::Str::forLog(e.message()).c_str());
    return {};
  }
  // An empty handle means a full pool, which neither counts as a failure nor ends a run of them.
  if (connection) reached();
  return connection;
}

PooledConnection ConnectionPool::getConnectionOrException() {
  PooledConnection connection = acquire();
  if (!connection)
    THROW(SQLException, "No database connection available -- all %d are in use",
          getMaxConnections());
  reached();
  return connection;
}

void ConnectionPool::reached() noexcept {
  long long failures;
  {
    std::lock_guard guard(mutex_);
    // Read and reset in one step under the lock, so when several threads get a connection at once
    // only one of them logs the end of the outage.
    failures = std::exchange(failures_, 0);
  }
  if (failures)
    yurn::Error::error("Got a database connection again, after %lld attempts that failed\n",
                       failures);
}

// Each turn of the loop starts from the current state, because the lock was given up during the
// last one. A turn hands out an idle connection that answers, drops one that does not, or waits
// for another thread's check; with no idle connection left, the loop ends and a new one is opened
// if there is room.
PooledConnection ConnectionPool::acquire() {
  // Declared before the lock, so that dead connections close without it.
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!started_) THROW(yurn::AssertException, "%s", "ConnectionPool is not started");
    // The one used last: the others stay idle longer and the reaper can close them.
    Connection *idle = nullptr;
    for (auto &connection : connections_)
      if (connection->available_ && (!idle || connection->lastUsed_ > idle->lastUsed_))
        idle = connection.get();
    // Read again each turn, as setAnswerBound may be called while the pool is running. Zero means
    // no bound, and then a plain ping decides.
    const std::chrono::milliseconds bound = answers_->bound();
    if (bound.count() > 0 && answers_->isUnanswered())
      THROW(SQLException, "The database did not answer within %lld ms",
            static_cast<long long>(bound.count()));
    if (!idle && bound.count() > 0 && checking_ > 0) {
      // A check under way tells soon whether the database answers: a new
      // connection to one that does not would wait its connect time-out.
      checked_.wait(lock);
      // The wait has no condition of its own: a spurious wake-up and a finished check both lead
      // back to the top, where everything is tested again.
      continue;
    }
    if (!idle) break;
    // Taken before the lock is given up. The pointer stays valid meanwhile, because stop, the
    // reaper and the other callers remove only connections they found available or took
    // themselves.
    idle->available_ = false;
    if (bound.count() <= 0) {
      lock.unlock();
      if (idle->ping()) return PooledConnection(this, idle);
      lock.lock();
      // Dropping it also lowers the count, so when no idle connection answers there is room below
      // for a new one.
      dead.push_back(remove(idle));
      continue;
    }
    checking_++;
    lock.unlock();
    // One the server was seen to end says nothing of the database.
    const bool ended = idle->session_->endSeen();
    const Clock::time_point until = Clock::now() + bound;
    const bool answered = !ended && idle->answers(bound);
    // Tells a silent database from a broken connection. With a bound of 500 ms, a check that fails
    // after 20 ms costs only this connection; one still without an answer at 500 ms counts against
    // the whole database.
    const bool silent = !answered && !ended && Clock::now() >= until;
    lock.lock();
    checking_--;
    if (silent) answers_->unanswered(bound);
    // The verdict and the lower checking_ are set under the same lock, so the woken threads see
    // both.
    checked_.notify_all();
    if (answered) return PooledConnection(this, idle);
    dead.push_back(remove(idle));
  }
  // With a maximum of 20, 19 connections listed and 1 being opened, this gives none. Without
  // opening_, both callers would open one and the pool would reach 21.
  if (static_cast<int>(connections_.size()) + opening_ >= maxConnections_) return {};
  opening_++;
  lock.unlock();
  std::unique_ptr<Connection> connection;
  const auto begun = Clock::now();
  try {
    connection = open();
  } catch (...) {
    lock.lock();
    // Without this, a failed attempt would take up a place in the pool for good.
    opening_--;
    // Within a bound, a database out of reach costs it once, not once a
    // connection asked for; one that refused at once answered.
    if (const auto bound = answers_->bound(); bound.count() > 0 && Clock::now() - begun >= bound)
      answers_->unanswered(bound);
    throw;
  }
  lock.lock();
  // Changed under the same lock as the list, so the new connection is counted once throughout,
  // first as opening and then as listed.
  opening_--;
  Connection *opened = connection.get();
  connections_.push_back(std::move(connection));
  int size = static_cast<int>(connections_.size());
  lock.unlock();
  if (Debug) yurn::Error::info("Database connection pool grew to %d connections\n", size);
  return PooledConnection(this, opened);
}

std::unique_ptr<Connection> ConnectionPool::open() {
  // Within a bound, a connection gives up as a statement does.
  const std::chrono::milliseconds bound = answers_->bound();
  // Rounded up to whole seconds, so that connecting gets no less time than the bound and its
  // slack: a sum of 2300 ms gives 3 s, unless kConnectWithin is shorter.
  const std::chrono::seconds within =
      bound.count() > 0
          ? std::min<std::chrono::seconds>(
                driver::kConnectWithin,
                std::chrono::ceil<std::chrono::seconds>(bound + driver::AnswerBound::kSlack))
          : driver::kConnectWithin;
  std::unique_ptr<driver::Session> session = driver_->open(*url_, within);
  session->boundAnswers(answers_);
  return std::make_unique<Connection>(std::move(session));
}

void ConnectionPool::release(Connection *connection) noexcept {
  // Done before the lock is taken, so other threads need not wait for it; the connection is still
  // marked in use and nobody else picks it.
  bool usable = connection->reset();
  std::unique_ptr<Connection> closed;
  std::lock_guard guard(mutex_);
  if (usable && started_) {
    connection->available_ = true;
    // acquire prefers the latest of these times, and the reaper closes the earliest first.
    connection->lastUsed_ = Clock::now();
    return;
  }
  // Closed after the guard is gone: closed was declared before it.
  closed = remove(connection);
}

// The caller must hold mutex_. Erasing shifts the list but not the connections themselves, so raw
// pointers to the others remain valid.
std::unique_ptr<Connection> ConnectionPool::remove(Connection *connection) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [connection](auto &c) { return c.get() == connection; });
  if (found == connections_.end()) return nullptr;
  std::unique_ptr<Connection> removed = std::move(*found);
  connections_.erase(found);
  return removed;
}

int ConnectionPool::reapConnections() {
  std::vector<std::unique_ptr<Connection>> closed;
  std::vector<Connection *> checked;
  {
    std::lock_guard guard(mutex_);
    std::vector<Connection *> idle;
    for (auto &connection : connections_)
      if (connection->available_) idle.push_back(connection.get());
    std::sort(idle.begin(), idle.end(),
              [](Connection *a, Connection *b) { return a->lastUsed_ < b->lastUsed_; });
    size_t size = connections_.size(), initial = initialConnections_;
    // With 8 connections, 5 initial and 6 idle, the 3 idle longest are closed and the other 3
    // pinged. With 12 and 4 idle, all 4 are closed, since those in use cannot be. The comparison
    // keeps the unsigned subtraction from wrapping when the pool is below its initial size.
    size_t surplus = std::min(size > initial ? size - initial : 0, idle.size());
    for (size_t i = 0; i < surplus; i++) closed.push_back(remove(idle[i]));
    // The others are pinged without the lock, taken out of use meanwhile.
    for (size_t i = surplus; i < idle.size(); i++) {
      idle[i]->available_ = false;
      checked.push_back(idle[i]);
    }
  }
  for (Connection *connection : checked) {
    bool alive = connection->ping();
    std::lock_guard guard(mutex_);
    // A pool stopped during the ping takes nothing back. lastUsed_ is left as it was, so being
    // checked does not make a connection look recently used.
    if (alive && started_)
      connection->available_ = true;
    else
      closed.push_back(remove(connection));
  }
  int reaped = static_cast<int>(closed.size());
  // Closes them here, with the lock released and before the log reports it.
  closed.clear();
  if (Debug && reaped)
    yurn::Error::info("Database connection pool closed %d idle connections\n", reaped);
  return reaped;
}

void ConnectionPool::sweep(int sweepInterval) noexcept {
  std::unique_lock lock(mutex_);
  // Running out of time gives false and leads to a sweep; stopping_ gives true and ends the loop.
  // The condition is tested before waiting, so a stop that came during a sweep is not missed.
  while (
      !stopped_.wait_for(lock, std::chrono::seconds(sweepInterval), [this] { return stopping_; })) {
    // reapConnections locks mutex_ itself, and the mutex is not recursive.
    lock.unlock();
    try {
      reapConnections();
    } catch (const yurn::Exception &e) {
      abort(e.message());
    } catch (const std::exception &e) {
      abort(e.what());
    }
    lock.lock();
  }
}

void ConnectionPool::abort(const char *error) noexcept {
  AbortHandler handler;
  {
    std::lock_guard guard(mutex_);
    // Copied so that the handler runs without mutex_ and may itself call the pool.
    handler = abortHandler_;
  }
  try {
    if (handler) {
      // A handler that returns normally has dealt with the failure, and nothing is logged.
      handler(error);
      return;
    }
  } catch (const yurn::Exception &e) {
    error = e.message();
  } catch (const std::exception &e) {
    error = e.what();
  } catch (...) {
  }
  yurn::Error::error("Database connection pool -- %s\n", yurn::Str::forLog(error).c_str());
}

PooledConnection ConnectionPool::answeringConnection(std::chrono::milliseconds within) {
  const Clock::time_point until = Clock::now() + within;
  // Declared before the lock, so that those that did not answer close without it.
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A database another wait took as not answering is not asked again.
    if (!started_ || answers_->isUnanswered()) return {};
    auto idle = std::find_if(connections_.begin(), connections_.end(), [](const auto &c) {
      return c->available_ && !c->session_->endSeen();
    });
    // One deadline covers all the tries: of 300 ms, a first connection that fails after 120 leaves
    // 180 for the next. Rounding up keeps a last fraction of a millisecond from counting as none.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (idle == connections_.end() || left.count() <= 0) return {};
    // A pointer and not the iterator, which changes to the list would invalidate while the lock is
    // released.
    Connection *tried = idle->get();
    tried->available_ = false;
    lock.unlock();
    const bool answered = tried->answers(left);
    lock.lock();
    // At the stop, as for getConnection's check, but only for a window as
    // long as the bound: a shorter one that ran out may just have been
    // shorter than the round trip.
    const std::chrono::milliseconds bound = answers_->bound();
    if (!answered && bound.count() > 0 && within >= bound && Clock::now() >= until)
      answers_->unanswered(bound);
    // If the pool was stopped meanwhile, even a connection that answered is dropped, and the next
    // turn returns none.
    if (answered && started_) return PooledConnection(this, tried);
    dead.push_back(remove(tried));
  }
}

// Sessions received this same object in open, so the bound also reaches connections that were
// opened before the call.
void ConnectionPool::setAnswerBound(std::chrono::milliseconds within) { answers_->set(within); }

int ConnectionPool::size() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(connections_.size());
}

// Connections being checked by acquire, answeringConnection or the reaper count as in use too, so
// this may briefly exceed the number lent out.
int ConnectionPool::active() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](auto &c) { return !c->available_; }));
}

int ConnectionPool::getInitialConnections() const {
  std::lock_guard guard(mutex_);
  return initialConnections_;
}

int ConnectionPool::getMaxConnections() const {
  std::lock_guard guard(mutex_);
  return maxConnections_;
}

int ConnectionPool::getReaper() const {
  std::lock_guard guard(mutex_);
  return sweepInterval_;
}

bool ConnectionPool::isStarted() const {
  std::lock_guard guard(mutex_);
  return started_;
}

std::string ConnectionPool::describe() const {
  const yurn::URL &url = *url_;
  std::string text = url.getProtocol();
  text += "://";
  if (const char *host = url.getHost()) {
    // Brackets keep the colons of an IPv6 host apart from the one before the port.
    text += url.isIPv6() ? std::string("[") + host + "]" : std::string(host);
    if (url.getPort() >= 0) text += ":" + std::to_string(url.getPort());
  }
  if (const char *path = url.getPath()) text += path;
  return text;
}

}  // namespace dunnel
