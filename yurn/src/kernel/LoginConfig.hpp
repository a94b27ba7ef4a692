#pragma once
// How the users of a context log in: the auth method ("BASIC", "FORM" or
// "CLIENT_CERT"), the realm named in the Basic challenge and the pages of
// the form login (context paths starting with "/"). The deployment
// descriptor checks the values before it sets them. Made in the context's
// arena, read-only once the descriptor is read; never freed on its own.

#include "util/Arena.hpp"

namespace yurn {

class LoginConfig {
 public:
  // An empty configuration in arena. Raises AssertException "The descriptor
  // object is given no arena".
  static LoginConfig *alloc(Arena *arena);
  explicit LoginConfig(Arena *arena) noexcept : arena_(arena) {}
  LoginConfig(const LoginConfig &) = delete;
  LoginConfig &operator=(const LoginConfig &) = delete;

  // Each setter stores a copy in the arena and raises AssertException
  // "Authentication method is missing", "Login page is missing", "Login
  // error page is missing" or "Realm name is missing" for NULL; each getter
  // gives NULL until set.
  void setAuthMethod(const char *method);
  const char *getAuthMethod() const noexcept { return authMethod_; }
  void setLoginPage(const char *loginPage);
  const char *getLoginPage() const noexcept { return loginPage_; }
  void setErrorPage(const char *errorPage);
  const char *getErrorPage() const noexcept { return errorPage_; }
  void setRealmName(const char *realmName);
  const char *getRealmName() const noexcept { return realmName_; }

 private:
  Arena *arena_;
  const char *loginPage_ = nullptr;
  const char *errorPage_ = nullptr;
  const char *realmName_ = nullptr;
  const char *authMethod_ = nullptr;
};

}  // namespace yurn
