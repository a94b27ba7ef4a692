#pragma once
// The container's user directory, one per process. It holds the connection
// pool of the database named by the control file's <Realm> element; the same
// pool serves session persistence and the application's own tables. Users are
// read from the tables users, roles and userroles of that database, and the
// principals loaded are kept in a recency cache guarded by the realm's mutex
// (authenticate, getPrincipal, invalidate and the permission checks of the
// security constraints belong here).
//
// The pool is installed on the main thread while the control file is read,
// before any worker exists, and only read afterwards.

#include <memory>
#include <mutex>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {

class Realm {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The realm, made on first use: no database.
  static Realm *getInstance();
  // Frees the realm with its pool (stopped) and its URL; a later
  // getInstance() makes a new one.
  static void free();

  // For getInstance only.
  explicit Realm(Key) {}
  ~Realm();
  Realm(const Realm &) = delete;
  Realm &operator=(const Realm &) = delete;

  // Takes the pool, frees one installed before, and starts the new one with
  // an abort handler that raises dunnel's SQLException with the pool's error
  // text; the pool's debug output is switched on when Container::Debug is
  // set. Raises AssertException "database" and what the pool's start raises
  // (the pool stays installed, stopped).
  void setDatabase(std::unique_ptr<dunnel::ConnectionPool> database);
  // The pool, or NULL when the control file names no realm database.
  dunnel::ConnectionPool *getDatabase() const noexcept { return database_.get(); }

 private:
  // Guards the making and freeing of the instance.
  static std::mutex mutex_;
  static std::unique_ptr<Realm> instance_;

  std::unique_ptr<dunnel::ConnectionPool> database_;
};

}  // namespace yurn
