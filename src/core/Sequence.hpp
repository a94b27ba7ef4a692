#pragma once
// The one id sequence of every id-keyed table: hosts, services, groups,
// statistics, names, events, messages, formats, users, roles, rules and
// servers share it, so an id is unique across all of them. It lives in memory
// only and is seeded at start from the highest id stored; ids of objects that
// were never stored may come again after a restart.
//
// Any thread may call next(); it takes no lock.

#include <atomic>
#include <cstdint>

namespace dunnel {
class ConnectionPool;
}

namespace ostrane {

class Sequence {
 public:
  Sequence() = default;
  Sequence(const Sequence &) = delete;
  Sequence &operator=(const Sequence &) = delete;

  // Seeds the sequence with the highest id found in the database (0 when
  // there is none). Called once at start, before any model object is made.
  // Raises AssertException "Cannot initialize the sequence -- db connection
  // not available" without a connection, and the SQLException of the query.
  void init(dunnel::ConnectionPool &database);

  // The next id: the highest stored id + 1 first, or 1 for an empty
  // database. Raises AssertException "The sequence reached maximum value
  // (%lld) -- Ostrane cannot continue and will exit" when it is exhausted.
  std::int64_t next();

 private:
  std::atomic<std::int64_t> counter_ = 0;
};

}  // namespace ostrane
