#pragma once
// The container's user directory, one per process. It holds the connection
// pool of the database named by the control file's <Realm> element; the same
// pool serves session persistence and the application's own tables. Users are
// read from the tables users (id, uname, password), roles (id, role) and
// userroles (userid, roleid) of that database, and the principals loaded are
// kept in a recency cache of kCacheSize entries. It also answers the
// permission questions of the security check: transport guarantee, client
// address and roles.
//
// Logins of the security check go through login(), which counts failures in
// the realm's LoginThrottle so that guessing passwords goes slowly; the
// application's own checks (authenticate()) are not counted.
//
// The application keeps the cache honest: it calls invalidate() when a user
// is changed or deleted, and Principal::setPassword() after a password change.
//
// The pool is installed on the main thread while the control file is read,
// before any worker exists, and only read afterwards.
//
// Locking: cacheMutex_ guards the cache and is held while a user missing from
// it is loaded from the database, so lookups of different users wait for each
// other. A principal leaves the realm only with its caller's count taken under
// that mutex, so an eviction on another thread never drops a principal being
// handed out. Passwords are checked outside the mutex. mutex_ guards only the
// making and freeing of the instance; it is never taken with cacheMutex_.
// The login throttle locks itself and is asked after the password check,
// with no lock of the realm held.

#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "authenticate/LoginThrottle.hpp"
#include "kernel/UserDirectory.hpp"
#include "util/LRU.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace yurn {

class HttpRequest;
class HttpResponse;
class Principal;
class SecurityConstraint;

class Realm : public UserDirectory {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Principals kept before the cache evicts one that nobody counts.
  static constexpr int kCacheSize = 1000;
  // The answer of a refused IP address or role check.
  static constexpr const char *kForbidden =
      "You do not have permission to access the requested resource.";

  // The realm, made on first use: empty cache, no database.
  static Realm *getInstance();
  // Frees the realm with its pool (stopped) and its cache; principals still
  // held by sessions or requests live on with their holders. A later
  // getInstance() makes a new realm.
  static void free();

  // For getInstance only.
  explicit Realm(Key);
  ~Realm() override;
  Realm(const Realm &) = delete;
  Realm &operator=(const Realm &) = delete;

  // Takes the pool, frees one installed before, and starts the new one with
  // an abort handler that raises dunnel's SQLException with the pool's error
  // text; the pool's debug output is switched on when Runtime::Debug is
  // set. Raises AssertException "The realm is given no database" and what
  // the pool's start raises (the pool stays installed, stopped).
  void setDatabase(std::unique_ptr<dunnel::ConnectionPool> database);
  // The pool, or NULL when the control file names no realm database.
  dunnel::ConnectionPool *getDatabase() const noexcept override { return database_.get(); }

  // The principal of user with one count taken for the caller (who gives it
  // back with Principal::decrement()), when the user exists and password is
  // right; else NULL. A NULL or empty user or password gives NULL without a
  // lookup. Database failures are logged and give NULL.
  std::shared_ptr<Principal> authenticate(const char *user, const char *password);
  // The principal of name with one count taken for the caller, loaded when
  // not cached; NULL when there is no such user (or no database). Raises
  // AssertException "User name is missing".
  std::shared_ptr<Principal> getPrincipal(const char *name) override;
  // authenticate() for the security check: a success forgets the failures
  // of user and, as a rule, of address; a failure with a user name is
  // counted and may be held. While an answer to address is held, its
  // attempts are refused without a check, not counted, until that hold
  // ends, but for the names whose password was right from there before,
  // checked once a hold there (a success checked ahead of its hold is
  // answered when that begins); an empty address is counted by name only
  // and never so refused (LoginThrottle). A login that could not be
  // checked because the database failed is refused unchecked, neither
  // counted nor held: the clients that were right all along are not held
  // once it is back.
  Login login(const char *address, const char *user, const char *password) override;
  // The failure counts of login(), configured from the control file.
  LoginThrottle &getLoginThrottle() noexcept { return throttle_; }
  // The principal of a client certificate: no user is mapped to certificates,
  // so always NULL.
  std::shared_ptr<Principal> authenticateX509() const noexcept { return nullptr; }
  // Drops name from the cache: a principal nobody counts goes at once, one
  // still counted is marked purged (its sessions log out) and goes with its
  // last holder. The next lookup reads the user afresh. Raises
  // AssertException "User name is missing".
  void invalidate(const char *name);
  // Principals in the cache.
  int cached();

  // The permission checks of the security check over the constraints
  // selected for the request. Each returns true when the request may go on;
  // false after answering it. They need no users.

  // Transport guarantee: true when a selected constraint asks for none
  // ("NONE", any case, or unset) or the connection is secure for the client
  // (TLS, or the connector's proxy scheme "https"); else a redirect to the
  // connector's redirect port over https, or without a redirect port 403
  // with the request URI as message.
  static bool hasUserDataPermission(HttpRequest *request, HttpResponse *response,
                                    std::span<SecurityConstraint *const> selected);
  // Client address: true when a selected constraint allows the remote
  // address; else 403 kForbidden.
  static bool hasIpAddressPermission(HttpRequest *request, HttpResponse *response,
                                     std::span<SecurityConstraint *const> selected);
  // Roles: true when the request has a principal that a selected constraint
  // accepts; else 403 kForbidden.
  static bool hasResourcePermission(HttpRequest *request, HttpResponse *response,
                                    std::span<SecurityConstraint *const> selected);

 private:
  // With cacheMutex_ held: the cached principal of name (now the most
  // recently used), else the one loaded from the database and entered, else
  // NULL; unread is set when the database could not tell.
  std::shared_ptr<Principal> lookup(const char *name, bool &unread);
  // The principal of name read from the database; NULL when there is no such
  // row or the database fails (logged), and then unread is set.
  std::shared_ptr<Principal> load(const char *name, bool &unread);
  // authenticate(), with unread set when the user could not be read.
  std::shared_ptr<Principal> check(const char *user, const char *password, bool &unread);
  // With cacheMutex_ held: makes room for one more principal by evicting the
  // least recently used one that nobody counts, once the cache is full.
  void evict();

  // Guards the making and freeing of the instance.
  static std::mutex mutex_;
  static std::unique_ptr<Realm> instance_;

  std::unique_ptr<dunnel::ConnectionPool> database_;
  std::mutex cacheMutex_;
  // Guarded by cacheMutex_: the cache, keyed by each principal's own name,
  // and the cache's pointers to what it holds (the LRU keeps values of
  // removed entries for reuse, so it cannot own them).
  LRU<Principal *> cache_;
  std::unordered_map<Principal *, std::shared_ptr<Principal>> owned_;
  LoginThrottle throttle_;
};

}  // namespace yurn
