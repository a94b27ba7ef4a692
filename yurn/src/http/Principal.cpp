/*
 * Checks an offered password against the stored value and keeps the user's role names. The
 * constructor and setPassword() bring the stored value into the same form, and authenticate()
 * picks the check by its first character.
 */
#include "http/Principal.hpp"

#include "exceptions/Exception.hpp"
#include "system/Crypto.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// The stored value as the principal keeps it: a bare MD5 value in lower case,
// since its check compares with a lower-case digest.
std::string storedForm(std::string_view credentials) {
  std::string stored(credentials);
  // "AB12" becomes "ab12", while '#' and '$' values keep their case. An empty value reads as NUL
  // here and stays empty.
  if (stored[0] != '#' && stored[0] != '$') Str::toLower(stored.data());
  return stored;
}

}  // namespace

Principal::Principal(std::string_view name) : name_(name) {}

Principal::Principal(std::string_view name, std::string_view credentials)
    : name_(name), password_(storedForm(credentials)) {}

void Principal::addRole(std::string_view role) { roles_.emplace(role); }

bool Principal::hasRole(std::string_view role) const { return roles_.find(role) != roles_.end(); }

bool Principal::authenticate(const char *credentials) const {
  std::string stored;
  {
    // The lock covers only the copy, so a slow hash check does not hold up setPassword().
    std::lock_guard lock(passwordMutex_);
    stored = password_;
  }
  if (stored.empty() || credentials == nullptr || *credentials == 0) return false;
  switch (stored[0]) {
    case '#':
      return Crypto::shaAuth(credentials, stored.c_str());
    case '$':
      return Crypto::sodiumAuth(credentials, stored.c_str());
    default: {
      char digest[Crypto::kMd5Size];
      return Crypto::md5(credentials, digest) &&
             Str::authcompare(digest, stored.c_str()) == 0;
    }
  }
}

void Principal::setPassword(std::string_view password) {
  std::string stored = storedForm(password);
  std::lock_guard lock(passwordMutex_);
  // The old value ends up in stored, which is freed after the lock is released.
  password_.swap(stored);
}

}  // namespace yurn
