/*
 * Builds a context's login settings in an arena and fills them through setters that refuse NULL
 * and copy their text into the same arena.
 */
#include "kernel/LoginConfig.hpp"

#include <new>

#include "exceptions/Exception.hpp"
#include "util/Str.hpp"

namespace yurn {

LoginConfig *LoginConfig::alloc(Arena *arena) {
  if (arena == nullptr) THROW(AssertException, "%s", "The descriptor object is given no arena");
  // Placement new into arena memory: the object must not be deleted, and it may not outlive the
  // arena.
  return new (ARENA_ALLOC(arena, sizeof(LoginConfig))) LoginConfig(arena);
}

// Like the other setters, a second call only redirects the pointer; the earlier copy stays in the
// arena.
void LoginConfig::setAuthMethod(const char *method) {
  if (method == nullptr) THROW(AssertException, "%s", "Authentication method is missing");
  authMethod_ = Str::dup(arena_, method);
}

void LoginConfig::setLoginPage(const char *loginPage) {
  if (loginPage == nullptr) THROW(AssertException, "%s", "Login page is missing");
  loginPage_ = Str::dup(arena_, loginPage);
}

void LoginConfig::setErrorPage(const char *errorPage) {
  if (errorPage == nullptr) THROW(AssertException, "%s", "Login error page is missing");
  errorPage_ = Str::dup(arena_, errorPage);
}

void LoginConfig::setRealmName(const char *realmName) {
  if (realmName == nullptr) THROW(AssertException, "%s", "Realm name is missing");
  realmName_ = Str::dup(arena_, realmName);
}

}  // namespace yurn
