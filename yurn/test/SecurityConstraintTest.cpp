/*
 * Checks how the security descriptors decide which requests a rule covers and who may make them.
 * Each test allocates descriptors from a local Arena, fills them through their setters and then
 * queries them; no test frees them, so their pointers are used only while that arena lives.
 * Collections match URIs and methods, and a constraint asks its collections in turn and adds roles
 * and client addresses. LoginConfig only stores texts. Most tests run a table of rows, each
 * pairing an input with the expected answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "http/Principal.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;

namespace {

// A collection with the plain and the CSRF-protected patterns given.
SecurityCollection *collectionOf(Arena *arena, const std::vector<const char *> &plain,
                                 const std::vector<const char *> &csrf = {}) {
  // No method is added here, so the collection covers a path for any method until the caller names
  // some. The protected patterns go in last: a pattern present in both lists ends up protected,
  // because adding it again replaces its kind.
  SecurityCollection *collection = SecurityCollection::alloc(arena);
  for (const char *pattern : plain) collection->addPattern(pattern);
  for (const char *pattern : csrf) collection->addPatternWithCSRFProtection(pattern);
  return collection;
}

TEST(SecurityCollectionTest, UrisMatchExactlyThenByPrefixThenByExtensionThenByDefault) {
  struct Case {
    std::vector<const char *> patterns;
    const char *uri;
    bool found;
  } cases[] = {
      // "/*" is stored as "/", the last candidate of every URI.
      {{"/*"}, "/", true},
      {{"/*"}, "/a/b/c.csp", true},
      {{"/*"}, "index.html", false},
      {{"/*"}, "", false},
      {{"/*"}, nullptr, false},
      {{"/"}, "/anything", true},
      {{"/login"}, "/login", true},
      {{"/login"}, "/login/x", false},
      {{"/login"}, "/Login", false},
      {{"/admin/*"}, "/admin", true},
      {{"/admin/*"}, "/admin/", true},
      {{"/admin/*"}, "/admin/users/1", true},
      {{"/admin/*"}, "/administrator", false},
      {{"/admin/*"}, "/x/admin/y", false},
      {{"/a/b/*"}, "/a/b/c/d", true},
      {{"/a/b/*"}, "/a/bc", false},
      {{"*.csp"}, "/index.csp", true},
      {{"*.csp"}, "/a.csp/x", true},
      {{"*.csp"}, "/index.cspx", false},
      // The candidate of a dot file is "*" alone.
      {{"*.csp"}, "/dir/.csp", false},
      {{"*"}, "/dir/.csp", true},
      {{"*"}, "/.hidden", true},
      // Only the first "." counts, even in a directory name.
      {{"*.d"}, "/dir.d/x", true},
      {{"*.csp"}, "/dir.d/page.csp", false},
      {{"/a/*", "*.csp"}, "/b.csp", true},
      {{}, "/", false},
  };
  for (const Case &c : cases) {
    // A new arena and collection for each row keep the patterns of one row from matching the URI
    // of another.
    Arena arena;
    SecurityCollection *collection = collectionOf(&arena, c.patterns);
    // The last row has no patterns, so its message must not read patterns[0].
    EXPECT_EQ(collection->findPattern(c.uri), c.found)
        << (c.patterns.empty() ? "" : c.patterns[0]) << " " << (c.uri ? c.uri : "NULL");
    // Every pattern in this table is plain, so a match must never be reported as protected, nor
    // may a missing URI.
    EXPECT_FALSE(collection->isPathCSRFProtected(c.uri));
  }
}

TEST(SecurityCollectionTest, TheMostSpecificMatchDecidesWhetherAPathIsCsrfProtected) {
  struct Case {
    const char *uri;
    bool found;
    bool csrf;
  } cases[] = {
      {"/admin/login", true, false},  // the exact plain pattern hides the prefix
      {"/admin/hosts", true, true},
      {"/admin", true, true},
      {"/admin/reports/x.csp", true, true},  // the prefix comes before the extension
      {"/status.csp", true, false},
      {"/other", false, false},
      {nullptr, false, false},
  };
  Arena arena;
  SecurityCollection *collection = collectionOf(&arena, {"/admin/login", "*.csp"}, {"/admin/*"});
  // This asks about the collection as a whole: one protected pattern among the three is enough.
  EXPECT_TRUE(collection->containsCSRFProtectedPaths());
  for (const Case &c : cases) {
    EXPECT_EQ(collection->findPattern(c.uri), c.found) << (c.uri ? c.uri : "NULL");
    EXPECT_EQ(collection->isPathCSRFProtected(c.uri), c.csrf) << (c.uri ? c.uri : "NULL");
  }
}

TEST(SecurityCollectionTest, APatternAddedAgainTakesTheNewKind) {
  Arena arena;
  SecurityCollection *collection = collectionOf(&arena, {"/*"}, {});
  EXPECT_FALSE(collection->containsCSRFProtectedPaths());
  collection->addPatternWithCSRFProtection("/");
  EXPECT_TRUE(collection->isPathCSRFProtected("/x"));
  collection->addPattern("/*");
  EXPECT_FALSE(collection->isPathCSRFProtected("/x"));
  // Changing the kind must not lose the pattern: the path is still covered after both switches.
  EXPECT_TRUE(collection->findPattern("/x"));
}

TEST(SecurityCollectionTest, PatternsOverTheLimitAreRefusedAndLongUrisAreMatchedWhole) {
  Arena arena;
  SecurityCollection *collection = SecurityCollection::alloc(&arena);
  // The slash and 4095 more characters make exactly 4096, the longest pattern accepted. The "x"
  // appended below makes 4097, which both ways of adding must refuse.
  std::string longest = "/" + pattern(SecurityCollection::kMaxPattern - 1);
  collection->addPattern(longest.c_str());
  EXPECT_EQ(messageOf([&] { collection->addPattern((longest + "x").c_str()); }),
            "url-pattern too long, max length = 4096");
  EXPECT_EQ(messageOf([&] { collection->addPatternWithCSRFProtection((longest + "x").c_str()); }),
            "url-pattern too long, max length = 4096");
  EXPECT_TRUE(collection->findPattern(longest.c_str()));
  // A URI whose first 4096 characters equal a pattern is another URI.
  EXPECT_FALSE(collection->findPattern((longest + "x").c_str()));
  collection->addPattern("/files/*");
  std::string deep = "/files/" + pattern(3 * SecurityCollection::kMaxPattern) + "/x";
  EXPECT_TRUE(collection->findPattern(deep.c_str()));
  EXPECT_FALSE(collection->findPattern(("/other/" + pattern(5000)).c_str()));
}

// POST and PUT are checked against each other because they share a first letter, and "P" must not
// pass as a shortened POST. A null or empty method is simply not found, without an error.
TEST(SecurityCollectionTest, MethodsAreAddedInAnyCaseAndFoundByTheRequestsName) {
  struct Case {
    std::vector<const char *> added;
    const char *method;
    bool found;
  } cases[] = {
      {{"get"}, "GET", true},
      {{"Get"}, "POST", false},
      {{"POST"}, "POST", true},
      {{"post"}, "PUT", false},
      {{"put"}, "PUT", true},
      {{"put"}, "POST", false},
      {{"HEAD"}, "HEAD", true},
      {{"delete"}, "DELETE", true},
      {{"trace"}, "TRACE", true},
      {{"options"}, "OPTIONS", true},
      {{"GET", "DELETE"}, "DELETE", true},
      {{"GET", "DELETE"}, "HEAD", false},
      {{"GET"}, nullptr, false},
      {{"GET"}, "", false},
      {{"POST"}, "P", false},
  };
  for (const Case &c : cases) {
    Arena arena;
    SecurityCollection *collection = SecurityCollection::alloc(&arena);
    // A new collection has no methods, which a constraint takes as covering all of them, not none.
    EXPECT_FALSE(collection->hasMethods());
    for (const char *method : c.added) collection->addMethod(method);
    EXPECT_TRUE(collection->hasMethods());
    EXPECT_EQ(collection->findMethod(c.method), c.found)
        << c.added[0] << " " << (c.method ? c.method : "NULL");
  }
}

TEST(SecurityCollectionTest, UnknownMethodsAreRefused) {
  Arena arena;
  SecurityCollection *collection = SecurityCollection::alloc(&arena);
  EXPECT_EQ(messageOf([&] { collection->addMethod("PATCH"); }), "Invalid HTTP method 'PATCH'");
  // The refused name still makes hasMethods() true although nothing can be found under it. After
  // this error the collection no longer counts as one without methods.
  EXPECT_TRUE(collection->hasMethods());
  EXPECT_FALSE(collection->findMethod("PATCH"));
}

TEST(SecurityCollectionTest, TextsAreCopiesAndArgumentsAreChecked) {
  Arena arena;
  SecurityCollection *collection = SecurityCollection::alloc(&arena);
  EXPECT_EQ(collection->getName(), nullptr);
  EXPECT_EQ(collection->getDescription(), nullptr);
  char name[] = "admin pages";
  collection->setName(name);
  // Overwriting the caller's buffer shows that the setter copied the text: a kept pointer would
  // now read "Xdmin pages".
  name[0] = 'X';
  collection->setDescription("all of them");
  EXPECT_STREQ(collection->getName(), "admin pages");
  EXPECT_STREQ(collection->getDescription(), "all of them");
  EXPECT_EQ(messageOf([] { SecurityCollection::alloc(nullptr); }),
            "The descriptor object is given no arena");
  EXPECT_EQ(messageOf([&] { collection->addPattern(nullptr); }), "URL pattern is missing");
  EXPECT_EQ(messageOf([&] { collection->addPatternWithCSRFProtection(nullptr); }),
            "URL pattern is missing");
  EXPECT_EQ(messageOf([&] { collection->addMethod(nullptr); }), "HTTP method is missing");
}

// Path and method must be met by the same collection. A GET of "/admin/x.csp" fits the path of the
// first collection but not its POST, and is then included by "*.csp", which names no method. A GET
// of "/admin/hosts" has no such second chance.
TEST(SecurityConstraintTest, ARequestIsIncludedByTheFirstCollectionCoveringPathAndMethod) {
  Arena arena;
  SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
  // Without collections a constraint includes nothing; it does not apply to every request by
  // default.
  EXPECT_FALSE(constraint->included("/admin", "GET"));
  SecurityCollection *posts = collectionOf(&arena, {"/admin/*"});
  posts->addMethod("POST");
  SecurityCollection *pages = collectionOf(&arena, {"*.csp"});
  constraint->addCollection(posts);
  constraint->addCollection(pages);
  struct Case {
    const char *uri;
    const char *method;
    bool included;
  } cases[] = {
      {"/admin/hosts", "POST", true}, {"/admin/hosts", "GET", false}, {"/admin/x.csp", "GET", true},
      {"/index.csp", "DELETE", true}, {"/index.html", "GET", false},  {nullptr, "GET", false},
      {"/index.csp", nullptr, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(constraint->included(c.uri, c.method), c.included)
        << (c.uri ? c.uri : "NULL") << " " << (c.method ? c.method : "NULL");
  std::vector<SecurityCollection *> newestFirst(constraint->getCollections().begin(),
                                                constraint->getCollections().end());
  // The vectors compare pointers, so this checks both the order, the last one added coming first,
  // and that the constraint keeps the very objects it was given.
  EXPECT_EQ(newestFirst, (std::vector<SecurityCollection *>{pages, posts}));
}

// The search goes from the newest collection to the oldest and skips those that do not protect the
// path, even if they match it. Hence a plain match in one collection does not hide a protected one
// in another, unlike inside a single collection.
TEST(SecurityConstraintTest, TheCsrfCollectionIsTheNewestThatProtectsThePath) {
  Arena arena;
  SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
  EXPECT_FALSE(constraint->containsCSRFProtection());
  SecurityCollection *older = collectionOf(&arena, {}, {"/admin/*"});
  older->addMethod("GET");  // methods are not looked at here
  SecurityCollection *plain = collectionOf(&arena, {"/admin/login"});
  SecurityCollection *newer = collectionOf(&arena, {}, {"/admin/hosts"});
  constraint->addCollection(older);
  EXPECT_TRUE(constraint->containsCSRFProtection());
  constraint->addCollection(plain);
  constraint->addCollection(newer);
  // Both the older prefix and the newer exact pattern protect this path, so only the order of
  // adding decides. Adding "newer" before "older" would change the result.
  EXPECT_EQ(constraint->getCSRFProtectedCollection("/admin/hosts"), newer);
  EXPECT_EQ(constraint->getCSRFProtectedCollection("/admin/users"), older);
  // The plain collection does not protect the login page; the older one does.
  EXPECT_EQ(constraint->getCSRFProtectedCollection("/admin/login"), older);
  EXPECT_EQ(constraint->getCSRFProtectedCollection("/index.html"), nullptr);
  EXPECT_EQ(constraint->getCSRFProtectedCollection(nullptr), nullptr);
}

TEST(SecurityConstraintTest, RolesDecideWhetherALoginIsRequiredAndWhoMayUseTheConstraint) {
  auto admin = std::make_shared<Principal>("ann");
  admin->addRole("admin");
  auto guest = std::make_shared<Principal>("bob");
  // "Admin" differs from "admin" only in case, and the row with "admin" alone expects this
  // principal to be refused: role names are compared exactly.
  guest->addRole("Admin");
  guest->addRole("guest");
  struct Case {
    std::vector<const char *> roles;
    bool loginRequired;
    bool allRoles;
    // The last two fields tell whether each principal made above passes findAuthRoles(); one role
    // in common with the constraint is enough.
    bool admin;
    bool guest;
  } cases[] = {
      {{}, false, false, false, false},
      {{"*"}, true, true, true, true},
      {{"*all"}, true, true, true, true},
      {{"admin"}, true, false, true, false},
      {{"guest", "admin"}, true, false, true, true},
      {{"admin", "*"}, true, true, true, true},
  };
  for (const Case &c : cases) {
    Arena arena;
    SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
    // Adding a role also turns on the login requirement, which is why getAuthConstraint() is
    // expected to be true in every row with roles although nothing sets it.
    for (const char *role : c.roles) constraint->addAuthRole(role);
    std::string roles;
    for (const char *role : c.roles) roles += std::string(role) + " ";
    EXPECT_EQ(constraint->getAuthConstraint(), c.loginRequired) << roles;
    EXPECT_EQ(constraint->allRoles(), c.allRoles) << roles;
    EXPECT_EQ(constraint->findAuthRoles(admin.get()), c.admin) << roles;
    EXPECT_EQ(constraint->findAuthRoles(guest.get()), c.guest) << roles;
    // Without a principal the answer is no even for "*" and "*all": they admit any role, but still
    // need somebody logged in.
    EXPECT_FALSE(constraint->findAuthRoles(nullptr)) << roles;
  }
  Arena arena;
  SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
  // A login requirement without roles admits nobody. findAuthRoles() also answers false in the row
  // without roles above, where no login is needed, so getAuthConstraint() has to be asked to tell
  // the two apart.
  constraint->setAuthConstraint(true);
  EXPECT_TRUE(constraint->getAuthConstraint());
  EXPECT_FALSE(constraint->findAuthRoles(admin.get()));
}

TEST(SecurityConstraintTest, AddressesWithAStarArePrefixesOthersMatchWhole) {
  struct Case {
    std::vector<const char *> allowed;
    const char *address;
    bool found;
  } cases[] = {
      {{}, "10.0.0.1", true},
      {{}, nullptr, true},
      {{"192.168.*"}, "192.168.1.5", true},
      {{"192.168.*"}, "::ffff:192.168.1.5", true},
      {{"192.168.*"}, "::FFFF:192.168.1.5", true},
      {{"192.168.*"}, "10.0.0.1", false},
      {{"192.168.*"}, "192.169.1.5", false},
      {{"192.168.*"}, nullptr, false},
      {{"*"}, "10.0.0.1", false},
      {{"*"}, "", false},
      {{"10.0.0.1"}, "10.0.0.1", true},
      {{"10.0.0.1"}, "10.0.0.10", false},
      {{"10.0.0.1"}, "10.0.0.199", false},
      {{"10.0.0.1"}, "::ffff:10.0.0.1", true},
      {{"fe80::1"}, "FE80::1", true},
      {{"fe80::*"}, "FE80::abcd", true},
      {{"10.*.1"}, "10.200.0.7", true},
      {{"10.0.0.1", "172.16.*"}, "172.16.3.4", true},
      {{"10.0.0.1", "172.16.*"}, "172.17.3.4", false},
  };
  for (const Case &c : cases) {
    Arena arena;
    SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
    for (const char *address : c.allowed) constraint->addIpAddress(address);
    EXPECT_EQ(constraint->findIpAddress(c.address), c.found)
        << (c.allowed.empty() ? "none" : c.allowed[0]) << " " << (c.address ? c.address : "NULL");
  }
}

TEST(SecurityConstraintTest, NewConstraintHasGuaranteeNoneAndChecksItsArguments) {
  Arena arena;
  SecurityConstraint *constraint = SecurityConstraint::alloc(&arena);
  // The guarantee is never null: it reads "NONE" until set, while the display name starts as null.
  EXPECT_STREQ(constraint->getUserConstraint(), "NONE");
  EXPECT_EQ(constraint->getDisplayName(), nullptr);
  EXPECT_FALSE(constraint->getAuthConstraint());
  constraint->setUserConstraint("CONFIDENTIAL");
  constraint->setDisplayName("Admin area");
  EXPECT_STREQ(constraint->getUserConstraint(), "CONFIDENTIAL");
  EXPECT_STREQ(constraint->getDisplayName(), "Admin area");
  EXPECT_EQ(messageOf([] { SecurityConstraint::alloc(nullptr); }),
            "The descriptor object is given no arena");
  // Null arguments raise an error at the call that passes them, each with its own text, so a bad
  // descriptor is noticed while it is built and not when a request is matched.
  EXPECT_EQ(messageOf([&] { constraint->addCollection(nullptr); }),
            "The resource collection is missing");
  EXPECT_EQ(messageOf([&] { constraint->addAuthRole(nullptr); }), "Role name is missing");
  EXPECT_EQ(messageOf([&] { constraint->addIpAddress(nullptr); }), "IP address is missing");
}

TEST(LoginConfigTest, ValuesAreCopiesAndNullUntilSet) {
  Arena arena;
  LoginConfig *config = LoginConfig::alloc(&arena);
  EXPECT_EQ(config->getAuthMethod(), nullptr);
  EXPECT_EQ(config->getLoginPage(), nullptr);
  EXPECT_EQ(config->getErrorPage(), nullptr);
  EXPECT_EQ(config->getRealmName(), nullptr);
  std::string method = "FORM";
  config->setAuthMethod(method.c_str());
  // Changing the source string after the call shows that the stored method is a copy; "FORM" is
  // still expected below.
  method[0] = 'X';
  config->setLoginPage("/login.csp");
  config->setErrorPage("/error.csp");
  config->setRealmName("Ostrane");
  EXPECT_STREQ(config->getAuthMethod(), "FORM");
  EXPECT_STREQ(config->getLoginPage(), "/login.csp");
  EXPECT_STREQ(config->getErrorPage(), "/error.csp");
  EXPECT_STREQ(config->getRealmName(), "Ostrane");
  EXPECT_EQ(messageOf([] { LoginConfig::alloc(nullptr); }),
            "The descriptor object is given no arena");
  // A value can be left unset, and then reads as null, but it cannot be set to null: each setter
  // refuses that with a message naming its own field.
  EXPECT_EQ(messageOf([&] { config->setAuthMethod(nullptr); }), "Authentication method is missing");
  EXPECT_EQ(messageOf([&] { config->setLoginPage(nullptr); }), "Login page is missing");
  EXPECT_EQ(messageOf([&] { config->setErrorPage(nullptr); }), "Login error page is missing");
  EXPECT_EQ(messageOf([&] { config->setRealmName(nullptr); }), "Realm name is missing");
}

}  // namespace
