#pragma once
// A security constraint of a context: the web resource collections it
// protects, the roles that may use them (the auth constraint), the IP
// addresses that may use them and the transport guarantee. Made in its
// context's arena while the deployment descriptor is read, read-only
// afterwards, so worker threads read it without a lock; it goes with the arena
// and is never freed on its own.

#include "util/Arena.hpp"
#include "util/List.hpp"

namespace yurn {

class Principal;
class SecurityCollection;

class SecurityConstraint {
 public:
  // An empty constraint with the guarantee "NONE", in arena. Raises
  // AssertException "The descriptor object is given no arena".
  static SecurityConstraint *alloc(Arena *arena);
  explicit SecurityConstraint(Arena *arena);
  SecurityConstraint(const SecurityConstraint &) = delete;
  SecurityConstraint &operator=(const SecurityConstraint &) = delete;

  // Adds a collection, looked at before those added earlier. Raises
  // AssertException "The resource collection is missing".
  void addCollection(SecurityCollection *collection);
  // A role starting with '*' lets every authenticated user in; any other
  // role is added and requires a login. Raises AssertException "Role name is
  // missing".
  void addAuthRole(const char *authRole);
  // Allows an address: one with a '*' is a prefix, the text before its first
  // '*' ("*" alone allows nobody); one without is matched whole. Raises
  // AssertException "IP address is missing".
  void addIpAddress(const char *IpAddress);

  // Whether a collection names no methods or method, and has a pattern
  // matching uri; false for a NULL uri or method.
  bool included(const char *uri, const char *method) const;
  // The newest collection for which uri is CSRF-protected, or NULL (also for
  // a NULL uri). Methods are not looked at.
  SecurityCollection *getCSRFProtectedCollection(const char *uri) const;
  // Whether a collection has CSRF-protected patterns.
  bool containsCSRFProtection() const;
  // Whether address is allowed: always without addresses, never for NULL.
  // An IPv4 address mapped into IPv6 ("::ffff:" in any case) is compared
  // without that prefix; letters compare in any case.
  bool findIpAddress(const char *address) const;
  // Whether principal may use the constraint: every principal with all
  // roles, else one that has one of the roles; false for NULL.
  bool findAuthRoles(const Principal *principal) const;
  // Whether a login is required: a role was added, "*" included.
  bool getAuthConstraint() const noexcept { return authConstraint_ || allRoles_; }
  void setAuthConstraint(bool authConstraint) noexcept { authConstraint_ = authConstraint; }
  // Whether the role "*" was added.
  bool allRoles() const noexcept { return allRoles_; }
  // The transport guarantee: "NONE", "INTEGRAL" or "CONFIDENTIAL"; a copy in
  // the arena.
  void setUserConstraint(const char *guarantee);
  const char *getUserConstraint() const noexcept { return guarantee_; }
  // A copy in the arena; NULL until set.
  void setDisplayName(const char *name);
  const char *getDisplayName() const noexcept { return displayName_; }

  // Newest first.
  const List<SecurityCollection *> &getCollections() const noexcept { return collections_; }
  const List<const char *> &getAuthRoles() const noexcept { return roles_; }

 private:
  // An allowed address: a prefix, or a whole address.
  struct IpEntry {
    const char *text;
    bool prefix;
  };

  Arena *arena_;
  bool allRoles_ = false;
  bool authConstraint_ = false;
  List<const char *> roles_;
  List<IpEntry> addresses_;
  List<SecurityCollection *> collections_;
  const char *displayName_ = nullptr;
  const char *guarantee_ = "NONE";
};

}  // namespace yurn
