#pragma once
// The container's users as its contexts see them: the logins of the security
// check, the database where sessions are kept across restarts, and the
// principal of a user named in a stored session. The container's realm
// provides it; the front of the container gives it to each context
// (Context::setUserDirectory). Called on the threads that start and stop
// contexts and on request workers, at once: an implementation guards itself.

#include <chrono>
#include <memory>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {

class Principal;

class UserDirectory {
 public:
  // What a login attempt comes to.
  struct Login {
    // The user's principal with one count taken for the caller; null when
    // the login is refused.
    std::shared_ptr<Principal> principal;
    // How long the answer must be held back, so that guessing passwords
    // goes slowly: to a refusal, or to a success that took a check meant
    // for later.
    std::chrono::milliseconds hold{0};
    // Keeps the held answer among those the directory counts as held while
    // it lives: the response keeps it until it goes. Empty for none.
    std::shared_ptr<const void> place{};
    // The user store could not be read (the database away), so nothing was
    // checked: a refusal that is no failed login, neither counted nor held.
    bool unchecked = false;
  };

  virtual ~UserDirectory() = default;

  // The pool, or NULL without a database.
  virtual dunnel::ConnectionPool *getDatabase() const noexcept = 0;
  // Whether there are users to log in at all; without them the security
  // check lets every request pass.
  virtual bool hasUsers() const noexcept { return getDatabase() != nullptr; }
  // The principal of name with one count taken for the caller (who gives it
  // back with Principal::decrement()); NULL when there is no such user.
  virtual std::shared_ptr<Principal> getPrincipal(const char *name) = 0;
  // Checks the password of user for the client at address (empty for a
  // client not told apart from others) and counts the outcome against the
  // client and the name; a directory may refuse a client that is being
  // held back without a check.
  virtual Login login(const char *address, const char *user, const char *password) = 0;
};

}  // namespace yurn
