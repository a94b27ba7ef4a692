/*
 * Keeps login settings as copies in the arena that also holds the object, so a setter's argument
 * need not outlive the call.
 */
#include "authenticate/LoginConfig.hpp"

#include <new>

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace yurn {

LoginConfig *LoginConfig::alloc(Arena *arena) {
  ASSERT(arena);
  // The memory is the arena's, so the object must not be deleted.
  return new (ARENA_ALLOC(arena, sizeof(LoginConfig))) LoginConfig(arena);
}

void LoginConfig::setAuthMethod(const char *method) {
  ASSERT(method);
  authMethod_ = Str::dup(arena_, method);
}

void LoginConfig::setLoginPage(const char *loginPage) {
  ASSERT(loginPage);
  loginPage_ = Str::dup(arena_, loginPage);
}

void LoginConfig::setErrorPage(const char *errorPage) {
  ASSERT(errorPage);
  errorPage_ = Str::dup(arena_, errorPage);
}

// An empty name is not the same as none: BasicAuthenticator falls back to the server name only for
// null.
void LoginConfig::setRealmName(const char *realmName) {
  ASSERT(realmName);
  realmName_ = Str::dup(arena_, realmName);
}

}  // namespace yurn
