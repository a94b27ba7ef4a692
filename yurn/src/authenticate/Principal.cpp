/*
 * Records a principal's name and roles, asserting neither is null, for role lookups.
 */
#include "authenticate/Principal.hpp"

#include "exceptions/Exception.hpp"

namespace yurn {

namespace {

// Lets the assertion run before name_ is built.
const char *checkedName(const char *name) {
  ASSERT(name);
  return name;
}

}  // namespace

Principal::Principal(const char *name) : name_(checkedName(name)) {}

void Principal::addRole(const char *role) {
  ASSERT(role);
  roles_.emplace(role);
}

bool Principal::hasRole(const char *role) const {
  // Null is tested first, as string_view cannot be built from it.
  return role && roles_.find(std::string_view(role)) != roles_.end();
}

}  // namespace yurn
