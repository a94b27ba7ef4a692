#pragma once
// What a context's sessions need of the container's users: the database
// where sessions are kept across restarts, and the principal of a user named
// in a stored session. The container's realm provides it; the front of the
// container gives it to each context (Context::setUserDirectory). Called on
// the threads that start and stop contexts and on request workers, at once:
// an implementation guards itself.

#include <memory>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {

class Principal;

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;

  // The pool, or NULL without a database.
  virtual dunnel::ConnectionPool *getDatabase() const noexcept = 0;
  // The principal of name with one count taken for the caller (who gives it
  // back with Principal::decrement()); NULL when there is no such user.
  virtual std::shared_ptr<Principal> getPrincipal(const char *name) = 0;
};

}  // namespace yurn
