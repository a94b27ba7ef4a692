/*
 * Answers whether a request falls under a constraint and whether its client address and principal
 * satisfy it. Collections, roles and addresses are gathered first, with texts copied into the
 * arena; the queries then only walk these lists. Scope, address and role are separate questions
 * that do not consult each other, so a caller asks each one it needs. URI and method matching is
 * left to the collections.
 */
#include "kernel/SecurityConstraint.hpp"

#include <strings.h>

#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "http/Principal.hpp"
#include "kernel/SecurityCollection.hpp"
#include "util/Str.hpp"

namespace yurn {

namespace {

// How a client's IPv4 address looks on a socket that accepts IPv6 too.
constexpr const char *kMappedIPv4 = "::ffff:";

}  // namespace

SecurityConstraint *SecurityConstraint::alloc(Arena *arena) {
  if (arena == nullptr) THROW(AssertException, "%s", "The descriptor object is given no arena");
  return new (ARENA_ALLOC(arena, sizeof(SecurityConstraint))) SecurityConstraint(arena);
}

SecurityConstraint::SecurityConstraint(Arena *arena)
    : arena_(arena), roles_(arena), addresses_(arena), collections_(arena) {
  if (arena == nullptr) THROW(AssertException, "%s", "The descriptor object is given no arena");
}

void SecurityConstraint::addCollection(SecurityCollection *collection) {
  if (collection == nullptr) THROW(AssertException, "%s", "The resource collection is missing");
  collections_.push(collection);
}

void SecurityConstraint::addAuthRole(const char *authRole) {
  if (authRole == nullptr) THROW(AssertException, "%s", "Role name is missing");
  // Only the first character is examined, and the role is not put in roles_. Because
  // getAuthConstraint also looks at allRoles_, a later setAuthConstraint(false) does not lift the
  // login requirement.
  if (authRole[0] == '*') {
    allRoles_ = true;
  } else {
    roles_.push(Str::dup(arena_, authRole));
    authConstraint_ = true;
  }
}

void SecurityConstraint::addIpAddress(const char *IpAddress) {
  if (IpAddress == nullptr) THROW(AssertException, "%s", "IP address is missing");
  // A whole address is matched whole, so that 10.0.0.1 does not let
  // 10.0.0.10 to 10.0.0.199 in.
  const char *star = strchr(IpAddress, '*');
  // Text after the first star is dropped: "192.168.*" keeps the eight characters "192.168." and
  // admits 192.168.1.5.
  if (star)
    addresses_.push(
        IpEntry{Str::ndup(arena_, IpAddress, static_cast<int>(star - IpAddress)), true});
  else
    addresses_.push(IpEntry{Str::dup(arena_, IpAddress), false});
}

bool SecurityConstraint::included(const char *uri, const char *method) const {
  if (uri == nullptr || method == nullptr) return false;
  for (const SecurityCollection *collection : collections_) {
    if ((!collection->hasMethods() || collection->findMethod(method)) &&
        collection->findPattern(uri))
      return true;
  }
  return false;
}

SecurityCollection *SecurityConstraint::getCSRFProtectedCollection(const char *uri) const {
  if (uri == nullptr) return nullptr;
  for (SecurityCollection *collection : collections_)
    if (collection->isPathCSRFProtected(uri)) return collection;
  return nullptr;
}

bool SecurityConstraint::containsCSRFProtection() const {
  for (const SecurityCollection *collection : collections_)
    if (collection->containsCSRFProtectedPaths()) return true;
  return false;
}

bool SecurityConstraint::findIpAddress(const char *address) const {
  // A lone "*" still counts as an entry here, so it closes the constraint instead of leaving it
  // open to everyone.
  if (addresses_.length() == 0) return true;
  if (address == nullptr) return false;
  size_t mapped = strlen(kMappedIPv4);
  if (strncasecmp(address, kMappedIPv4, mapped) == 0) address += mapped;
  for (const IpEntry &entry : addresses_) {
    // An empty entry ("*" alone) allows nobody.
    if (entry.text[0] == '\0') continue;
    // A zero-length prefix would compare equal to every address, which is why empty entries are
    // skipped first.
    if (entry.prefix ? strncasecmp(address, entry.text, strlen(entry.text)) == 0
                     : strcasecmp(address, entry.text) == 0)
      return true;
  }
  return false;
}

// Without any role added the loop finds nothing, so a login required through
// setAuthConstraint(true) alone admits no principal.
bool SecurityConstraint::findAuthRoles(const Principal *principal) const {
  if (principal == nullptr) return false;
  if (allRoles_) return true;
  for (const char *role : roles_)
    if (principal->hasRole(role)) return true;
  return false;
}

void SecurityConstraint::setUserConstraint(const char *guarantee) {
  guarantee_ = Str::dup(arena_, guarantee);
}

void SecurityConstraint::setDisplayName(const char *name) { displayName_ = Str::dup(arena_, name); }

}  // namespace yurn
